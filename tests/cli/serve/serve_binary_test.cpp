// The real executable on a temporary home, driven over its WebSocket.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/model/state.hpp"
#include "cli/local_store/local_store.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "platform/version.hpp"

namespace {

using tavrin_platform::child_process::EnvChanges;
using tavrin_platform::child_process::ExitStatus;
using tavrin_platform::Json;
using tavrin_test::lists_id;
using tavrin_test::read_all;
using tavrin_test::request;
using tavrin_test::serve_args;
using tavrin_test::TavrinProcess;
using tavrin_test::wait_event;
using tavrin_test::WsClient;

enum class ShellFate { failed, ended_first, ended_with_serve, outlived_serve };

// Serves an empty home with the user's HOME at `user_home`, whose profile
// names the shell on the pipe "shell.pid"; kills the serve outright while
// the shell runs and tells what became of the shell.
ShellFate kill_serve_during_capture(const tavrin_test::TempDir& user_home) {
  tavrin_test::TempHome home;
  tavrin_test::ProcessOptions options;
  options.env = {{"HOME", user_home.path().string()}};
  TavrinProcess serve(serve_args(home.path(), "0"), options);
  const bool ready = serve.ready_port() != 0;
  EXPECT_TRUE(ready) << serve.ready;
  if (!ready) return ShellFate::failed;
  pid_t shell = 0;
  {
    std::ifstream in(user_home.path() / "shell.pid");  // opens once the shell opens it to write
    in >> shell;
  }
  EXPECT_GT(shell, 0);
  if (shell <= 0) return ShellFate::failed;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, shell, 0));
  if (pidfd < 0) {
    const int err = errno;
    EXPECT_EQ(err, ESRCH) << std::strerror(err);
    return err == ESRCH ? ShellFate::ended_first : ShellFate::failed;
  }
  pollfd p{pidfd, POLLIN, 0};
  const bool ran = ::poll(&p, 1, 0) == 0;
  serve.child->signal(SIGKILL);
  EXPECT_EQ(serve.wait().signal, SIGKILL);
  if (!ran) {
    ::close(pidfd);
    return ShellFate::ended_first;
  }
  // Readable once the shell has ended. The bound only turns a shell that
  // outlives the daemon into a failure instead of a hung suite.
  const bool ended = ::poll(&p, 1, 120000) == 1;
  if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
  return ended ? ShellFate::ended_with_serve : ShellFate::outlived_serve;
}

TEST(ServeBinary, ServesTheAppAndDiesBySigterm) {
  tavrin_test::TempHome home;
  TavrinProcess serve(serve_args(home.path(), "0"));
  const std::uint16_t port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;

  auto client = WsClient::connect(port);
  // The first frame is the reply to the first request: none on connect.
  EXPECT_EQ(client->call(1, "hello").dump(),
            R"({"id":1,"result":{"device_id":null,"has_identity":false,"is_identity_device":false,)"
            R"("relay_connected":false,"relay_error":null,"relay_update_required":false,"relay_url":null,)"
            R"("version":")" TAVRIN_VERSION R"("}})");
  EXPECT_EQ(client->call("x", "no.such.method").dump(), R"({"error":{"message":"unknown method no.such.method"},"id":"x"})");
  EXPECT_EQ(client->call(2, "Hello").dump(), R"({"error":{"message":"unknown method Hello"},"id":2})");
  for (const std::string bad : {"not json", R"({"method":"hello"})", R"({"id":1,"id":1,"method":"hello"})"}) {
    client->send_text(bad);
    const auto reply = tavrin_platform::parse_json(*client->read_text());
    EXPECT_TRUE(reply["id"].is_null()) << bad;
    EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("bad request: ", 0), 0u) << reply.dump();
  }
  EXPECT_EQ(client->call(Json{{"k", "v"}}, "ui.watching", Json{{"chat_id", "chat-1"}}).dump(),
            R"({"id":{"k":"v"},"result":null})");

  tavrin_test::WsClientOptions web;
  web.origin = "https://evil.example";
  EXPECT_EQ(WsClient::upgrade_status(port, web), 403);
  tavrin_test::WsClientOptions rebound;
  rebound.host = "evil.example:" + std::to_string(port);
  EXPECT_EQ(WsClient::upgrade_status(port, rebound), 403);

  serve.child->signal(SIGTERM);
  const ExitStatus status = serve.wait();
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_EQ(status.code, std::nullopt);
  // Nothing but the readiness line ever reached standard output.
  EXPECT_EQ(read_all(serve.out.read), "");
}

