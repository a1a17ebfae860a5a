/*
 * Checks the text a model is given for a turn: the system prompt for a direct chat, a group and a
 * routine, and the notes, cues and labels added around the transcript. Each prompt is built from a
 * fresh app in a pinned time zone, has its varying parts replaced by placeholders, and is compared
 * with a stored file. With TAVRIN_WRITE_GOLDEN set, that file is rewritten first and then read
 * back. The notes are compared with literal strings instead.
 */
#include "cli/turns/prompt.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "cli/config/config.hpp"
#include "cli/app/names.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
namespace memory = tavrin::memory;

// The process's local time zone pinned for the duration of a test.
struct PinnedZone {
  explicit PinnedZone(const char* tz) {
    // The old value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; changing the variable alone does not guarantee that
    // every local time function sees it.
    tzset();
  }
  ~PinnedZone() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Empty when TZ was not set at all. The destructor then removes the variable, because an empty
  // TZ would not mean the same as none.
  std::optional<std::string> saved;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a missing
// golden file shows up as a failed comparison.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Continues after the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty: it would match at every position and the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Compares with the stored prompt, in which the temporary home, the bot
// id and the Device's OS version stand as {HOME}, {BOT} and {OS}.
void expect_golden(std::string prompt, const std::string& name, TurnFixture& f) {
  replace_all(prompt, f.dir.path().string(), "{HOME}");
  replace_all(prompt, f.bot.id, "{BOT}");
  // The version may be empty, which replace_all cannot take.
  if (auto os = this_device(*f.app).os_version; !os.empty()) replace_all(prompt, os, "{OS}");
  const auto path = std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "prompts" / (name + ".txt");
  if (std::getenv("TAVRIN_WRITE_GOLDEN")) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // it is read back below.
    std::ofstream(path, std::ios::binary) << prompt;
  }
  EXPECT_EQ(prompt, read_text(path)) << name;
}

// A plain turn in the fixture's own chat. The group and routine tests change the kind and the
// fields that go with it.
model::Job job_for(const TurnFixture& f) {
  model::Job job;
  job.id = "job-1";
  job.chat_id = f.chat.id;
  job.bot_id = f.bot.id;
  job.kind = "turn";
  return job;
}

TEST(SystemPrompt, DirectChat) {
  PinnedZone zone("UTC");
  TurnFixture f;
  ASSERT_TRUE(f.app->update_bot(f.bot.id, [](model::Bot& b) { b.description = "  Keeps the build green.\n"; }).ok());
  // Read again after the update, so the prompt is built from the new description.
  auto bot = *f.app->bot(f.bot.id);
  const auto store = memory::MemoryStore::for_bot(f.dir.path(), bot);
  expect_golden(turns::system_prompt(*f.app, f.chat, bot, job_for(f), store, std::nullopt, {}), "dm", f);
}

TEST(SystemPrompt, GroupChat) {
  PinnedZone zone("UTC");
  TurnFixture f;
  ASSERT_TRUE(f.app->update_bot(f.bot.id, [](model::Bot& b) { b.description = "Writes the docs.\nSecond line."; }).ok());
  model::Bot other;
  other.name = "Bea";
  other.runner_id = this_device(*f.app).id;
  other.provider = "anthropic";
  auto made = f.app->create_bot_with_dm(other);
  ASSERT_TRUE(made.ok()) << made.message();
  // A Runner this Device has never heard of.
  f.app->with_state([&](tavrin::app::State& s) {
    // Changed in the state after creation; the bot was created with this Device as its runner.
    for (auto& b : s.bots)
      if (b.id == made->first.id) b.runner_id = "dev-elsewhere";
  });
  model::ChatMeta meta;
  meta.kind = "group";
  meta.bot_ids = {made->first.id, f.bot.id};
  meta.owner_bot_id = made->first.id;
  auto group = f.app->create_chat(meta);
  ASSERT_TRUE(group.ok()) << group.message();
  // Added to the local copy that is passed to system_prompt, after create_chat has returned.
  group->bot_ids.push_back("bot-gone");  // skipped: names no bot
  auto job = job_for(f);
  job.chat_id = group->id;
  job.kind = "room_turn";
  job.is_winding_down = true;
  job.from_bot_id = made->first.id;
  auto bot = *f.app->bot(f.bot.id);
  auto prompt = turns::system_prompt(*f.app, *group, bot, job, memory::MemoryStore::for_bot(f.dir.path(), bot),
                                     std::nullopt, {});
  // This id was assigned when the bot was created, and expect_golden replaces only the fixture
  // bot's id.
  replace_all(prompt, made->first.id, "{OTHER}");
  expect_golden(prompt, "group", f);
}

