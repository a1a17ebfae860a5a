#include "cli/plugins/mcp/rank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "platform/text.hpp"

namespace tavrin::plugins::mcp {

namespace {

constexpr std::size_t kStrongFields = 4;
constexpr std::size_t kFields = 7;
constexpr std::size_t kQualifyingTermBytes = 4;

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// term_frequency on texts already lower-cased the same way.
std::size_t count_words(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return 0;
  std::size_t n = 0;
  for (std::size_t p = text.find(term); p != std::string_view::npos; p = text.find(term, p)) {
    const std::size_t end = p + term.size();
    if ((p == 0 || !alnum(text[p - 1])) && (end == text.size() || !alnum(text[end]))) {
      ++n;
      p = end;
    } else {
      ++p;
    }
  }
  return n;
}

bool name_separator(char c) { return !alnum(c) && c != '-' && c != '_'; }

// Whether the lower-cased query holds the lower-cased field between
// separators.
bool names(std::string_view query, std::string_view field) {
  if (field.empty() || field.size() > query.size()) return false;
  for (std::size_t p = query.find(field); p != std::string_view::npos; p = query.find(field, p + 1)) {
    const std::size_t end = p + field.size();
    if ((p == 0 || name_separator(query[p - 1])) && (end == query.size() || name_separator(query[end]))) return true;
  }
  return false;
}

struct Ranked {
  CatalogEntry tool;
  std::string key;  // the dynamic name lower-cased
  bool named = false;
  double score = 0;
  std::size_t strong_terms = 0;
};

}  // namespace

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < query.size();) {
    if (!alnum(query[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < query.size() && alnum(query[j])) ++j;
    std::string term = lowered(query.substr(i, j - i));
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    i = j;
  }
  return terms;
}

std::size_t term_frequency(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return 0;
  return count_words(lowered(text), lowered(term));
}

std::vector<CatalogEntry> rank_tools(std::string_view query, const std::vector<CatalogEntry>& tools, bool restricted) {
  const std::size_t n = tools.size();
  if (n == 0) return {};
  const auto terms = query_terms(query);
  const std::string q = lowered(query);
  const std::size_t t = terms.size();

  // A term is a run of letters and digits, so its whole-word occurrences in
  // a field are exactly the field's maximal runs equal to it: one walk over
  // each field (lower-cased once) counts every term at once.
  std::unordered_map<std::string_view, std::size_t> index;
  std::uint64_t lengths = 0;  // term lengths below 64, as bits
  bool long_terms = false;
  for (std::size_t k = 0; k < t; ++k) {
    index.emplace(terms[k], k);
    if (terms[k].size() < 64) {
      lengths |= std::uint64_t{1} << terms[k].size();
    } else {
      long_terms = true;
    }
  }
  struct Counts {
    std::size_t strong = 0;
    std::size_t weak = 0;
  };
  std::vector<Counts> counts(n * t);
  std::vector<std::size_t> df(t, 0);
  std::vector<std::string> keys(n);
  std::vector<char> named(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const CatalogTool& tool = *tools[i];
    const std::array<std::string, kFields> fields = {
        lowered(tool.plugin_id),   lowered(tool.plugin_name), lowered(tool.mcp_name),    lowered(tool.dynamic_name),
        lowered(tool.description), lowered(tool.schema_text), lowered(tool.instructions)};
    named[i] = names(q, fields[2]) || names(q, fields[3]) || names(q, fields[0]);
    keys[i] = fields[3];
    if (t == 0) continue;
    Counts* row = &counts[i * t];
    for (std::size_t f = 0; f < kFields; ++f) {
      const std::string_view text = fields[f];
      const bool strong = f < kStrongFields;
      for (std::size_t a = 0; a < text.size();) {
        if (!alnum(text[a])) {
          ++a;
          continue;
        }
        std::size_t b = a;
        while (b < text.size() && alnum(text[b])) ++b;
        const std::size_t len = b - a;
        if (len < 64 ? (lengths >> len) & 1 : long_terms) {
          if (auto it = index.find(text.substr(a, len)); it != index.end()) {
            ++(strong ? row[it->second].strong : row[it->second].weak);
          }
        }
        a = b;
      }
    }
    for (std::size_t k = 0; k < t; ++k) {
      if (row[k].strong > 0 || row[k].weak > 0) ++df[k];
    }
  }
  std::vector<double> idf(t);
  const double total = static_cast<double>(n);
  for (std::size_t k = 0; k < t; ++k) {
    const double d = static_cast<double>(df[k]);
    idf[k] = std::log((total - d + 0.5) / (d + 0.5) + 1.0);
  }

  std::vector<Ranked> kept;
  for (std::size_t i = 0; i < n; ++i) {
    double score = 0;
    std::size_t strong_terms = 0;
    std::size_t qualified = 0;
    for (std::size_t k = 0; k < t; ++k) {
      const Counts& c = counts[i * t + k];
      if (c.strong > 0) ++strong_terms;
      if (c.weak > 0 && (restricted || (terms[k].size() >= kQualifyingTermBytes && df[k] < n))) ++qualified;
      if (c.strong > 0 || c.weak > 0) {
        score += (3.0 * static_cast<double>(c.strong) + static_cast<double>(c.weak)) * idf[k];
      }
    }
    const bool keep = named[i] || (strong_terms >= 1 && t == 1) || strong_terms + qualified >= 2;
    if (keep) kept.push_back(Ranked{tools[i], std::move(keys[i]), named[i] != 0, score, strong_terms});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& b) {
    if (a.named != b.named) return a.named;
    if (a.score != b.score) return a.score > b.score;
    if (a.strong_terms != b.strong_terms) return a.strong_terms > b.strong_terms;
    return a.key < b.key;
  });
  std::vector<CatalogEntry> out;
  out.reserve(kept.size());
  for (auto& r : kept) out.push_back(std::move(r.tool));
  return out;
}

}  // namespace tavrin::plugins::mcp