// Clients that connect and ask the moment the readiness line is out, while
// the process is still bringing up the rest of its threads, are all
// answered, each on its own connection.
TEST(ServeBinary, ClientsAskingTheMomentItIsReadyAreAllAnswered) {
  tavrin_test::TempHome home;
  TavrinProcess serve(serve_args(home.path(), "0"));
  const std::uint16_t port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(WsClient::connect(port));
    clients.back()->send_text(Json{{"id", i}, {"method", "hello"}}.dump());
  }
  for (int i = 0; i < 16; ++i) {
    const auto text = clients[i]->read_text();
    ASSERT_TRUE(text) << i;
    const Json reply = tavrin_platform::parse_json(*text);
    EXPECT_EQ(reply["id"], i) << reply.dump();
    EXPECT_EQ(reply["result"]["has_identity"], false) << reply.dump();
  }
  serve.child->signal(SIGTERM);
  const ExitStatus status = serve.wait();
  EXPECT_EQ(status.signal, SIGTERM) << "exit code " << status.code.value_or(-1) << ": " << read_all(serve.err.read);
}

TEST(ServeBinary, CreatesABotAndAChatOverTheSocket) {
  tavrin_test::TempHome home;
  tavrin_test::write_machine(home.path());
  TavrinProcess serve(serve_args(home.path(), "0"));
  const std::uint16_t port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  auto client = WsClient::connect(port);
  std::vector<Json> seen;

  // Renaming puts this Device into the roster's Device list, so it can run bots.
  ASSERT_EQ(request(*client, 1, "device.rename", Json{{"name", "Desk"}}, seen), (Json{{"id", 1}, {"result", {{"name", "Desk"}}}}));
  const std::string device = request(*client, 2, "hello", nullptr, seen)["result"]["device_id"];

  const Json made = request(*client, 3, "bots.create", Json{{"name", "Ada"}, {"runner_id", device}}, seen);
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const Json& bot = made["result"]["bot"];
  EXPECT_EQ(bot["name"], "Ada");
  EXPECT_EQ(bot["runner_id"], device);
  EXPECT_EQ(bot["provider"], "deepseek");
  const std::string bot_id = bot["id"];
  const std::string dm = made["result"]["chat_id"];
  const Json roster = wait_event(*client, seen, [&](const Json& e) {
    return e["event"] == "roster.changed" && lists_id(e["data"]["bots"], bot_id) && lists_id(e["data"]["chats"], dm);
  });
  EXPECT_EQ(roster["data"]["bots"].size(), 1u);

  const Json group = request(*client, 4, "chats.create", Json{{"bot_ids", {bot_id}}, {"title", "Team"}}, seen);
  ASSERT_TRUE(group.contains("result")) << group.dump();
  EXPECT_EQ(group["result"]["chat"]["title"], "Team");
  EXPECT_EQ(group["result"]["chat"]["bot_ids"], Json::array({bot_id}));
  const std::string group_id = group["result"]["chat"]["id"];
  wait_event(*client, seen,
             [&](const Json& e) { return e["event"] == "roster.changed" && lists_id(e["data"]["chats"], group_id); });

  EXPECT_EQ(request(*client, 5, "chats.messages", Json{{"chat_id", "chat-none"}}, seen),
            (Json{{"error", {{"message", "No such chat"}}}, {"id", 5}}));
  const Json page = request(*client, 6, "chats.messages", Json{{"chat_id", dm}}, seen);
  EXPECT_EQ(page, (Json{{"id", 6}, {"result", {{"has_more", false}, {"messages", Json::array()}}}}));

  serve.child->signal(SIGTERM);
  EXPECT_EQ(serve.wait().signal, SIGTERM);
}

TEST(ServeBinary, DiesByInterruptAndHangupToo) {
  for (int sig : {SIGINT, SIGHUP}) {
    tavrin_test::TempHome home;
    TavrinProcess serve(serve_args(home.path(), "0"));
    ASSERT_NE(serve.ready_port(), 0);
    serve.child->signal(sig);
    EXPECT_EQ(serve.wait().signal, sig);
  }
}

