// Small Unicode helpers on UTF-8 text: lossy decoding, White_Space
// trimming, alphanumeric tests, full lower-casing, and counting and cutting
// by code point. Character properties and case mapping come from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_platform::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point that starts at `text[pos]`. On success returns the
// sequence length (1 to 4) and stores the code point; on an ill-formed
// sequence returns 0 and stores in `bad_len` the length of its maximal
// subpart (at least 1), which stands for one U+FFFD.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& cp, std::size_t& bad_len);

bool is_valid_utf8(std::string_view bytes);
// The same, telling in the same pass whether valid text holds a character
// that ASCII case folding takes onto an ASCII letter (what
// text::folds_into_ascii tells of any bytes).
bool is_valid_utf8(std::string_view bytes, bool& folds_into_ascii);

// Bytes to UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends `cp` encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);   // the White_Space property
bool is_alphanumeric(char32_t cp);  // Alphabetic or a number (Nd, Nl, No)
// A character of a word for word boundaries: a letter, a mark, a decimal
// digit or connector punctuation (such as "_").
bool is_word_char(char32_t cp);

// Removes White_Space code points from both ends (or one end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Every run of White_Space collapsed to one space, both ends trimmed.
std::string collapse_white_space(std::string_view text);

// Full lower-casing (context-sensitive, as for final sigma). Invalid UTF-8
// is decoded lossily first.
std::string to_lower(std::string_view text);

// Number of code points; each maximal invalid subpart counts as one.
std::size_t count_chars(std::string_view text);

// The first `n` code points (the whole text when it has fewer). Never splits
// a sequence.
std::string_view take_chars(std::string_view text, std::size_t n);

// The columns the text takes on a terminal: two for each wide or
// full-width character, none for combining marks and format characters,
// one for everything else (each maximal invalid subpart counts as one).
std::size_t display_width(std::string_view text);

// The text between double quotes, as a message shows a value it cannot
// use: backslash, quote, tab, CR, LF and NUL escaped as \\ \" \t \r \n \0,
// other unprintable characters as \u{hex}. Invalid UTF-8 is decoded lossily.
std::string quoted(std::string_view raw);

// The pieces between runs of White_Space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tavrin_platform::unicode