TEST(SystemPrompt, RoutineRunWithPlugins) {
  PinnedZone zone("UTC");
  TurnFixture f;
  model::Routine r;
  r.bot_id = f.bot.id;
  r.name = "Morning brief";
  r.prompt = "Summarise the news.";
  r.schedule = "0 9 * * *";
  r.is_enabled = false;
  auto routine = f.app->insert_routine(r);
  ASSERT_TRUE(routine.ok()) << routine.message();
  auto job = job_for(f);
  job.kind = "routine";
  job.routine_id = routine->id;
  // One plugin still needs a sign-in and brings a skill; the next is ready and has none, so the
  // prompt covers both states.
  tavrin::plugins::mcp::PluginBrief brief{"gh", "GitHub", "needs_auth", "Sign in", {{"review", "Reviews PRs.", "/s/r.md"}}};
  tavrin::plugins::mcp::PluginBrief ready{"nt", "Notion", "ready", "Ready", {}};
  auto prompt = turns::system_prompt(*f.app, f.chat, f.bot, job, memory::MemoryStore::for_bot(f.dir.path(), f.bot),
                                     *routine, {brief, ready});
  expect_golden(prompt, "routine", f);
}

TEST(TurnNotes, ContinueAndCachePoints) {
  using types::AgentMessage;
  const auto u = [](const char* t) { return AgentMessage(types::UserMessage::text(t)); };
  const AgentMessage a(assistant({"hi"}));
  // The first position is the transcript's length without the added notes, and the second is where
  // the assistant's run begins. For a user message and a reply that gives 2 and 1, though three
  // messages come back. "Continue." is added last when the transcript is empty or ends with the
  // assistant, even after a brief; one that ends with a user message gets only its notes.
  const struct {
    std::vector<AgentMessage> transcript;
    turns::TurnNotes notes;
    std::vector<std::string> appended;
    std::vector<std::uint64_t> positions;
  } cases[] = {
      {{}, {}, {"Continue."}, {}},
      {{u("a"), u("b"), u("c")}, {}, {}, {3}},
      {{u("a"), a}, {}, {"Continue."}, {2, 1}},
      {{u("a"), a}, {"brief", std::nullopt, std::nullopt}, {"brief", "Continue."}, {2, 1}},
      {{u("a"), a, u("b")}, {std::nullopt, "cue", "setup"}, {"cue", "setup"}, {3, 1}},
      {{a, u("b")}, {}, {}, {2}},  // a run at index 0 is no position
  };
  for (const auto& c : cases) {
    auto [messages, positions] = turns::with_turn_notes(c.transcript, c.notes);
    // Has to hold before the loop below indexes past the transcript.
    ASSERT_EQ(messages.size(), c.transcript.size() + c.appended.size());
    for (std::size_t i = 0; i < c.appended.size(); ++i) {
      const auto& m = messages[c.transcript.size() + i].get<types::UserMessage>();
      EXPECT_EQ(m.content.at(0).as_text().value(), c.appended[i]);
    }
    EXPECT_EQ(positions, c.positions);
  }
}

