// Loading the application state, the event records, saving and the relay
// blob writers, against real data directories and SQLite files.
#include <sys/stat.h>

#include "cli/app/app.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/local_store/local_store.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace fs = std::filesystem;
namespace rec = tavrin_platform::record;
using tavrin_platform::Json;

// Gives only the permission bits, following symlinks. A path that cannot be read yields 0, which
// equals none of the modes the tests expect, so a missing file fails the check instead of passing
// it.
unsigned mode_of(const fs::path& p) {
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The names beside `path` that a damaged copy of it was kept under.
std::vector<fs::path> kept_aside(const fs::path& path) {
  // The parent directory must exist, as the iterator throws otherwise. Its order is unspecified,
  // so callers may rely on an index only when there is a single match.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename().string().starts_with(path.filename().string() + ".damaged-")) out.push_back(e.path());
  return out;
}

// Each case gets its own directory, is damaged, loaded, then damaged and loaded again. Damage must
// never stop the load or lose the bytes: they move to a name ending in ".damaged-" plus a suffix.
TEST(AppLoad, ADamagedKeyFileIsKeptAsideAndLogged) {
  struct Case {
    std::string file;
    std::string bytes;
  };
  // Both kinds of damage are covered: text that does not parse, such as a cut-off object, and
  // well-formed JSON of the wrong type, such as a number where a string belongs.
  const std::vector<Case> cases = {
      {"identity.json", "{\"identity_secret\": \"trunc"},
      {"machine.json", "not json at all"},
      {"machine.json", "{\"machine_secret\": 5}"},
      {"credentials.json", "[1, 2"},
      {"settings.json", "{\"relay_url\": 5}"},
      {"settings.json", "{\"relay_url\": \"https://relay.example\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto home = dir / "home";
    fs::create_directories(home);
    const auto path = home / c.file;
    dir.write("home/" + c.file, c.bytes);
    // The file starts out readable by everyone, so finding 0600 on the copy later proves that the
    // load narrowed the mode and did not just carry it over.
    fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
    ::testing::internal::CaptureStderr();
    // The capture ends right after the load and before the first ASSERT, because an early return
    // from the test would otherwise leave stderr redirected.
    auto app = load_app(home);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app) << c.file;
    EXPECT_NE(log.find("a damaged file was set aside"), std::string::npos) << c.file << log;
    EXPECT_NE(log.find(path.string()), std::string::npos) << c.file << log;
    // These files can hold secrets, so the log may name the path but must not quote the content.
    EXPECT_EQ(log.find(c.bytes), std::string::npos) << c.file << log;
    // symlink_status does not follow links, so even a dangling link left under the old name would
    // count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.file;
    const auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u) << c.file;
    EXPECT_EQ(tavrin::config::read_file(aside[0]), c.bytes) << c.file;
    EXPECT_EQ(mode_of(aside[0]), 0600u) << c.file;

    // A new file written under the name later leaves the damaged one be;
    // damaged again, it is kept beside the first.
    dir.write("home/" + c.file, c.bytes + " again");
    // The first App is stopped and released before the second load, so the two never work on the
    // directory at the same time.
    app.reset();
    ::testing::internal::CaptureStderr();
    app = load_app(home);
    (void)::testing::internal::GetCapturedStderr();
    // The added text keeps the file damaged, so the second load makes a second copy. `aside` still
    // holds the path found after the first load; its unchanged bytes show that the new copy took
    // another name instead of overwriting it.
    ASSERT_EQ(kept_aside(path).size(), 2u) << c.file;
    EXPECT_EQ(tavrin::config::read_file(aside[0]), c.bytes) << c.file;
  }
}

// An absent file is the normal state of a new data directory, so it must not be reported like a
// broken one. Here the home directory itself does not exist yet either.
TEST(AppLoad, MissingKeyFilesAreNotDamage) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto app = load_app(dir / "home");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app);
  EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
}

TEST(AppLoad, FreshHomeIsCreatedOwnerOnlyWithDefaults) {
  TempDir dir;
  // None of the three levels exists, so the load has to create the parents as well; the mode is
  // checked on the last level only.
  const auto home = dir / "a" / "b" / "home";
  auto app = load_app(home);
  ASSERT_TRUE(app);
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_TRUE(fs::exists(home / "tavrin.sqlite3"));
  const Json snap = app->snapshot();
  // The version is spelled out here and has to be changed together with the program's own.
  EXPECT_EQ(snap["version"], "0.1.7");
  EXPECT_EQ(snap["has_identity"], false);
  EXPECT_TRUE(snap["identity_id"].is_null());
  EXPECT_TRUE(snap["this_device_id"].is_null());
  EXPECT_EQ(snap["auto_review"], Json::parse(R"({"is_enabled":true,"rules":[]})"));
  EXPECT_EQ(snap["devices"], Json::array());
  EXPECT_EQ(snap["providers"].size(), 6u);
  const auto s = app->state_copy();
  EXPECT_EQ(s.last_seq, 0);
  EXPECT_FALSE(s.machine_blob_hash.has_value());
}