// A card an earlier process left running is stopped before the listener
// exists: the first client to ask sees it stopped, never running.
TEST(ServeBinary, ACardLeftRunningIsStoppedBeforeTheFirstClientAsks) {
  tavrin_test::TempHome home;
  tavrin_test::write_machine(home.path());
  std::string chat_id;
  std::string card_id;
  {
    auto app = tavrin_test::load_app(home.path());
    const auto bot = tavrin_test::new_bot(*app, "Ada");
    for (const auto& c : app->with_state([](tavrin::app::State& s) { return s.chats; }))
      if (c.bot_ids == std::vector<std::string>{bot.id}) chat_id = c.id;
    // As a turn of the earlier process posted it: running, still streaming.
    tavrin::model::Body::Tool tool;
    tool.name = "bash";
    tool.summary = "Running bash…";
    tavrin::model::CommandRun run;
    run.command = "make";
    run.state = "running";
    tool.run = run;
    tool.is_running = true;
    auto card = tavrin::model::Message::create(chat_id, tavrin::model::Author::bot(bot.id), tavrin::model::Body{tool});
    card.state = tavrin::model::MessageState::streaming();
    card.created_at -= 60;
    app->upsert_message(card, false);
    card_id = card.id;
  }
  TavrinProcess serve(serve_args(home.path(), "0"));
  const std::uint16_t port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  auto client = WsClient::connect(port);
  std::vector<Json> seen;
  const Json page = request(*client, 1, "chats.messages", Json{{"chat_id", chat_id}}, seen);
  ASSERT_EQ(page["result"]["messages"].size(), 1u) << page.dump();
  const Json& shown = page["result"]["messages"][0];
  EXPECT_EQ(shown["id"], card_id);
  EXPECT_EQ(shown["body"]["is_running"], false) << shown.dump();
  EXPECT_EQ(shown["body"]["run"]["state"], "stopped") << shown.dump();
  EXPECT_EQ(shown["body"]["summary"], "Stopped when Tavrin quit");
  EXPECT_EQ(shown["state"]["kind"], "complete");
  serve.child->signal(SIGTERM);
  EXPECT_EQ(serve.wait().signal, SIGTERM);
}

// A serving process killed outright takes the login shell it started to
// read the environment with it, even one whose profile never ends.
TEST(ServeBinary, AKilledServeLeavesNoLoginShellBehind) {
  tavrin_test::TempDir user_home("tavrin-login-home");
  const auto said = user_home.path() / "shell.pid";
  ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
  // The profile says who it is, then stays for good. It waits in a loop
  // rather than exec'ing a sleep: an interactive bash that takes the
  // hang-up in the instant between finding a program and exec'ing it only
  // notes the signal, and the exec drops the note, so the program would
  // run on without its shell for a reason that is bash's, not ours.
  // Whichever login shell the user database names reads one of these.
  for (const char* profile : {".bash_profile", ".profile", ".zprofile"})
    user_home.write(profile, "echo $$ > \"$HOME/shell.pid\"\nwhile :; do sleep 1; done\n");
  ShellFate fate;
  // The daemon's own time limit for an interactive shell may end the shell
  // before the kill when this machine is slow; such a round shows nothing,
  // so it is run again.
  do {
    fate = kill_serve_during_capture(user_home);
    ASSERT_NE(fate, ShellFate::failed);
  } while (fate == ShellFate::ended_first);
  EXPECT_EQ(fate, ShellFate::ended_with_serve);
}

TEST(ServeBinary, SecondServeOnThePortFails) {
  tavrin_test::TempHome home;
  tavrin_test::TempHome other_home;  // its own data directory, so only the port is shared
  TavrinProcess first(serve_args(home.path(), "0"));
  const std::uint16_t port = first.ready_port();
  ASSERT_NE(port, 0);
  TavrinProcess second(serve_args(other_home.path(), std::to_string(port)));
  const ExitStatus status = second.wait();
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(read_all(second.out.read), "");
  EXPECT_NE(read_all(second.err.read).find("Error: cannot bind 127.0.0.1:" + std::to_string(port) +
                                           ": Address already in use. Is another tavrin serve running?\n"),
            std::string::npos);
}

TEST(ServeBinary, SecondServeOnTheDataDirectoryFails) {
  tavrin_test::TempHome home;
  TavrinProcess first(serve_args(home.path(), "0"));
  ASSERT_NE(first.ready_port(), 0);
  TavrinProcess second(serve_args(home.path(), "0"));
  const ExitStatus status = second.wait();
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(read_all(second.out.read), "");
  EXPECT_NE(read_all(second.err.read).find("Another tavrin serve is already using the data directory"),
            std::string::npos);
}

