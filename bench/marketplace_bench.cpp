// The effective marketplace index without a remote URL (the built-in text
// read, the refresh of installed plugins) beside a bare nlohmann parse of
// the same text, and a search over the merged index.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "cli/app/app.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/marketplace/effective.hpp"
#include "cli/marketplace/search.hpp"
#include "platform/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

struct Home {
  fs::path dir = fs::temp_directory_path() / ("tavrin-bench-marketplace-" + std::to_string(::getpid()));
  Home() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Home() { fs::remove_all(dir); }
};

void BM_IndexWithoutRemote(benchmark::State& state) {
  ::unsetenv("TAVRIN_MARKETPLACE_URL");
  Home home;
  config::Config c;
  c.home = home.dir;
  auto app = app::App::load(c, {.installers = tavrin::serve::subsystems()});
  if (!app) throw std::runtime_error(app.message());
  // One marketplace plugin installed, so the refresh has an entry to compare.
  (void)plugins::install(**app, *marketplace::bundled().plugin("github"), "marketplace");
  tavrin_platform::Runtime runtime(1);
  for (auto _ : state) {
    auto index = runtime.block_on(marketplace::index(**app));
    benchmark::DoNotOptimize(index);
  }
  runtime.shutdown();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * marketplace::builtin_text().size()));
}
BENCHMARK(BM_IndexWithoutRemote)->Unit(benchmark::kMicrosecond);

void BM_BareParseOfTheBuiltInText(benchmark::State& state) {
  const std::string_view text = marketplace::builtin_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareParseOfTheBuiltInText)->Unit(benchmark::kMicrosecond);

// The built-in presets with a remote document's worth of added ones.
marketplace::Index merged_index() {
  marketplace::Index index = marketplace::bundled();
  marketplace::Index remote;
  for (int i = 0; i < 63; ++i) {
    plugins::Manifest m = index.plugins[static_cast<std::size_t>(i) % index.plugins.size()];
    m.id += "-remote-" + std::to_string(i);
    remote.plugins.push_back(std::move(m));
  }
  index.merge(std::move(remote));
  return index;
}

void BM_SearchPlugins(benchmark::State& state) {
  const marketplace::Index index = merged_index();
  for (auto _ : state) {
    auto found = marketplace::search_plugins(index.plugins, "Pull Requests");
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(std::to_string(index.plugins.size()) + " presets");
}
BENCHMARK(BM_SearchPlugins)->Unit(benchmark::kMicrosecond);

void BM_SearchPluginsEmptyQuery(benchmark::State& state) {
  const marketplace::Index index = merged_index();
  for (auto _ : state) {
    auto found = marketplace::search_plugins(index.plugins, "");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchPluginsEmptyQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