// Runs in two loads: the first fills the directory with current and outdated data, the test then
// spoils it from outside, and the second load has to repair it while keeping what is still valid.
TEST(AppLoad, ExistingHomeIsTightenedCleanedAndRetained) {
  TempDir dir;
  const auto home = dir / "home";
  std::string chat_id, kept_message, bot_id;
  {
    // The first App lives only in this block, so it is gone before the test touches the files and
    // loads them again.
    write_machine(home);
    auto app = load_app(home);
    ASSERT_TRUE(app);
    auto bot = new_bot(*app, "Ada");
    bot_id = bot.id;
    chat_id = app->dm_with(bot.id)->id;
    auto m = bot_text(chat_id, bot.id, "hello");
    kept_message = m.id;
    app->upsert_message(m, true);
    // A chat that vanished from the roster but still has rows and a blob.
    app->store().upsert(bot_text("chat-gone", bot.id, "orphan"));
    // The bytes {1, 2} are no real blob. Only the row's group matters, since that is what ties it
    // to the vanished chat.
    app->push_slot_blob("chat", {"x", false}, model::relay_name("chat-gone"), {1, 2});
    // Leaves the state in need of repair: instructions still separate from the description, and a
    // blob hash that matches nothing.
    app->with_state([&](app::State& s) {
      s.bots.front().description = "Helps.";
      s.bots.front().instructions = "Be brief.";
      s.machine_blob_hash = "stale";
    });
    // The second load reads the state from the store, so these edits have to be written before the
    // App goes.
    app->save_state_now();
  }
  // Loosened on purpose, so that 0700 after the load proves an existing directory is tightened and
  // not only a new one.
  fs::permissions(home, fs::perms(0755), fs::perm_options::replace);
  dir.write("home/state.json", "{}");
  dir.write("home/transcript.sqlite3-wal", "x");
  fs::create_directories(home / "transcript.sqlite3");  // a directory of a legacy name stays

  auto app = load_app(home);
  ASSERT_TRUE(app);
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_FALSE(fs::exists(home / "state.json"));
  EXPECT_FALSE(fs::exists(home / "transcript.sqlite3-wal"));
  EXPECT_TRUE(fs::is_directory(home / "transcript.sqlite3"));
  // The counterpart of the checks around it: cleaning up must spare the messages of a chat the
  // roster still has.
  EXPECT_TRUE(app->message(chat_id, kept_message).has_value());
  EXPECT_TRUE(app->store().all("chat-gone").empty());
  // A row without a group compares unequal to any string, so the optional needs no check of its
  // own.
  for (const auto& row : outbox_rows(home)) EXPECT_NE(row.group, model::relay_name("chat-gone"));
  // Dropping the hash at load means the next push_machine_blob_if_changed has nothing to match and
  // queues the blob again.
  EXPECT_FALSE(app->state_copy().machine_blob_hash.has_value());
  // The folded description was saved by the load itself.
  auto stored = tavrin::local_store::LocalStore::open(home / "tavrin.sqlite3").load_state();
  // The two texts are joined by a blank line. The instructions are emptied in the same step; if
  // they stayed, every further load would append them to the description once more.
  ASSERT_EQ(stored.bots.size(), 1u);
  EXPECT_EQ(stored.bots[0].description, "Helps.\n\nBe brief.");
  EXPECT_EQ(stored.bots[0].instructions, "");
  EXPECT_FALSE(stored.machine_blob_hash.has_value());
}

// A broken machine file must not make the load fail. The App comes up as it does without an
// identity, and the accessors that depend on one return empty values.
TEST(AppLoad, UnreadableMachineFileMeansNoIdentity) {
  TempDir dir;
  dir.write("home/machine.json", "{not json");
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->has_identity());
  EXPECT_FALSE(app->this_device_id().has_value());
  EXPECT_FALSE(app->dek().has_value());
}

// The lock is taken only by loads that ask for `exclusive`. A plain load passes while a server
// holds it, which lets one-shot commands work beside a running server.
TEST(AppLoad, ServingLockRefusesASecondServerButNotOneShotCommands) {
  TempDir dir;
  const auto home = dir / "home";
  auto first = load_app(home, {.exclusive = true});
  ASSERT_TRUE(first);
  tavrin::config::Config c;
  c.home = home;
  // Calls App::load directly because load_app would report the expected refusal as a test failure.
  // The installers must then be passed by hand, as load_app is what fills them in by default.
  auto second = app::App::load(c, {.exclusive = true, .installers = tavrin::serve::subsystems()});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find(home.string()), std::string::npos) << second.message();
  EXPECT_TRUE(app::App::load(c, {.installers = tavrin::serve::subsystems()}).ok());
  first.reset();  // the lock goes with the App
  EXPECT_TRUE(app::App::load(c, {.exclusive = true, .installers = tavrin::serve::subsystems()}).ok());
}

