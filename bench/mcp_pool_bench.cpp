// MCP connections through the pool against the reference "everything"
// server over stdio: a connect (login-shell capture done beforehand), a pool
// hit, 1000 sequential echo calls and 8 concurrent callers on one session,
// and 50 concurrent Pool::server calls that make one connect.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/login_shell.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugin_store/operations.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace plugins = tavrin::plugins;
using plugins::mcp::Pool;
using plugins::mcp::Server;
using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

// A minimal plugin host with one installed stdio server lets the benchmarks drive the connection
// pool without the rest of the application. The host and a four-thread runtime are built on first
// use and shared, so a pooled session carries over from one benchmark to the next until forget
// drops it. server() blocks the benchmark thread until the pool yields a session; echo_calls and
// all_at_once put load on the runtime. A failed install, connect or call aborts the process.
class BenchHost : public plugins::StoreHost {
 public:
  BenchHost() : home_(fs::temp_directory_path() / ("tavrin-mcp-bench-" + std::to_string(::getpid()))) {
    const std::string tests = TAVRIN_TESTS_DIR;
    // The server's path below points into mcp-servers/node_modules, so the install has to finish
    // first. Only stdout is dropped; error output still shows.
    if (std::system((tests + "/mcp-servers/install.sh >/dev/null").c_str()) != 0) std::abort();
    fs::create_directories(home_ / "plugins" / "everything");
    Json args = Json::array({tests + "/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"});
    plugins::Installed entry;
    // args.dump() supplies the quoting and escaping, so a path with special characters still gives
    // valid JSON.
    entry.manifest = tavrin_platform::record::from_text<plugins::Manifest>(
        R"({"id":"everything","name":"Everything","servers":{"main":{"type":"stdio","command":"node","args":)" + args.dump() + "}}}");
    store_.installed.push_back(std::move(entry));
  }
  ~BenchHost() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path home() const override { return home_; }
  // The lock moves into the returned value, so the store stays locked for as long as the caller
  // keeps it. mu_ is not recursive: a second call on the same thread before then would deadlock.
  Locked plugin_store() override { return Locked{std::unique_lock(mu_), store_}; }
  Pool& mcp_pool() override { return pool; }
  std::shared_ptr<tavrin_platform::http::Client> http_client() const override { return pool.http(); }
  tavrin_platform::TaskGroup& tasks() override { return background; }
  tavrin_platform::TaskGroup background{"bench host"};
  tavrin::model::AutoReview auto_review() const override { return {}; }
  // Changes are dropped, and auto_review() keeps answering with the default.
  void set_auto_review(tavrin::model::AutoReview) override {}
  void push_machine_blob_if_changed() override {}
  void emit_roster_summary() override {}

  Pool pool;

 private:
  fs::path home_;
  std::mutex mu_;
  plugins::Store store_;
};

tavrin_platform::Runtime& runtime() {
  static tavrin_platform::Runtime rt(4);
  return rt;
}

BenchHost& host() {
  // Allocated and not deleted, so the pool and its sessions are not torn down during static
  // destruction, when the runtime may already be gone.
  static BenchHost* h = [] {
    auto* made = new BenchHost();
    // Awaited here, so that the capture has finished before the pool is asked for a connect.
    runtime().block_on(tavrin_agent::login_shell::environment());
    return made;
  }();
  return *h;
}

std::shared_ptr<const Server> server() {
  auto r = runtime().block_on([]() -> Task<std::optional<std::shared_ptr<const Server>>> {
    auto asking = host().pool.server(host(), "everything", "main");
    auto got = co_await std::move(asking);
    // A failure leaves the coroutine as nullopt, and the abort happens back on the calling thread.
    if (!got.ok()) co_return std::nullopt;
    co_return *got;
  }());
  if (!r) std::abort();
  return *r;
}

// Holding s by value keeps the session alive until the last call returns. Each call is awaited
// before the next starts, so one coroutine has a single call in flight.
Task<void> echo_calls(std::shared_ptr<const Server> s, int n) {
  for (int i = 0; i < n; ++i) {
    auto calling = s->client->call_tool("echo", Json{{"message", "hi"}}, CancellationToken(), std::chrono::seconds(60));
    auto r = co_await std::move(calling);
    if (r.is_error) std::abort();
  }
}

// Runs `n` copies of `make()` at once and waits for all.
template <class Make>
void all_at_once(int n, Make make) {
  // The lambda captures nothing and takes n and make by value, so both live in the coroutine
  // frame. This matters when make is itself a coroutine lambda: its tasks use its captures, and
  // the frame stays until they are done.
  runtime().block_on([](int n, Make make) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(n);
    auto done = std::make_shared<tavrin_platform::Notify>();
    for (int i = 0; i < n; ++i) {
      boost::asio::co_spawn(ex, make(), [left, done](std::exception_ptr e) {
        if (e) std::abort();
        // The decrement is atomic, so just one handler sees zero and wakes the waiter. n must be
        // above 0, since otherwise no handler runs and the wait does not end.
        if (--*left == 0) done->notify_one();
      });
    }
    co_await done->notified();
  }(n, make));
}

void BM_ConnectOverStdio(benchmark::State& state) {
  for (auto _ : state) {
    // Without this, the second iteration would find the pooled session and measure a hit.
    host().pool.forget("everything");
    benchmark::DoNotOptimize(server());
  }
}
BENCHMARK(BM_ConnectOverStdio)->Unit(benchmark::kMillisecond);

void BM_PoolHit(benchmark::State& state) {
  // Connects if needed, so the loop finds the session already pooled.
  server();
  const std::string key = Pool::key("everything", "main");
  for (auto _ : state) benchmark::DoNotOptimize(host().pool.cached_server(key));
}
BENCHMARK(BM_PoolHit);

void BM_Echo1000Sequential(benchmark::State& state) {
  auto s = server();
  for (auto _ : state) runtime().block_on(echo_calls(s, 1000));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Echo1000Sequential)->Unit(benchmark::kMillisecond);

void BM_Echo8ConcurrentCallers(benchmark::State& state) {
  auto s = server();
  // 8 callers of 125 calls make 1000, the same total as the sequential run, so the two times
  // compare directly.
  for (auto _ : state) all_at_once(8, [s] { return echo_calls(s, 125); });
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Echo8ConcurrentCallers)->Unit(benchmark::kMillisecond);

// 50 turns ask for the same unpooled server at once: one connect serves all.
void BM_FiftyConcurrentPoolServerCalls(benchmark::State& state) {
  for (auto _ : state) {
    host().pool.forget("everything");
    // The tasks run on several threads, so seen needs a lock. It is taken after the last co_await
    // and so is not held across a suspension.
    std::mutex mu;
    // Holds session addresses: 50 callers sharing one connect leave one entry, and a second live
    // session would add another.
    std::set<const Server*> seen;
    all_at_once(50, [&]() -> Task<void> {
      auto asking = host().pool.server(host(), "everything", "main");
      auto got = co_await std::move(asking);
      if (!got.ok()) std::abort();
      std::lock_guard g(mu);
      seen.insert(got->get());
    });
    if (seen.size() != 1) state.SkipWithError("more than one connect");
  }
}
BENCHMARK(BM_FiftyConcurrentPoolServerCalls)->Unit(benchmark::kMillisecond);

}  // namespace
