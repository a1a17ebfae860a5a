#include "cli/local_store/search_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tavrin::local_store {

namespace {

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Steps through UTF-8; an invalid sequence reads as a negative code point.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}

bool contains_any(std::string_view lowered, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lowered.find(t) != std::string_view::npos; });
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for_each_code_point(text, [&](UChar32 c, std::size_t from, std::size_t to) {
    if (is_space(c)) return;
    begin = std::min(begin, from);
    end = to;
  });
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t run_start = 0;
  bool in_run = false;
  auto close = [&](std::size_t at) {
    if (in_run) terms.push_back(lower_unicode(query.substr(run_start, at - run_start)));
    in_run = false;
  };
  for_each_code_point(query, [&](UChar32 c, std::size_t from, std::size_t) {
    if (c >= 0 && is_alphanumeric(c)) {
      if (!in_run) run_start = from;
      in_run = true;
    } else {
      close(from);
    }
  });
  close(query.size());
  return terms;
}

bool search_matches(std::string_view text, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  const std::string lowered = lower_unicode(text);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
}

std::string search_snippet(std::string_view text, const std::vector<std::string>& terms) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for_each_code_point(text, [&](UChar32 c, std::size_t from, std::size_t) {
    if (is_space(c)) {
      if (in_word) words.push_back(text.substr(word_start, from - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = from;
      in_word = true;
    }
  });
  if (in_word) words.push_back(text.substr(word_start));
  if (words.empty()) return {};

  const std::size_t n = words.size();
  std::size_t hit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (contains_any(lower_unicode(words[i]), terms)) {
      hit = i;
      break;
    }
  }
  const std::size_t from = hit >= 8 ? hit - 8 : 0;
  const std::size_t to = std::min(n, hit + 16);

  std::string out;
  if (hit >= 9) out += "\u2026 ";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  if (hit + 16 < n) out += " \u2026";
  return out;
}

}  // namespace tavrin::local_store
