#include "cli/plugins/mcp/rank.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>

#include "platform/text.hpp"

namespace tavrin::plugins::mcp {

namespace text = tavrin_platform::text;

namespace {

constexpr std::size_t kStrongFields = 4;
constexpr std::size_t kFields = 7;
constexpr std::size_t kQualifyingTermBytes = 4;

constexpr bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::array<bool, 256> kAlnum = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = alnum(static_cast<char>(c));
  return table;
}();

bool alnum_byte(char c) { return kAlnum[static_cast<unsigned char>(c)]; }

// The texts ranking reads, names first (the strong fields).
std::array<const std::string*, kFields> rank_fields(const CatalogTool& tool) {
  return {&tool.plugin_id,   &tool.plugin_name, &tool.mcp_name,    &tool.dynamic_name,
          &tool.description, &tool.schema_text, &tool.instructions};
}

// Whether `text` with ASCII letters lower-cased equals the lower-case `term`.
bool folded_equal(const char* text, std::string_view term) {
  for (std::size_t i = 0; i < term.size(); ++i) {
    if (text::ascii_lower(text[i]) != term[i]) return false;
  }
  return true;
}

// A word's key: its length and its first, middle and last bytes, ASCII
// lower-cased. Words with different keys differ; words with one key are
// compared in full.
std::uint32_t word_key(const char* word, std::size_t len) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text::ascii_lower(word[i])));
  };
  return static_cast<std::uint32_t>(std::min<std::size_t>(len, 255)) << 24 | byte(0) << 16 | byte(len / 2) << 8 |
         byte(len - 1);
}

// Whether the word starting at `at` in `field` is the lower-case `term`.
bool word_is(std::string_view field, std::size_t at, std::string_view term) {
  const std::size_t end = at + term.size();
  return end <= field.size() && folded_equal(field.data() + at, term) && (end == field.size() || !alnum_byte(field[end]));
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
  std::string_view key;  // the dynamic name lower-cased
  bool named = false;
  double score = 0;
  std::size_t strong_terms = 0;
};

}  // namespace

// An entry's words, field by field: each maximal run of ASCII letters and
// digits as its key and where it starts in its field. A term's whole-word
// occurrences in a field are exactly the field's runs equal to it.
struct RankWords {
  struct Run {
    std::uint32_t key;
    std::uint32_t start;
  };
  std::vector<Run> runs;
  // The runs of field f are [field_runs[f], field_runs[f + 1]).
  std::array<std::uint32_t, kFields + 1> field_runs{};
  // The identifying fields lower-cased, for the named test and the tie key.
  std::string plugin_id, mcp_name, dynamic_name;

  explicit RankWords(const CatalogTool& tool)
      : plugin_id(text::ascii_lower(tool.plugin_id)),
        mcp_name(text::ascii_lower(tool.mcp_name)),
        dynamic_name(text::ascii_lower(tool.dynamic_name)) {
    const auto fields = rank_fields(tool);
    std::vector<std::uint32_t> edges;
    for (std::size_t f = 0; f < kFields; ++f) {
      field_runs[f] = static_cast<std::uint32_t>(runs.size());
      // Where the field turns from separators to a word or back: a word's
      // start, then its end, in one pass with no branch per byte.
      const std::string& s = *fields[f];
      edges.resize(s.size() + 1);
      std::size_t n = 0;
      bool in_word = false;
      for (std::size_t i = 0; i < s.size(); ++i) {
        const bool in = alnum_byte(s[i]);
        edges[n] = static_cast<std::uint32_t>(i);
        n += in != in_word;
        in_word = in;
      }
      if (in_word) edges[n++] = static_cast<std::uint32_t>(s.size());
      for (std::size_t e = 0; e < n; e += 2) {
        runs.push_back(Run{word_key(s.data() + edges[e], edges[e + 1] - edges[e]), edges[e]});
      }
    }
    field_runs[kFields] = static_cast<std::uint32_t>(runs.size());
    runs.shrink_to_fit();
  }
};

RankWordsMemo::RankWordsMemo() = default;
RankWordsMemo::RankWordsMemo(const RankWordsMemo&) {}
RankWordsMemo::~RankWordsMemo() = default;

const RankWords& RankWordsMemo::of(const CatalogTool& tool) const {
  std::call_once(once_, [&] { words_ = std::make_unique<const RankWords>(tool); });
  return *words_;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < query.size();) {
    if (!alnum(query[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < query.size() && alnum(query[j])) ++j;
    std::string term = text::ascii_lower(query.substr(i, j - i));
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    i = j;
  }
  return terms;
}

std::size_t term_frequency(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return 0;
  return count_words(text::ascii_lower(text), text::ascii_lower(term));
}

std::vector<CatalogEntry> rank_tools(std::string_view query, const std::vector<CatalogEntry>& tools, bool restricted) {
  const std::size_t n = tools.size();
  if (n == 0) return {};
  const auto terms = query_terms(query);
  const std::string q = text::ascii_lower(query);
  const std::size_t t = terms.size();

  // Each entry's words were found once, on its first ranking; a query
  // passes over their keys. Most keys miss the filter of the terms' keys
  // at once; the others are compared with the terms of their key, then in
  // full.
  std::vector<std::uint32_t> term_keys(t);
  std::bitset<4096> may_be_term;
  const auto filter_slot = [](std::uint32_t key) { return (key * 2654435761u) >> 20; };
  for (std::size_t k = 0; k < t; ++k) {
    term_keys[k] = word_key(terms[k].data(), terms[k].size());
    may_be_term.set(filter_slot(term_keys[k]));
  }
  struct Counts {
    std::size_t strong = 0;
    std::size_t weak = 0;
  };
  std::vector<Counts> counts(n * t);
  std::vector<std::size_t> df(t, 0);
  std::vector<char> named(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const CatalogTool& tool = *tools[i];
    const RankWords& words = tool.rank_words.of(tool);
    named[i] = names(q, words.plugin_id) || names(q, words.mcp_name) || names(q, words.dynamic_name);
    if (t == 0) continue;
    Counts* row = &counts[i * t];
    const auto fields = rank_fields(tool);
    for (std::size_t f = 0; f < kFields; ++f) {
      const std::string& field = *fields[f];
      const bool strong = f < kStrongFields;
      for (std::uint32_t r = words.field_runs[f]; r < words.field_runs[f + 1]; ++r) {
        const RankWords::Run run = words.runs[r];
        if (!may_be_term[filter_slot(run.key)]) continue;
        for (std::size_t k = 0; k < t; ++k) {
          if (term_keys[k] == run.key && word_is(field, run.start, terms[k])) {
            ++(strong ? row[k].strong : row[k].weak);
            break;
          }
        }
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
    if (keep) {
      const CatalogTool& tool = *tools[i];
      kept.push_back(Ranked{tools[i], tool.rank_words.of(tool).dynamic_name, named[i] != 0, score, strong_terms});
    }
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
