/*
 * Filters the index lists by a free-text query. Each search splits the query once with
 * query_terms() and hands the six texts of every entry to matches(), where both sides are
 * lower-cased. The results point into the list passed in, so it must outlive them and stay
 * unchanged.
 */
#include "cli/marketplace/search.hpp"

#include "platform/unicode.hpp"

namespace tavrin::marketplace {

namespace uni = tavrin_platform::unicode;

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (const auto word : uni::split_white_space(query)) terms.push_back(uni::to_lower(word));
  return terms;
}

bool matches(const std::array<std::string_view, 6>& texts, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  std::string line;
  for (const auto& t : texts) {
    // The space keeps a term from matching across two texts, as terms hold no white space: id "a"
    // and name "b" do not match "ab".
    if (&t != &texts[0]) line.push_back(' ');
    line.append(t);
  }
  line = uni::to_lower(line);
  for (const auto& term : terms) {
    // A term may sit inside a word: "hub" finds "GitHub".
    if (line.find(term) == std::string::npos) return false;
  }
  return true;
}

std::vector<const BotTemplate*> search_bots(const std::vector<BotTemplate>& bots, std::string_view query) {
  const auto terms = query_terms(query);
  std::vector<const BotTemplate*> out;
  for (const auto& b : bots) {
    if (matches({b.id, b.name, b.summary, b.description, b.category, b.author}, terms)) out.push_back(&b);
  }
  return out;
}

std::vector<const plugins::Manifest*> search_plugins(const std::vector<plugins::Manifest>& manifests,
                                                     std::string_view query) {
  const auto terms = query_terms(query);
  std::vector<const plugins::Manifest*> out;
  for (const auto& m : manifests) {
    std::string tags;
    for (const auto& t : m.tags) {
      if (&t != &m.tags[0]) tags.push_back(' ');
      tags.append(t);
    }
    if (matches({m.id, m.name, m.description, m.category, m.author, tags}, terms)) out.push_back(&m);
  }
  return out;
}

}  // namespace tavrin::marketplace
