/*
 * Pins the stored JSON of chats, bots, routines, auto-review settings and the roster blob that
 * holds them, along with the small operations on those records. The JSON tests build a record or a
 * literal text, pass it through rec::to_text, rec::to_value or rec::from_text, and compare with
 * exact strings, so key order, omitted fields and error wording all count as part of the format.
 * Rejected input goes through read_error, which turns the reader's exception into its message. The
 * remaining tests call methods on in-memory records and check the fields they leave behind. Each
 * test builds its own records, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "cli/model/auto_review.hpp"
#include "record_fixtures.hpp"

namespace rec = tavrin_platform::record;
using namespace tavrin::model;
using tavrin_cli_test::read_error;

namespace {

// The members shared by a fresh Chat and its ChatMeta, without braces so that a test can add more
// before closing the object. An unset title is written as null, while an unset owner_bot_id is
// left out altogether.
const char* kMeta = R"("id":"chat-1","kind":"dm","title":null,"bot_ids":["bot-1"],"is_pinned":false,"created_at":5.0)";

}  // namespace

TEST(ChatJson, GoldenForms) {
  Chat chat;
  chat.id = "chat-1";
  chat.kind = "dm";
  chat.bot_ids = {"bot-1"};
  chat.created_at = 5;
  // A chat without usage or compactions omits both keys, yet a zero unread_count is still written.
  // That count is what separates this text from the meta() text below.
  EXPECT_EQ(rec::to_text(chat), std::string("{") + kMeta + R"(,"unread_count":0})");
  EXPECT_EQ(rec::to_text(chat.meta()), std::string("{") + kMeta + "}");
  chat.title = "T";
  chat.owner_bot_id = "bot-1";
  chat.is_pinned = true;
  chat.unread_count = 3;
  // The numbers differ from one another, so two swapped fields would show up in the expected text.
  chat.usage = ChatUsage{1, 2, 3, 4, 5, 0.5, 6, "m", 7};
  chat.compactions = {Compaction{"bot-1", "s", "msg-1", 9, 8}};
  // Key order is part of the expected text: owner_bot_id, once set, sits between bot_ids and
  // is_pinned, and usage and compactions follow unread_count.
  const std::string full =
      R"({"id":"chat-1","kind":"dm","title":"T","bot_ids":["bot-1"],"owner_bot_id":"bot-1","is_pinned":true,"created_at":5.0,"unread_count":3,)"
      R"("usage":{"context_tokens":1,"context_window":2,"input_tokens":3,"output_tokens":4,"cache_read_tokens":5,"cost_usd":0.5,"turns":6,"model":"m","updated_at":7.0},)"
      R"("compactions":[{"bot_id":"bot-1","summary":"s","after_message_id":"msg-1","tokens_before":9,"created_at":8.0}]})";
  EXPECT_EQ(rec::to_text(chat), full);
  EXPECT_EQ(rec::from_text<Chat>(full), chat);
  // The value form dumps its keys in alphabetical order, unlike to_text, which keeps the record's
  // own field order. The meta also drops unread_count, usage and compactions even though the chat
  // has them set.
  EXPECT_EQ(rec::to_value(chat.meta()).dump(),
            R"({"bot_ids":["bot-1"],"created_at":5.0,"id":"chat-1","is_pinned":true,"kind":"dm","owner_bot_id":"bot-1","title":"T"})");
}

TEST(ChatJson, Reading) {
  // The unknown key x is skipped even when it appears twice, whereas a repeated known key is an
  // error in the next test. A null usage reads the same as an absent one.
  auto chat = rec::from_text<Chat>(R"({"id":"c","kind":"group","bot_ids":[],"created_at":3,"usage":null,"x":1,"x":[2]})");
  EXPECT_EQ(chat.unread_count, 0u);
  EXPECT_FALSE(chat.usage);
  EXPECT_FALSE(chat.title);
  EXPECT_FALSE(chat.is_pinned);
  EXPECT_EQ(chat.created_at, 3.0);
  // Writing back fills in what the input left out: title becomes null, is_pinned false and
  // unread_count 0. The integer 3 comes back as 3.0 because created_at is a floating-point field.
  EXPECT_EQ(rec::to_text(chat), R"({"id":"c","kind":"group","title":null,"bot_ids":[],"is_pinned":false,"created_at":3.0,"unread_count":0})");
  EXPECT_TRUE(rec::from_text<Chat>(R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"compactions":[]})").compactions.empty());
  // 4294967295 is 2^32 - 1, the largest value the field takes; 4294967296 is refused in the error
  // cases.
  EXPECT_EQ(rec::from_text<Chat>(R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"unread_count":4294967295})").unread_count,
            4294967295u);
  // ChatMeta also reads from an array, by position: id, kind, title, bot_ids, owner_bot_id,
  // is_pinned, created_at. Reordering its fields would therefore break such input. Chat refuses
  // the array form.
  auto meta = rec::from_text<ChatMeta>(R"(["c","dm",null,["b"],null,true,1])");
  EXPECT_TRUE(meta.is_pinned);
}

TEST(ChatJson, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text spoils one thing in an otherwise acceptable chat. Null is fine for an optional field
  // such as title, but not for compactions or is_pinned, which may only be left out. Errors in
  // nested records come out with the inner message alone, with no path to the outer field.
  const Case chat_cases[] = {
      {R"({"id":"c","id":"d","kind":"g","bot_ids":[],"created_at":3})", "duplicate field `id`"},
      {R"({"kind":"g","bot_ids":[],"created_at":3})", "missing field `id`"},
      {R"({"id":"c","bot_ids":[],"created_at":3})", "missing field `kind`"},
      {R"({"id":"c","kind":"g","created_at":3})", "missing field `bot_ids`"},
      {R"({"id":"c","kind":"g","bot_ids":[]})", "missing field `created_at`"},
      {R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"compactions":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"is_pinned":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"unread_count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"unread_count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"unread_count":1,"unread_count":2})", "duplicate field `unread_count`"},
      {R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"compactions":[{"summary":"s","after_message_id":"m","tokens_before":1,"created_at":1}]})", "missing field `bot_id`"},
      {R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"usage":{"context_tokens":1}})", "missing field `context_window`"},
      {R"(["c","g",null,[],null,false,1])", "invalid type: sequence, expected struct Chat"},
  };
  for (const auto& c : chat_cases) EXPECT_EQ(read_error<Chat>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<ChatMeta>(R"({"id":"c","kind":"g","bot_ids":[],"created_at":3,"is_pinned":null})"),
            "invalid type: null, expected a boolean");
  // The array has four elements, yet the message says 6. Positions 4 and 5, owner_bot_id and
  // is_pinned, may be missing, so the first gap that matters is created_at at position 6.
  EXPECT_EQ(read_error<ChatMeta>(R"(["c","dm",null,["b"]])"), "invalid length 6, expected struct ChatMeta with 7 elements");
  EXPECT_EQ(read_error<ChatUsage>(R"([1,2,3])"), "invalid length 3, expected struct ChatUsage with 9 elements");
  EXPECT_EQ(read_error<Compaction>(R"(["b"])"), "invalid length 1, expected struct Compaction with 5 elements");
}

TEST(ChatOps, UsageAndCompactions) {
  Chat chat;
  // With a fifth value of 0, context_tokens is the sum of the first four: 10 + 5 + 2 + 3 = 20. The
  // input count takes in the third and fourth values but not the output: 10 + 2 + 3 = 15.
  chat.record_usage(ReplyUsage{10, 5, 2, 3, 0, 0.25}, 1000, "m1", 50);
  ASSERT_TRUE(chat.usage);
  EXPECT_EQ(chat.usage->context_tokens, 20u);
  EXPECT_EQ(chat.usage->input_tokens, 15u);
  EXPECT_EQ(chat.usage->output_tokens, 5u);
  EXPECT_EQ(chat.usage->cache_read_tokens, 2u);
  EXPECT_EQ(chat.usage->turns, 1u);
  // The non-zero fifth value, 99, is taken as the context size in place of the sum. Context,
  // window, model and time are replaced by the latest reply, while tokens, cost and turns add up:
  // input 15 + 1 = 16, turns 1 + 1 = 2.
  chat.record_usage(ReplyUsage{1, 1, 0, 0, 99, 0.25}, 2000, "m2", 60);
  EXPECT_EQ(chat.usage->context_tokens, 99u);
  EXPECT_EQ(chat.usage->context_window, 2000u);
  EXPECT_EQ(chat.usage->input_tokens, 16u);
  // 0.25 + 0.25 is exact in binary floating point, so plain equality works here.
  EXPECT_EQ(chat.usage->cost_usd, 0.5);
  EXPECT_EQ(chat.usage->turns, 2u);
  EXPECT_EQ(chat.usage->model, "m2");
  EXPECT_EQ(chat.usage->updated_at, 60.0);
  chat.store_compaction(Compaction{"a", "old", "m", 1, 1});
  chat.store_compaction(Compaction{"b", "x", "m", 1, 1});
  // One compaction is kept per bot. The new one for "a" removes the old and goes to the end, which
  // leaves "b" first.
  chat.store_compaction(Compaction{"a", "new", "m", 1, 2});
  ASSERT_EQ(chat.compactions.size(), 2u);
  EXPECT_EQ(chat.compactions[0].bot_id, "b");
  EXPECT_EQ(chat.compactions[1].summary, "new");
}

TEST(AutoReviewJson, FormsAndReading) {
  AutoReview ar;
  // Review is on by default, and an empty rules list is still written, unlike a chat's empty
  // compactions.
  EXPECT_EQ(rec::to_text(ar), R"({"is_enabled":true,"rules":[]})");
  ar.rules.push_back(AutoReviewRule{"r1", "edit files", "allow", std::nullopt});
  ar.rules.push_back(AutoReviewRule{"r2", "t", "ask", "gh/create_issue"});
  EXPECT_EQ(rec::to_text(ar),
            R"({"is_enabled":true,"rules":[{"id":"r1","text":"edit files","behavior":"allow"},{"id":"r2","text":"t","behavior":"ask","tool":"gh/create_issue"}]})");
  EXPECT_EQ(rec::to_value(ar.rules[1]).dump(), R"({"behavior":"ask","id":"r2","text":"t","tool":"gh/create_issue"})");
  // The rules may be left out, but is_enabled has no default when an object is read.
  EXPECT_TRUE(rec::from_text<AutoReview>(R"({"is_enabled":false})").rules.empty());
  EXPECT_EQ(read_error<AutoReview>(R"({"rules":[]})"), "missing field `is_enabled`");
  // The reader does not check behavior against a list, so "maybe" passes through unchanged, and
  // code that uses a rule has to cope with unknown values. A null tool reads as no tool.
  EXPECT_FALSE(rec::from_text<AutoReviewRule>(R"({"id":"a","text":"t","behavior":"maybe","tool":null})").tool);
  EXPECT_EQ(rec::from_text<AutoReviewRule>(R"({"id":"a","text":"t","behavior":"maybe"})").behavior, "maybe");
  EXPECT_EQ(read_error<AutoReviewRule>(R"({"id":"a","text":"t"})"), "missing field `behavior`");
  // An array that is too long fails just like one that is too short; here the message gives its
  // real length, 3. One element is enough, since rules may be missing.
  EXPECT_EQ(read_error<AutoReview>(R"([true,[],1])"), "invalid length 3, expected struct AutoReview with 2 elements");
  EXPECT_TRUE(rec::from_text<AutoReview>(R"([false])").rules.empty());

  // A roster without routines or auto_review still reads, and gets an empty list and enabled
  // review.
  auto roster = rec::from_text<RosterBlob>(R"({"bots":[],"chats":[],"updated_at":1})");
  EXPECT_TRUE(roster.auto_review.is_enabled);
  EXPECT_TRUE(roster.routines.empty());
  EXPECT_EQ(rec::to_text(roster), R"({"bots":[],"chats":[],"routines":[],"auto_review":{"is_enabled":true,"rules":[]},"updated_at":1.0})");
  EXPECT_EQ(read_error<RosterBlob>(R"({"bots":[],"chats":[]})"), "missing field `updated_at`");
  // Absent and null differ: a missing auto_review takes the default, an explicit null is an error.
  EXPECT_EQ(read_error<RosterBlob>(R"({"bots":[],"chats":[],"updated_at":1,"auto_review":null})"),
            "invalid type: null, expected struct AutoReview");
  EXPECT_EQ(read_error<RosterBlob>(
                R"({"bots":[{"id":"b","name":"n","description":"","symbol_name":"s","accent":"a","provider":"deepseek","created_at":1}],"chats":[],"updated_at":1})"),
            "missing field `runner_id`");
  // The array form follows the order in which the roster is written: bots, chats, routines,
  // auto_review, updated_at.
  EXPECT_EQ(rec::from_text<RosterBlob>(R"([[],[],[],{"is_enabled":false},2])").auto_review.is_enabled, false);
}

TEST(AutoReviewOps, RuleForAndAdd) {
  AutoReview ar;
  ar.rules = {AutoReviewRule{"0", "x", "allow", std::nullopt}, AutoReviewRule{"1", "a", "allow", "gh/issue"},
              AutoReviewRule{"2", "b", "ask", "gh/issue"}, AutoReviewRule{"3", "c", "allow", ""}};
  // Rules 1 and 2 both name gh/issue, and the earlier one wins.
  EXPECT_EQ(ar.rule_for("gh", "issue")->id, "1");
  // The tool name has to match exactly, including case and trailing spaces. Empty names find
  // nothing, not even rule 3 with its empty tool.
  EXPECT_FALSE(ar.rule_for("gh", "Issue"));
  EXPECT_FALSE(ar.rule_for("gh", "issue "));
  EXPECT_FALSE(ar.rule_for("", ""));
  ar.is_enabled = false;
  EXPECT_EQ(ar.rule_for("gh", "issue")->id, "1");  // the lookup ignores is_enabled

  // A new rule replaces the ones it duplicates and goes to the end. Rule 4 has no tool and
  // displaces rule 0, whose text "x" differs only in case. Rule 5 displaces both rules for
  // gh/issue, whatever their text or behavior, which leaves 3, 4, 5.
  ar.add_rule(AutoReviewRule{"4", "X", "allow", std::nullopt});
  ar.add_rule(AutoReviewRule{"5", "new", "allow", "gh/issue"});
  ASSERT_EQ(ar.rules.size(), 3u);
  EXPECT_EQ(ar.rules[0].id, "3");
  EXPECT_EQ(ar.rules[1].id, "4");
  EXPECT_EQ(ar.rules[2].id, "5");
}

TEST(BotJson, FormsReadingAndHelpers) {
  Bot bot;
  bot.id = "bot-1";
  bot.name = "Chef";
  bot.symbol_name = "sparkles";
  bot.accent = "indigo";
  bot.runner_id = "dev";
  bot.provider = "deepseek";
  bot.created_at = 2;
  // Empty description and instructions are written, but an unset avatar, model, thinking or
  // workdir is omitted.
  const std::string golden =
      R"({"id":"bot-1","name":"Chef","description":"","symbol_name":"sparkles","accent":"indigo","runner_id":"dev","provider":"deepseek","instructions":"","created_at":2.0})";
  EXPECT_EQ(rec::to_text(bot), golden);
  EXPECT_EQ(rec::from_text<Bot>(golden), bot);
  bot.avatar = Attachment{"att-1", "a.png", "image/png", 3, std::nullopt, std::nullopt};
  bot.model = "m";
  bot.thinking = "high";
  // The spaces survive in the stored text; trimming is left to working_directory.
  bot.workdir = " ~/x ";
  EXPECT_EQ(rec::to_text(bot),
            R"({"id":"bot-1","name":"Chef","description":"","symbol_name":"sparkles","accent":"indigo","avatar":{"id":"att-1","name":"a.png","mime":"image/png","size":3},"runner_id":"dev","provider":"deepseek","model":"m","thinking":"high","instructions":"","workdir":" ~/x ","created_at":2.0})");
  auto read = rec::from_text<Bot>(
      R"({"id":"b","name":"n","description":"d","symbol_name":"s","accent":"a","runner_id":"r","provider":"p","created_at":1,"model":null,"future":{}})");
  EXPECT_EQ(read.instructions, "");
  EXPECT_FALSE(read.model);
  // The description may be empty but not missing, whereas instructions may be missing and then
  // read as empty.
  EXPECT_EQ(read_error<Bot>(R"({"id":"b","name":"n","symbol_name":"s","accent":"a","runner_id":"r","provider":"p","created_at":1})"),
            "missing field `description`");
  EXPECT_EQ(read_error<Bot>(R"({"id":"b","name":"n","description":"d","symbol_name":"s","accent":"a","runner_id":"r","provider":"p"})"),
            "missing field `created_at`");
  // The repeated key is reported ahead of the many fields this text lacks.
  EXPECT_EQ(read_error<Bot>(R"({"id":"b","id":"c"})"), "duplicate field `id`");
  EXPECT_EQ(read_error<Bot>(R"({"id":"b","name":"n","description":"d","symbol_name":"s","accent":"a","runner_id":"r","provider":5,"created_at":1})"),
            "invalid type: integer `5`, expected a string");
}

TEST(BotHelpers, WorkingDirectory) {
  const std::filesystem::path data = "/data", home = "/home/u";
  struct Case {
    std::optional<std::string> workdir;
    std::optional<std::filesystem::path> home;
    std::string expected;
  };
  // The text is trimmed first, and a blank one gives a folder named after the bot under the data
  // directory. After a leading ~, further tildes and slashes are dropped and the rest is joined to
  // home, so "~bob/x" is bob/x under the current home, not another user's. A bare "~" keeps a
  // trailing slash because an empty path is appended. Without a home, "." takes its place. Other
  // relative paths stay relative.
  const Case cases[] = {
      {std::nullopt, home, "/data/workspaces/bot-1"},
      {"", home, "/data/workspaces/bot-1"},
      {"   ", home, "/data/workspaces/bot-1"},
      {"  ~/projects/site  ", home, "/home/u/projects/site"},
      {"~~//projects", home, "/home/u/projects"},
      {"~", home, "/home/u/"},
      {"~/", home, "/home/u/"},
      {"~bob/x", home, "/home/u/bob/x"},
      {"projects", home, "projects"},
      {"/tmp/work", home, "/tmp/work"},
      {"~/x", std::nullopt, "./x"},
  };
  for (const auto& c : cases) {
    Bot bot;
    bot.id = "bot-1";
    bot.workdir = c.workdir;
    EXPECT_EQ(bot.working_directory(data, c.home).string(), c.expected) << c.workdir.value_or("<none>");
  }
}

TEST(BotHelpers, NormalizeDescription) {
  struct Case {
    std::string description, instructions, expected;
    bool changed;
  };
  // Instructions are folded into the description after a blank line, with both trimmed. They are
  // not added again when the description already has them, but they are still cleared, which
  // counts as a change. Blank instructions change nothing.
  const Case cases[] = {
      {"A", "B", "A\n\nB", true},
      {"  A  ", "A", "A", true},
      {"", "  B  ", "B", true},
      {"A\n\nB", "B", "A\n\nB", true},
      {"A", " \n ", "A", false},
      {"A", "", "A", false},
  };
  for (const auto& c : cases) {
    Bot bot;
    bot.description = c.description;
    bot.instructions = c.instructions;
    EXPECT_EQ(bot.normalize_description(), c.changed) << c.description;
    EXPECT_EQ(bot.description, c.expected) << c.description;
    if (c.changed) {
      // After a change the instructions are empty, so a second call finds nothing to do and
      // repeated calls are harmless.
      EXPECT_EQ(bot.instructions, "");
      EXPECT_FALSE(bot.normalize_description());
    } else {
      // Blank instructions are left exactly as they were, so " \n " is not tidied to an empty
      // string.
      EXPECT_EQ(bot.instructions, c.instructions);
    }
  }
}

TEST(RoutineJson, FormsAndReading) {
  Routine r;
  r.id = "rt-1";
  r.bot_id = "bot-1";
  r.name = "n";
  r.prompt = "p";
  // The schedule is stored as plain text and not parsed on reading, so a record with a bad one
  // still loads and round-trips.
  r.schedule = "not a schedule";
  r.enabled_at = 1;
  r.created_at = 1;
  const std::string golden =
      R"({"id":"rt-1","bot_id":"bot-1","name":"n","prompt":"p","schedule":"not a schedule","is_enabled":false,"enabled_at":1.0,"created_at":1.0})";
  EXPECT_EQ(rec::to_text(r), golden);
  EXPECT_EQ(rec::from_text<Routine>(golden), r);
  auto read = rec::from_text<Routine>(
      R"({"id":"rt-1","bot_id":"b","name":"n","prompt":"p","schedule":"s","is_enabled":true,"enabled_at":1,"created_at":1,"paused_reason":null,"last_run_at":2.5,"last_outcome":"sent"})");
  EXPECT_FALSE(read.paused_reason);
  EXPECT_EQ(read.last_run_at, 2.5);
  // The output follows the record's own order, so created_at moves behind last_run_at and
  // last_outcome although it came first in the input. The null paused_reason disappears.
  EXPECT_EQ(rec::to_text(read),
            R"({"id":"rt-1","bot_id":"b","name":"n","prompt":"p","schedule":"s","is_enabled":true,"enabled_at":1.0,"last_run_at":2.5,"last_outcome":"sent","created_at":1.0})");
  EXPECT_EQ(read_error<Routine>(R"({"id":"rt-1","bot_id":"b","name":"n","prompt":"p","schedule":"s","enabled_at":1,"created_at":1})"),
            "missing field `is_enabled`");
  EXPECT_EQ(read_error<Routine>(R"({"id":"rt-1","bot_id":"b","name":"n","prompt":"p","schedule":"s","is_enabled":true,"created_at":1})"),
            "missing field `enabled_at`");
  // The reader also takes a list of records. The wrong type of id is reported before any missing
  // field.
  EXPECT_EQ(read_error<std::vector<Routine>>(R"([{"id":1}])"), "invalid type: integer `1`, expected a string");
}
