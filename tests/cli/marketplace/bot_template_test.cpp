// Bot template reading with its messages, the listing checks, and the
// marketplace search filters.
#include "cli/marketplace/bot_template.hpp"

#include <gtest/gtest.h>

#include "cli/marketplace/search.hpp"

namespace tavrin::marketplace {
namespace {

namespace rec = tavrin_platform::record;

// Folds a parse into one string, empty on success and the message on failure, so the table below
// can hold accepted and refused documents side by side.
std::string parse_error(const std::string& json) {
  const auto r = BotTemplate::parse(tavrin_platform::parse_json(json));
  return r.ok() ? std::string() : r.message();
}

TEST(BotTemplateReading, DefaultsForAbsentFields) {
  // The version key has no counterpart in the template: it neither fails the parse nor comes back
  // in the text compared at the end.
  const auto t = BotTemplate::parse(tavrin_platform::parse_json(R"({"id":"t","name":"T","description":"D","version":3})"));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->summary, "");
  EXPECT_EQ(t->symbol_name, "sparkles");
  EXPECT_EQ(t->accent, "indigo");
  EXPECT_EQ(t->category, "");
  EXPECT_FALSE(t->featured);
  EXPECT_TRUE(t->plugins.empty() && t->routines.empty() && t->memory.empty());
  // The text gains the defaulted summary, symbol_name and accent, but leaves out category,
  // featured and the empty lists. The comparison is exact, so the order of the keys counts too.
  EXPECT_EQ(rec::to_text(*t), R"({"id":"t","name":"T","summary":"","description":"D","symbol_name":"sparkles","accent":"indigo"})");
}

TEST(BotTemplateReading, Messages) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A template reads from an object by key or from an array by position. Positions run id, name,
  // summary, description, so four elements pass and the rest take defaults, while three fail
  // because the description is missing. Thirteen fail as one more than the twelve fields. A row
  // whose error is empty must parse.
  const Case cases[] = {
      {R"({"name":"T"})", "Not a bot template: missing field `id`"},
      {R"({"id":"t","description":"D"})", "Not a bot template: missing field `name`"},
      {R"({"id":"t","name":"T"})", "Not a bot template: missing field `description`"},
      {R"({"id":"t","name":"T","description":"D","symbol_name":null})", "Not a bot template: invalid type: null, expected a string"},
      {R"({"id":"t","name":"T","description":"D","featured":"yes"})",
       "Not a bot template: invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"t","name":"T","description":"D","plugins":"x"})",
       "Not a bot template: invalid type: string \"x\", expected a sequence"},
      {R"({"id":"t","name":"T","description":"D","routines":[{"name":"r","schedule":"every 1h"}]})",
       "Not a bot template: missing field `prompt`"},
      {R"({"id":"t","name":"T","description":"D","routines":[["r","every 1h"]]})",
       "Not a bot template: invalid length 2, expected struct RoutineTemplate with 3 elements"},
      {R"({"id":"t","name":"T","description":"D","routines":[["r","every 1h","p",1]]})",
       "Not a bot template: invalid length 4, expected fewer elements in array"},
      {R"({"id":"t","name":"T","description":"D","routines":[5]})",
       "Not a bot template: invalid type: integer `5`, expected struct RoutineTemplate"},
      {R"(["t","T",""])", "Not a bot template: invalid length 3, expected struct BotTemplate with 12 elements"},
      {R"(["t"])", "Not a bot template: invalid length 1, expected struct BotTemplate with 12 elements"},
      {R"(["t","T","","D"])", ""},
      {R"(["t","T","","D","s","a","c",false,"au",[],[],[],1])", "Not a bot template: invalid length 13, expected fewer elements in array"},
      {R"("x")", "Not a bot template: invalid type: string \"x\", expected struct BotTemplate"},
      {R"({"id":"T","name":"T","description":"D"})", "A bot template id is lowercase letters, digits, and dashes; \"T\" is not."},
      {R"({"id":"t","name":" ","description":"D"})", "The bot template t needs a name and a description."},
      {R"({"id":"t","name":"T","description":"\n"})", "The bot template t needs a name and a description."},
      {R"({"id":"t","name":"T","description":"D","routines":[{"name":"r","schedule":"every 1h","prompt":" "}]})",
       "A routine of T needs a name and a prompt."},
      {R"({"id":"t","name":"T","description":"D","routines":[{"name":"r","schedule":"every 1h","prompt":"p"}]})", ""},
  };
  // The left side is a std::string, so this compares the text and not the pointers. The document
  // is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.json), c.error) << c.json;
}