TEST(TurnNotes, CuesAndLabels) {
  PinnedZone zone("UTC");
  TurnFixture f;
  // 2026-03-10 00:00:00 UTC
  const std::int64_t midnight = 1773100800;
  // The label goes by calendar day, not by elapsed time: the two moments are 3601 seconds apart,
  // yet midnight lies between them.
  EXPECT_EQ(turns::when_label(midnight - 1, midnight + 3600), "yesterday 23:59");
  EXPECT_EQ(turns::when_label(midnight + 60, midnight + 3600), "today 00:01");
  // 86401 seconds before midnight is the last second of March 8, two calendar days back from March
  // 10, so the full date is used.
  EXPECT_EQ(turns::when_label(midnight - 86401, midnight + 3600), "2026-03-08 23:59");

  model::Bot ghost;
  auto bots = f.app->with_state([](tavrin::app::State& s) { return s.bots; });
  auto miss = turns::bot_by_id(bots, "bot-x");
  ASSERT_FALSE(miss.ok());
  // The error lists the bots that do exist with their ids, so a caller can pick a valid one.
  EXPECT_EQ(miss.message(), "No bot with id bot-x. Bots: Ada (" + f.bot.id + ")");

  tavrin::app::prime_names(*f.app);
  // The match ignores case, and only the first mention of a bot gets its id. An id that belongs to
  // no bot adds nothing, and @Bob stays as it was.
  EXPECT_EQ(turns::with_mention_ids(*f.app, "hi @ada and @Ada, @Bob", {f.bot.id, "bot-none"}),
            "hi @ada (id " + f.bot.id + ") and @Ada, @Bob");

  auto job = job_for(f);
  job.round = 2;
  job.is_winding_down = true;
  // The winding-down flag adds the last sentence; without messages in the chat the count is 0.
  EXPECT_EQ(turns::room_turn_cue(*f.app, f.chat, f.bot, job),
            "[Your turn in the group, round 2. 0 new message(s) since you last spoke. Reply to the group, or answer "
            "with exactly PASS to stay silent. This exchange is wrapping up: PASS unless something essential is "
            "missing.]");

  model::TemplateSetup setup;
  setup.template_name = "Researcher";
  setup.memory = {"Likes tea"};
  setup.routines = {"A", "B", "C"};
  // The first description loses its full stop when it is put in brackets: "Code hosting." becomes
  // "(Code hosting)".
  setup.plugins = {{"gh", "GitHub", "Code hosting."}, {"notes", "Notes", "Your notes"}};
  {
    auto plugins = f.app->plugin_store();
    tavrin::plugins::Installed notes;
    notes.manifest.id = "notes";
    notes.manifest.name = "Notes";
    // Put straight into the store with just an id and a name. That is enough for the cue to list
    // Notes as already installed and to ask only for GitHub.
    plugins.store.installed.push_back(notes);
  }
  EXPECT_EQ(turns::setup_cue(*f.app, setup),
            "[You were just added from the marketplace's Researcher template. Set yourself up now, quietly, without "
            "narrating each step:\n- Save each of these facts with memory_update, as written:\n  - Likes tea\n- Your "
            "routines were added paused: A, B, and C. Ask once whether to turn them on. Resume them with the routines "
            "tool only when the user says yes; otherwise say each can be turned on later.\n- Already installed on "
            "your Runner, and yours to use: Notes.\n- You work best with "
            "plugins your Runner does not have yet: GitHub (Code hosting). After your hello, call install_plugin for "
            "each; the user allows or denies each one on a card. A denied one is fine: say it can be added later from "
            "the marketplace.\nGreet the user briefly: who you are and what you can do for them.]");

  // A reply in another chat within 48 hours shows in the brief; an older one does not.
  model::ChatMeta meta;
  meta.kind = "group";
  meta.title = "Ops";
  meta.bot_ids = {f.bot.id};
  auto ops = f.app->create_chat(meta);
  ASSERT_TRUE(ops.ok());
  // The double space and the line break each become one space in the brief, which keeps an entry
  // on one line.
  auto said = bot_text(ops->id, f.bot.id, "Deployed  the\nfix.");
  said.created_at = midnight - 60;
  f.app->upsert_message(said, false);
  EXPECT_EQ(turns::recent_work_brief(*f.app, f.bot, f.chat.id, midnight + 3600),
            "[Recently in your other chats (newest first; recall finds the detail):\n- yesterday 23:59 · group "
            "\"Ops\" · you said: \"Deployed the fix.\"]");
  // The reply is now 172801 seconds old, one more than 48 hours. With nothing left to list there
  // is no brief at all, rather than a heading alone.
  EXPECT_EQ(turns::recent_work_brief(*f.app, f.bot, f.chat.id, midnight - 60 + 172801), std::nullopt);
}

