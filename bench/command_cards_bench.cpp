// Command cards: the card rewrites of a command printing a line every
// 100 ms for 60 s (goal: at most one rewrite per 2 s), and the CPU time of
// the process over 60 s with 8 idle commands watched by the registry beside
// the same 8 commands unwatched (goal: no measurable difference, since a
// watcher sleeps until its card could next change).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/tools/bash_session.hpp"
#include "cli/app/app.hpp"
#include "cli/serve/subsystems.hpp"
#include "bench_home.hpp"
#include "cli/shell/turn_sessions.hpp"
#include "platform/runtime.hpp"

namespace fs = std::filesystem;
namespace app = tavrin::app;
namespace model = tavrin::model;
using tavrin_agent::tools::bash_session::BashSession;

namespace {

// Length of the idle window in `idle_cpu`. The printing benchmark gets its minute from its own
// loop instead: 600 lines, 0.1 s apart.
constexpr auto kSpan = std::chrono::seconds(60);

// Built on first use and shared by the benchmarks here, so it outlives each `Home`, whose sessions
// and watchers run on it.
tavrin_platform::Runtime& runtime() {
  static tavrin_platform::Runtime rt(4);
  return rt;
}

struct Home {
  fs::path dir;
  std::shared_ptr<app::App> app;
  std::string chat_id;
  std::string bot_id;

  explicit Home(const std::string& name) {
    dir = fs::temp_directory_path() / ("tavrin-bench-" + name + "-" + std::to_string(::getpid()));
    // The process id keeps concurrent runs apart; a directory left under the same name is cleared
    // so that the App starts from an empty home.
    fs::remove_all(dir);
    fs::create_directories(dir);
    tavrin_bench::write_machine(dir);
    tavrin::config::Config c;
    c.home = dir;
    auto r = app::App::load(c, {.installers = tavrin::serve::subsystems()});
    if (!r) throw std::runtime_error(r.message());
    app = *r;
    app->push_machine_blob_if_changed();
    model::Bot b;
    b.name = "Bench";
    b.runner_id = app->this_device_id().value_or("");
    b.provider = "anthropic";
    auto made = app->create_bot_with_dm(b);
    if (!made) throw std::runtime_error(made.message());
    bot_id = made->first.id;
    chat_id = made->second.id;
  }
  ~Home() {
    // The shutdown needs the App, so it comes before the reset, and the directory goes last. The
    // `error_code` overload keeps a failed removal from throwing out of the destructor.
    tavrin::shell::sessions(*app).shutdown(*app);
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<BashSession> start(const std::string& command) {
    auto s = runtime().block_on(
        BashSession::spawn("/bin/bash", command, fs::temp_directory_path(), {}, std::nullopt));
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  // Stores a running bash message and registers its id under `call_id`. The session must later be
  // inserted under the same `call_id`; the returned id lets a caller pick out this card's updates.
  std::string card(const std::string& call_id, const std::string& command) {
    model::Body::Tool tool;
    tool.name = "bash";
    tool.is_running = true;
    tool.call_id = call_id;
    model::CommandRun run;
    run.command = command;
    run.state = "running";
    tool.run = run;
    auto m = model::Message::create(chat_id, model::Author::bot(bot_id), model::Body{std::move(tool)});
    tavrin::shell::sessions(*app).begin(chat_id, bot_id, call_id, m.id);
    app->upsert_message(m, false);
    return m.id;
  }
};

// User plus system time of all threads of this process. `RUSAGE_SELF` leaves out child processes,
// so the shells' own work is not counted.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void BM_CardRewritesOfAPrintingCommand(benchmark::State& state) {
  for (auto _ : state) {
    Home home("cards-print");
    const std::string cmd = "for i in $(seq 1 600); do echo line $i; sleep 0.1; done";
    const auto card = home.card("call-1", cmd);
    // Subscribed after the card is stored, so its first write is not counted, and before the
    // session is inserted, so no rewrite is missed.
    auto rx = home.app->subscribe();
    auto s = home.start(cmd);
    const auto t0 = std::chrono::steady_clock::now();
    tavrin::shell::TurnSessions::create(home.app, home.chat_id, home.bot_id, runtime().executor())->insert("call-1", s);
    std::size_t rewrites = 0;
    // Captures nothing: parameters are copied into the coroutine frame, while captures would stay
    // in the lambda object. The pointers hold because `block_on` waits for the end.
    auto counting = [](app::EventReceiver* rx, std::string card, std::size_t* rewrites) -> tavrin_platform::Task<void> {
      for (;;) {
        auto r = co_await rx->recv();
        auto* v = std::get_if<tavrin_platform::BroadcastValue<tavrin::events::Event>>(&r);
        if (!v) continue;
        const auto* up = std::get_if<tavrin::events::MessageUpdated>(&v->value.value);
        if (!up || up->message.id != card) continue;
        // Counted before the state check, so the final rewrite is included and `rewrites` is at
        // least 1 when it divides below.
        ++*rewrites;
        const auto& tool = std::get<model::Body::Tool>(up->message.body.value);
        if (tool.run && tool.run->state != "running" && tool.run->state != "waiting") co_return;
      }
    };
    runtime().block_on(counting(&rx, card, &rewrites));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rewrites"] = double(rewrites);
    state.counters["seconds"] = secs;
    // The goal is a figure of about 2 or more: 30 rewrites in 60 s give 2.0.
    state.counters["seconds_per_rewrite"] = secs / double(rewrites);
  }
}

// Both variants build the same home and eight sleeping commands; only the card and the insert
// differ, so the gap between their figures is the cost of watching.
void idle_cpu(benchmark::State& state, bool watched) {
  for (auto _ : state) {
    Home home(watched ? "cards-watched" : "cards-bare");
    std::vector<std::shared_ptr<BashSession>> sessions;
    auto turn = tavrin::shell::TurnSessions::create(home.app, home.chat_id, home.bot_id, runtime().executor());
    for (int i = 0; i < 8; ++i) {
      const auto call = "call-" + std::to_string(i);
      auto s = home.start("sleep 1000");
      if (watched) {
        home.card(call, "sleep 1000");
        turn->insert(call, s);
      }
      sessions.push_back(std::move(s));
    }
    // Read once all eight commands run, so the set-up is left out of the difference.
    const double before = cpu_seconds();
    std::this_thread::sleep_for(kSpan);
    state.counters["cpu_seconds"] = cpu_seconds() - before;
    // Unwatched sessions were never inserted into the registry, so they are stopped here through
    // the handles kept in `sessions`.
    for (const auto& s : sessions) s->stop("Stopped");
  }
}

void BM_EightIdleCommandsWatched(benchmark::State& state) { idle_cpu(state, true); }
void BM_EightIdleCommandsUnwatched(benchmark::State& state) { idle_cpu(state, false); }

}  // namespace

// One iteration each: a pass takes about a minute, and the counters are assigned, not summed, so a
// further pass would overwrite them.
BENCHMARK(BM_CardRewritesOfAPrintingCommand)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EightIdleCommandsWatched)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EightIdleCommandsUnwatched)->Iterations(1)->Unit(benchmark::kSecond);
