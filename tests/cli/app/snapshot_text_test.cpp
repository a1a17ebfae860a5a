// The text a connection is sent as the event "snapshot" is the text of the
// picture's Json, byte for byte, for a home with every kind of message and
// page the picture shows.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app_fixtures.hpp"
#include "cli/serve/app_backend.hpp"
#include "cli/ws/request.hpp"
#include "cli/ws/server.hpp"
#include "platform/record.hpp"
#include "support/ws_client.hpp"

namespace tavrin_test {
namespace {

namespace fs = std::filesystem;
using model::Body;
using tavrin_platform::Json;

// Where two texts first differ, with some of each around it.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  const std::size_t from = i < 80 ? 0 : i - 80;
  return "at byte " + std::to_string(i) + "\n  written:  " + a.substr(from, 160) + "\n  from Json: " +
         b.substr(from, 160);
}

// Replaces the stored text of message `id`, as an older writer or a broken
// disk might have left it.
void restore_text(const fs::path& home, const std::string& id, const std::string& text) {
  SQLite::Database db((home / "tavrin.sqlite3").string(), SQLite::OPEN_READWRITE);
  SQLite::Statement st(db, "UPDATE messages SET message_json = ?1 WHERE id = ?2");
  st.bind(1, text);
  st.bind(2, id);
  ASSERT_EQ(st.exec(), 1) << id;
}

// The text with every object's keys in reverse order.
std::string reversed_keys(const std::string& text) {
  std::function<tavrin_platform::OrderedJson(const tavrin_platform::OrderedJson&)> reverse =
      [&](const tavrin_platform::OrderedJson& j) {
        if (j.is_array()) {
          auto out = tavrin_platform::OrderedJson::array();
          for (const auto& item : j) out.push_back(reverse(item));
          return out;
        }
        if (!j.is_object()) return j;
        std::vector<std::pair<std::string, tavrin_platform::OrderedJson>> members;
        for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), reverse(it.value()));
        auto out = tavrin_platform::OrderedJson::object();
        for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
        return out;
      };
  return reverse(tavrin_platform::parse_ordered_json(text)).dump();
}

