#include "agent/login_shell.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/async.hpp"
#include "support/temp_dir.hpp"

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

TEST(LoginShell, CaptureFileIsPrivateAndRemoved) {
  std::filesystem::path path;
  {
    auto f = CaptureFile::create();
    ASSERT_TRUE(f);
    path = f->path();
    auto name = path.filename().string();
    EXPECT_TRUE(name.starts_with(".tavrin-shell-env-"));
    EXPECT_EQ(name.size(), std::string(".tavrin-shell-env-").size() + 32);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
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