// The texts are compared whole, so a renamed key, another key order or a changed number format
// shows up here before a listener of the events trips over it.
TEST(AppEvents, EachEventHasItsExactJson) {
  model::ChatUsage usage;
  usage.context_tokens = 5;
  usage.model = "m";
  events::RelayProblem problem{"down", true};
  // Absent values are not treated alike: a job without a routine leaves `routine_id` out, while a
  // relay status writes `url` and `error` as null. The snapshot case goes in as b, a and comes out
  // as a, b, because object keys are sorted.
  const std::vector<std::pair<events::Event, std::string>> cases = {
      {events::Event{events::Snapshot{Json::parse(R"({"b":1,"a":2})")}}, R"({"event":"snapshot","data":{"a":2,"b":1}})"},
      {events::Event{events::RosterChanged{}},
       R"({"event":"roster.changed","data":{"devices":[],"bots":[],"chats":[],"routines":[],"auto_review":{"is_enabled":true,"rules":[]},"providers":[]}})"},
      {events::Event{events::MessageRemoved{"c", "m"}},
       R"({"event":"message.removed","data":{"chat_id":"c","message_id":"m"}})"},
      {events::Event{events::ChatRemoved{"c"}}, R"({"event":"chat.removed","data":{"chat_id":"c"}})"},
      {events::Event{events::JobStarted{"c", "b", "j", std::nullopt}},
       R"({"event":"job.started","data":{"chat_id":"c","bot_id":"b","job_id":"j"}})"},
      {events::Event{events::JobFinished{"c", "b", "j", "rt-1"}},
       R"({"event":"job.finished","data":{"chat_id":"c","bot_id":"b","job_id":"j","routine_id":"rt-1"}})"},
      {events::Event{events::JobRetry{"c", "b", 2, 3, 1500, "busy"}},
       R"({"event":"job.retry","data":{"chat_id":"c","bot_id":"b","attempt":2,"max_attempts":3,"delay_ms":1500,"error":"busy"}})"},
      {events::Event{events::JobThinking{"c", "b"}}, R"({"event":"job.thinking","data":{"chat_id":"c","bot_id":"b"}})"},
      {events::Event{events::ChatUsageChanged{"c", usage}},
       R"({"event":"chat.usage","data":{"chat_id":"c","usage":{"context_tokens":5,"context_window":0,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0,"model":"m","updated_at":0.0}}})"},
      {events::Event{events::RelayStatus{}},
       R"({"event":"relay.status","data":{"connected":false,"url":null,"update_required":false,"error":null}})"},
      {events::Event{events::RelayStatus{true, "https://r", true, problem}},
       R"({"event":"relay.status","data":{"connected":true,"url":"https://r","update_required":true,"error":{"message":"down","unknown_machine":true}}})"},
      {events::Event{events::PairPosted{"n"}}, R"({"event":"pair.posted","data":{"nonce":"n"}})"},
      {events::Event{events::PairCompleted{"n", Json::parse(R"({"id":"d"})")}},
       R"({"event":"pair.completed","data":{"nonce":"n","device":{"id":"d"}}})"},
      {events::Event{events::IdentityChanged{true}}, R"({"event":"identity.changed","data":{"has_identity":true}})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(event.to_text(), text);

  // A created message gets its own id, so no fixed text can be given for it. The value is compared
  // with the record's own form instead, and the text only up to where the message begins.
  auto m = model::Message::create("c", model::Author::you(), model::Body::text("hi"));
  for (const auto& e : {events::Event{events::MessageAdded{"c", m}}, events::Event{events::MessageUpdated{"c", m}}}) {
    const Json j = e.to_value();
    EXPECT_EQ(j["data"]["chat_id"], "c");
    EXPECT_EQ(j["data"]["message"], rec::to_value(m));
    // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
    // with". This also pins that `chat_id` is written before `message`.
    EXPECT_EQ(e.to_text().rfind(R"({"event":")" + e.name() + R"(","data":{"chat_id":"c","message":{)", 0), 0u);
  }
  EXPECT_EQ(names({events::Event{events::MessageAdded{}}, events::Event{events::MessageUpdated{}}}),
            (std::vector<std::string>{"message.added", "message.updated"}));

  model::Chat chat;
  chat.id = "c";
  chat.kind = "group";
  chat.bot_ids = {"b"};
  EXPECT_EQ(rec::to_text(events::ChatSummary::of(chat)),
            R"({"id":"c","kind":"group","title":null,"bot_ids":["b"],"is_pinned":false,"created_at":0.0,"unread_count":0})");
}

// Events held back by the flag are dropped, not delayed: the message removal and the roster change
// do not turn up after the flag is cleared, while job, relay and snapshot events pass throughout.
TEST(AppEvents, QuietFlagHoldsBackOnlyChatAndRosterEvents) {
  TempDir dir;
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  app->emit(events::Event{events::ChatRemoved{"c"}});  // nobody listens: nothing happens
  // Subscribing after the first emit keeps that event out of the list, so the single
  // "chat.removed" expected below is the one sent after the flag was cleared.
  auto rx = app->subscribe();
  app->quiet() = true;
  app->emit(events::Event{events::MessageRemoved{"c", "m"}});
  app->emit(events::Event{events::RosterChanged{}});
  app->emit(events::Event{events::JobStarted{"c", "b", "j", std::nullopt}});
  app->emit(events::Event{events::RelayStatus{}});
  app->emit(events::Event{events::Snapshot{Json::object()}});
  app->quiet() = false;
  app->emit(events::Event{events::ChatRemoved{"c"}});
  EXPECT_EQ(names(drain(rx)),
            (std::vector<std::string>{"job.started", "relay.status", "snapshot", "chat.removed"}));
}

// 515 events are sent to a receiver that does not read, and 512 are kept, which leaves 515 - 512 =
// 3 missed.
TEST(AppEvents, BroadcastKeeps512EventsAndReportsTheLag) {
  TempDir dir;
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  auto rx = app->subscribe();
  for (int i = 0; i < 515; ++i) app->emit(events::Event{events::ChatRemoved{std::to_string(i)}});
  // The lag notice comes before the remaining events and is taken by hand, because drain skips
  // everything that is not an event and would hide it.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  auto* lag = std::get_if<tavrin_platform::BroadcastLagged>(&*first);
  ASSERT_TRUE(lag);
  EXPECT_EQ(lag->missed, 3u);
  EXPECT_EQ(drain(rx).size(), 512u);
}

// The list is stored as beta, Alpha, zulu and must come out as zulu, Alpha, beta: this Device
// leads although its name sorts last.
TEST(AppSnapshot, DevicesAreOrderedAndMarked) {
  TempDir dir;
  write_machine(dir / "home", "zulu");
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  const auto me = this_device(*app);
  app->with_state([&](app::State& s) {
    model::Device beta{.id = "beta-id", .name = "beta", .updated_at = 7};
    model::Device alpha{.id = "alpha-id", .name = "Alpha", .updated_at = 8};
    s.devices = {beta, alpha, me};
    // This Device is left out of the online set on purpose. It must still be reported as online,
    // since its status does not depend on the set.
    s.online = {"alpha-id"};
    s.device_seen["beta-id"] = 100;
  });
  const auto out = app->devices_out(app->state_copy());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["name"], "zulu");
  EXPECT_EQ(out[0]["is_this_device"], true);
  EXPECT_EQ(out[0]["status"], "online");
  EXPECT_EQ(out[0]["machine_key"], app::short_key(me.id));
  EXPECT_EQ(out[1]["name"], "Alpha");
  EXPECT_EQ(out[1]["status"], "online");
  // Alpha has no entry in `device_seen`, so its record's update time of 8 is used. For beta the
  // entry of 100 wins over the update time of 7.
  EXPECT_EQ(out[1]["last_seen"], 8.0);
  EXPECT_EQ(out[2]["name"], "beta");
  EXPECT_EQ(out[2]["status"], "offline");
  EXPECT_EQ(out[2]["last_seen"], 100.0);
  // The key has to be absent from the output, not present with a null value.
  EXPECT_EQ(out[2].count("box_pubkey"), 0u);

  EXPECT_EQ(app::short_key("abcdefghij"), "abcdefghij");
  const std::string long_id(39, 'x');
  // The id is 4 + 39 = 43 characters long and is shortened to its first and last four, joined by
  // an ellipsis. The ten-character id above comes back unchanged and without the "mk_" prefix.
  EXPECT_EQ(app::short_key("abcd" + long_id), "mk_abcd\u2026xxxx");
  const Json snap = app->snapshot();
  EXPECT_EQ(snap["this_device_id"], me.id);
  EXPECT_EQ(snap["identity_id"].get<std::string>().size(), 16u);
}

// One chat holds a message of each body kind and of several states to check how they are
// shortened; three more chats cover the ways in which `has_more` is decided.
TEST(AppSnapshot, ChatsCarryTheAppFormOfTheirNewestPage) {
  TempDir dir;
  write_machine(dir / "home");
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  const auto bot = new_bot(*app, "Ada");
  const auto chat = app->dm_with(bot.id)->id;
  using model::Body;
  // Mixes characters that JSON has to escape with multi-byte ones. The space after \x01 is needed:
  // a hex escape takes every hex digit that follows, so it would swallow the "e" of "emoji".
  auto text = bot_text(chat, bot.id, "caf\u00e9 \"quoted\" \\ tab\t line\n ctrl\x01 emoji \U0001F600 </tag>");
  std::get<Body::Text>(text.body.value).attachments = {{"att-0123456789ab", "a.png", "image/png", 12345, 640, 480}};
  std::get<Body::Text>(text.body.value).mentions = {bot.id};
  text.created_at = 1734300000.123456;
  text.promoted_at = 1734300001.5;
  auto tool = model::Message::create(
      chat, model::Author::bot(bot.id),
      Body{Body::Tool{.name = "shell",
                      .summary = "runs",
                      .call_id = "call-1",
                      .arguments = Json{{"command", "ls"}, {"n", 1.25}},
                      .result = "out"}});
  // A detail of 500 characters, 200 of them two bytes long.
  {
    // 300 + 200 * 2 = 700 bytes but only 500 characters, so a limit counted in bytes gives another
    // result than one counted in characters.
    std::string detail(300, 'd');
    for (int i = 0; i < 200; ++i) detail += "\u00e9";
    std::get<Body::Tool>(tool.body.value).detail = detail;
  }
  auto permission = model::Message::create(
      chat, model::Author::bot(bot.id),
      Body{Body::Permission{.plugin_id = "computer",
                            .plugin_name = "Computer",
                            .tool = "bash",
                            .summary = "run it",
                            .arguments = Json{{"command", std::string(9000, 'c')}},
                            .decision = "pending"}});
  auto notice = model::Message::create(chat, model::Author::system(),
                                       Body{Body::Notice{"routine ran", std::string("routine-1")}});
  auto handoff = model::Message::create(chat, model::Author::bot(bot.id), Body{Body::Handoff{"Ada", "Bo", "why"}});
  auto failed = bot_text(chat, bot.id, "", model::MessageState::failed("the provider said no"));
  auto streaming = bot_text(chat, bot.id, "partial", model::MessageState::streaming());
  auto mine = model::Message::create(chat, model::Author::you(), Body::text("hi"));
  // The page keeps the order of these upserts, not that of creation: `mine` was created last but
  // goes in first, which puts `tool` at index 2 and `permission` at index 3 in the checks below.
  for (auto* m : {&mine, &text, &tool, &permission, &notice, &handoff, &failed, &streaming})
    ASSERT_TRUE(app->store().upsert(*m).changed);

  // A chat with more history than one page, one whose older history is on
  // the relay only, and one without messages.
  const auto long_chat = app->dm_with(new_bot(*app, "Bo").id)->id;
  // 65 messages are five more than the page of 60 that the snapshot carries, so `has_more` is true
  // from local history alone.
  for (int i = 0; i < 65; ++i) app->store().upsert(bot_text(long_chat, bot.id, "line " + std::to_string(i)));
  const auto partial = app->dm_with(new_bot(*app, "Cy").id)->id;
  // No message is stored for this chat, yet `has_more` must be true, because the mark says that
  // older history exists elsewhere.
  app->store().set_history_before(partial, 5);

  const auto empty = app->dm_with(new_bot(*app, "Di").id)->id;

  const Json snap = app->snapshot();
  ASSERT_EQ(snap["chats"].size(), 4u);
  // Looks chats up by id, so the test does not depend on their order. It returns a reference into
  // `snap`; the fallback is static so that the reference stays valid after the lambda returns.
  const auto chat_in = [&](const std::string& id) -> const Json& {
    for (const auto& c : snap["chats"])
      if (c["id"] == id) return c;
    ADD_FAILURE() << "no chat " << id << " in the snapshot";
    static const Json none = Json::object();
    return none;
  };
  // The app forms were applied where they differ from the stored records.
  const Json& first = chat_in(chat)["messages"];
  ASSERT_EQ(first.size(), 8u);
  // An absent key and a null value are both accepted here, as value() falls back to null.
  EXPECT_TRUE(first[2]["body"].value("arguments", Json()).is_null());
  // The cut is at 400 characters: 300 of one byte plus 100 of two bytes make 500 bytes. A cut at
  // 400 bytes would leave 400.
  EXPECT_EQ(first[2]["body"]["detail"].get<std::string>().size(), 300u + 2 * 100u);
  // The 9000-character command is lifted out of the arguments into a field of its own and cut to
  // 8000.
  EXPECT_EQ(first[3]["body"]["command"].get<std::string>().size(), 8000u);
  EXPECT_EQ(chat_in(long_chat)["messages"].size(), 60u);
  EXPECT_EQ(chat_in(long_chat)["has_more"], true);
  EXPECT_EQ(chat_in(partial)["has_more"], true);
  EXPECT_EQ(chat_in(empty)["has_more"], false);
  EXPECT_TRUE(chat_in(empty)["messages"].empty());
}

TEST(AppBlobs, TwoRosterChangesCoalesceIntoOneOutboxRow) {
  TempDir dir;
  write_machine(dir / "home");
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  auto before = outbox_rows(dir / "home").size();
  // The first call turns the flag off and the second turns it on, so the flag found in the row
  // tells which of the two rosters survived.
  app->set_auto_review(model::AutoReview{false, {}});
  app->set_auto_review(model::AutoReview{true, {}});
  auto rows = outbox_rows(dir / "home");
  std::vector<OutboxRow> roster;
  for (auto& r : rows)
    if (r.kind == "roster") roster.push_back(r);
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(rows.size(), before + 1);
  const auto s = app->state_copy();
  // Each push remembers its own blob id, even the first one, whose row was replaced. The newest id
  // is last and has to be that of the row still waiting.
  ASSERT_GE(s.applied_blobs.size(), 2u);
  EXPECT_EQ(s.applied_blobs.back(), roster[0].id);
  // The row holds the newer roster, readable with the account key.
  auto key = app->dek();
  ASSERT_TRUE(key);
  auto blob = tavrin::crypto::decrypt_json<model::RosterBlob>(*key, "roster", tavrin::crypto::as_text(roster[0].ciphertext));
  ASSERT_TRUE(blob.ok());
  EXPECT_TRUE(blob->auto_review.is_enabled);
  // The saved state went in with the blob.
  auto stored = tavrin::local_store::LocalStore::open(dir / "home" / "tavrin.sqlite3").load_state();
  EXPECT_TRUE(stored.auto_review.is_enabled);
  EXPECT_EQ(stored.applied_blobs.back(), roster[0].id);
}

// The ids id-0 to id-2000 are one too many, so id-0 falls out and id-1 leads. Adding id-5 again
// moves it to the end instead of storing it twice, so nothing else is pushed out.
TEST(AppBlobs, AppliedIdsKeepTheNewest2000) {
  app::State s;
  for (int i = 0; i < 2001; ++i) app::remember_applied(s, "id-" + std::to_string(i));
  ASSERT_EQ(s.applied_blobs.size(), 2000u);
  EXPECT_EQ(s.applied_blobs.front(), "id-1");
  app::remember_applied(s, "id-5");
  EXPECT_EQ(s.applied_blobs.size(), 2000u);
  EXPECT_EQ(s.applied_blobs.back(), "id-5");
  EXPECT_EQ(std::count(s.applied_blobs.begin(), s.applied_blobs.end(), "id-5"), 1);
}

// Without an account key there is nothing to encrypt a blob with, so the outbox stays empty. The
// local half of the change, saving and telling listeners, must not depend on that.
TEST(AppBlobs, WithoutIdentityNothingIsQueuedButRosterStillSavesAndEmits) {
  TempDir dir;
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  auto rx = app->subscribe();
  app->set_auto_review(model::AutoReview{false, {}});
  EXPECT_TRUE(outbox_rows(dir / "home").empty());
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"roster.changed"});
  auto stored = tavrin::local_store::LocalStore::open(dir / "home" / "tavrin.sqlite3").load_state();
  EXPECT_FALSE(stored.auto_review.is_enabled);
}