// A home with an identity, two Devices, routines, Auto-review rules and
// chats of every shape: messages of every body and state (escapes,
// non-ASCII text, tool cards and permissions the app form slims), a chat
// with more history than a page, one whose page starts in older history
// put in later, one whose older history is on the relay only, a titled pinned group with usage, an empty one, one whose rows an
// older writer left in texts of other shapes, and one with a row that does
// not read.
void fill_home(const fs::path& home) {
  write_machine(home);
  auto app = load_app(home);
  ASSERT_TRUE(app);
  const auto ada = new_bot(*app, "Ada");
  const auto bo = new_bot(*app, "Bo");
  const auto chat = app->dm_with(ada.id)->id;

  auto text = bot_text(chat, ada.id, "caf\u00e9 \"quoted\" \\ tab\t line\n ctrl\x01 emoji \U0001F600 </tag> {x}");
  std::get<Body::Text>(text.body.value).attachments = {{"att-0123456789ab", "a.png", "image/png", 12345, 640, 480},
                                                       {"att-0123456789cd", "b.txt", "text/plain", 3, {}, {}}};
  std::get<Body::Text>(text.body.value).mentions = {ada.id, bo.id};
  text.created_at = 1734300000.123456;
  text.promoted_at = 1734300001.5;
  auto tool = model::Message::create(
      chat, model::Author::bot(ada.id),
      Body{Body::Tool{.name = "shell",
                      .summary = "runs",
                      .call_id = "call-1",
                      .arguments = Json{{"command", "ls"}, {"n", 1.25}, {"nested", {{"b", 1}, {"a", {1, 2}}}}},
                      .result = "out",
                      .is_error = true,
                      .description = "lists files"}});
  {
    // 500 characters, 200 of them two bytes long: the app gets the first 400.
    std::string detail(300, 'd');
    for (int i = 0; i < 200; ++i) detail += "\u00e9";
    std::get<Body::Tool>(tool.body.value).detail = detail;
  }
  auto asking = model::Message::create(
      chat, model::Author::bot(ada.id),
      Body{Body::Tool{.name = "shell",
                      .summary = "asks",
                      .detail = "short",
                      .is_running = true,
                      .call_id = "call-2",
                      .arguments = Json{{"command", "rm -rf build"}},
                      .run = model::CommandRun{.session_id = "sess-1",
                                               .command = "rm -rf build\nsecond line",
                                               .state = "asking",
                                               .prompt = "Run it?",
                                               .reason = "deletes files"}}});
  auto computer = model::Message::create(
      chat, model::Author::bot(ada.id),
      Body{Body::Permission{.plugin_id = "computer",
                            .plugin_name = "Computer",
                            .tool = "bash",
                            .summary = "run it",
                            .arguments = Json{{"command", std::string(9000, 'c')}},
                            .decision = "pending"}});
  auto other_permission = model::Message::create(
      chat, model::Author::bot(ada.id),
      Body{Body::Permission{.plugin_id = "files",
                            .plugin_name = "Files",
                            .tool = "write",
                            .summary = "write a file",
                            .arguments = Json{{"path", "/tmp/\u00e9"}},
                            .decision = "allowed",
                            .reason = "rule",
                            .rule = "rule-1",
                            .link = "https://example.com/x?a=1&b=\"2\""}});
  auto notice = model::Message::create(chat, model::Author::system(),
                                       Body{Body::Notice{"routine ran", std::string("routine-1")}});
  auto handoff = model::Message::create(chat, model::Author::bot(ada.id), Body{Body::Handoff{"Ada", "Bo", "why"}});
  auto failed = bot_text(chat, ada.id, "", model::MessageState::failed("the provider said \"no\""));
  auto streaming = bot_text(chat, ada.id, "partial", model::MessageState::streaming());
  auto thinking = bot_text(chat, ada.id, "", model::MessageState::thinking());
  auto mine = model::Message::create(chat, model::Author::you(), Body::text("hi \u4f60\u597d"));
  for (auto* m : {&mine, &text, &tool, &asking, &computer, &other_permission, &notice, &handoff, &failed, &streaming,
                  &thinking})
    ASSERT_TRUE(app->store().upsert(*m).changed);

  const auto long_chat = app->dm_with(bo.id)->id;
  for (int i = 0; i < 65; ++i) app->store().upsert(bot_text(long_chat, bo.id, "line " + std::to_string(i)));
  // Older history put in before a chat's first rows, its rows written in
  // turn with another chat's: its page starts among the older rows.
  const auto backfilled = app->dm_with(new_bot(*app, "Gus").id)->id;
  for (int i = 0; i < 30; ++i) {
    app->store().upsert(bot_text(backfilled, bo.id, "newer " + std::to_string(i)));
    app->store().upsert(bot_text(long_chat, bo.id, "more " + std::to_string(i)));
  }
  std::vector<model::Message> older;
  for (int i = 0; i < 40; ++i) older.push_back(bot_text(backfilled, bo.id, "older " + std::to_string(i)));
  app->store().insert_older(older);
  const auto partial = app->dm_with(new_bot(*app, "Cy").id)->id;
  app->store().set_history_before(partial, 5);
  app->store().upsert(bot_text(partial, ada.id, "after the gap"));
  model::ChatMeta group;
  group.kind = "group";
  group.title = "Planning \u2014 \"Q1\"";
  group.bot_ids = {ada.id, bo.id};
  group.owner_bot_id = ada.id;
  group.is_pinned = true;
  const auto group_id = app->create_chat(group)->id;
  app->store().upsert(model::Message::create(group_id, model::Author::you(), Body::text("@Ada @Bo")));
  app->record_usage(group_id, "claude", model::ReplyUsage{.input = 1200, .output = 300, .total = 1500, .cost = 0.0125},
                    200000);
  ASSERT_TRUE(app->dm_with(new_bot(*app, "Di").id).ok());

  app->with_state([](app::State& s) {
    s.devices.push_back(model::Device{.id = "device-tv-0123456789",
                                      .name = "Living room TV",
                                      .model = "TV",
                                      .os = "linux",
                                      .os_version = "6.1",
                                      .plugins = {{.id = "files", .name = "Files", .state = "ready"}},
                                      .updated_at = 1734300000});
  });
  model::Routine morning;
  morning.bot_id = ada.id;
  morning.name = "Morning \u2600";
  morning.prompt = "Summarise \"overnight\" news";
  morning.schedule = "every 1h";
  ASSERT_TRUE(app->insert_routine(morning).ok());
  ASSERT_TRUE(app->add_auto_review_rule(model::AutoReviewRule{.id = "rule-1", .text = "no rm", .behavior = "deny", .tool = "bash"}).ok());

  const auto eve = new_bot(*app, "Eve");
  const auto old_chat = app->dm_with(eve.id)->id;
  auto reordered = bot_text(old_chat, eve.id, "keys in another order");
  reordered.promoted_at = 1734300002.25;
  auto whole = bot_text(old_chat, eve.id, "a whole number of seconds");
  whole.created_at = 1734300000;
  auto extra = bot_text(old_chat, eve.id, "caf\u00e9, and a key this writer does not know");
  auto escaped = bot_text(old_chat, eve.id, "caf\u00e9 / \u00e9 escaped");
  auto old_tool = tool;
  old_tool.id = "msg-old-tool";
  old_tool.chat_id = old_chat;
  for (auto* m : {&reordered, &whole, &extra, &escaped, &old_tool}) ASSERT_TRUE(app->store().upsert(*m).changed);
  const auto broken_chat = app->dm_with(new_bot(*app, "Fay").id)->id;
  auto fine = bot_text(broken_chat, eve.id, "reads");
  auto broken = bot_text(broken_chat, eve.id, "does not read");
  for (auto* m : {&fine, &broken}) ASSERT_TRUE(app->store().upsert(*m).changed);
  app->save_state_now();
  app.reset();

  namespace rec = tavrin_platform::record;
  restore_text(home, reordered.id, reversed_keys(rec::to_text(reordered)));
  std::string stored = rec::to_text(whole);
  const auto at = stored.find("1734300000.0");
  ASSERT_NE(at, std::string::npos) << stored;
  restore_text(home, whole.id, stored.erase(at + 10, 2));
  stored = rec::to_text(extra);
  restore_text(home, extra.id, stored.insert(stored.size() - 1, ",\"legacy\":{\"b\":[1,{\"z\":null}]},\"promoted_at\":null"));
  stored = rec::to_text(escaped);
  for (std::size_t e; (e = stored.find("\u00e9")) != std::string::npos;) stored.replace(e, 2, "\\u00e9");
  stored.replace(stored.find(" / "), 3, " \\/ ");
  restore_text(home, escaped.id, stored);
  restore_text(home, old_tool.id, reversed_keys(rec::to_text(old_tool)));
  restore_text(home, broken.id, "{\"id\":");
}