TEST(BotTemplateReading, ABadScheduleNamesTheTemplateAndRoutine) {
  const std::string err =
      parse_error(R"({"id":"t","name":"T","description":"D","routines":[{"name":"Daily","schedule":"whenever","prompt":"p"}]})");
  // Only the prefix is fixed: the template's name, a middle dot in UTF-8 and the routine's name.
  // The reason after it comes from the schedule check, so the next line asks just that something
  // follows.
  EXPECT_TRUE(err.starts_with("T \xC2\xB7 Daily: ")) << err;
  EXPECT_GT(err.size(), std::string("T \xC2\xB7 Daily: ").size());
}

// Fills the fields directly instead of parsing, so the rule of lowercase ids does not apply and a
// search can be tried on an id such as ÉCRIT. The description is the same for each bot, which
// matters to the query "r d" below.
BotTemplate bot(std::string id, std::string name, std::string summary, std::string category = "",
                std::vector<std::string> plugins = {}) {
  BotTemplate b;
  b.id = std::move(id);
  b.name = std::move(name);
  b.summary = std::move(summary);
  b.description = "desc";
  b.category = std::move(category);
  b.plugins = std::move(plugins);
  return b;
}

template <class T>
std::vector<std::string> ids(const std::vector<const T*>& xs) {
  // The searches return pointers into the vector they were given, so that vector has to outlive
  // the result. The order is kept, and the comparisons depend on it.
  std::vector<std::string> out;
  for (const auto* x : xs) out.push_back(x->id);
  return out;
}

TEST(MarketplaceSearch, EveryTermMustOccurIgnoringCase) {
  const std::vector<BotTemplate> bots = {bot("writer", "Writer", "Drafts Posts", "content", {"github"}),
                                         bot("coder", "Coder", "Reviews code", "dev"),
                                         bot("ÉCRIT", "Écrivain", "posts")};
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // A blank query has no terms and lists everything. Terms may match in different fields, as
  // "drafts" in the summary and "content" in the category do. "writerdrafts" fails because
  // neighbouring fields are not run together, and "github" because a bot's plugin list is not
  // searched. ÉCRIT matches "r d" only through the d of its description "desc". "écrivain" needs
  // case folding beyond ASCII.
  const Case cases[] = {
      {"", {"writer", "coder", "ÉCRIT"}},
      {"   \t", {"writer", "coder", "ÉCRIT"}},
      {"POSTS", {"writer", "ÉCRIT"}},
      {"posts drafts", {"writer"}},
      {"drafts   content", {"writer"}},
      {"github", {}},
      {"writerdrafts", {}},
      {"r d", {"writer", "coder", "ÉCRIT"}},
      {"review dev", {"coder"}},
      {"écrivain", {"ÉCRIT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(search_bots(bots, c.query)), c.ids) << c.query;
}

TEST(MarketplaceSearch, PluginsMatchOnTagsButNotAcrossThem) {
  plugins::Manifest a;
  a.id = "gh";
  a.name = "GitHub";
  a.tags = {"issues", "code"};
  plugins::Manifest b;
  b.id = "notes";
  b.name = "Notes";
  b.author = "Ann";
  const std::vector<plugins::Manifest> index = {a, b};
  EXPECT_EQ(ids(search_plugins(index, "Issues")), std::vector<std::string>{"gh"});
  // The tags "issues" and "code" are neighbours, yet a term cannot run from one into the other.
  EXPECT_TRUE(search_plugins(index, "issuescode").empty());
  EXPECT_EQ(ids(search_plugins(index, "ann")), std::vector<std::string>{"notes"});
  // The result points at the caller's own element, not at a copy.
  EXPECT_EQ(search_plugins(index, "")[0], &index[0]);
  EXPECT_TRUE(matches({"", "", "", "", "", ""}, {}));
  // Fields are joined with a space between them: "a" and "b" give "a b", which does not contain
  // "ab" but does contain the single term "a b" of the next line. A typed query never yields such
  // a term, because it is split at blanks first.
  EXPECT_FALSE(matches({"a", "b", "", "", "", ""}, {"ab"}));
  EXPECT_TRUE(matches({"a", "b", "", "", "", ""}, {"a b"}));
}

}  // namespace
}  // namespace tavrin::marketplace
