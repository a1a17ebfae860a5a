// Helpers shared by the tests of the daemon's stored records.
#pragma once

#include <string>
#include <string_view>

#include "platform/record.hpp"

namespace tavrin_cli_test {

// The reader's error for `text` read as a T; empty when it reads.
template <class T>
std::string read_error(std::string_view text) {
  namespace rec = tavrin_platform::record;
  try {
    (void)rec::from_text<T>(text);
  } catch (const rec::Error& e) {
    return e.message();
  }
  return "";
}

}  // namespace tavrin_cli_test
