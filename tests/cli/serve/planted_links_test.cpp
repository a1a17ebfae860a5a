// A real `tavrin serve` whose data directory has a link planted where one
// of its folders or files was (any process of the user can plant one, and
// so can an archive a bot unpacks): the app's calls that write there never
// write through it. Nothing appears in the folder it points to, and that
// folder's mode stays as it was.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/anthropic_replies.hpp"
#include "tests/cli/turns/served_bot.hpp"

namespace tavrin_test {
namespace {

namespace fs = std::filesystem;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x03\0\0\0\x02", 24);

// Every path below `root`, links not followed.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

TEST(PlantedLinks, TheAppsWritesNeverLeaveTheDataDirectory) {
  ServedBot s(true);
  s.provider.on("/v1/messages", anthropic_reply("Done."));
  TempDir elsewhere;
  const fs::path png = elsewhere.write("source/dot.png", kPng);
  const fs::path outside = elsewhere / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  const fs::path home = s.home.path();
  const std::string device = s.call("hello", nullptr)["result"]["device_id"];

  // Every call of the app that writes in the data directory: a message with
  // an attachment (the file, then the bot's turn: its workspace, the copy
  // of the attachment, the day's log), an avatar, the bot's memory, a
  // plugin with a skill, the settings.
  const auto write_everywhere = [&](const std::string& row) {
    s.seen.clear();
    const Json sent = s.call("chats.send", Json{{"chat_id", s.chat_id},
                                                {"text", "look"},
                                                {"attachments", Json::array({Json{{"path", png.string()}}})}});
    if (sent.contains("result")) s.finished();
    s.call("bots.update", Json{{"id", s.bot_id}, {"avatar", Json{{"path", png.string()}}}});
    s.call("bots.memory.write", Json{{"bot_id", s.bot_id}, {"text", "- a fact " + row}});
    const Json kit = {{"id", "kit"},
                      {"name", "Kit"},
                      {"version", "1"},
                      {"servers", {{"main", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}}}}},
                      {"skills", Json::array({Json{{"name", "notes"}, {"content", "how " + row}}})}};
    s.call("plugins.install", Json{{"runner_id", device}, {"manifest", kit}});
    s.call("config.set", Json{{"relay_url", nullptr}});
  };
  // Every folder and file of the kinds they write exists before a link
  // takes its place.
  write_everywhere("first");
  const std::string workspace = "workspaces/" + s.bot_id;
  const std::vector<std::string> planted = {
      "workspaces",
      workspace,
      workspace + "/attachments",
      workspace + "/memory",
      workspace + "/memory/log",
      workspace + "/MEMORY.md",
      "files",
      "plugins",
      "plugins/kit",
      "plugins/kit/skills",
      "settings.json",
  };
  for (const auto& rel : planted) {
    ASSERT_TRUE(fs::exists(fs::symlink_status(home / rel))) << rel << " was never written";
  }

  for (const auto& rel : planted) {
    const fs::path at = home / rel;
    const fs::path kept = home / (rel + ".kept");
    fs::rename(at, kept);
    fs::create_symlink(outside, at);
    write_everywhere(rel);
    EXPECT_EQ(entries_below(outside), std::set<std::string>{}) << rel;
    struct stat st;
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
    // A file written whole replaces the link itself, as it should.
    fs::remove(at);
    fs::rename(kept, at);
    // Each row on its own.
    fs::remove_all(outside);
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
  }

  // With the links gone the same calls write in their places again.
  write_everywhere("last");
  EXPECT_EQ(tavrin::config::read_file(home / workspace / "MEMORY.md"), "- a fact last\n");
}

}  // namespace
}  // namespace tavrin_test
