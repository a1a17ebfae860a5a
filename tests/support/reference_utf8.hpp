// UTF-8 for test oracles, read one byte at a time as the WHATWG Encoding
// Standard's decoder reads it: each maximal ill-formed subpart becomes one
// U+FFFD. Written apart from the product's decoder so that an oracle built
// on it does not share that decoder's faults.
#pragma once

#include <string>
#include <string_view>

namespace tavrin_test {

// The characters of `bytes`; `errors`, when given, counts the U+FFFD put in.
std::u32string reference_decode_utf8(std::string_view bytes, std::size_t* errors = nullptr);

// `chars` encoded as UTF-8.
std::string reference_encode_utf8(std::u32string_view chars);

// `bytes` with every ill-formed subpart replaced by U+FFFD.
std::string reference_lossy_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8.
bool reference_valid_utf8(std::string_view bytes);

}  // namespace tavrin_test
