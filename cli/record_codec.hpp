// How envelopes and private files get at a record's JSON form: a record type
// plugs in by specialising `Codec<T>` with
//   static Result<OrderedJson> write(const T&);       // fields in record order
//   static Result<T> read(std::string_view text);     // strict: one value, white space after it only
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin::record_codec {

template <class T>
struct Codec;

template <class T>
tavrin_platform::Result<std::string> write_compact(const T& record) {
  auto j = Codec<T>::write(record);
  if (!j) return j.error();
  return tavrin_platform::to_compact(*j);
}

// Two spaces per level, one member or element per line, no final newline.
template <class T>
tavrin_platform::Result<std::string> write_pretty(const T& record) {
  auto j = Codec<T>::write(record);
  if (!j) return j.error();
  return tavrin_platform::to_pretty(*j, 2);
}

template <class T>
tavrin_platform::Result<T> read(std::string_view text) {
  return Codec<T>::read(text);
}

}  // namespace tavrin::record_codec
