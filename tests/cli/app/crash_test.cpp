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

#include <string_view>

#include "cli/app/app.hpp"
#include "cli/local_store/connection.hpp"
#include "tests/cli/app/app_fixtures.hpp"

extern char** environ;

namespace tavrin_test {
namespace {

constexpr const char* kHomeVar = "TAVRIN_TEST_BURST_HOME";
constexpr const char* kMarker = "mid-burst";

// The children's start: the app loaded from the home the parent gave, with
// one bot and its chat. Anywhere else the child cases are skipped.
class AppCrashChild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv(kHomeVar);
    if (!home) GTEST_SKIP() << "runs only as the child of the crash test";
    a = load_app(home);
    ASSERT_TRUE(a);
    bot = new_bot(*a, "Ada");
    chat = a->dm_with(bot.id)->id;
  }
  std::shared_ptr<app::App> a;
  model::Bot bot;
  std::string chat;
};

// The child: changes the roster and stores messages until it is killed.
TEST_F(AppCrashChild, Burst) {
  for (long i = 0;; ++i) {
    ASSERT_TRUE(a->update_bot(bot.id, [&](model::Bot& b) { b.name = "Ada " + std::to_string(i); }).ok());
    a->upsert_message(bot_text(chat, bot.id, "reply " + std::to_string(i)), true);
    ASSERT_TRUE(a->set_auto_review(model::AutoReview{i % 2 == 0, {}}).ok());
    if (i == 20) {
      std::printf("\n%s\n", kMarker);
      std::fflush(stdout);
    }
  }
}

// The text of the streamed reply after paragraph `n`.
std::string paragraphs(long n) {
  std::string text;
  for (long i = 1; i <= n; ++i) text += "Paragraph " + std::to_string(i) + " is short.\n\n";
  text.resize(text.size() - 2);
  return text;
}

// The child: publishes a growing reply paragraph by paragraph, saying after
// each publication returned that it was acknowledged, until it is killed.
TEST_F(AppCrashChild, Publishing) {
  auto m = bot_text(chat, bot.id, "", model::MessageState::streaming());
  std::printf("\nid %s\n", m.id.c_str());
  for (long i = 1;; ++i) {
    m.body = model::Body::text(paragraphs(i));
    a->upsert_message(m, true);
    std::printf("acked %ld\n", i);
    std::fflush(stdout);
  }
}

// Runs the child case `name` with `home`, kills it once its output holds
// `until`, and returns that output.
std::string run_and_kill(const std::string& name, const std::filesystem::path& home, const std::string& until) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kHomeVar) + "=" + home.string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + name;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  char buf[4096];
  while (seen.find(until) == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What the child wrote before it died was acknowledged too.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << seen;
  EXPECT_NE(seen.find(until), std::string::npos) << seen;
  return seen;
}

// The one queued blob of the message's slot, read back; fails the test
// unless there is exactly one and the State lists it applied once.
std::optional<model::Message> queued_message(app::App& a, const std::filesystem::path& home,
                                             const model::Message& stored) {
  std::vector<OutboxRow> rows;
  for (auto& r : outbox_rows(home))
    if (r.slot == model::relay_name(stored.id)) rows.push_back(std::move(r));
  EXPECT_EQ(rows.size(), 1u);
  if (rows.size() != 1) return std::nullopt;
  const auto applied = a.state_copy().applied_blobs;
  EXPECT_EQ(std::count(applied.begin(), applied.end(), rows[0].id), 1);
  auto blob = tavrin::crypto::decrypt_json<model::ChatBlob>(*a.dek(), "chat",
                                                            tavrin::crypto::as_text(rows[0].ciphertext));
  EXPECT_TRUE(blob.ok()) << blob.message();
  if (!blob) return std::nullopt;
  const auto* up = std::get_if<model::ChatBlob::Upsert>(&blob->value);
  EXPECT_TRUE(up);
  if (!up) return std::nullopt;
  return up->message;
}