TEST(TurnNotes, AnUnreadableReplyOrABadByteLeavesTheRestOfTheNotes) {
  PinnedZone zone("UTC");
  TurnFixture f;
  const std::int64_t midnight = 1773100800;  // 2026-03-10 00:00:00 UTC
  // Makes a group with a single reply from the bot at the given time and returns that message's
  // id, so a test can damage the stored row.
  const auto other_chat = [&](const std::string& title, const std::string& text, std::int64_t at) {
    model::ChatMeta meta;
    meta.kind = "group";
    meta.title = title;
    meta.bot_ids = {f.bot.id};
    auto chat = f.app->create_chat(meta);
    EXPECT_TRUE(chat.ok());
    auto said = bot_text(chat->id, f.bot.id, text);
    said.created_at = static_cast<double>(at);
    f.app->upsert_message(said, false);
    return said.id;
  };
  other_chat("Ops", "Deployed the fix.", midnight - 60);
  // Newer than the good reply, so it would come first in the brief if it could be read.
  const auto broken = other_chat("Lab", "Ran the tests.", midnight - 30);
  {
    // A second connection to the app's own database, closed at the end of this block before the
    // brief is read.
    SQLite::Database db((f.dir.path() / "tavrin.sqlite3").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db, "UPDATE messages SET message_json = '{not json' WHERE id = ?1");
    st.bind(1, broken);
    // One changed row proves that the message was already stored and that its JSON is now broken.
    ASSERT_EQ(st.exec(), 1);
  }
  // The capture covers just this one call, so the log lines checked below come from reading the
  // brief.
  testing::internal::CaptureStderr();
  const auto brief = turns::recent_work_brief(*f.app, f.bot, f.chat.id, midnight + 3600);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(brief,
            "[Recently in your other chats (newest first; recall finds the detail):\n- yesterday 23:59 \u00b7 group "
            "\"Ops\" \u00b7 you said: \"Deployed the fix.\"]");
  // The log names both the step that failed and the cause beneath it, while the brief simply
  // leaves the entry out.
  EXPECT_NE(logged.find("reading a bot's last reply in another chat"), std::string::npos) << logged;
  EXPECT_NE(logged.find("decoding stored message"), std::string::npos) << logged;

  // A skill in a folder whose name is in another encoding keeps its place,
  // and every other entry keeps its own.
  tavrin::plugins::mcp::PluginBrief latin{"fr", "Fiches", "ready", std::nullopt, {{"note", "Notes.", "/s/caf\xe9.md"}}};
  tavrin::plugins::mcp::PluginBrief ready{"nt", "Notion", "ready", "Ready", {}};
  // In UTF-8 the byte E9 opens a sequence of three bytes, and the full stop after it cannot
  // continue one. The catalog puts U+FFFD in its place, so the text still parses as JSON.
  const auto catalog = tavrin_platform::parse_json(turns::plugin_catalog({latin, ready}));
  EXPECT_EQ(catalog["plugins"].size(), 2u);
  EXPECT_EQ(catalog["skills"][0]["path"], "/s/caf\ufffd.md");
  // Neither plugin was dropped because of the bad byte.
  EXPECT_EQ(catalog["omitted_plugins"], 0);
}

}  // namespace
}  // namespace tavrin_test