TEST(ServeBinary, ExitsWithZeroWhenTheParentIsGone) {
  tavrin_test::TempHome home;
  tavrin_test::ProcessOptions sleeper;
  sleeper.program = "/bin/sleep";
  TavrinProcess parent({"1000"}, sleeper);
  TavrinProcess serve(serve_args(home.path(), "0", {"--parent-pid", std::to_string(parent.child->pid())}));
  ASSERT_NE(serve.ready_port(), 0);
  parent.child->signal(SIGKILL);
  parent.wait();
  const ExitStatus status = serve.wait();
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(read_all(serve.err.read).find("parent exited; stopping"), std::string::npos);
}

// A stop in order, made one of the two ways: SIGTERM, or the exit of a
// parent (a sleeping process) the serve was told to watch.
class OrderlyStop {
 public:
  explicit OrderlyStop(bool parent_gone) : parent_gone_(parent_gone), parent_({"1000"}, sleeper()) {}
  // What the serve's command line needs for it.
  std::vector<std::string> args() const {
    if (!parent_gone_) return {};
    return {"--parent-pid", std::to_string(parent_.child->pid())};
  }
  void make(TavrinProcess& serve) {
    if (parent_gone_) {
      parent_.child->signal(SIGKILL);
      parent_.wait();
    } else {
      serve.child->signal(SIGTERM);
    }
  }
  // A stop for the parent's exit ends with status 0, one for the signal by
  // the signal.
  void expect_ended(const ExitStatus& status) const {
    if (parent_gone_) {
      EXPECT_EQ(status.code, 0);
    } else {
      EXPECT_EQ(status.signal, SIGTERM);
      EXPECT_EQ(status.code, std::nullopt);
    }
  }

 private:
  static tavrin_test::ProcessOptions sleeper() {
    tavrin_test::ProcessOptions o;
    o.program = "/bin/sleep";
    return o;
  }
  bool parent_gone_;
  TavrinProcess parent_;
};

// Either way a serving process stops in order (a signal, its parent gone),
// it closes the store first: the write-ahead log is merged into the main
// file and removed, so what was written is in the main file alone, and the
// process still ends the way it always did.
TEST(ServeBinary, AnOrderlyStopLeavesTheStoreMergedIntoItsMainFile) {
  struct Case {
    const char* name;
    bool parent_gone;  // else SIGTERM
  };
  const Case cases[] = {{"SIGTERM", false}, {"parent gone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_test::TempHome home;
    tavrin_test::write_machine(home.path());
    OrderlyStop stop(c.parent_gone);
    TavrinProcess serve(serve_args(home.path(), "0", stop.args()));
    const std::uint16_t port = serve.ready_port();
    ASSERT_NE(port, 0) << serve.ready;
    std::string bot_id;
    {
      auto client = WsClient::connect(port);
      std::vector<Json> seen;
      ASSERT_TRUE(request(*client, 1, "device.rename", Json{{"name", "Desk"}}, seen).contains("result"));
      const std::string device = request(*client, 2, "hello", nullptr, seen)["result"]["device_id"];
      const Json made = request(*client, 3, "bots.create", Json{{"name", "Ada"}, {"runner_id", device}}, seen);
      ASSERT_TRUE(made.contains("result")) << made.dump();
      bot_id = made["result"]["bot"]["id"];
    }
    const auto db = home.path() / "tavrin.sqlite3";
    const auto wal = home.path() / "tavrin.sqlite3-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    stop.make(serve);
    stop.expect_ended(serve.wait());
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal, ec) == 0)
        << std::filesystem::file_size(wal, ec) << " bytes left in the log";
    // The main file alone, away from any log, holds the bot.
    tavrin_test::TempDir apart;
    std::filesystem::copy_file(db, apart / "tavrin.sqlite3");
    auto store = tavrin::local_store::LocalStore::open(apart / "tavrin.sqlite3");
    const auto bots = store.load_state().bots;
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].id, bot_id);
  }
}

