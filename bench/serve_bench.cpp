// The serving process: start-up to the readiness line on an empty home (and
// on a reused one, and on homes of 10k to 1M stored messages, with and
// without a machine.json) and its resident memory when idle, beside a bare
// Beast echo server process; the "hello" round trip, one at a time and 64
// in flight, beside a bare Beast echo server on the same runtime; and event
// fan-out to 1, 10 and 100 connections with one connection stalled.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cli/app/app.hpp"
#include "cli/local_store/local_store.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/serve/app_backend.hpp"
#include "cli/ws/request.hpp"
#include "cli/ws/server.hpp"
#include "platform/runtime.hpp"
#include "bench_home.hpp"
#include "echo_session.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using tavrin_platform::Json;

std::filesystem::path fresh_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

// Starts `args` (the program first) with its standard output on a pipe.
Spawned spawn_process(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Spawned s;
  if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  s.out = fds[0];
  return s;
}

// The daemon measured: the one built with the benchmarks, or another build
// named by TAVRIN_BENCH_SERVE_BINARY (a before/after pair in one sitting).
std::string serve_binary() {
  const char* other = std::getenv("TAVRIN_BENCH_SERVE_BINARY");
  return other && *other ? other : TAVRIN_BINARY;
}

Spawned spawn_serve(const std::filesystem::path& home) {
  return spawn_process({serve_binary(), "--home", home.string(), "--port", "0", "serve", "--ready-stdout"});
}

// The floor both are measured beside: a bare Beast echo server process.
Spawned spawn_echo() { return spawn_process({TAVRIN_ECHO_BINARY}); }

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

void end(Spawned& s) {
  ::kill(s.pid, SIGKILL);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  ::close(s.out);
}