TEST(AppBlobs, QuietRosterChangeQueuesButNeitherSavesNorEmits) {
  TempDir dir;
  write_machine(dir / "home");
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  auto rx = app->subscribe();
  app->quiet() = true;
  // Edits the state in memory only. The bot would reach the store through a save, so its absence
  // there at the end shows that the quiet change made none.
  app->with_state([](app::State& s) { s.bots.push_back(model::Bot{.id = "bot-q", .name = "Q"}); });
  app->roster_changed(true);
  app->quiet() = false;
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(outbox_rows(dir / "home").size(), 1u);
  auto stored = tavrin::local_store::LocalStore::open(dir / "home" / "tavrin.sqlite3").load_state();
  EXPECT_TRUE(stored.bots.empty());
}

// The flag, the hash and the applied id record that a push is done, so they may change only if its
// row was stored. If one stayed behind after a failure, the App would take the push as done and
// not repeat it.
TEST(AppBlobs, FailingStoreLeavesNoFlagHashOrAppliedIdBehind) {
  TempDir dir;
  const auto home = dir / "home";
  write_machine(home);
  auto app = load_app(home);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->update_credentials("deepseek", [](auto& c) {
                   c.deepseek = tavrin::credentials::ApiKeyCredential{"sk-1", std::nullopt, 1};
                 }).ok());
  // From here every outbox insert fails inside the store's transaction.
  exec_on(home, "DELETE FROM outbox");
  // Puts the App's memory in line with the emptied outbox: the credentials are owed again and no
  // blob id is remembered, so whatever appears later comes from the pushes below.
  app->with_state([](app::State& s) {
    s.credentials_uploaded = false;
    s.applied_blobs.clear();
  });
  // The trigger is part of the database file, so it also stops the inserts made through the App's
  // own connection.
  exec_on(home, "CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // These calls return no result that is checked; whether they failed cleanly is seen from the
  // state and the outbox alone.
  app->push_credentials_if_owed();
  app->push_machine_blob_if_changed();
  app->push_roster();
  auto s = app->state_copy();
  EXPECT_FALSE(s.credentials_uploaded);
  EXPECT_FALSE(s.machine_blob_hash.has_value());
  EXPECT_TRUE(s.applied_blobs.empty());
  EXPECT_TRUE(outbox_rows(home).empty());

  // Once the store works again the owed pushes go out.
  exec_on(home, "DROP TRIGGER refuse");
  const auto generation = app->sync_generation();
  app->push_credentials_if_owed();
  app->push_machine_blob_if_changed();
  s = app->state_copy();
  EXPECT_TRUE(s.credentials_uploaded);
  EXPECT_TRUE(s.machine_blob_hash.has_value());
  // Two and not three, because the roster push is not repeated. Each push that was stored adds one
  // id, one row and one step of the sync generation.
  EXPECT_EQ(s.applied_blobs.size(), 2u);
  EXPECT_EQ(outbox_rows(home).size(), 2u);
  EXPECT_EQ(app->sync_generation(), generation + 2);
}

