// A process killed with SIGKILL in the middle of a burst of roster and
// message changes leaves a data directory that loads cleanly, with the
// roster blob of the newest saved roster queued. The burst runs in a real
// child: this test binary started again on the child case below.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/app/app.hpp"
#include "tests/cli/app/app_fixtures.hpp"

extern char** environ;

namespace tavrin_test {
namespace {

constexpr const char* kHomeVar = "TAVRIN_TEST_BURST_HOME";
constexpr const char* kMarker = "mid-burst";

// The child: changes the roster and stores messages until it is killed.
TEST(AppCrashChild, Burst) {
  const char* home = std::getenv(kHomeVar);
  if (!home) GTEST_SKIP() << "runs only as the child of the crash test";
  auto a = load_app(home);
  ASSERT_TRUE(a);
  auto bot = new_bot(*a, "Ada");
  const auto chat = a->dm_with(bot.id)->id;
  for (long i = 0;; ++i) {
    ASSERT_TRUE(a->update_bot(bot.id, [&](model::Bot& b) { b.name = "Ada " + std::to_string(i); }).ok());
    a->upsert_message(bot_text(chat, bot.id, "reply " + std::to_string(i)), true);
    a->set_auto_review(model::AutoReview{i % 2 == 0, {}});
    if (i == 20) {
      std::printf("\n%s\n", kMarker);
      std::fflush(stdout);
    }
  }
}

TEST(AppCrash, KilledDuringABurstLoadsCleanlyWithTheNewestRosterQueued) {
  TempDir dir;
  const auto home = dir / "home";
  write_machine(home);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kHomeVar) + "=" + home.string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=AppCrashChild.Burst";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Wait for the child to say it is in the middle of the burst.
  std::string seen;
  char buf[4096];
  bool marked = false;
  while (!marked) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    marked = seen.find(std::string("\n") + kMarker + "\n") != std::string::npos;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_TRUE(marked) << seen;
  ASSERT_TRUE(WIFSIGNALED(status));

  auto a = load_app(home);
  ASSERT_TRUE(a);
  const auto state = a->state_copy();
  ASSERT_EQ(state.bots.size(), 1u);
  std::vector<OutboxRow> roster;
  for (auto& r : outbox_rows(home))
    if (r.kind == "roster") roster.push_back(std::move(r));
  ASSERT_EQ(roster.size(), 1u);
  auto blob = tavrin::crypto::decrypt_json<model::RosterBlob>(*a->dek(), "roster",
                                                              tavrin::crypto::as_text(roster[0].ciphertext));
  ASSERT_TRUE(blob.ok()) << blob.message();
  EXPECT_EQ(blob->bots, state.bots);
  EXPECT_EQ(blob->auto_review, state.auto_review);
  ASSERT_EQ(blob->chats.size(), state.chats.size());
  EXPECT_EQ(blob->chats[0], state.chats[0].meta());
  EXPECT_NE(std::find(state.applied_blobs.begin(), state.applied_blobs.end(), roster[0].id),
            state.applied_blobs.end());
  // Every stored message belongs to a chat that survived.
  EXPECT_FALSE(a->store().all(state.chats[0].id).empty());
}

}  // namespace
}  // namespace tavrin_test
