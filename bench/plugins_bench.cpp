// The text-path read of an installed.json with 200 plugins beside a bare
// parse of the same bytes, and the statuses of 200 installed plugins under
// the store lock.
#include <benchmark/benchmark.h>

#include <mutex>

#include "cli/plugin_store/store.hpp"

namespace {

using namespace tavrin::plugins;
namespace rec = tavrin_platform::record;

// A store of 200 plugins of realistic size: three servers (one OAuth),
// four variables, two skills and tool hints each.
Store make_store() {
  // Nothing here is random, so each call gives the same plugins with the same secrets.
  Store store;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "plugin-" + std::to_string(i);
    const std::string json = R"({"id":")" + id + R"(","name":"Plugin )" + std::to_string(i) +
                             R"(","description":"Tools for the service number )" + std::to_string(i) +
                             R"(","version":"1.2.3","icon":"hammer","homepage":"https://example.test/p","author":"Someone","category":"dev","tags":["code","issues","review"],
      "servers":{"api":{"type":"http","url":"https://api.example.test/mcp/${TEAM}","headers":{"Authorization":"Bearer ${TOKEN}","X-Team":"${TEAM}"},"auth":{"type":"oauth","scopes":["read","write"],"token_variable":"TOKEN"}},
                 "local":{"type":"stdio","command":"npx","args":["-y","@example/server","--team","${TEAM}"],"env":{"HOME_DIR":"${HOME_DIR}","LEVEL":"info"}},
                 "docs":{"type":"http","url":"https://docs.example.test/mcp"}},
      "variables":[{"name":"TEAM","description":"Team name","required":true},{"name":"TOKEN","description":"API token","secret":true},
                   {"name":"HOME_DIR","description":"Where"},{"name":"LEVEL","description":"Log level"}],
      "skills":[{"name":"Code Review","description":"How to review","content":"# Review\n\nRead the diff, then comment on each risk.\n"},
                {"name":"Triage","description":"Issues","content":"# Triage\n\nLabel, assign, close duplicates.\n"}],
      "tools":{"readonly":["get_*","list_*"],"hide":["delete_repo"]}})";
    // Odd plugins are marked marketplace and even ones inline. TEAM and HOME_DIR get values here,
    // LEVEL gets none, and TOKEN, declared secret, is set through set_secret below.
    Installed e{rec::from_text<Manifest>(json), i % 2 ? "marketplace" : "inline", 1700000000.0 + i,
                {{"TEAM", "core"}, {"HOME_DIR", "/Users/x"}}};
    store.installed.push_back(std::move(e));
    // Every third plugin gets a sign-in and every fifth a TOKEN: 67 and 40 of the 200, with 14
    // having both, so statuses() sees plugins with either, both and neither.
    if (i % 3 == 0) store.set_secret(id, "oauth:api", tavrin_platform::Json{{"client_id", "c"}, {"signed_in_at", 1.0}});
    if (i % 5 == 0) store.set_secret(id, "TOKEN", tavrin_platform::Json("t"));
  }
  return store;
}

// Written once, on the first call, and kept for the life of the program, so both parse benchmarks
// read the same bytes. Only the installed list is passed on, not the store's secrets.
const std::string& installed_text() {
  static const std::string text = write_installed(InstalledFile{make_store().installed});
  return text;
}

void BM_InstalledTextRead(benchmark::State& state) {
  const std::string& text = installed_text();
  for (auto _ : state) {
    auto file = read_installed(text);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_InstalledTextRead);

// The baseline for BM_InstalledTextRead: the same text parsed into a generic JSON tree, with no
// plugin types built from it.
void BM_BareNlohmannParse(benchmark::State& state) {
  const std::string& text = installed_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareNlohmannParse);

void BM_StoreStatuses(benchmark::State& state) {
  const Store store = make_store();
  // No other thread takes this mutex, so the timing holds the bare cost of locking and no waiting.
  std::mutex mutex;
  for (auto _ : state) {
    // Declared before statuses, so the result is destroyed while the lock is still held, and that
    // time counts too.
    const std::lock_guard lock(mutex);
    auto statuses = store.statuses();
    benchmark::DoNotOptimize(statuses);
  }
}
BENCHMARK(BM_StoreStatuses)->Unit(benchmark::kMicrosecond);

}  // namespace