// A stop that begins while the readiness line is still on its way (the
// reader has not taken in what fills the pipe) finds no server yet; the
// server is stopped as soon as it exists, and the process ends as any
// stopped in order: by the signal, or with status 0 once its parent is gone.
TEST(ServeBinary, AStopBegunBeforeTheServerListensStillEndsTheProcess) {
  struct Case {
    const char* name;
    bool parent_gone;  // else SIGTERM
    const char* logged;
  };
  const Case cases[] = {{"SIGTERM", false, "stopping on a signal"},
                        {"parent gone", true, "parent exited; stopping"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin_test::TempHome home;
    OrderlyStop stop(c.parent_gone);
    tavrin_test::ProcessOptions options;
    options.stdout_full = true;
    TavrinProcess serve(serve_args(home.path(), "0", stop.args()), options);
    std::string log;
    // Logged once the server is bound, just before the readiness line,
    // whose write then waits on the full pipe.
    ASSERT_TRUE(tavrin_test::read_log_until(serve, "tavrin serve", log)) << log;
    stop.make(serve);
    ASSERT_TRUE(tavrin_test::read_log_until(serve, c.logged, log)) << log;
    // Only now can the readiness line go out.
    ASSERT_EQ(tavrin_test::read_exactly(serve.out.read, serve.stdout_filler).size(), serve.stdout_filler);
    EXPECT_NE(serve.ready_port(), 0) << serve.ready;
    stop.expect_ended(serve.wait());
  }
}

TEST(ServeBinary, UnwritableReadinessLineEndsWithAnError) {
  tavrin_test::TempHome home;
  tavrin_test::ProcessOptions closed;
  closed.stdout_closed = true;
  TavrinProcess serve(serve_args(home.path(), "0"), closed);
  EXPECT_EQ(serve.wait().code, 1);
  EXPECT_NE(read_all(serve.err.read).find("Error: writing the readiness line: Broken pipe\n"), std::string::npos);
}

TEST(ServeBinary, ALinkInPlaceOfADataFileStopsStartUp) {
  // Each data file in turn is a link, to a file of someone else's or to
  // nothing at all: start-up names it and touches neither target.
  struct Case {
    std::string name;
    bool dangling;
  };
  const std::vector<Case> cases = {
      {"tavrin.sqlite3", false}, {"tavrin.sqlite3", true}, {"serve.lock", false},
      {"serve.lock", true},      {"tavrin.sqlite3-wal", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.name + (c.dangling ? " (dangling)" : "");
    tavrin_test::TempDir dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    const auto target = dir / "elsewhere";
    if (!c.dangling) {
      dir.write("elsewhere", "not tavrin's");
      std::filesystem::permissions(target, std::filesystem::perms(0644), std::filesystem::perm_options::replace);
    }
    std::filesystem::create_symlink(target, home / c.name);
    TavrinProcess serve(serve_args(home, "0"));
    EXPECT_EQ(serve.wait().code, 1) << label;
    const std::string err = read_all(serve.err.read);
    EXPECT_NE(err.find((home / c.name).string() + " is a symbolic link"), std::string::npos) << label << err;
    if (c.dangling) {
      EXPECT_FALSE(std::filesystem::exists(target)) << label;
    } else {
      EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644)) << label;
      EXPECT_EQ(dir.read("elsewhere"), "not tavrin's") << label;
    }
  }
}

TEST(ServeBinary, CommandLineErrorsExitWithTwo) {
  tavrin_test::TempHome home;
  const std::string h = home.path().string();
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    int code;
  };
  const std::vector<Case> cases = {
      {{"--home", h, "--port", "70000", "serve"}, {}, 2},
      {{"--home", h, "--port", "0x10", "serve"}, {}, 2},
      {{"--home", h, "serve", "--parent-pid", "-1"}, {}, 2},
      {{"--home", h, "serve"}, {{"TAVRIN_PORT", "http"}}, 2},
      {{"--home", h, "nonsense"}, {}, 2},
  };
  for (const auto& c : cases) {
    tavrin_test::ProcessOptions options;
    options.env = c.env;
    TavrinProcess run(c.args, options);
    EXPECT_EQ(run.wait().code, c.code) << c.args.back();
    EXPECT_EQ(read_all(run.out.read), "") << c.args.back();
  }
  TavrinProcess version({"--version"});
  EXPECT_EQ(version.wait().code, 0);
  EXPECT_EQ(read_all(version.out.read), "tavrin " TAVRIN_VERSION "\n");
}

}  // namespace