// A start that printed no readiness line skips its benchmark, and the run
// goes on with the next one: a skipped benchmark's timing must not be
// resumed (the library would abort the whole run).
void BM_StartupToReadyLine(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto home = fresh_home();
    state.ResumeTiming();
    auto s = spawn_serve(home);
    const std::string line = read_line(s.out);
    state.PauseTiming();
    const bool ready = line.rfind("{\"event\":\"ready\"", 0) == 0;
    end(s);
    std::filesystem::remove_all(home);
    if (!ready) {
      state.SkipWithError("no readiness line");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToReadyLine)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// The same on a home an earlier process set up.
void BM_StartupToReadyLineReusedHome(benchmark::State& state) {
  const auto home = fresh_home();
  {
    auto first = spawn_serve(home);
    read_line(first.out);
    end(first);
  }
  for (auto _ : state) {
    auto s = spawn_serve(home);
    const std::string line = read_line(s.out);
    state.PauseTiming();
    const bool ready = line.rfind("{\"event\":\"ready\"", 0) == 0;
    end(s);
    if (!ready) {
      state.SkipWithError("no readiness line");
      break;
    }
    state.ResumeTiming();
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_StartupToReadyLineReusedHome)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_EchoStartupToReadyLine(benchmark::State& state) {
  for (auto _ : state) {
    auto s = spawn_echo();
    const std::string line = read_line(s.out);
    state.PauseTiming();
    const bool ready = line.rfind("{\"event\":\"ready\"", 0) == 0;
    end(s);
    if (!ready) {
      state.SkipWithError("no readiness line");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EchoStartupToReadyLine)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// A home of `messages` stored messages spread over 100 chats, written
// straight into its store: one message per chat through the store, then
// copies of it by SQL (fresh ids, later positions), which fills a million
// rows in seconds. None: a home with nothing in it. As a Device: with a
// machine.json, as a paired home has, which start-up reads its command
// cards for.
std::filesystem::path history_home(std::int64_t messages, bool as_device) {
  constexpr int kChats = 100;
  const auto home = fresh_home();
  if (as_device) tavrin_bench::write_machine(home);
  if (messages == 0) return home;
  const auto db_path = home / "tavrin.sqlite3";
  {
    auto store = tavrin::local_store::LocalStore::open(db_path);
    tavrin::app::State s;
    for (int c = 0; c < kChats; ++c) {
      tavrin::model::Chat chat;
      chat.id = "chat-" + std::to_string(c);
      chat.kind = "direct";
      s.chats.push_back(chat);
      store.upsert(tavrin::model::Message::create(
          chat.id, tavrin::model::Author::you(),
          tavrin::model::Body::text("a message with a few words of ordinary chat text in it")));
    }
    store.save_state(s);
  }
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
  SQLite::Statement copies(db,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                           "INSERT INTO messages (id, chat_id, position, sort_at, created_at, author_kind, "
                           "author_bot_id, body_kind, is_complete, text_nonempty, message_json) "
                           "SELECT m.id || '-' || n.i, m.chat_id, m.position + n.i, m.sort_at, m.created_at, "
                           "m.author_kind, m.author_bot_id, m.body_kind, m.is_complete, m.text_nonempty, "
                           "replace(m.message_json, m.id, m.id || '-' || n.i) FROM messages m, n");
  copies.bind(1, messages / kChats - 1);
  SQLite::Transaction tx(db);
  copies.exec();
  tx.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return home;
}

// Seconds from starting a process with `start` to its readiness line, or a
// negative value when it printed none.
template <class Start>
double seconds_to_ready(Start start) {
  const auto t0 = Clock::now();
  Spawned s = start();
  const std::string line = read_line(s.out);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  end(s);
  return line.rfind("{\"event\":\"ready\"", 0) == 0 ? seconds : -1;
}

// Waits until no process holds the lock of `home`: a child the killed
// daemon had just forked holds it until that child execs, and the next
// start would be refused meanwhile.
void await_home_unlocked(const std::filesystem::path& home) {
  const int fd = ::open((home / "serve.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  (void)::flock(fd, LOCK_EX);
  ::close(fd);
}

// Start-up on a home of range(0) stored messages (as a Device when
// range(1)) beside the echo server's, taking turns within each iteration
// (which goes first alternates), so that both meet the same load. The time
// is the daemon's; echo_ms and ratio its anchor's and the daemon's over it.
void BM_StartupWithHistory(benchmark::State& state) {
  const auto home = history_home(state.range(0), state.range(1) != 0);
  // One start unmeasured: it writes what a start writes the first time,
  // and the file's pages are then cached for both.
  const auto serve = [&] { return spawn_serve(home); };
  (void)seconds_to_ready(serve);
  await_home_unlocked(home);
  double times[2] = {};
  std::size_t turn = 0;
  for (auto _ : state) {
    double now[2] = {};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t side = (turn + i) % 2;
      if (side == 0) {
        now[0] = seconds_to_ready(serve);
        await_home_unlocked(home);
      } else {
        now[1] = seconds_to_ready(spawn_echo);
      }
    }
    ++turn;
    if (now[0] < 0 || now[1] < 0) {
      state.SkipWithError("no readiness line");
      break;
    }
    times[0] += now[0];
    times[1] += now[1];
    state.SetIterationTime(now[0]);
  }
  std::filesystem::remove_all(home);
  state.counters["echo_ms"] = benchmark::Counter(times[1] * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = times[1] > 0 ? times[0] / times[1] : 0;
}
BENCHMARK(BM_StartupWithHistory)
    ->ArgNames({"messages", "device"})
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({1000000, 0})
    ->Args({0, 1})
    ->Args({1000000, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// VmRSS of a process, in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) kib = std::stod(line.substr(6));
  }
  return kib / 1024.0;
}

void BM_IdleResidentMemory(benchmark::State& state) {
  const auto home = fresh_home();
  auto s = spawn_serve(home);
  read_line(s.out);
  double mib = 0;
  for (auto _ : state) mib = rss_mib(s.pid);
  state.counters["rss_MiB"] = mib;
  end(s);
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

void BM_EchoIdleResidentMemory(benchmark::State& state) {
  auto s = spawn_echo();
  read_line(s.out);
  double mib = 0;
  for (auto _ : state) mib = rss_mib(s.pid);
  state.counters["rss_MiB"] = mib;
  end(s);
}
BENCHMARK(BM_EchoIdleResidentMemory)->Iterations(1);

// ---- round trips ----

tavrin_platform::Runtime& server_runtime() {
  static tavrin_platform::Runtime rt(2);
  return rt;
}

std::uint16_t start_echo_server() {
  auto ex = server_runtime().executor();
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  asio::co_spawn(
      ex,
      [acceptor, ex]() -> tavrin_platform::Task<void> {
        for (;;) {
          auto socket = co_await acceptor->async_accept(asio::make_strand(ex), asio::use_awaitable);
          auto sx = socket.get_executor();
          asio::co_spawn(sx, tavrin_bench::echo_session(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  return port;
}

std::uint16_t start_tavrin_server() {
  static std::shared_ptr<tavrin::ws::Server> server;
  static std::uint16_t port = [] {
    tavrin::config::Config config;
    config.home = fresh_home();
    auto app = *tavrin::app::App::load(config, {.installers = tavrin::serve::subsystems()});
    auto backend = std::make_shared<tavrin::serve::AppBackend>(app);
    server = *tavrin::ws::Server::bind(server_runtime().executor(), backend, {});
    tavrin_platform::spawn_detached(server_runtime().executor(), server->run());
    return server->port();
  }();
  return port;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

const std::string kHello = R"({"id":1,"method":"hello"})";

void round_trips(benchmark::State& state, std::uint16_t port) {
  auto client = tavrin_test::WsClient::connect(port);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client->send_text(kHello);
    benchmark::DoNotOptimize(client->read_text());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros);
}

void round_trips_in_flight(benchmark::State& state, std::uint16_t port) {
  constexpr int kInFlight = 64;
  auto client = tavrin_test::WsClient::connect(port);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) client->send_text(kHello);
    for (int i = 0; i < kInFlight; ++i) {
      benchmark::DoNotOptimize(client->read_text());
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
  report(state, micros);
}

void BM_HelloSequential(benchmark::State& state) { round_trips(state, start_tavrin_server()); }
void BM_EchoSequential(benchmark::State& state) {
  static const auto port = start_echo_server();
  round_trips(state, port);
}
void BM_Hello64InFlight(benchmark::State& state) { round_trips_in_flight(state, start_tavrin_server()); }
void BM_Echo64InFlight(benchmark::State& state) {
  static const auto port = start_echo_server();
  round_trips_in_flight(state, port);
}
BENCHMARK(BM_HelloSequential)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EchoSequential)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Hello64InFlight)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Echo64InFlight)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- fan-out ----

class FanOutBackend final : public tavrin::ws::Backend {
 public:
  tavrin_platform::Broadcast<tavrin::events::Event> events{512};
  std::atomic<int> subscribed{0};
  tavrin_platform::BroadcastReceiver<tavrin::events::Event> subscribe() override {
    auto rx = events.subscribe();
    ++subscribed;
    return rx;
  }
  std::string snapshot_text() override { return tavrin::ws::snapshot_text(Json{{"snapshot", true}}); }
  void set_watched_chat(std::optional<std::string>) override {}
  tavrin_platform::Task<tavrin::ws::Outcome> dispatch(std::string, Json) override { co_return Json(nullptr); }
};

void BM_EventFanOut(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  constexpr int kEvents = 2000;
  auto backend = std::make_shared<FanOutBackend>();
  // More connections than the server takes by default: the fan-out to
  // many is what is measured.
  tavrin::ws::ServerOptions options;
  options.max_connections = 128;
  auto server = *tavrin::ws::Server::bind(server_runtime().executor(), backend, options);
  auto running = tavrin_platform::spawn(server_runtime().executor(), server->run());
  tavrin_test::WsClientOptions small;
  small.receive_buffer = 4096;
  auto stalled = tavrin_test::WsClient::connect(server->port(), small);
  std::vector<std::unique_ptr<tavrin_test::WsClient>> clients;
  for (int i = 0; i < live; ++i) clients.push_back(tavrin_test::WsClient::connect(server->port()));
  while (backend->subscribed.load() < live + 1) std::this_thread::yield();

  double emit_ns = 0;
  std::uint32_t round = 0;
  for (auto _ : state) {
    ++round;
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      backend->events.send(tavrin::events::Event{tavrin::events::JobRetry{"chat-1", "bot-1", round,
                                                                           static_cast<std::uint32_t>(i), 0, "x"}});
    }
    emit_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // Every live connection gets the last event (maybe after snapshots).
    for (auto& c : clients) {
      for (;;) {
        auto frame = tavrin_platform::parse_json(*c->read_text());
        if (frame["event"] == "job.retry" && frame["data"]["attempt"] == round &&
            frame["data"]["max_attempts"] == kEvents - 1)
          break;
      }
    }
  }
  state.counters["emit_ns_per_event"] = emit_ns / (static_cast<double>(state.iterations()) * kEvents);
  state.SetItemsProcessed(state.iterations() * kEvents * live);
  server->stop();
  clients.clear();
  stalled.reset();
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
