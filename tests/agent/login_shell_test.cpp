#include "agent/login_shell.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/env_guard.hpp"

using namespace tavrin_agent::login_shell;
using namespace std::chrono_literals;

namespace {

std::filesystem::path script(const tavrin_test::TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir.write(name, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

// A shell that prints a fixed environment into the capture file, whatever
// its options.
std::string printing_body() {
  return "for last; do :; done\n"
         "printf 'A=1\\0_=x\\0PWD=/p\\0PATH=/shell/bin:/usr/bin\\0MULTI=a=b\\nc\\0noequals\\0=empty\\0Z=\\0' "
         "> \"$TAVRIN_SHELL_ENV_FILE\"\n";
}

std::string value_of(const Environment& env, const std::string& name) {
  for (auto& [n, v] : env)
    if (n == name) return v;
  return "<absent>";
}

std::size_t leftover_capture_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tavrin-shell-env-")) ++n;
  return n;
}

// A killed process may stay a zombie until its new parent reaps it. Waits
// up to half a minute: a loaded machine may take its time.
bool gone_or_zombie(pid_t pid) {
  for (int i = 0; i < 1500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    if (content.empty() || (close != std::string::npos && content.substr(close + 2, 1) == "Z")) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

TEST(LoginShell, ParseKeepsOrderAndDropsNoise) {
  std::string bytes("A=1\0_=x\0SHLVL=2\0B=x=y\nz\0noeq\0=v\0C=\0", 35);
  auto env = parse(bytes);
  ASSERT_TRUE(env);
  Environment expected = {{"A", "1"}, {"B", "x=y\nz"}, {"C", ""}};
  EXPECT_EQ(*env, expected);
  EXPECT_FALSE(parse(std::string("PWD=/x\0junk\0", 12)));
  EXPECT_FALSE(parse(""));
}

TEST(LoginShell, ChildEnvironmentCompletesPath) {
  auto env = child_environment(Environment{{"PATH", "/a:/usr/bin"}, {"X", "1"}}, "/b:/a::/usr/local/bin", "/h");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"X", "1"}));
  EXPECT_EQ(env[1].first, "PATH");
  EXPECT_EQ(env[1].second,
            "/a:/usr/bin:/b:/usr/local/bin:/h/.local/bin:/h/.bun/bin:/h/.cargo/bin:/h/.local/share/mise/shims:"
            "/h/.volta/bin:/opt/homebrew/bin:/bin:/usr/sbin:/sbin");

  auto no_home = child_environment(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(no_home.size(), 1u);
  EXPECT_EQ(no_home[0].second, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(LoginShell, CandidateShells) {
  EXPECT_EQ(dedupe_shells({std::string("/bin/bash"), std::string("bash"), std::string("/bin/bash"),
                           std::nullopt, std::string("/bin/zsh")}),
            (std::vector<std::string>{"/bin/bash", "/bin/zsh"}));
  auto real = shells();
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(real.back(), "/bin/zsh");
}

TEST(LoginShell, CaptureFileIsPrivateAndHasNoName) {
  tavrin_test::TempDir tmp;
  tavrin_test::EnvGuard env;
  env.set("TMPDIR", tmp.path().string());
  auto f = CaptureFile::create();
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  struct stat st;
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  // Whatever writes to its path, as the shell's redirection does, is what
  // the capture reads back.
  std::ofstream(f->path(), std::ios::binary | std::ios::trunc) << std::string("A=1\0B=2\0", 8);
  EXPECT_EQ(f->read(), std::string("A=1\0B=2\0", 8));
}

TEST(LoginShell, FirstWorkingShellWins) {
  tavrin_test::TempDir dir;
  auto failing = script(dir, "fails", "exit 1\n");
  auto silent = script(dir, "silent", "exit 0\n");
  auto printing = script(dir, "prints", printing_body());
  tavrin_test::TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto env = tavrin_test::run(load_from({failing.string(), silent.string(), printing.string()}, "/own:/usr/bin",
                                        "/h"));
  EXPECT_EQ(value_of(env, "A"), "1");
  EXPECT_EQ(value_of(env, "MULTI"), "a=b\nc");
  EXPECT_EQ(value_of(env, "Z"), "");
  EXPECT_EQ(value_of(env, "PWD"), "<absent>");
  EXPECT_EQ(value_of(env, "_"), "<absent>");
  EXPECT_EQ(value_of(env, "TAVRIN_SHELL_ENV_FILE"), "<absent>");
  ASSERT_EQ(env.back().first, "PATH");
  EXPECT_TRUE(env.back().second.starts_with("/shell/bin:/usr/bin:/own:/h/.local/bin")) << env.back().second;
  EXPECT_EQ(env.front().first, "A");
  EXPECT_EQ(leftover_capture_files(tmp.path()), 0u);
  unsetenv("TMPDIR");
}

TEST(LoginShell, HangingInteractiveStartIsKilledAndRetriedPlainly) {
  tavrin_test::TempDir dir;
  // Hangs when started interactively (with a child in its group), prints
  // otherwise. The hang outlasts the test's limit, so only the budget's
  // kill ends it.
  auto marker = dir / "child.pid";
  auto hanging = script(dir, "hangs",
                        "if [ \"$1\" = \"-i\" ]; then sleep 300 & echo $! > '" + marker.string() +
                            "'; wait; exit 0; fi\n" + printing_body());
  auto started = std::chrono::steady_clock::now();
  auto env = tavrin_test::run(load_from({hanging.string()}, std::nullopt, std::nullopt, Budget{30000ms, 1000ms}));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(value_of(env, "A"), "1");
  EXPECT_GE(took, 1000ms);
  // The sleeping grandchild went with its process group.
  std::string pid_text = dir.read("child.pid");
  pid_t pid = std::stoi(pid_text);
  EXPECT_TRUE(gone_or_zombie(pid));
}

TEST(LoginShell, EveryShellFailingFallsBackWithinTheBudget) {
  tavrin_test::TempDir dir;
  // The hang outlasts the test's limit, so only the budget ends the capture.
  auto hanging = script(dir, "hangs", "sleep 300\n");
  auto started = std::chrono::steady_clock::now();
  auto env = tavrin_test::run(
      load_from({hanging.string(), (dir / "missing").string()}, "/own", std::nullopt, Budget{1500ms, 1000ms}));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].first, "PATH");
  EXPECT_TRUE(env[0].second.starts_with("/own:/opt/homebrew/bin"));
  EXPECT_GE(took, 1500ms);
}

TEST(LoginShell, ConcurrentCallersShareOneList) {
  auto [a, b] = tavrin_test::run([]() -> tavrin_platform::Task<std::pair<std::shared_ptr<const Environment>,
                                                                      std::shared_ptr<const Environment>>> {
    auto [x, y] = co_await tavrin_platform::all_of(environment(), environment());
    co_return std::make_pair(x, y);
  }());
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->back().first, "PATH");
  EXPECT_EQ(tavrin_test::run(environment()).get(), a.get());
}

namespace {

// A home whose login profile (read by sh and bash alike) sets `traps`,
// writes the shell's pid to "ready" and then waits, a child in its group,
// until a signal ends it. The traps append what they caught to "signals".
struct ProfileHome {
  explicit ProfileHome(const std::string& traps) {
    const auto signals = (dir / "signals").string();
    std::string body = traps;
    for (auto at = body.find("SIGNALS"); at != std::string::npos; at = body.find("SIGNALS"))
      body.replace(at, 7, "'" + signals + "'");
    dir.write(".profile", body + "\necho $$ > '" + (dir / "ready.tmp").string() + "'\nmv '" +
                              (dir / "ready.tmp").string() + "' '" + ready().string() +
                              "'\nwhile :; do sleep 1 & wait $!; done\n");
  }
  std::filesystem::path ready() const { return dir / "ready"; }
  std::string signals() const {
    std::ifstream in(dir / "signals");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  pid_t shell_pid() const { return std::stoi(dir.read("ready")); }
  tavrin_test::TempDir dir;
};

bool running(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace

// A shell that does not answer in time is asked to hang up, then to
// terminate, and killed only last; its capture file never has a name.
TEST(LoginShell, AShellOutOfTimeHangsUpThenTerminatesThenIsKilled) {
  struct Case {
    std::string traps;
    Ending ending;
    std::vector<std::string> caught;  // what its traps may have written, in order
    bool all_caught;                  // all of it, the shell ending by its own exit
  };
  const std::vector<Case> cases = {
      // Ends at the terminate: both arrive, in order, and no kill is needed.
      {"trap 'echo HUP >> SIGNALS' HUP\ntrap 'echo TERM >> SIGNALS; exit 3' TERM", Ending{100ms, 60000ms},
       {"HUP\n", "TERM\n"}, true},
      // Outlives both: the kill ends it; nothing comes before the hang-up.
      {"trap 'echo HUP >> SIGNALS' HUP\ntrap 'echo TERM >> SIGNALS' TERM", Ending{100ms, 100ms},
       {"HUP\n", "TERM\n"}, false},
  };
  for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
    if (!std::filesystem::exists(shell)) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.traps);
      ProfileHome home(c.traps);
      tavrin_test::TempDir tmp;
      tavrin_test::EnvGuard env;
      env.set("HOME", home.dir.path().string()).set("TMPDIR", tmp.path().string());
      // The attempt's time ends once the profile has set its traps.
      auto named_while_running = std::make_shared<std::size_t>(0);
      auto bound = [](std::filesystem::path ready, std::filesystem::path temp,
                      std::shared_ptr<std::size_t> named) -> tavrin_platform::Task<void> {
        while (!std::filesystem::exists(ready)) co_await tavrin_platform::sleep_for(5ms);
        *named = leftover_capture_files(temp);
      };
      for (bool interactive : {false, true}) {
        std::filesystem::remove(home.ready());
        std::filesystem::remove(home.dir / "signals");
        auto got = tavrin_test::run(
            capture_until(shell, interactive, bound(home.ready(), tmp.path(), named_while_running), c.ending));
        EXPECT_FALSE(got);
        EXPECT_FALSE(running(home.shell_pid())) << interactive;
        const std::string caught = home.signals();
        std::string all;
        for (const auto& s : c.caught) all += s;
        if (c.all_caught) {
          EXPECT_EQ(caught, all) << interactive;
        } else {
          EXPECT_TRUE(all.starts_with(caught)) << caught;
        }
        EXPECT_EQ(*named_while_running, 0u);
        EXPECT_EQ(leftover_capture_files(tmp.path()), 0u);
      }
    }
  }
}

// A process that stops while the capture waits still ends the shell
// gently, and gives up the capture.
TEST(LoginShell, AStoppingProcessHangsUpTheShell) {
  ProfileHome home("trap 'echo HUP >> SIGNALS; exit 0' HUP");
  tavrin_test::TempDir tmp;
  tavrin_test::EnvGuard env;
  env.set("HOME", home.dir.path().string()).set("TMPDIR", tmp.path().string());
  const auto ready = home.ready();
  auto attempt = [](std::filesystem::path ready) -> tavrin_platform::Task<bool> {
    tavrin_platform::CancellationToken stop;
    auto stopping = [](std::filesystem::path ready, tavrin_platform::CancellationToken stop) -> tavrin_platform::Task<bool> {
      while (!std::filesystem::exists(ready)) co_await tavrin_platform::sleep_for(5ms);
      stop.cancel();
      co_return true;
    };
    auto capture = capture_from("/bin/sh", false, 60000ms, Ending{60000ms, 60000ms});
    auto [ended, stopped] = co_await tavrin_platform::all_of(tavrin_platform::or_cancel(stop, std::move(capture)),
                                                             stopping(ready, stop));
    co_return stopped && !ended.has_value();
  };
  EXPECT_TRUE(tavrin_test::run(attempt(ready)));
  EXPECT_EQ(home.signals(), "HUP\n");
  EXPECT_FALSE(running(home.shell_pid()));
  EXPECT_EQ(leftover_capture_files(tmp.path()), 0u);
}

// `tavrin serve` killed outright while its login shell runs: the shell
// gets the hang-up (its traps run) and ends, and no capture file is left.
TEST(LoginShell, TheShellEndsWithAKilledDaemon) {
  struct passwd* pw = ::getpwuid(::geteuid());
  const std::string login = pw && pw->pw_shell ? pw->pw_shell : "";
  const std::string name = std::filesystem::path(login).filename().string();
  if (name != "bash" && name != "sh" && name != "dash") GTEST_SKIP() << "the login shell " << login << " reads no .profile";
  ProfileHome home("trap 'echo HUP >> SIGNALS; exit 0' HUP");
  tavrin_test::TempDir tmp;
  tavrin_test::TempHome data;
  tavrin_test::ProcessOptions options;
  options.env = {{"HOME", home.dir.path().string()}, {"TMPDIR", tmp.path().string()}};
  options.discard_stderr = true;
  tavrin_test::TavrinProcess serve(tavrin_test::serve_args(data.path(), "0"), options);
  ASSERT_NE(serve.ready_port(), 0);
  ASSERT_TRUE(tavrin_test::eventually([&] { return std::filesystem::exists(home.ready()); }));
  const pid_t shell = home.shell_pid();
  EXPECT_EQ(leftover_capture_files(tmp.path()), 0u);
  serve.child->signal(SIGKILL);
  EXPECT_EQ(serve.wait().signal, SIGKILL);
  EXPECT_TRUE(gone_or_zombie(shell));
  // Only a hang-up, however many attempts the daemon made before it went.
  const std::string caught = home.signals();
  EXPECT_TRUE(caught.starts_with("HUP\n")) << caught;
  EXPECT_EQ(caught.find_first_not_of("HUP\n"), std::string::npos) << caught;
  EXPECT_EQ(leftover_capture_files(tmp.path()), 0u);
}