// `applied_blobs` counts the pushes that were queued, while the outbox shows only the latest row
// of a slot. That is why two pushes end as two ids but one row.
TEST(AppBlobs, MachineBlobIsQueuedOnlyWhenItsContentChanges) {
  TempDir dir;
  write_machine(dir / "home");
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  app->push_machine_blob_if_changed();
  app->push_machine_blob_if_changed();
  EXPECT_EQ(app->state_copy().applied_blobs.size(), 1u);
  // front() relies on the first push above, which put this Device into the list.
  app->with_state([](app::State& s) { s.devices.front().updated_at = 1; });  // update time alone
  app->push_machine_blob_if_changed();
  EXPECT_EQ(app->state_copy().applied_blobs.size(), 1u);
  // Running jobs are part of the blob, so starting one changes its content and makes the third
  // push count.
  app->add_running_job("job-1", app::RunningJob{.chat_id = "c", .bot_id = "b"});
  app->push_machine_blob_if_changed();
  EXPECT_EQ(app->state_copy().applied_blobs.size(), 2u);
  auto rows = outbox_rows(dir / "home");
  ASSERT_EQ(rows.size(), 1u);  // one slot for this Device
  EXPECT_EQ(rows[0].slot, "machine-" + *app->this_device_id());
  auto blob = tavrin::crypto::decrypt_json<model::MachineBlob>(*app->dek(), "machine",
                                                               tavrin::crypto::as_text(rows[0].ciphertext));
  ASSERT_TRUE(blob.ok());
  ASSERT_EQ(blob->turns.size(), 1u);
  EXPECT_EQ(blob->turns[0].job_id, "job-1");
}

