// Application state: the snapshot of 10, 100 and 1000 chats with 60
// messages each (bytes and time of the event text the server sends, beside
// dump() of the same picture built once, run right after it), App::load of an empty home and of a home
// with 500 chats and 100,000 messages, the "bootstrap" reply on that home
// (written as text, and through the Json as it was, beside dump() of the
// same picture), and the store writes one streamed reply makes (message rows
// and queued chat blobs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "cli/api/dispatch.hpp"
#include "cli/app/app.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/model/keys.hpp"
#include "cli/serve/app_backend.hpp"
#include "cli/ws/request.hpp"
#include "platform/runtime.hpp"
#include "bench_home.hpp"

namespace fs = std::filesystem;
namespace app = tavrin::app;
namespace model = tavrin::model;

namespace {

fs::path bench_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tavrin-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

using tavrin_bench::write_machine;

std::shared_ptr<app::App> load(const fs::path& home) {
  tavrin::config::Config c;
  c.home = home;
  auto r = app::App::load(c, {.installers = tavrin::serve::subsystems()});
  if (!r) throw std::runtime_error(r.message());
  return *r;
}

// A home with `chats` group chats of one bot, `per_chat` messages each,
// written straight into the store.
fs::path filled_home(const std::string& name, int chats, int per_chat) {
  const auto home = bench_dir(name);
  {
    auto store = tavrin::local_store::LocalStore::open(home / "tavrin.sqlite3");
    app::State s;
    model::Bot bot;
    bot.id = "bot-bench";
    bot.name = "Bench";
    s.bots.push_back(bot);
    for (int c = 0; c < chats; ++c) {
      model::Chat chat;
      chat.id = "chat-" + std::to_string(c);
      chat.kind = "group";
      chat.bot_ids = {bot.id};
      chat.owner_bot_id = bot.id;
      s.chats.push_back(chat);
      for (int i = 0; i < per_chat; ++i) {
        auto m = model::Message::create(chat.id, i % 2 ? model::Author::bot(bot.id) : model::Author::you(),
                                        model::Body::text("message " + std::to_string(i) +
                                                          " with a few words of ordinary chat text in it"));
        store.upsert(m);
      }
    }
    store.save_state(s);
  }
  return home;
}

// The "snapshot" event's text as the WebSocket server makes it for a
// connection that fell behind.
void BM_Snapshot(benchmark::State& st) {
  const int chats = static_cast<int>(st.range(0));
  const auto home = filled_home("snapshot-" + std::to_string(chats), chats, 60);
  auto a = load(home);
  tavrin::serve::AppBackend backend(a);
  // One picture untimed first, as its anchor builds its Json before it is
  // timed: the store's pages are then read from memory on both sides, and a
  // single cold first run is not the figure.
  std::size_t bytes = backend.snapshot_text().size();
  for (auto _ : st) {
    const auto text = backend.snapshot_text();
    bytes = text.size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  a.reset();
  fs::remove_all(home);
}
// Five repetitions of at least a second each, beside their anchor's five:
// the median of each (the figure bench/compare takes) holds from run to
// run on a loaded machine where one short run does not.
void snapshot_runs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->DisplayAggregatesOnly(true);
}
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(100)->Arg(1000)->Apply(snapshot_runs);

// The anchor of the snapshot: `dump()` of the same picture, built once.
// Times `dump()` of the picture of `home`, built once, then removes the home.
void time_dump(benchmark::State& st, const fs::path& home) {
  auto a = load(home);
  const auto snap = a->snapshot();
  std::size_t bytes = 0;
  for (auto _ : st) {
    bytes = snap.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  a.reset();
  fs::remove_all(home);
}

void BM_SnapshotDumpOnly(benchmark::State& st) {
  const int chats = static_cast<int>(st.range(0));
  time_dump(st, filled_home("snapshot-dump-" + std::to_string(chats), chats, 60));
}
BENCHMARK(BM_SnapshotDumpOnly)->Arg(1000)->Apply(snapshot_runs);

void BM_LoadEmpty(benchmark::State& st) {
  const auto home = bench_dir("load-empty");
  for (auto _ : st) benchmark::DoNotOptimize(load(home));
  fs::remove_all(home);
}
BENCHMARK(BM_LoadEmpty)->Unit(benchmark::kMillisecond);

void BM_Load500Chats100kMessages(benchmark::State& st) {
  const auto home = filled_home("load-full", 500, 200);
  for (auto _ : st) benchmark::DoNotOptimize(load(home));
  fs::remove_all(home);
}
BENCHMARK(BM_Load500Chats100kMessages)->Unit(benchmark::kMillisecond)->Iterations(5);

// The home of 500 chats and 100,000 messages the bootstrap figures share.
const fs::path& bootstrap_home() {
  static const fs::path home = filled_home("bootstrap", 500, 200);
  return home;
}

tavrin_platform::Runtime& bench_runtime() {
  static tavrin_platform::Runtime rt(2);
  return rt;
}

// The reply to {"id":1,"method":"bootstrap"} as the server sends it, as
// text or through the Json.
tavrin_platform::Task<std::string> bootstrap_reply(std::shared_ptr<app::App> a, bool as_text) {
  if (as_text) co_return tavrin::ws::reply_text("1", co_await tavrin::api::dispatch_text(a, "bootstrap", nullptr));
  // What the server did with the picture's Json.
  co_return tavrin::ws::reply_text("1", co_await tavrin::api::dispatch(a, "bootstrap", nullptr));
}

// Argument 1: as the server sends it now, straight to text; 0: through
// the picture's Json, as it was made before.
void BM_BootstrapReply(benchmark::State& st) {
  auto a = load(bootstrap_home());
  const bool as_text = st.range(0) == 1;
  std::size_t bytes = 0;
  for (auto _ : st) {
    bytes = bench_runtime().block_on(bootstrap_reply(a, as_text)).size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BootstrapReply)->ArgName("as_text")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

// The anchor: `dump()` of the same picture, built once.
void BM_BootstrapDumpOnly(benchmark::State& st) { time_dump(st, bootstrap_home()); }
BENCHMARK(BM_BootstrapDumpOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// One reply as the turn engine stores it: a thinking placeholder, 40
// streamed updates, the finished text.
void BM_StreamedReplyWrites(benchmark::State& st) {
  const auto home = bench_dir("reply");
  write_machine(home);
  auto a = load(home);
  a->push_machine_blob_if_changed();
  model::Bot b;
  b.name = "Bench";
  b.runner_id = *a->this_device_id();
  b.provider = "anthropic";
  auto made = a->create_bot_with_dm(b);
  const auto chat = made->second.id;
  const auto bot = made->first.id;
  std::size_t outbox_writes = 0, message_writes = 0, replies = 0;
  for (auto _ : st) {
    const auto before = a->state_copy().applied_blobs.size();
    auto m = model::Message::create(chat, model::Author::bot(bot), model::Body::text(""));
    m.state = model::MessageState::thinking();
    a->upsert_message(m, true);
    std::string text;
    m.state = model::MessageState::streaming();
    for (int i = 0; i < 40; ++i) {
      text += "word ";
      m.body = model::Body::text(text);
      a->upsert_message(m, true);
    }
    m.state = model::MessageState::complete();
    a->upsert_message(m, true);
    message_writes += 42;
    const auto after = a->state_copy().applied_blobs.size();
    outbox_writes += after >= before ? after - before : 0;
    ++replies;
  }
  st.counters["message_writes_per_reply"] = static_cast<double>(message_writes) / static_cast<double>(replies);
  st.counters["outbox_writes_per_reply"] = static_cast<double>(outbox_writes) / static_cast<double>(replies);
  a.reset();
  fs::remove_all(home);
}
BENCHMARK(BM_StreamedReplyWrites)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
