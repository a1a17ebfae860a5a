// The shell tools under a flood of output. `yes | head -n 20000000` (40 MB)
// through a session on a pseudo-terminal, against the same command into
// /dev/null on the same machinery and through the pipe-mode bash tool; and
// the daemon's resident memory while `yes` runs for ten seconds, which
// must stay flat (the session keeps a 200 KB ring and a capped spill file).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/tools/bash.hpp"
#include "agent/tools/bash_session.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace tavrin_agent::tools;
using bash_session::BashSession;
using bash_session::Clock;
using bash_session::WaitOutcome;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

constexpr std::int64_t kLines = 20000000;
const std::string kYes = "yes | head -n 20000000";

tavrin_platform::Runtime& runtime() {
  static tavrin_platform::Runtime rt(4);
  return rt;
}

Task<std::shared_ptr<BashSession>> start(std::string command) {
  auto s = co_await BashSession::spawn("/bin/bash", std::move(command), std::filesystem::current_path(), {},
                                       std::nullopt);
  if (!s) throw std::runtime_error(s.error());
  co_return std::move(*s);
}

Task<std::uint64_t> run_to_end(std::string command) {
  auto s = co_await start(std::move(command));
  auto outcome = co_await s->wait(0, s->started(), std::chrono::hours(1), true, std::nullopt, CancellationToken{}, {});
  if (outcome != WaitOutcome::Ended) throw std::runtime_error("the session did not end");
  co_return s->total();
}

void session(benchmark::State& state, const std::string& command, bool expect_output) {
  for (auto _ : state) {
    auto total = runtime().block_on(run_to_end(command));
    if (expect_output && total != static_cast<std::uint64_t>(kLines) * 3)  // "y\r\n" on a terminal
      state.SkipWithError("the session lost output");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * kLines * 2);
}

void BM_SessionIngestsYes(benchmark::State& state) { session(state, kYes, true); }
void BM_SessionYesIntoDevNull(benchmark::State& state) { session(state, kYes + " > /dev/null", false); }

// Pipe mode keeps all output for the full-output file and previews only the
// tail, so it is timed with a preview handler attached.
void BM_PipeToolIngestsYes(benchmark::State& state) {
  const bash::BashTool tool(std::filesystem::current_path());
  for (auto _ : state) {
    std::size_t previews = 0;
    auto outcome = runtime().block_on(tool.execute("call-1", tavrin_platform::Json{{"command", kYes}, {"description", "yes"}},
                                                   CancellationToken{}, [&previews](auto) { ++previews; }));
    if (!outcome) {
      state.SkipWithError("the command failed");
      break;
    }
    if (auto p = outcome->details.find("full_output_path"); p != outcome->details.end() && p->is_string())
      std::filesystem::remove(p->template get<std::string>());
    state.counters["previews"] = static_cast<double>(previews);
  }
  state.SetBytesProcessed(state.iterations() * kLines * 2);
}

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Samples the resident set once a second while `yes` runs for ten seconds.
void BM_SessionMemoryWhileYesRuns(benchmark::State& state) {
  for (auto _ : state) {
    auto s = runtime().block_on(start("yes"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double first = rss_mib();
    double peak = first;
    for (int i = 0; i < 9; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      peak = std::max(peak, rss_mib());
    }
    const double last = rss_mib();
    const auto total = s->total();
    s->stop("benchmark over");
    s.reset();
    state.counters["rss_after_1s_MiB"] = first;
    state.counters["rss_after_10s_MiB"] = last;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["output_MB"] = static_cast<double>(total) / 1e6;
  }
}

BENCHMARK(BM_SessionIngestsYes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SessionYesIntoDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PipeToolIngestsYes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SessionMemoryWhileYesRuns)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