TEST(AppBlobs, HistoryReuploadPutsClearUnreadWhereTheUnreadPartBegins) {
  struct Case {
    std::uint32_t unread;
    std::vector<std::string> expected;  // "u" upsert, "c" clear_unread
  };
  // There are five messages, so the marker belongs at 5 - unread: with 2 unread it follows the
  // third message, with 0 it comes last. A count of 9 exceeds the history, and the marker then
  // goes before everything.
  const std::vector<Case> cases = {
      {2, {"u", "u", "u", "c", "u", "u"}},
      {0, {"u", "u", "u", "u", "u", "c"}},
      {9, {"c", "u", "u", "u", "u", "u"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_machine(dir / "home");
    auto app = load_app(dir / "home");
    ASSERT_TRUE(app);
    auto bot = new_bot(*app, "Ada");
    const auto chat_id = app->dm_with(bot.id)->id;
    for (int i = 0; i < 3; ++i)
      app->upsert_message(model::Message::create(chat_id, model::Author::you(), model::Body::text("q")), false);
    for (int i = 0; i < 2; ++i) app->upsert_message(bot_text(chat_id, bot.id, "a"), false);
    // Overrides whatever count the upserts produced, so each case starts from exactly the number
    // it names, including one larger than the history.
    app->with_state([&](app::State& s) { s.chats.front().unread_count = c.unread; });
    app->push_history();
    std::vector<std::string> ops;
    // The rows come back by position, so `ops` has the order in which they were queued. Rows of
    // other kinds are skipped, as creating the bot queues some too.
    for (const auto& row : outbox_rows(dir / "home")) {
      if (row.kind != "chat") continue;
      EXPECT_EQ(row.group, model::relay_name(chat_id));
      auto op = tavrin::crypto::decrypt_json<model::ChatBlob>(*app->dek(), "chat", tavrin::crypto::as_text(row.ciphertext));
      ASSERT_TRUE(op.ok());
      ops.push_back(std::holds_alternative<model::ChatBlob::ClearUnread>(op->value) ? "c" : "u");
    }
    EXPECT_EQ(ops, c.expected) << "unread " << c.unread;
  }
}

// The group name of a chat is its id only while that is short enough; 70 characters become a
// 64-character name. Comparisons with a row's group therefore have to go through relay_name.
TEST(AppBlobs, LongChatIdsBecomeHashedGroups) {
  const std::string long_id(70, 'c');
  EXPECT_EQ(model::relay_name(long_id).size(), 64u);
  EXPECT_NE(model::relay_name(long_id), long_id);
  EXPECT_EQ(model::relay_name("chat-1"), "chat-1");
}

TEST(AppIdentity, RelayUrlIsNormalisedAndStatusEmittedOnlyOnChange) {
  TempDir dir;
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  auto rx = app->subscribe();
  // Outer spaces and all trailing slashes are stripped. For " / " nothing is left after that,
  // which counts as no URL at all and not as an empty one.
  ASSERT_TRUE(app->set_relay_url(std::string("  https://relay.example///  ")).ok());
  EXPECT_EQ(app->settings().relay_url, "https://relay.example");
  ASSERT_TRUE(app->set_relay_url(std::string(" / ")).ok());
  EXPECT_FALSE(app->settings().relay_url.has_value());
  EXPECT_TRUE(drain(rx).empty());
  app->relay_failed({"down", false});
  app->relay_failed({"down", false});
  app->relay_failed({"gone", true});
  // Three reports give two events, because the second equals the first and changes nothing.
  EXPECT_EQ(drain(rx).size(), 2u);
  // The URL was already unset, so the event comes from the relay status, which the failures above
  // had changed, and not from the URL.
  ASSERT_TRUE(app->set_relay_url(std::nullopt).ok());
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"relay.status"});
}