// Killed while it publishes, at whatever point of a publication: every
// acknowledged paragraph is stored, and the one blob queued for the
// message carries exactly the stored version, listed applied once.
TEST(AppCrash, KilledWhilePublishingKeepsTheRowAndItsBlobTogether) {
  TempDir dir;
  const auto home = dir / "home";
  write_machine(home);
  const std::string seen = run_and_kill("AppCrashChild.Publishing", home, "acked 40\n");
  const auto id_at = seen.find("\nid ");
  ASSERT_NE(id_at, std::string::npos) << seen;
  const std::string id = seen.substr(id_at + 4, seen.find('\n', id_at + 4) - id_at - 4);
  long acked = 0;
  for (std::size_t at = 0; (at = seen.find("acked ", at)) != std::string::npos; at += 6) {
    const auto end = seen.find('\n', at);
    if (end == std::string::npos) break;
    acked = std::stol(seen.substr(at + 6, end - at - 6));
  }
  ASSERT_GE(acked, 40);

  auto a = load_app(home);
  ASSERT_TRUE(a);
  const auto state = a->state_copy();
  ASSERT_EQ(state.chats.size(), 1u);
  const auto stored = a->store().message(state.chats[0].id, id);
  ASSERT_TRUE(stored);
  const auto* text = std::get_if<model::Body::Text>(&stored->body.value);
  ASSERT_TRUE(text);
  // The store may be one paragraph ahead: written, killed before it said so.
  EXPECT_TRUE(text->text == paragraphs(acked) || text->text == paragraphs(acked + 1)) << text->text.size();
  const auto queued = queued_message(*a, home, *stored);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, *stored);
}

// A real failing write (the database may not grow past a bound) in the
// transaction of a message's row and its blob, with room for the row alone
// or for neither: nothing lands and nothing is told, the message is owed
// (read back as the newest version), and a retry writes the row with its
// one blob and tells the app once.
TEST(AppPublishing, AFailedWriteOfRowAndBlobOwesBothUntilARetryLandsThemTogether) {
  struct Case {
    const char* name;
    std::int64_t room_pages;  // the database's growth allowed
  };
  const Case cases[] = {
      {"room for the row alone", 150},
      {"room for neither", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto home = dir / "home";
    write_machine(home);
    auto a = load_app(home);
    ASSERT_TRUE(a);
    auto bot = new_bot(*a, "Ada");
    const auto chat = a->dm_with(bot.id)->id;
    // About 100 pages of text, so the row and its blob each need about that.
    auto m = bot_text(chat, bot.id, std::string(400'000, 'a'), model::MessageState::streaming());
    auto& inner = tavrin::local_store::LocalStore::Inner::of(a->store());
    const auto bound = [&](std::int64_t pages) {
      std::lock_guard lock(inner.mutex);
      inner.db.exec("PRAGMA max_page_count = " + std::to_string(pages));
    };
    std::int64_t now = 0;
    {
      std::lock_guard lock(inner.mutex);
      now = inner.db.execAndGet("PRAGMA page_count").getInt64();
    }
    auto rx = a->subscribe();
    bound(now + c.room_pages);
    a->upsert_message(m, true);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_FALSE(a->store().message(chat, m.id).has_value());
    for (const auto& r : outbox_rows(home)) EXPECT_NE(r.slot, model::relay_name(m.id));
    EXPECT_TRUE(a->has_unsaved());
    EXPECT_EQ(a->message(chat, m.id), m);
    bound(1'000'000'000);
    EXPECT_TRUE(a->retry_unsaved());
    EXPECT_FALSE(a->has_unsaved());
    const auto told = names(drain(rx));
    EXPECT_EQ(std::count(told.begin(), told.end(), "message.added"), 1);
    const auto stored = a->store().message(chat, m.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, m);
    const auto queued = queued_message(*a, home, *stored);
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, *stored);
  }
}

TEST(AppCrash, KilledDuringABurstLoadsCleanlyWithTheNewestRosterQueued) {
  TempDir dir;
  const auto home = dir / "home";
  write_machine(home);

  run_and_kill("AppCrashChild.Burst", home, std::string("\n") + kMarker + "\n");
  if (HasFailure()) return;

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
