/*
 * Turns bodies and queries into comparable text, tests for hits and cuts the excerpt to show.
 * Query terms and excerpt words both come from one walk over code points that marks where runs
 * begin and end. Matching is a plain substring search in lower-cased text, so the terms handed to
 * matching and excerpts must already be lower-cased, as search_terms returns them.
 */
#include "cli/local_store/search_text.hpp"

#include <algorithm>

#include "platform/unicode.hpp"

namespace tavrin::local_store {

namespace unicode = tavrin_platform::unicode;

namespace {

// Calls f(is_member, from, to) for each code point; an ill-formed sequence
// counts as one code point that is never a member.
template <typename Pred, typename F>
void for_each_char(std::string_view text, Pred&& member, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = unicode::decode_at(text, pos, cp, bad);
    const bool ok = len != 0;
    // On a failed decode the walk advances by `bad`, which must be above zero for the loop to end.
    if (!ok) len = bad;
    f(ok && member(cp), pos, pos + len);
    pos += len;
  }
}

// The maximal runs of member characters.
template <typename Pred>
std::vector<std::string_view> runs(std::string_view text, Pred&& member) {
  // The views point into `text` and are valid only as long as its bytes are. For letters in "ab,
  // c" the comma at index 2 closes the run [0, 2), and the final "c" is closed after the walk.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool open = false;
  for_each_char(text, member, [&](bool in, std::size_t from, std::size_t) {
    if (in && !open) start = from;
    if (!in && open) out.push_back(text.substr(start, from - start));
    open = in;
  });
  if (open) out.push_back(text.substr(start));
  return out;
}

bool contains_any(const std::string& lowered, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
}

}  // namespace

// The text a body is searched by; none for tool cards.
std::optional<std::string> searchable_text(const model::Body& body) {
  return std::visit(
      [](const auto& b) -> std::optional<std::string> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, model::Body::Text>) {
          std::string out = b.text;
          // The separator keeps a term from matching across the end of the text and the start of a
          // file name. It is added even when there are no attachments.
          out += ' ';
          for (std::size_t i = 0; i < b.attachments.size(); ++i) {
            if (i > 0) out += ' ';
            out += b.attachments[i].name;
          }
          return out;
        } else if constexpr (std::is_same_v<B, model::Body::Handoff>) {
          return b.reason;
        } else if constexpr (std::is_same_v<B, model::Body::Notice>) {
          return b.text;
        } else if constexpr (std::is_same_v<B, model::Body::Permission>) {
          return b.summary;
        } else {
          // The kinds handled above correspond to the body_kind list in scan_searchable's query; a
          // kind made searchable here must be added there too, or its rows are not offered.
          return std::nullopt;
        }
      },
      body.value);
}

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (auto run : runs(query, unicode::is_alphanumeric)) terms.push_back(unicode::to_lower(run));
  return terms;
}

// A term may match inside a word: "art" is found in "party".
bool search_matches(std::string_view text, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  const std::string lowered = unicode::to_lower(text);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
}

std::string search_snippet(std::string_view text, const std::vector<std::string>& terms) {
  // Words are the runs between white space; an ill-formed byte belongs to a word.
  std::vector<std::string_view> words;
  {
    std::size_t start = 0;
    bool open = false;
    for_each_char(
        text, [](char32_t cp) { return unicode::is_white_space(cp); },
        [&](bool space, std::size_t from, std::size_t) {
          if (!space && !open) start = from;
          if (space && open) words.push_back(text.substr(start, from - start));
          open = !space;
        });
    if (open) words.push_back(text.substr(start));
  }
  if (words.empty()) return {};

  const std::size_t n = words.size();
  // Stays 0 when no word holds a term, so the snippet then starts at the beginning of the text.
  std::size_t hit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (contains_any(unicode::to_lower(words[i]), terms)) {
      hit = i;
      break;
    }
  }
  // The test keeps the unsigned subtraction from wrapping. With 40 words and the hit at 10, words
  // 2 to 25 are shown and both ends get an ellipsis; with the hit at 8 the snippet starts at word
  // 0 and needs no leading one.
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