// Only one sign-in can be under way: beginning another cancels the token of the one before, and
// cancel_provider_auth reaches the latest.
TEST(AppIdentity, ProviderSignInTokensReplaceEachOther) {
  TempDir dir;
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  auto first = app->begin_provider_auth();
  auto second = app->begin_provider_auth();
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  app->cancel_provider_auth();
  EXPECT_TRUE(second.is_cancelled());
}

TEST(AppIdentity, OlderIncomingCredentialsAreSentBack) {
  TempDir dir;
  write_machine(dir / "home");
  auto app = load_app(dir / "home");
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->update_credentials("anthropic", [](auto& c) {
                   c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-new", std::nullopt, 1};
                 }).ok());
  auto rx = app->subscribe();
  const auto queued = app->state_copy().applied_blobs.size();
  tavrin::credentials::Credentials older;
  // Both credentials carry the same last value, 1, so that cannot decide which is newer; the
  // difference lies in `changed_at`, kept for each provider.
  older.anthropic = tavrin::credentials::ApiKeyCredential{"sk-old", std::nullopt, 1};
  older.changed_at["anthropic"] = 1.0;
  app->apply_credentials(older);
  EXPECT_TRUE(drain(rx).empty());
  // The stored key wins, so listeners hear nothing, but one more blob is queued to bring the
  // sender up to date.
  EXPECT_EQ(app->state_copy().applied_blobs.size(), queued + 1);
  bool still_new = false;
  app->read_credentials([&](const auto& c) { still_new = c.anthropic && c.anthropic->api_key == "sk-new"; });
  EXPECT_TRUE(still_new);
}

