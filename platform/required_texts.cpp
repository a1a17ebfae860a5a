#include "platform/required_texts.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>

#include "platform/text.hpp"

namespace tavrin_platform {

std::optional<std::vector<std::string>> required_texts(const re2::RE2& pattern, std::size_t most) {
  // Even one byte is worth a pass: a vector scan for it costs far less
  // than running the expression over text that lacks it.
  re2::FilteredRE2 filter(1);
  int id = 0;
  RE2::Options options = pattern.options();
  options.set_log_errors(false);
  if (filter.Add(pattern.pattern(), options, &id) != RE2::NoError) return std::nullopt;
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  if (atoms.empty() || atoms.size() > most) return std::nullopt;
  // A pattern the prefilter cannot narrow passes with no text present.
  std::vector<int> passing;
  filter.AllPotentials({}, &passing);
  if (!passing.empty()) return std::nullopt;
  for (const auto& atom : atoms) {
    const bool usable = !atom.empty() && std::all_of(atom.begin(), atom.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x80 && c != '\n' && c != '\r';
    });
    if (!usable) return std::nullopt;
  }
  return atoms;
}

std::optional<std::vector<std::string>> folded_words(const re2::RE2& pattern) {
  const RE2::Options& o = pattern.options();
  // Options that change what a quoted word matches, or where a match
  // starts, leave the expression to the engine.
  if (o.encoding() != RE2::Options::EncodingUTF8 || !o.case_sensitive() || o.literal() || o.longest_match() ||
      o.posix_syntax()) {
    return std::nullopt;
  }
  std::string_view text = pattern.pattern();
  constexpr std::string_view kOpen = "(?i)(";
  if (!text.starts_with(kOpen) || !text.ends_with(')')) return std::nullopt;
  text = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '|') {
      words.emplace_back();
      continue;
    }
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      c = text[i];
    }
    // Printable ASCII only: white space, control bytes and UTF-8 fold in
    // ways a byte comparison does not follow.
    if (c <= ' ' || c > '~') return std::nullopt;
    words.back().push_back(c);
  }
  // Rebuilt from the words, the pattern must come out the same: then each
  // escape above was one QuoteMeta wrote, standing for its character.
  std::string rebuilt(kOpen);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].empty()) return std::nullopt;
    if (i) rebuilt += '|';
    rebuilt += RE2::QuoteMeta(words[i]);
  }
  rebuilt += ')';
  if (rebuilt != pattern.pattern()) return std::nullopt;
  for (auto& word : words) word = text::ascii_lower(word);
  return words;
}

}  // namespace tavrin_platform