// The filled home, and its picture as a fresh process reads it from the
// data directory.
class AppSnapshotText : public ::testing::Test {
 protected:
  void SetUp() override {
    fill_home(dir / "home");
    if (HasFatalFailure()) return;
    app = load_app(dir / "home");
    ASSERT_TRUE(app);
  }

  TempDir dir;
  std::shared_ptr<app::App> app;
};

TEST_F(AppSnapshotText, IsTheTextOfThePicturesJsonByteForByte) {
  const std::string from_json = tavrin::ws::snapshot_text(app->snapshot());
  tavrin::serve::AppBackend backend(app);
  const std::string written = backend.snapshot_text();
  EXPECT_EQ(written.size(), from_json.size());
  EXPECT_TRUE(written == from_json) << first_difference(written, from_json);

  // The home shows what it was filled with, so the comparison covers it.
  const Json picture = tavrin_platform::parse_json(written)["data"];
  ASSERT_EQ(picture["chats"].size(), 8u);
  std::set<bool> more;
  std::size_t messages = 0;
  for (const auto& c : picture["chats"]) {
    more.insert(c["has_more"].get<bool>());
    messages += c["messages"].size();
  }
  EXPECT_EQ(more, (std::set<bool>{false, true}));
  // The chat with a row that does not read shows none of its page.
  EXPECT_EQ(messages, 11u + 60u + 60u + 1u + 1u + 5u);
  EXPECT_EQ(picture["devices"].size(), 2u);
  EXPECT_EQ(picture["routines"].size(), 1u);
  EXPECT_EQ(picture["auto_review"]["rules"].size(), 1u);
  EXPECT_NE(written.find("\\u0001"), std::string::npos);
  EXPECT_NE(written.find(std::string(8000, 'c')), std::string::npos);
  EXPECT_EQ(written.find(std::string(8001, 'c')), std::string::npos);
  std::size_t tools = 0;
  for (const auto& c : picture["chats"]) {
    for (const auto& m : c["messages"]) {
      if (m["body"]["kind"] != "tool") continue;
      ++tools;
      EXPECT_TRUE(m["body"].value("result", Json()).is_null());
      EXPECT_TRUE(m["body"]["arguments"].is_null());
    }
  }
  EXPECT_EQ(tools, 3u);
  EXPECT_NE(written.find("caf\u00e9 / \u00e9 escaped"), std::string::npos);
  EXPECT_EQ(written.find("legacy"), std::string::npos);
}

// The "bootstrap" reply a connection gets over the real server is the reply
// with the picture's Json, byte for byte.
TEST_F(AppSnapshotText, BootstrapReplyIsTheTextOfThePicturesJson) {
  auto bound = tavrin::ws::Server::bind(runtime().executor(), std::make_shared<tavrin::serve::AppBackend>(app), {});
  ASSERT_TRUE(bound.ok()) << bound.message();
  auto server = *bound;
  auto running = tavrin_platform::spawn(runtime().executor(), server->run());
  {
    auto client = WsClient::connect(server->port());
    // The id comes back as it was written, white space outside strings gone.
    client->send_text(R"({"id": [7, "b"], "method": "bootstrap"})");
    std::optional<std::string> reply;
    // Only the reply has an "id"; an event could come first.
    while ((reply = client->read_text()) && reply->rfind("{\"id\":", 0) != 0) {
    }
    ASSERT_TRUE(reply.has_value());
    const std::string from_json = tavrin::ws::reply_text(R"([7,"b"])", app->snapshot());
    EXPECT_EQ(reply->size(), from_json.size());
    EXPECT_TRUE(*reply == from_json) << first_difference(*reply, from_json);
    EXPECT_EQ(tavrin_platform::parse_json(*reply)["result"]["chats"].size(), 8u);
  }
  server->stop();
  run(running.join());
}

}  // namespace
}  // namespace tavrin_test
