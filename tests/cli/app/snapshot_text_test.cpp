// The text a connection is sent as the event "snapshot" is the text of the
// picture's Json, byte for byte, for a home with every kind of message and
// page the picture shows.
#include <gtest/gtest.h>

#include <set>

#include "app_fixtures.hpp"
#include "cli/serve/app_backend.hpp"
#include "cli/ws/request.hpp"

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

// A home with an identity, two Devices, routines, Auto-review rules and
// chats of every shape: messages of every body and state (escapes,
// non-ASCII text, tool cards and permissions the app form slims), a chat
// with more history than a page, one whose older history is on the relay
// only, a titled pinned group with usage, and an empty one.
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
  app->dm_with(new_bot(*app, "Di").id);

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
  app->add_auto_review_rule(model::AutoReviewRule{.id = "rule-1", .text = "no rm", .behavior = "deny", .tool = "bash"});
  app->save_state_now();
}

TEST(AppSnapshotText, IsTheTextOfThePicturesJsonByteForByte) {
  TempDir dir;
  const auto home = dir / "home";
  fill_home(home);
  if (HasFatalFailure()) return;

  // The picture as a fresh process reads it from the data directory.
  auto app = load_app(home);
  ASSERT_TRUE(app);
  const std::string from_json = tavrin::ws::snapshot_text(app->snapshot());
  tavrin::serve::AppBackend backend(app);
  const std::string written = backend.snapshot_text();
  EXPECT_EQ(written.size(), from_json.size());
  EXPECT_TRUE(written == from_json) << first_difference(written, from_json);

  // The home shows what it was filled with, so the comparison covers it.
  const Json picture = tavrin_platform::parse_json(written)["data"];
  ASSERT_EQ(picture["chats"].size(), 5u);
  std::set<bool> more;
  std::size_t messages = 0;
  for (const auto& c : picture["chats"]) {
    more.insert(c["has_more"].get<bool>());
    messages += c["messages"].size();
  }
  EXPECT_EQ(more, (std::set<bool>{false, true}));
  EXPECT_EQ(messages, 11u + 60u + 1u + 1u);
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
  EXPECT_EQ(tools, 2u);
}

}  // namespace
}  // namespace tavrin_test
