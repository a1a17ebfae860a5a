#include "platform/required_texts.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <numeric>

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
  if (atoms.empty()) return std::nullopt;
  // Texts that cannot be looked for (outside ASCII, or holding a line end)
  // count as present everywhere.
  std::vector<bool> usable(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    usable[i] = !atoms[i].empty() && std::all_of(atoms[i].begin(), atoms[i].end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x80 && c != '\n' && c != '\r';
    });
  }
  // Whether the rule fails when the texts in `absent` are missing and
  // every other one is present: then every match holds one of them.
  auto needs_one_of = [&](const std::vector<bool>& absent) {
    std::vector<int> present, passing;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (!absent[i]) present.push_back(static_cast<int>(i));
    }
    filter.AllPotentials(present, &passing);
    return passing.empty();
  };
  // The rule often needs one text and one more out of a long list (any
  // digit, say): the fewer texts to look for, the fewer lines pass. One
  // text alone, the longest that will do, is best; else as small a set
  // as dropping texts one by one, shortest first, leaves.
  std::vector<std::size_t> order(atoms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return atoms[a].size() > atoms[b].size(); });
  for (const std::size_t i : order) {
    if (!usable[i]) continue;
    std::vector<bool> absent(atoms.size(), false);
    absent[i] = true;
    if (needs_one_of(absent)) return std::vector<std::string>{atoms[i]};
  }
  std::vector<bool> absent = usable;
  if (!needs_one_of(absent)) return std::nullopt;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!absent[*it]) continue;
    absent[*it] = false;
    if (!needs_one_of(absent)) absent[*it] = true;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (absent[i]) out.push_back(atoms[i]);
  }
  if (out.empty() || out.size() > most) return std::nullopt;
  return out;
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