TEST(AppIdentity, ForgettingTheIdentityEmptiesEverything) {
  TempDir dir;
  const auto home = dir / "home";
  write_machine(home);
  dir.write("home/identity.json", R"({"master_secret":"x","created_at":1})");
  dir.write("home/files/att-1", "img");
  auto app = load_app(home);
  ASSERT_TRUE(app);
  new_bot(*app, "Ada");
  ASSERT_TRUE(app->set_relay_url(std::string("https://r")).ok());
  // Subscribing only now keeps the events of the setup out of the list checked at the end.
  auto rx = app->subscribe();
  ASSERT_TRUE(app->forget_identity().ok());
  EXPECT_FALSE(app->has_identity());
  for (const char* f : {"identity.json", "machine.json", "credentials.json", "settings.json", "files"})
    EXPECT_FALSE(fs::exists(home / f)) << f;
  const Json snap = app->snapshot();
  EXPECT_EQ(snap["bots"], Json::array());
  EXPECT_EQ(snap["chats"], Json::array());
  EXPECT_EQ(snap["devices"], Json::array());
  EXPECT_EQ(snap["auto_review"]["is_enabled"], true);
  // The order matters to listeners: they first learn that the identity is gone and then receive
  // the emptied state as a whole, with no separate roster event.
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"identity.changed", "snapshot"}));
}

}  // namespace
}  // namespace tavrin_test
