// Ranking catalogue tools against a query: its terms, whole-word counting,
// document frequencies, named tools first, the qualifying rules and the
// tie order.
#include "cli/plugins/mcp/rank.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tavrin::plugins::mcp {
namespace {

CatalogEntry entry(const std::string& plugin, const std::string& tool, const std::string& description = "",
                   const std::string& schema = "", const std::string& instructions = "") {
  auto e = std::make_shared<CatalogTool>();
  e->plugin_id = plugin;
  e->plugin_name = plugin;
  e->mcp_name = tool;
  e->dynamic_name = tool_name(plugin, tool);
  e->server_name = "main";
  e->description = description;
  e->schema_text = schema;
  e->instructions = instructions;
  return e;
}

std::vector<std::string> names(const std::vector<CatalogEntry>& ranked) {
  std::vector<std::string> out;
  for (const auto& r : ranked) out.push_back(r->dynamic_name);
  return out;
}

using Names = std::vector<std::string>;

TEST(RankTools, QueryTerms) {
  EXPECT_EQ(query_terms("Find open E-mail threads, please"),
            (Names{"find", "open", "e", "mail", "threads", "please"}));
  EXPECT_EQ(query_terms("mail MAIL Mail x2 x2"), (Names{"mail", "x2"}));
  EXPECT_EQ(query_terms("  -- !? é "), Names{});
  EXPECT_EQ(query_terms("naïve"), (Names{"na", "ve"}));
}

TEST(RankTools, TermFrequency) {
  const struct {
    const char* text;
    const char* term;
    std::size_t want;
  } cases[] = {
      {"gmail", "mail", 0},       {"e-mail", "mail", 1},   {"mail_mail", "mail", 2}, {"MAIL mail", "mail", 2},
      {"mail", "MaIl", 1},        {"mailbox mail", "mail", 1}, {"mail2 mail", "mail", 1}, {"émail", "mail", 1},
      {"", "mail", 0},            {"mail", "", 0},         {"ma", "mail", 0},        {"aaaa", "aa", 0},
      {"aa aa aa", "aa", 3},      {"a b", "a b", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(term_frequency(c.text, c.term), c.want) << c.text << " / " << c.term;
}

// Words are found in blocks of 64 bytes: a word at every offset around the
// block edges, words longer than a block and words that only start with the
// term.
TEST(RankTools, WordsAcrossBlockEdges) {
  const std::string long_term(70, 'q');
  const struct {
    std::string word;
    std::string tail;
    std::string query;
    bool kept;
  } cases[] = {
      {"calendar", "", "calendar", true},    {"CALENDAR", " end", "calendar", true},
      {"calendar", "s", "calendar", false},  {"calendar", "9", "calendar", false},
      {long_term, "", long_term, true},      {long_term, "-x", long_term, true},
      {long_term, "q", long_term, false},
  };
  for (const auto& c : cases) {
    for (std::size_t pad = 0; pad <= 140; ++pad) {
      auto e = std::make_shared<CatalogTool>(*entry("p", "t"));
      e->plugin_id = std::string(pad, pad % 2 ? ' ' : '_') + c.word + c.tail;
      const auto ranked = rank_tools(c.query, {e}, false);
      EXPECT_EQ(ranked.size(), c.kept ? 1u : 0u) << "pad " << pad << ", " << c.word << c.tail;
    }
  }
  // A text that is one long word ending exactly at a block edge, and one
  // a byte either side of it.
  for (const std::size_t size : {63u, 64u, 65u, 128u, 129u}) {
    const std::string word(size, 'w');
    auto e = std::make_shared<CatalogTool>(*entry("p", "t"));
    e->plugin_id = word;
    EXPECT_EQ(rank_tools(word, {e}, false).size(), 1u) << size;
    EXPECT_EQ(rank_tools(word.substr(1), {e}, false).size(), 0u) << size;
  }
}

TEST(RankTools, ScoresAsSumsOverTerms) {
  // N = 3; "calendar" in one tool's name (strong) and another's description.
  const auto a = entry("cal", "calendar_list");
  const auto b = entry("notes", "write", "Writes to the calendar");
  const auto c = entry("misc", "other");
  const auto ranked = rank_tools("calendar", {c, b, a}, false);
  // One term: only a strong hit keeps a tool.
  EXPECT_EQ(names(ranked), Names{"cal__calendar_list"});
}

TEST(RankTools, KeepRules) {
  const auto mail = entry("mailer", "send", "Sends e-mail threads to people");
  const auto other = entry("docs", "open_doc", "Opens a document; threads too");
  const auto api = entry("web", "fetch", "Calls an api");
  const struct {
    const char* query;
    bool restricted;
    Names want;
  } cases[] = {
      // Only a descriptive hit: one qualified term is not enough.
      {"threads", false, {}},
      // A name hit alone with one term.
      {"mailer", false, {"mailer__send"}},
      // Name + a 4-byte-or-longer descriptive term found not in every tool.
      {"mailer people", false, {"mailer__send"}},
      // "threads" is in two of the three descriptions, so it qualifies.
      {"open threads", false, {"docs__open_doc"}},
      // Three bytes never qualify through descriptions, unless restricted.
      {"fetch api", false, {"web__fetch"}},
      {"web api", false, {"web__fetch"}},
      {"send api", false, {"mailer__send"}},
      {"calls api", false, {}},
      {"calls api", true, {"web__fetch"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(rank_tools(c.query, {mail, other, api}, c.restricted)), c.want) << c.query;
  }
}

TEST(RankTools, TermsInEveryCandidateDoNotQualify) {
  const auto a = entry("one", "alpha_list", "handles records");
  const auto b = entry("two", "beta_list", "handles records");
  // "records" is in every candidate: with "alpha" it does not qualify.
  EXPECT_EQ(names(rank_tools("alpha records", {a, b}, false)), Names{});
  EXPECT_EQ(names(rank_tools("alpha records", {a, b}, true)), Names{"one__alpha_list"});
}

TEST(RankTools, NamedToolsComeFirst) {
  const auto named = entry("p", "lookup");
  const auto strong = entry("finder", "search_search", "search search search");
  const struct {
    const char* query;
    Names want;
  } cases[] = {
      {"search lookup now", {"p__lookup", "finder__search_search"}},
      {"search lookup_ now", {"finder__search_search"}},
      {"search lookup- now", {"finder__search_search"}},
      {"LOOKUP", {"p__lookup"}},
      {"use p__lookup.", {"p__lookup"}},
      // The plugin id names every tool of the plugin.
      {"p", {"p__lookup"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(rank_tools(c.query, {strong, named}, false)), c.want) << c.query;
  // No terms at all: only named tools, with score 0.
  EXPECT_EQ(names(rank_tools("!!! ", {strong, named}, false)), Names{});
}

TEST(RankTools, TieOrder) {
  // Equal in named, score and strong terms: lower-cased dynamic names, a
  // prefix first; equal names keep the given order.
  const auto b = entry("p", "Beta_tool");
  const auto a = entry("p", "alpha_tool");
  const auto a2 = entry("p", "alpha_tool2");
  auto upper = entry("p", "ALPHA_tool");
  const auto ranked = rank_tools("tool", {b, a2, upper, a}, false);
  // "tool2" is one word: alpha_tool2 has no "tool".
  EXPECT_EQ(names(ranked), (Names{"p__ALPHA_tool", "p__alpha_tool", "p__Beta_tool"}));
  const auto more = rank_tools("tool", {b, a, upper}, false);
  EXPECT_EQ(names(more), (Names{"p__alpha_tool", "p__ALPHA_tool", "p__Beta_tool"}));
  // More strong hits score higher.
  const auto twice = entry("tool", "tool");
  EXPECT_EQ(names(rank_tools("tool", {a, twice}, false)).front(), "tool__tool");
  EXPECT_TRUE(rank_tools("anything", {}, false).empty());
}

TEST(RankTools, ScoreFollowsTheFormula) {
  // Two tools, two terms: a has "alpha" strongly twice (mcp_name, dynamic
  // name) and "beta" once weakly; b has "beta" strongly.
  const auto a = entry("pa", "alpha", "beta");
  const auto b = entry("pb", "beta", "alpha alpha alpha alpha alpha alpha alpha");
  // Both are named and both terms are in both tools (equal weights): a
  // scores 3*2 + 1, b 3*2 + 7.
  EXPECT_EQ(names(rank_tools("alpha beta", {a, b}, false)), (Names{"pb__beta", "pa__alpha"}));
}

// The ranking as its rules state it, term by term with term_frequency: the
// reference the fast walk over the fields must agree with.
bool ref_separator(char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_'; }

std::string ref_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

bool ref_names(const std::string& query, const std::string& field) {
  const std::string q = ref_lower(query), f = ref_lower(field);
  if (f.empty()) return false;
  for (std::size_t p = q.find(f); p != std::string::npos; p = q.find(f, p + 1)) {
    const std::size_t end = p + f.size();
    if ((p == 0 || ref_separator(q[p - 1])) && (end == q.size() || ref_separator(q[end]))) return true;
  }
  return false;
}

Names reference_rank(const std::string& query, const std::vector<CatalogEntry>& tools, bool restricted) {
  const auto terms = query_terms(query);
  const auto fields = [](const CatalogTool& t) {
    return std::vector<const std::string*>{&t.plugin_id,   &t.plugin_name, &t.mcp_name,    &t.dynamic_name,
                                           &t.description, &t.schema_text, &t.instructions};
  };
  std::vector<std::size_t> df(terms.size(), 0);
  for (std::size_t k = 0; k < terms.size(); ++k) {
    for (const auto& tool : tools) {
      const auto fs = fields(*tool);
      if (std::any_of(fs.begin(), fs.end(), [&](const std::string* f) { return term_frequency(*f, terms[k]) > 0; }))
        ++df[k];
    }
  }
  struct Kept {
    std::string name;
    bool named;
    double score;
    std::size_t strong_terms;
  };
  std::vector<Kept> kept;
  const double n = static_cast<double>(tools.size());
  for (const auto& tool : tools) {
    const auto fs = fields(*tool);
    const bool named = ref_names(query, tool->mcp_name) || ref_names(query, tool->dynamic_name) ||
                       ref_names(query, tool->plugin_id);
    double score = 0;
    std::size_t strong_terms = 0, qualified = 0;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      std::size_t strong = 0, weak = 0;
      for (std::size_t f = 0; f < fs.size(); ++f) (f < 4 ? strong : weak) += term_frequency(*fs[f], terms[k]);
      if (strong > 0) ++strong_terms;
      if (weak > 0 && (restricted || (terms[k].size() >= 4 && df[k] < tools.size()))) ++qualified;
      const double d = static_cast<double>(df[k]);
      if (strong > 0 || weak > 0)
        score += (3.0 * static_cast<double>(strong) + static_cast<double>(weak)) * std::log((n - d + 0.5) / (d + 0.5) + 1.0);
    }
    if (named || (strong_terms >= 1 && terms.size() == 1) || strong_terms + qualified >= 2)
      kept.push_back({tool->dynamic_name, named, score, strong_terms});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.named != b.named) return a.named;
    if (a.score != b.score) return a.score > b.score;
    if (a.strong_terms != b.strong_terms) return a.strong_terms > b.strong_terms;
    return ref_lower(a.name) < ref_lower(b.name);
  });
  Names out;
  for (const auto& k : kept) out.push_back(k.name);
  return out;
}

// Long texts of short, similar words (prefixes of each other, one and two
// bytes long, upper case, digits), joined by every kind of separator and
// cut at lengths around the 64-byte blocks the walk reads, against
// queries of up to twelve of those words: every run the walk passes over
// without comparing it must be one that equals no term.
TEST(RankTools, AgreesWithTheRulesOnLongTexts) {
  const std::vector<std::string> vocabulary = {"a",   "ab",   "abc",  "abcd", "abd",   "b",    "ba",   "bab",
                                               "x9",  "9x",   "99",   "mail", "Mail",  "MAIL", "mails", "email",
                                               "zeta", "zet", "ze",   "q",    "qq",    "qqq",  "tool", "tools"};
  const std::vector<std::string> separators = {" ", "-", "_", "\",\"", ".", "\xc3\xa9", "\n", "  "};
  std::mt19937 rng(20240611);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto text = [&](std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += pick(vocabulary) + pick(separators);
    s.resize(bytes);
    return s;
  };
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 127, 128, 129, 191, 192, 300, 4096};
  std::vector<CatalogEntry> tools;
  for (int i = 0; i < 30; ++i) {
    auto e = std::make_shared<CatalogTool>();
    e->plugin_id = text(rng() % 20);
    e->plugin_name = text(rng() % 70);
    e->mcp_name = pick(vocabulary) + "_" + std::to_string(i);
    e->dynamic_name = tool_name(e->plugin_id, e->mcp_name);
    e->description = text(sizes[rng() % std::size(sizes)]);
    e->schema_text = text(sizes[rng() % std::size(sizes)]);
    e->instructions = text(sizes[rng() % std::size(sizes)]);
    tools.push_back(std::move(e));
  }
  for (int q = 0; q < 200; ++q) {
    std::string query;
    const std::size_t words = 1 + rng() % 12;
    for (std::size_t w = 0; w < words; ++w) query += pick(vocabulary) + " ";
    const bool restricted = q % 3 == 0;
    EXPECT_EQ(names(rank_tools(query, tools, restricted)), reference_rank(query, tools, restricted)) << query;
  }
}

}  // namespace
}  // namespace tavrin::plugins::mcp
