// Attachments as a bot's turn sees them: "chats.send" stores the files and
// queues their upload; the turn copies them into the bot's working directory
// and shows them to the model, an image also as an image block; a file that
// cannot be fetched is named as such and the turn goes on.
#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/files/attachments.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/anthropic_replies.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"
#include "tests/cli/turns/turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace files = tavrin::files;
namespace turns = tavrin::turns;
using tavrin_platform::Json;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x03\0\0\0\x02", 24);

model::Message with_files(const model::Chat& chat, std::vector<model::Attachment> attachments) {
  return model::Message::create(chat.id, model::Author::you(),
                                model::Body{model::Body::Text{"look at these", std::move(attachments), {}}});
}

TEST(AttachmentTurn, ChatsSendStoresTheFilesAndQueuesTheirUpload) {
  TurnFixture f;
  tavrin::runtime::use_executor(runtime().executor());
  tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  const auto src = f.dir.write("src/dot.png", kPng);
  Json params = {{"chat_id", f.chat.id}, {"attachments", Json::array({Json{{"path", src.string()}}})}};
  auto reply = run_boxed(tavrin::api::dispatch(f.app, "chats.send", params));
  ASSERT_TRUE(reply.ok()) << reply.message();
  const Json a = (*reply)["message"]["body"]["attachments"][0];
  EXPECT_EQ(a["name"], "dot.png");
  EXPECT_EQ(a["mime"], "image/png");
  EXPECT_EQ(a["size"], 24);
  EXPECT_EQ(a["width"], 3);
  EXPECT_EQ(a["height"], 2);
  const std::string id = a["id"].get<std::string>();
  EXPECT_TRUE(files::is_local(f.dir.path(), id));
  bool queued = false;
  for (const auto& row : outbox_rows(f.dir.path()))
    if (row.kind == "file" && row.id == id && row.group == model::relay_name(f.chat.id)) queued = true;
  EXPECT_TRUE(queued);

  // The files are copied before a missing chat id is noticed; a bad list
  // counts as none.
  const auto src2 = f.dir.write("src/b.txt", "b");
  auto missing = run_boxed(tavrin::api::dispatch(
      f.app, "chats.send", Json{{"attachments", Json::array({Json{{"path", src2.string()}, {"id", "att-kept"}}})}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "missing chat_id");
  EXPECT_TRUE(files::is_local(f.dir.path(), "att-kept"));
  auto not_a_file = run_boxed(tavrin::api::dispatch(
      f.app, "chats.send", Json{{"chat_id", f.chat.id}, {"attachments", Json::array({Json{{"path", f.dir.path().string()}}})}}));
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.message(), f.dir.path().string() + " is not a file");
  auto bad_list = run_boxed(
      tavrin::api::dispatch(f.app, "chats.send", Json{{"chat_id", f.chat.id}, {"text", "t"}, {"attachments", 5}}));
  EXPECT_TRUE(bad_list.ok());
  // Wait for the turns those messages started.
  while (!f.app->running_chat_ids().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(AttachmentTurn, TheModelSeesTheCopiesAndTheImage) {
  JobFixture f;
  f.connect();
  f.server.enqueue(anthropic_reply("Seen."));
  files::OutgoingFile png;
  png.path = f.dir.write("src/dot.png", kPng).string();
  files::OutgoingFile txt;
  txt.path = f.dir.write("src/notes.txt", "hello").string();
  auto a = files::store(f.dir.path(), png);
  auto b = files::store(f.dir.path(), txt);
  ASSERT_TRUE(a.ok() && b.ok());
  model::Attachment gone{"att-0000deadbeef", "gone.pdf", "application/pdf", 10, {}, {}};
  auto m = with_files(f.chat, {*a, *b, gone});
  f.app->upsert_message(m, false);
  // A workspace folder an earlier version made open to others.
  const auto workspaces = f.dir.path() / "workspaces";
  std::filesystem::create_directories(workspaces);
  std::filesystem::permissions(workspaces, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  std::string log;
  int outcome = -1;
  log = logged([&] { outcome = run(turns::run_job(f.app, f.job_for(m), {})); });
  EXPECT_EQ(outcome, turns::kSent);
  EXPECT_NE(log.find("fetching an attachment"), std::string::npos);
  ASSERT_EQ(f.server.requests().size(), 1u);
  const Json body = Json::parse(f.server.requests()[0].body);
  const auto workdir = f.bot.working_directory(f.dir.path());
  const std::string line_txt =
      "[Attached: notes.txt (text/plain, 5 B) at " + (workdir / "attachments" / "notes.txt").string() + "]";
  const std::string line_gone = "[Attachment gone.pdf (application/pdf) could not be fetched on this Runner]";
  const std::string text = body.dump();
  EXPECT_NE(text.find(Json(line_txt).dump()), std::string::npos) << text;
  EXPECT_NE(text.find(Json(line_gone).dump()), std::string::npos) << text;
  EXPECT_NE(text.find(R"("type":"image")"), std::string::npos) << text;
  EXPECT_EQ(tavrin::config::read_file(workdir / "attachments" / "notes.txt"), "hello");
  // Every folder under the data directory is owner-only.
  ASSERT_EQ(workdir.parent_path(), workspaces);
  for (const auto& folder : {workspaces, workdir, workdir / "attachments"})
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700)) << folder;
}

}  // namespace
}  // namespace tavrin_test
