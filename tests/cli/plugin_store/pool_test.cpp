// The pool against real servers: one connect for many callers, the expiry
// window, forgetting by plugin, a crashed child or a dropped HTTP session
// reconnected, and an abandoned connect releasing its permit and child.
#include "cli/plugin_store/pool.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "support/fake_mcp_http.hpp"
#include "support/mcp_servers.hpp"
#include "support/run_value.hpp"
#include "support/test_http_server.hpp"
#include "tests/cli/plugins/mcp/plugin_host.hpp"

namespace tavrin::plugins::mcp {
namespace {

using testing::demo_manifest;
using testing::fake_stdio;
using testing::PluginHost;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using tavrin_test::run;
using tavrin_test::run_value;

using Got = Result<std::shared_ptr<const Server>>;

// The pids the fake server wrote to its start file.
std::vector<pid_t> starts(const std::filesystem::path& file) {
  // A file that does not exist yet leaves the stream failed, so the result is empty rather than an
  // error. That lets a test poll this before the child has started.
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Polls (on the runtime, without blocking it) until `done` holds.
Task<void> until(std::function<bool()> done) {
  while (!done()) co_await tavrin_platform::sleep_for(std::chrono::milliseconds(10));
}

// State shared by one batch of concurrent callers. Each caller writes only the slots at its own
// index, so both vectors must have their full size before the first caller starts. `left` counts
// down to zero, and the last caller signals `done`.
struct Gathered {
  std::vector<std::shared_ptr<const Server>> got;
  std::vector<std::string> errors;  // each caller's, empty when it got its server
  std::atomic<int> left{0};
  tavrin_platform::Notify done;
};

// Holds `g` by value so the batch outlives a detached caller. `host` is a plain pointer and has to
// stay alive until the caller finishes. A failed call leaves `got[i]` null and puts its message in
// `errors[i]`.
Task<void> one_caller(PluginHost* host, std::shared_ptr<Gathered> g, int i) {
  auto asking = host->pool.server(*host, "demo", "main");
  auto r = co_await std::move(asking);
  if (r.ok())
    g->got[i] = *r;
  else
    g->errors[i] = r.message();
  // The decrement is atomic, so exactly one caller sees zero and the batch is signalled once.
  if (--g->left == 0) g->done.notify_one();
}

// `n` concurrent Pool::server calls for demo/main.
Task<std::shared_ptr<Gathered>> gather_callers(PluginHost& host, int n) {
  // The callers are spawned on the executor this coroutine already runs on. `n` must be positive:
  // with 0 callers nobody would signal `done` and the wait below would not end.
  auto ex = co_await boost::asio::this_coro::executor;
  auto g = std::make_shared<Gathered>();
  g->got.resize(n);
  g->errors.resize(n);
  g->left = n;
  for (int i = 0; i < n; ++i) boost::asio::co_spawn(ex, one_caller(&host, g, i), boost::asio::detached);
  co_await g->done.notified();
  co_return g;
}

// Keeps the servers and drops the error texts; a failed caller shows up as a null pointer at its
// index.
Task<std::vector<std::shared_ptr<const Server>>> many_callers(PluginHost& host, int n) {
  auto gathering = gather_callers(host, n);
  auto g = co_await std::move(gathering);
  co_return g->got;
}

// Cancels only after a pid has appeared, so the cancellation reaches a connect whose child already
// exists. The arguments are taken by value because the coroutine is spawned detached.
Task<void> cancel_once_started(std::filesystem::path start_file, CancellationToken token) {
  auto started = [start_file] { return !starts(start_file).empty(); };
  auto waiting = until(started);
  co_await std::move(waiting);
  token.cancel();
}

// A host with the plugin "demo", whose fake server runs in the given mode. The start file's path
// goes to the child through its environment, so the number of pids in it is the number of
// processes started. `host` must be declared before `start_file`, whose initializer asks it for
// the home folder.
struct StdioPlugin {
  PluginHost host;
  std::filesystem::path start_file = host.home() / "starts.txt";
  explicit StdioPlugin(const std::string& mode) {
    host.add(demo_manifest(fake_stdio(mode, R"("env":{"FAKE_MCP_STARTS":")" + start_file.string() + R"("})")));
  }
  Got get(CancellationToken token = {}) { return run_value(host.pool.server(host, "demo", "main", token)); }
};

// The non-null check comes first because 50 failed callers would all hold null and compare equal.
TEST(McpPool, ConcurrentCallersShareOneConnect) {
  StdioPlugin p("normal");
  auto got = run(many_callers(p.host, 50));
  ASSERT_TRUE(got[0]);
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(starts(p.start_file).size(), 1u);
  // A hit connects nothing.
  EXPECT_EQ(*p.get(), got[0]);
  EXPECT_EQ(starts(p.start_file).size(), 1u);
}

// The same sharing with a real Node server, which writes no start file, so a new connect is
// recognised by its pointer. Each round forgets the plugin first, which forces 50 callers onto an
// empty pool.
TEST(McpPool, FiftyCallersOfTheReferenceServerAllGetTheOneConnect) {
  tavrin_test::install_mcp_servers();
  PluginHost host;
  Json args = Json::array({tavrin_test::everything_server_script(), "stdio"});
  host.add(demo_manifest(R"({"type":"stdio","command":"node","args":)" + args.dump() + "}"));
  std::shared_ptr<const Server> before;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    host.pool.forget("demo");
    auto g = run(gather_callers(host, 50));
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(g->errors[i], "") << i;
      EXPECT_EQ(g->got[i], g->got[0]) << i;
    }
    ASSERT_TRUE(g->got[0]);
    // `before` still owns the previous round's server, so its address cannot have been reused and
    // a different pointer does mean a new connect.
    EXPECT_NE(g->got[0], before);
    before = g->got[0];
  }
}

TEST(McpPool, TheExpiryWindowAndForgetting) {
  Pool pool;
  const double now = config::now_secs();
  // A bare Server with nothing set but its expiry is enough here, since the cache lookups make no
  // calls on it.
  auto server = [](std::optional<double> expires_at) {
    auto s = std::make_shared<Server>();
    s->expires_at = expires_at;
    return s;
  };
  pool.put("a/main", server(now + 300));  // within the window: connected again
  pool.put("b/main", server(now + 400));
  pool.put("c/main", server(std::nullopt));
  pool.put("c/old", server(std::nullopt));
  EXPECT_FALSE(pool.cached_server("a/main"));
  EXPECT_TRUE(pool.cached_server("b/main"));
  EXPECT_TRUE(pool.cached_server("c/main"));
  EXPECT_FALSE(pool.cached_server("nope/main"));
  // Four servers were put in and three are left: the one with 300 seconds to go was removed, not
  // just hidden from the lookup. "c/old" counts although it was not looked up.
  EXPECT_EQ(pool.size(), 3u);

  // Forgetting has to match the whole plugin id up to the slash. Comparing only the leading
  // letters "git" would drop "github/main" as well.
  pool.put("git/main", server(std::nullopt));
  pool.put("git/other", server(std::nullopt));
  pool.put("github/main", server(std::nullopt));
  pool.forget("git");
  EXPECT_FALSE(pool.cached_server("git/main"));
  EXPECT_FALSE(pool.cached_server("git/other"));
  EXPECT_TRUE(pool.cached_server("github/main"));
  EXPECT_EQ(Pool::key("notes", "main"), "notes/main");
}

TEST(McpPool, ACrashedServerIsConnectedAgainAndAForgottenOneKeepsWorking) {
  StdioPlugin p("normal");
  auto first = *p.get();
  // Forgotten while a turn still holds it: the turn's calls go on.
  p.host.pool.forget("demo");
  auto r = run(first->client->call_tool("echo", Json{{"text", "still"}}, CancellationToken(), kHandshakeLimit));
  EXPECT_EQ(r.content.at(0).at("text"), "Echo: still");
  // The pool no longer knows the first server, so this starts a second child even though the first
  // is still running.
  auto second = *p.get();
  EXPECT_NE(second, first);
  EXPECT_EQ(starts(p.start_file).size(), 2u);

  EXPECT_ANY_THROW(run(second->client->call_tool("crash", Json::object(), CancellationToken(), kHandshakeLimit)));
  // The failed call may return before the server is marked as ended. Asking the pool without this
  // wait could still hand out the dead one.
  run(until([&] { return second->ended(); }));
  auto third = *p.get();
  EXPECT_NE(third, second);
  EXPECT_FALSE(third->ended());
  EXPECT_EQ(starts(p.start_file).size(), 3u);
}

// The error text of a call on `server`, empty when it succeeded.
std::string call_error(const Server& server) {
  try {
    run(server.client->call_tool("echo", Json{{"text", "x"}}, CancellationToken(), kHandshakeLimit));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each status gets its own server and host, so every round starts with an empty pool and a
// handshake count of zero.
TEST(McpPool, AnHttpSessionTheServerDroppedIsConnectedAgain) {
  // A restarted server answers the old session with 404, or with 400.
  for (const int status : {404, 400}) {
    SCOPED_TRACE(status);
    tavrin_test::TestHttpServer server;
    auto mcp = std::make_shared<tavrin_test::FakeMcpHttp>();
    mcp->stale_status = status;
    server.on("/mcp", mcp->handler());
    PluginHost host;
    host.add(demo_manifest(R"({"type":"http","url":")" + server.url("/mcp") + R"("})"));
    auto first = *run_value(host.pool.server(host, "demo", "main"));
    EXPECT_EQ(call_error(*first), "");
    mcp->end_session();
    EXPECT_EQ(call_error(*first), "the server ended the session (" + std::string(status == 404 ? "404 Not Found" : "400 Bad Request") + ")");
    EXPECT_TRUE(first->ended());
    auto second = *run_value(host.pool.server(host, "demo", "main"));
    EXPECT_NE(second, first);
    EXPECT_EQ(call_error(*second), "");
    EXPECT_EQ(*run_value(host.pool.server(host, "demo", "main")), second);
    // One handshake for `first` and one for `second`. The calls in between and the last lookup, a
    // hit, add none.
    EXPECT_EQ(mcp->handshakes(), 2u);
  }
}

TEST(McpPool, A400OnAFreshSessionIsAnError) {
  tavrin_test::TestHttpServer server;
  auto mcp = std::make_shared<tavrin_test::FakeMcpHttp>();
  server.on("/mcp", mcp->handler());
  PluginHost host;
  host.add(demo_manifest(R"({"type":"http","url":")" + server.url("/mcp") + R"("})"));
  auto first = *run_value(host.pool.server(host, "demo", "main"));
  // A session that answered before and now gets 400 has ended; the next
  // connect's session answers 400 from the start, which is that request
  // refused: the connect fails with it, and nothing is connected again
  // behind it.
  mcp->refuse_sessions = true;
  EXPECT_EQ(call_error(*first), "the server ended the session (400 Bad Request)");
  EXPECT_TRUE(first->ended());
  auto second = run_value(host.pool.server(host, "demo", "main"));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("the server answered 400 Bad Request"), std::string::npos) << second.message();
  // One handshake for the first session and one for the refused connect; a retry behind the
  // failure would make it 3.
  EXPECT_EQ(mcp->handshakes(), 2u);
  // Neither the ended server nor the failed connect stays in the pool.
  EXPECT_EQ(host.pool.size(), 0u);
}

TEST(McpPool, AnAbandonedConnectReleasesThePermitAndTheChild) {
  StdioPlugin silent("silent");
  CancellationToken token;
  // The coroutine reaches `silent` and `token` through the lambda's captures, which live in the
  // lambda object and not in the coroutine's frame. The lambda therefore has a name and outlives
  // the run.
  auto abandon = [&]() -> Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Spawned before the connect is awaited, because the await below does not return by itself
    // while the server stays silent.
    boost::asio::co_spawn(ex, cancel_once_started(silent.start_file, token), boost::asio::detached);
    try {
      (void)co_await silent.host.pool.server(silent.host, "demo", "main", token);
    } catch (const tavrin_platform::Cancelled&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(run(abandon()));
  EXPECT_EQ(silent.host.pool.size(), 0u);
  EXPECT_EQ(silent.host.status("demo")->state, "connecting");
  const pid_t child = starts(silent.start_file).at(0);
  // Signal 0 delivers nothing and only tests whether the pid exists. An exited child that nobody
  // has waited for still counts as existing, so this ends only once the child is both gone and
  // reaped.
  run(until([&] { return ::kill(child, 0) != 0; }));

  // The permit is free again: the same pool connects another server.
  silent.host.add(R"({"id":"other","name":"Other","servers":{"main":)" + fake_stdio("normal") + "}}");
  auto other = run_value(silent.host.pool.server(silent.host, "other", "main"));
  ASSERT_TRUE(other.ok()) << other.message();
}

}  // namespace
}  // namespace tavrin::plugins::mcp
