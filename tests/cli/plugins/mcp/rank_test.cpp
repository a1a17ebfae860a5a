// Ranking catalogue tools against a query: its terms, whole-word counting,
// document frequencies, named tools first, the qualifying rules and the
// tie order.
#include "cli/plugins/mcp/rank.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin::plugins::mcp
