// A real `tavrin serve` told to stop by SIGTERM while each kind of owner
// has work in flight: a plugin sign-in waiting for its browser, a pairing
// waiting for the other Device, a command running on its card, a turn
// held by a plugin server that never answers. Each time the process ends
// by the signal after its orderly stop, with no sanitizer report, no task
// left past the bound, and none of its child processes left.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/plugin_store/operations.hpp"
#include "support/anthropic_replies.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/mcp_servers.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/plugins/mcp/catalog_fixtures.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"
#include "tests/cli/turns/served_bot.hpp"

namespace tavrin_test {
namespace {

// Read with plain reads: a process that ends meanwhile fails the read with
// ESRCH, which a file stream would throw.
std::string proc_text(pid_t pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Every process below `root`, from the parent links of /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_text(static_cast<pid_t>(std::stoi(name)), "stat");
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      next.push_back(c);
    }
  }
  return out;
}

// The text of /proc/<pid>/`file`, empty when the process is gone.

// Ended: reaped, or a zombie that only its new parent has still to reap
// (the serve that started it has exited, so that parent is init's).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = proc_text(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X'));
}

std::string command_line(pid_t pid) {
  std::string text = proc_text(pid, "cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// SIGTERM, then what every stop must show. `left` are the children the
// process had at the signal.
void expect_orderly_end(TavrinProcess& serve, const std::vector<pid_t>& left) {
  serve.child->signal(SIGTERM);
  const std::string err = read_all(serve.err.read);
  const auto status = serve.wait();
  EXPECT_EQ(status.signal, SIGTERM) << err;
  EXPECT_EQ(status.code, std::nullopt);
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error", "ThreadSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << report << "\n" << err;
  }
  EXPECT_EQ(err.find("did not end in time"), std::string::npos) << err;
  for (pid_t pid : left) EXPECT_TRUE(gone(pid)) << "child " << pid << " is still there: " << command_line(pid);
}

// Waits for `path` to hold text, the pid lines a fake server appends.
std::string wait_for_text(const std::filesystem::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') return text;
    if (std::chrono::steady_clock::now() > until) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(StopServe, DuringASignInThatWaitsForTheBrowser) {
  FakeOAuthIssuer issuer(FakeOAuthIssuer::Paths::Grok);
  const std::string mcp_url = issuer.serve_mcp("never-issued");
  issuer.offer_registration();
  // The page that would send the browser back never answers.
  ScriptedResponse stalled;
  stalled.stall_before_head = true;
  issuer.server().on("/oauth2/authorize", stalled);
  TempHome home;
  write_machine(home.path());
  std::string device_id;
  {
    auto app = load_app(home.path());
    device_id = *app->this_device_id();
    auto manifest = tavrin::plugins::Manifest::parse(tavrin_platform::parse_json(
        R"({"id":"wiki","name":"Wiki","version":"1","servers":{"main":{"type":"http","url":")" + mcp_url +
        R"(","auth":{"type":"oauth","scopes":[]}}}})"));
    ASSERT_TRUE(manifest.ok()) << manifest.message();
    ASSERT_TRUE(tavrin::plugins::install(*app, *manifest, "inline").ok());
  }
  ProcessOptions options;
  options.env.push_back({"TAVRIN_OAUTH_NO_BROWSER", "1"});
  TavrinProcess serve(serve_args(home.path(), "0"), options);
  const auto port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  auto client = WsClient::connect(port);
  std::vector<Json> seen;
  const Json started = request(*client, 1, "plugins.connect", Json{{"runner_id", device_id}, {"plugin_id", "wiki"}}, seen);
  ASSERT_TRUE(started.contains("result")) << started.dump();
  // The sign-in has fetched the page and now waits for the redirect.
  for (std::size_t n = 1;; ++n) {
    ASSERT_TRUE(issuer.server().wait_for_requests(n));
    if (issuer.server().requests()[n - 1].path == "/oauth2/authorize") break;
  }
  expect_orderly_end(serve, descendants(serve.child->pid()));
}

TEST(StopServe, DuringAPairingWait) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  d.app.reset();  // the served process owns the home now
  TavrinProcess serve(serve_args(d.home->path(), "0"));
  const auto port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  auto client = WsClient::connect(port);
  std::vector<Json> seen;
  const Json started = request(*client, 1, "pair.start", nullptr, seen);
  ASSERT_TRUE(started["result"].contains("nonce")) << started.dump();
  const Json status = request(*client, 2, "pair.status", Json{{"nonce", started["result"]["nonce"]}}, seen);
  EXPECT_EQ(status["result"]["state"], "waiting") << status.dump();
  expect_orderly_end(serve, descendants(serve.child->pid()));
}

TEST(StopServe, DuringARunningCommand) {
  ServedBot s(true);
  s.provider.enqueue(anthropic_bash("Waiting.", "sleep 1000"));
  s.provider.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"It waits."})"));
  s.provider.enqueue(anthropic_reply("Still waiting."));
  s.send("wait a long time");
  // Auto-review asks; the user allows, and the command starts.
  const Json answered = s.allow_asked();
  ASSERT_EQ(answered["result"], (Json{{"answered", true}})) << answered.dump();
  // The card shows "running" before its shell has started the command:
  // wait for the command's own process.
  const auto runs_sleep = [](const std::vector<pid_t>& pids) {
    return std::any_of(pids.begin(), pids.end(), [](pid_t p) { return command_line(p).starts_with("sleep 1000"); });
  };
  std::vector<pid_t> children = descendants(s.serve->child->pid());
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !runs_sleep(children) && std::chrono::steady_clock::now() < until;
       children = descendants(s.serve->child->pid()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(runs_sleep(children));
  auto serve = std::move(s.serve);
  expect_orderly_end(*serve, children);
}

TEST(StopServe, DuringATurnHeldByASilentPluginServer) {
  TempDir scratch;
  const auto starts = scratch.path() / "starts";
  ServedBot s(true, [&](app::App& app) {
    install_plugin(app, fake_plugin("kit", "Kit", "silent", Json{{"FAKE_MCP_STARTS", starts.string()}}));
  });
  s.provider.enqueue(anthropic_reply("Looking.", {{"capability_search", Json{{"query", "anything"}}}}));
  s.provider.enqueue(anthropic_reply("Nothing found."));
  s.send("find me a tool");
  const std::string pid_line = wait_for_text(starts);
  ASSERT_FALSE(pid_line.empty()) << "the plugin server never started";
  const auto children = descendants(s.serve->child->pid());
  const pid_t server = static_cast<pid_t>(std::stoi(pid_line));
  EXPECT_NE(std::find(children.begin(), children.end(), server), children.end());
  auto serve = std::move(s.serve);
  expect_orderly_end(*serve, children);
}

}  // namespace
}  // namespace tavrin_test
