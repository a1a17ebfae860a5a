// What the fuzz targets share: the input as text, a property that must
// hold, and the input cut into pieces the way a network delivers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run, so that libFuzzer keeps the input, when a property of the
// parser does not hold.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}
inline void require(bool holds, const char* what) {
  if (!holds) violated(what);
}

// What a target does with the parser's own refusal of an input: bad input
// is refused, and the refusal says why.
inline void refused(const std::exception& e) { require(*e.what() != '\0', "a refusal says why"); }

// `text` cut into pieces of 1 to 97 bytes. The lengths come from a
// generator seeded with the text itself, so an input always cuts the same
// way and a crash reproduces from its file alone.
inline std::vector<std::string_view> pieces(std::string_view text) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ text.size();
  for (std::size_t i = 0; i < text.size() && i < 16; ++i) state = state * 31 + static_cast<unsigned char>(text[i]);
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Mostly short pieces, down to single bytes, where boundaries fall
    // inside every token.
    const std::size_t len = 1 + static_cast<std::size_t>(state % ((state >> 32) % 4 == 0 ? 97 : 5));
    out.push_back(text.substr(at, len));
    at += out.back().size();
  }
  return out;
}

// The text up to the first line feed, and the rest after it: how the
// targets that read two things (a schema and a value, a pattern and a
// path) take them from one input.
inline std::pair<std::string_view, std::string_view> first_line_and_rest(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace tavrin_fuzz
