/*
 * Runs the memory tools a bot can call and compares their replies, error texts and the files they
 * leave behind. One fixture holds a memory store on disk, a clock fixed at a local time and a chat
 * history backed by a real message store. The tools are built from these, so a test first arranges
 * files or chat messages, then runs a tool to completion and unpacks the result as text, summary
 * or error. Dates in the expected texts follow from the fixed clock. The last test checks the two
 * label functions without the fixture.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "cli/local_store/local_store.hpp"
#include "cli/turns/labels.hpp"
#include "cli/turns/memory_tools.hpp"
#include "memory_fixture.hpp"
#include "support/async.hpp"

namespace {

using namespace tavrin::turns;
using tavrin::memory::MemoryStore;
using tavrin_platform::Json;
using tavrin_test::local_at;
using tavrin_test::MemoryTest;

// A middle dot with a space on each side separates the parts of entries, log lines and recall
// hits, so expected strings are assembled from it.
const std::string kDot = " \u00b7 ";

// The chats of the bot, with their messages in a real local store.
class StoreHistory : public ChatHistory {
 public:
  explicit StoreHistory(const std::filesystem::path& db) : store(tavrin::local_store::LocalStore::open(db)) {}
  std::vector<tavrin::model::ChatMeta> chats;
  std::map<std::string, std::string> names;
  // Mutable because text_messages is const in the interface and still has to go through the store.
  mutable tavrin::local_store::LocalStore store;

  // Membership is decided from bot_ids, so a chat without the bot is not offered to recall even
  // when its messages sit in the same store.
  std::vector<tavrin::model::ChatMeta> member_chats(const std::string& bot_id) const override {
    std::vector<tavrin::model::ChatMeta> out;
    for (const auto& c : chats) {
      if (std::find(c.bot_ids.begin(), c.bot_ids.end(), bot_id) != c.bot_ids.end()) out.push_back(c);
    }
    return out;
  }
  std::string chat_source(const tavrin::model::ChatMeta& chat) const override {
    // This wording reappears in the expected hits, for example group "Crew" for a group titled
    // Crew. A group without a title gives empty quotes.
    return chat.kind == "group" ? "group \"" + chat.title.value_or("") + "\"" : "your chat with the user";
  }
  // An id with no entry in names is shown as the id itself.
  std::string name_of(const std::string& id) const override { return names.count(id) ? names.at(id) : id; }
  std::vector<tavrin::model::Message> text_messages(const std::string& chat_id, std::optional<std::int64_t> since,
                                                    std::optional<std::int64_t> until) const override {
    return store.text_messages(chat_id, since, until);
  }

  void say(const std::string& chat, tavrin::model::Author author, const std::string& text, std::int64_t at) {
    auto m = tavrin::model::Message::create(chat, std::move(author), tavrin::model::Body::text(text));
    // Stored times carry a fraction of a second, while the expected labels stop at the minute:
    // 09:00 plus 0.75 seconds must still read 09:00.
    m.created_at = static_cast<double>(at) + 0.75;
    store.upsert(m);
  }
};

// Members are initialised from top to bottom, so the clock, history and bot must stay above the
// tools that are constructed from them. The memory store, home and root come from the base fixture
// and exist before any of these.
class MemoryTools : public MemoryTest {
 protected:
  std::int64_t now = local_at("2026-03-08", "15:30");
  // The closure reads now when it is called, not when it is built, so it follows any change a test
  // makes to the field.
  UnixClock clock = [this] { return now; };
  std::shared_ptr<StoreHistory> history = std::make_shared<StoreHistory>(home.path() / "tavrin.sqlite3");
  tavrin::model::Bot bot = [] {
    tavrin::model::Bot b;
    b.id = "bot-1";
    b.name = "Ada";
    return b;
  }();
  MemoryUpdate update{store, "your chat with the user", clock};
  MemoryLog logger{store, "your chat with the user", clock};
  Recall recall{store, bot, history, clock};

  // Blocks until the tool's asynchronous execute has finished, so a test can look at files
  // straight after the call. The cancellation token is new for each call and is not cancelled.
  tavrin_agent::tool::ToolOutcome call(const Tool& tool, Json args) {
    return tavrin_test::run(tool.execute("call-1", std::move(args), tavrin_platform::CancellationToken(), {}));
  }
  // The expectation is not fatal: a failing tool records its message and the helper returns an
  // empty string, so the caller's comparison normally fails as well.
  std::string ok_text(const Tool& tool, Json args) {
    auto r = call(tool, std::move(args));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->text_content() : "";
  }
  // Folds a failure into the returned string, so a mismatch prints the tool's error instead of
  // reading details from a result that has none.
  std::string summary(const Tool& tool, Json args) {
    auto r = call(tool, std::move(args));
    return r.ok() ? r->details.value("summary", "") : "error: " + r.error().message;
  }
  // The reverse of ok_text: a call that succeeds counts as a failure and yields an empty string.
  std::string error(const Tool& tool, Json args) {
    auto r = call(tool, std::move(args));
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().message;
  }
};

TEST_F(MemoryTools, NamesDescriptionsAndSchemas) {
  EXPECT_EQ(update.name(), "memory_update");
  EXPECT_EQ(update.label(), "memory_update");
  // Only memory_update asks to run sequentially; the log and recall tools state no mode, which
  // shows as nullopt.
  EXPECT_EQ(update.execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
  EXPECT_EQ(logger.execution_mode(), std::nullopt);
  EXPECT_EQ(recall.execution_mode(), std::nullopt);
  EXPECT_EQ(update.description(),
            "Change your long-term memory (MEMORY.md), which opens every turn. append adds one dated fact (one fact "
            "per call, in the third person, no bullet or date); replace rewrites an exact unique passage in place, "
            "for a fact that was mistyped; supersede strikes the old entry through and adds the new fact, for a fact "
            "that changed; remove deletes a passage. Never overwrite the whole file. Record only verified facts, "
            "never secrets or another bot's profile.");
  EXPECT_EQ(logger.description(),
            "Write one line to today's log (memory/log/YYYY-MM-DD.md), stamped with the time and this chat: what "
            "happened, not what is true. Use it for events worth a trace that should not shape every future chat. "
            "Logs are never shown to you; recall finds them. A fact that should hold in every chat goes to "
            "memory_update instead.");
  EXPECT_EQ(recall.description(),
            "Search your memory (MEMORY.md, topic files, daily logs) and every chat you are in, by words and by "
            "time. Pass words to find lines mentioning any of them, since/until to narrow the time (24h, 3d, 2w, "
            "today, yesterday, or a date), or only a time range to see what happened then. Hits name where they "
            "came from.");
  // Schemas are compared as compact text, so key order counts as well. Only action is required
  // here, because text and old_text depend on the action; the tool itself has to refuse a call
  // that lacks the one it needs.
  EXPECT_EQ(tavrin_platform::to_compact(update.parameters()),
            R"({"additionalProperties":false,"properties":{"action":{"enum":["append","replace","remove","supersede"],"type":"string"},"old_text":{"description":"The exact, unique existing passage, for replace, supersede, or remove","type":"string"},"text":{"description":"The fact itself, for append, replace, or supersede","type":"string"}},"required":["action"],"type":"object"})");
  EXPECT_EQ(tavrin_platform::to_compact(logger.parameters()),
            R"({"additionalProperties":false,"properties":{"text":{"description":"One line about what happened","type":"string"}},"required":["text"],"type":"object"})");
  // Recall has no required list, so an empty object satisfies the schema and must be turned down
  // by the tool.
  EXPECT_EQ(tavrin_platform::to_compact(recall.parameters()),
            R"({"additionalProperties":false,"properties":{"limit":{"description":"Most hits to return, default 20","type":"integer"},"query":{"description":"Words to look for; a line matching any of them is a hit","type":"string"},"since":{"description":"24h, 3d, 2w, today, yesterday, or YYYY-MM-DD","type":"string"},"until":{"description":"Same forms as since","type":"string"}},"type":"object"})");
  // The bundle holds the two writing tools in this order; recall is not in it and needs a bot and
  // a history as well.
  const auto tools = memory_tools(store, "chat", clock);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->name(), "memory_update");
  EXPECT_EQ(tools[1]->name(), "memory_log");
}

TEST_F(MemoryTools, UpdateOutcomesAndErrors) {
  const std::string entry = "- 2026-03-08" + kDot + "from your chat with the user" + kDot + "Likes tea";
  struct Case {
    Json args;
    std::string text;
    std::string summary;
  };
  // The cases form one sequence on one store, so their order matters. "Likes tea" is added, then
  // found again despite different case, then "tea" becomes "green tea", which supersede looks up,
  // and the "Likes coffee" entry that creates is what remove deletes. The first action also shows
  // that spaces around the name are trimmed.
  const std::vector<Case> cases = {
      {{{"action", " append "}, {"text", "Likes tea"}}, "Remembered: " + entry, "Remembered a fact"},
      {{{"action", "append"}, {"text", "likes TEA"}}, "Already in your memory.", "Already remembered"},
      {{{"action", "replace"}, {"old_text", "tea"}, {"text", "green tea"}}, "Updated the passage.", "Updated a memory"},
      {{{"action", "supersede"}, {"old_text", "green tea"}, {"text", "Likes coffee"}},
       "Superseded. New entry: - 2026-03-08" + kDot + "from your chat with the user" + kDot + "Likes coffee",
       "Superseded a memory"},
      {{{"action", "remove"}, {"old_text", "Likes coffee"}}, "Removed the passage.", "Removed a memory"},
  };
  for (const auto& c : cases) {
    auto r = call(update, c.args);
    // Stops at the first failure, since later cases build on this one. The message is streamed
    // only when the check fails, so error() is not touched on a successful result.
    ASSERT_TRUE(r.ok()) << c.args.dump() << ": " << r.error().message;
    EXPECT_EQ(r->text_content(), c.text) << c.args.dump();
    // The extra parentheses keep the comma inside the braces from splitting the macro argument.
    // Equality also means that details holds nothing besides the summary.
    EXPECT_EQ(r->details, (Json{{"summary", c.summary}})) << c.args.dump();
  }
  // Action names are case-sensitive, a missing action reads as an empty one, and the echoed name
  // is trimmed and escaped. Replace with neither argument complains about the new text first, and
  // a text that is not a string counts as missing.
  const std::vector<std::pair<Json, std::string>> errors = {
      {{{"action", "Append"}, {"text", "x"}}, "Unknown action \"Append\". Use append, replace, remove, or supersede."},
      {Json::object(), "Unknown action \"\". Use append, replace, remove, or supersede."},
      {{{"action", "a\"b\n"}}, "Unknown action \"a\\\"b\". Use append, replace, remove, or supersede."},
      {{{"action", "replace"}}, "Pass the new text."},
      {{{"action", "remove"}}, "Pass the exact passage to change as old_text."},
      {{{"action", "remove"}, {"old_text", "nowhere"}},
       "That passage is not in MEMORY.md. Read it again and pass the exact text."},
      {{{"action", "append"}, {"text", 5}}, "Pass the fact to remember."},
  };
  for (const auto& [args, text] : errors) EXPECT_EQ(error(update, args), text) << args.dump();
}

TEST_F(MemoryTools, BudgetNoticeWhenTheHeadIsCut) {
  std::string big;
  // 210 short lines come to 2200 bytes, so the 200-line limit is exceeded while the 24000-byte
  // limit is far off. The added "fact 3" equals an existing line without its bullet, so the notice
  // appears although nothing is written.
  for (int i = 0; i < 210; ++i) big += "- fact " + std::to_string(i) + "\n";
  set_index(big);
  EXPECT_EQ(ok_text(update, {{"action", "append"}, {"text", "fact 3"}}),
            "Already in your memory. MEMORY.md is over its budget (the first 200 lines / 24000 bytes load); "
            "consolidate it with replace, remove, or a topic file.");
  EXPECT_EQ(index(), big);
}

TEST_F(MemoryTools, SecretsStayOutOfResultsFilesAndRecall) {
  // Three characters of prefix plus 24 letters make 27, the count that the redaction marker must
  // show.
  const std::string key = "sk-abcdefghijklmnopqrstuvwx";
  const std::string shown = ok_text(update, {{"action", "append"}, {"text", "The deploy key is " + key}});
  EXPECT_EQ(shown.find(key), std::string::npos);
  EXPECT_NE(shown.find("\u00abredacted 27 chars\u00bb"), std::string::npos);
  const std::string logged = ok_text(logger, {{"text", "used " + key}});
  EXPECT_EQ(logged, "Logged: - 15:30" + kDot + "in your chat with the user" + kDot + "used \u00abredacted 27 chars\u00bb");
  EXPECT_EQ(summary(logger, {{"text", "again"}}), "Logged an event");
  EXPECT_EQ(error(logger, {{"text", 3}}), "Pass what happened.");
  // The reply could be redacted while the file was not, so both written files are read back from
  // disk.
  EXPECT_EQ(index().find(key), std::string::npos);
  EXPECT_EQ(tavrin_test::slurp(root / "memory" / "log" / "2026-03-08.md").find(key), std::string::npos);
  // A hand-written topic file keeps its text on disk but not in a hit.
  tavrin_test::spit(root / "memory" / "keys.md", "deploy key " + key + "\n");
  const std::string found = ok_text(recall, {{"query", "deploy"}});
  EXPECT_EQ(found.find(key), std::string::npos) << found;
  // Shows that the topic file really produced a hit; without it, the absence of the key could
  // simply mean that nothing was found.
  EXPECT_NE(found.find("memory/keys.md"), std::string::npos) << found;
}

TEST_F(MemoryTools, RecallArgumentsAndErrors) {
  EXPECT_EQ(error(recall, Json::object()), "Pass words to look for, or a time range.");
  // A time that cannot be read is an error that quotes the input. The next check shows that it is
  // quoted untrimmed, with the tab escaped, unlike an unknown action. A since that is not a string
  // counts as not given.
  EXPECT_EQ(error(recall, {{"since", "last week"}}), "Could not read since \"last week\"");
  EXPECT_EQ(error(recall, {{"query", "x"}, {"until", " soon\t"}}), "Could not read until \" soon\\t\"");
  EXPECT_EQ(error(recall, {{"since", 3}}), "Pass words to look for, or a time range.");
  // Finding nothing is a successful result with its own text, not an error.
  EXPECT_EQ(ok_text(recall, {{"query", "nothing here"}}), "Nothing found.");
  EXPECT_EQ(summary(recall, {{"query", "nothing"}}), "Recalled nothing");
}

TEST_F(MemoryTools, RecallLimitsAndTheMoreLine) {
  // 57 lines spread over three days.
  for (int d = 0; d < 3; ++d) {
    std::string day;
    // Nineteen lines per day, 00:00 to 18:00, with the hour padded to two digits.
    for (int h = 0; h < 19; ++h) day += "- " + std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00" + kDot + "hit\n";
    tavrin_test::spit(root / "memory" / "log" / ("2026-03-0" + std::to_string(6 + d) + ".md"), day);
  }
  const std::string shown = ok_text(recall, {{"query", "hit"}});
  // Twenty hits each end in a newline and the closing line does not, so the count is 20; 57 less
  // 20 leaves the 37 it reports.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 20);
  EXPECT_TRUE(shown.ends_with("\n(37 more; narrow the words or the time range)")) << shown;
  // Hits run newest first. 18:00 is later than the fixed time of 15:30, so without until there is
  // no cut-off at the present.
  EXPECT_TRUE(shown.starts_with("- today 18:00" + kDot + "log 2026-03-08 18:00" + kDot + "hit\n")) << shown;
  EXPECT_EQ(summary(recall, {{"query", "hit"}}), "Recalled 20 of 57");
  // Integers from zero up are clamped to 1 through 50, so 0 gives 1 and 500 gives 50. Negative
  // numbers, fractions and strings fall back to the default of 20.
  const std::vector<std::pair<Json, std::string>> limits = {
      {0, "Recalled 1 of 57"},   {500, "Recalled 50 of 57"}, {-5, "Recalled 20 of 57"},
      {2.5, "Recalled 20 of 57"}, {"7", "Recalled 20 of 57"}, {7, "Recalled 7 of 57"},
  };
  for (const auto& [limit, expected] : limits) {
    EXPECT_EQ(summary(recall, {{"query", "hit"}, {"limit", limit}}), expected) << limit.dump();
  }
}

TEST_F(MemoryTools, RecallSortsMemoryAndChatsAndNamesAuthors) {
  // The bot is in chat-1 and chat-2 but not in chat-3, so "tea elsewhere" must stay out of the
  // hits.
  history->chats = {{"chat-1", "direct", std::nullopt, {"bot-1"}, std::nullopt, false, 0},
                    {"chat-2", "group", "Crew", {"bot-2", "bot-1"}, std::nullopt, false, 0},
                    {"chat-3", "direct", std::nullopt, {"bot-2"}, std::nullopt, false, 0}};
  history->names = {{"bot-2", "Bob"}};
  // Messages are stored out of time order, so the expected order has to come from sorting. The run
  // of spaces is there to be collapsed in the hit.
  history->say("chat-1", tavrin::model::Author::you(), "Shall we   drink tea?", local_at("2026-03-08", "09:00"));
  history->say("chat-1", tavrin::model::Author::bot("bot-1"), "Tea sounds good", local_at("2026-03-07", "20:00"));
  history->say("chat-2", tavrin::model::Author::bot("bot-2"), "I brought tea", local_at("2026-01-02", "10:15"));
  history->say("chat-2", tavrin::model::Author::system(), "tea time notice", local_at("2026-03-08", "10:00"));
  history->say("chat-3", tavrin::model::Author::you(), "tea elsewhere", local_at("2026-03-08", "11:00"));
  set_index("# Tea\n- 2026-03-08" + kDot + "Likes tea\n");
  tavrin_test::spit(root / "memory" / "log" / "2026-03-08.md", "- 08:30" + kDot + "made tea\n");

  // Any one word is enough and case is ignored, so "c++" matching nothing does no harm. The system
  // notice is left out, the bot's own message is by "you", a dated MEMORY.md entry sorts at 00:00
  // of its day, and the undated heading comes last.
  EXPECT_EQ(ok_text(recall, {{"query", "TEA c++"}}),
            "- today 09:00" + kDot + "your chat with the user" + kDot + "the user" + kDot + "Shall we drink tea?\n"
            "- today 08:30" + kDot + "log 2026-03-08 08:30" + kDot + "made tea\n"
            "- today 00:00" + kDot + "MEMORY.md" + kDot + "- 2026-03-08" + kDot + "Likes tea\n"
            "- yesterday 20:00" + kDot + "your chat with the user" + kDot + "you" + kDot + "Tea sounds good\n"
            "- 2026-01-02 10:15" + kDot + "group \"Crew\"" + kDot + "Bob" + kDot + "I brought tea\n"
            "- MEMORY.md" + kDot + "# Tea");
  // Only a time range: logs and chats, nothing of MEMORY.md.
  EXPECT_EQ(ok_text(recall, {{"since", "yesterday"}, {"until", "today"}}),
            "- yesterday 20:00" + kDot + "your chat with the user" + kDot + "you" + kDot + "Tea sounds good");
  // Pattern characters are matched literally.
  history->say("chat-1", tavrin::model::Author::you(), "version 1.2+ works", local_at("2026-03-08", "12:00"));
  EXPECT_EQ(ok_text(recall, {{"query", "1.2+"}}),
            "- today 12:00" + kDot + "your chat with the user" + kDot + "the user" + kDot + "version 1.2+ works");
  EXPECT_EQ(ok_text(recall, {{"query", "1x2"}}), "Nothing found.");
}

TEST_F(MemoryTools, RecallLeavesOutAChatItCannotReadAndSearchesTheOthers) {
  history->chats = {{"chat-1", "direct", std::nullopt, {"bot-1"}, std::nullopt, false, 0},
                    {"chat-2", "group", "Crew", {"bot-1"}, std::nullopt, false, 0}};
  history->say("chat-1", tavrin::model::Author::you(), "tea at noon", local_at("2026-03-08", "09:00"));
  history->say("chat-2", tavrin::model::Author::you(), "tea in the crew", local_at("2026-03-08", "10:00"));
  {
    // A second connection breaks the stored JSON of one row behind the store's back. The block
    // closes it before recall reads, and the result of 1 confirms that exactly the one chat-2
    // message was changed.
    SQLite::Database db((home.path() / "tavrin.sqlite3").string(), SQLite::OPEN_READWRITE);
    ASSERT_EQ(db.exec("UPDATE messages SET message_json = '{not json' WHERE chat_id = 'chat-2'"), 1);
  }
  // Capture surrounds only the recall call and has to be ended by GetCapturedStderr before another
  // can start. The chat that fails must show up in the log, not in the reply.
  testing::internal::CaptureStderr();
  const std::string found = ok_text(recall, {{"query", "tea"}});
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, "- today 09:00" + kDot + "your chat with the user" + kDot + "the user" + kDot + "tea at noon");
  EXPECT_NE(logged.find("reading a chat for recall"), std::string::npos) << logged;
  EXPECT_NE(logged.find("chat-2"), std::string::npos) << logged;
}

TEST(MemoryLabels, ExcerptAndWhenLabel) {
  EXPECT_EQ(excerpt("  a \n\t b  ", 240), "a b");
  // The limit counts characters, not bytes: each é takes two bytes in UTF-8, so four bytes would
  // hold only two. The result is three letters and an ellipsis, four characters in all.
  EXPECT_EQ(excerpt("\u00e9\u00e9\u00e9 \u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u2026");
  EXPECT_EQ(excerpt("abcd", 4), "abcd");
  const std::int64_t now = local_at("2026-03-08", "15:30");
  EXPECT_EQ(when_label(local_at("2026-03-08", "00:00"), now), "today 00:00");
  // "Today" goes by calendar day, so a time later than now still gets it.
  EXPECT_EQ(when_label(local_at("2026-03-08", "23:10"), now), "today 23:10");
  // The expected time is computed instead of written as 00:00, because a local day with a clock
  // change is not 86400 seconds long.
  EXPECT_EQ(when_label(local_at("2026-03-08", "00:00") - 86400, now), "yesterday " + tavrin::memory::local_time(local_at("2026-03-08", "00:00") - 86400).time);
  EXPECT_EQ(when_label(local_at("2026-03-06", "07:05"), now), "2026-03-06 07:05");
}

}  // namespace
