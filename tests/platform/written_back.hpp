// What a record's text becomes as a Json written back by the record writer:
// the form the sorted-text and copy paths must give byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/record.hpp"

namespace tavrin_test {

inline std::string written_back(std::string_view text) {
  tavrin_platform::record::Writer w;
  w.json(tavrin_platform::parse_json(text));
  return w.take();
}

}  // namespace tavrin_test
