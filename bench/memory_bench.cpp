// Memory search over a year of daily logs and a full index, beside grep,
// and redaction of a full index beside one bare RE2 pass.
#include <re2/re2.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cli/memory/local_time.hpp"
#include "cli/memory/redact.hpp"
#include "cli/memory/store.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::memory::MemoryStore;

const char* kWords[] = {"walked", "the", "dog", "met", "Sam", "about", "project", "review", "lunch", "coffee",
                        "meeting", "notes", "shipping", "build", "fixed", "a", "bug", "in", "parser", "plans"};

std::string line_text(std::mt19937& rng, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += (rng() % 100 == 0) ? "tea" : kWords[rng() % std::size(kWords)];
  }
  return out;
}

struct Tree {
  fs::path root;
  std::string index;
  Tree() {
    root = fs::temp_directory_path() / ("tavrin-memory-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "memory" / "log");
    std::mt19937 rng(7);
    const std::int64_t start = *tavrin::memory::local_unix("2025-01-01");
    for (int d = 0; d < 365; ++d) {
      const auto day = tavrin::memory::local_time(start + d * 86400 + 43200).date;
      std::string text;
      for (int minute = 0; text.size() < 50 * 1024; minute = (minute + 3) % 1440) {
        char clock[8];
        std::snprintf(clock, sizeof clock, "%02d:%02d", minute / 60, minute % 60);
        text += std::string("- ") + clock + " \u00b7 in your chat with the user \u00b7 " + line_text(rng, 12) + "\n";
      }
      std::ofstream(root / "memory" / "log" / (day + ".md")) << text;
    }
    std::size_t n = 0;
    while (index.size() < 262144 - 200) {
      std::string line = "- 2025-06-01 \u00b7 from your chat with the user \u00b7 " + line_text(rng, 10);
      if (++n % 50 == 0) line += " token=abcdef" + std::to_string(n);
      if (n % 97 == 0) line += " sk-abcdefghijklmnopqrstu" + std::to_string(n);
      index += line + "\n";
    }
    std::ofstream(root / "MEMORY.md") << index;
  }
  ~Tree() { fs::remove_all(root); }
};

// The page faults this process has taken so far: the memory an answer
// takes fresh from the system shows here, not in the time of one run alone.
double faults_so_far() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

Tree& tree() {
  static Tree t;
  return t;
}

void BM_SearchOneDay(benchmark::State& state) {
  const auto store = MemoryStore::at(tree().root);
  // The whole of one day: the day before is opened too, its lines dropped.
  const auto since = *tavrin::memory::local_unix("2025-07-01");
  const auto until = *tavrin::memory::local_unix("2025-07-01", std::string_view("23:59"));
  std::uint64_t opens = 0, hits = 0;
  for (auto _ : state) {
    const auto before = tavrin::memory::files_opened();
    const auto found = store.search(nullptr, since, until);
    opens = tavrin::memory::files_opened() - before;
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["opens"] = static_cast<double>(opens);
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchOneDay)->Unit(benchmark::kMillisecond);

// Every day and the index; arg 0 a rare word (about one line in ten), arg 1
// also a common one (about every other line).
const char* kQueries[][2] = {{"(?i)(tea)", "-e tea"}, {"(?i)(tea|shipping)", "-e tea -e shipping"}};

void BM_SearchWide(benchmark::State& state) {
  const auto store = MemoryStore::at(tree().root);
  const RE2 pattern(kQueries[state.range(0)][0]);
  std::uint64_t hits = 0;
  const double faults = faults_so_far();
  for (auto _ : state) {
    const auto found = store.search(&pattern, std::nullopt, std::nullopt);
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["faults"] = benchmark::Counter(faults_so_far() - faults, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchWide)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// grep's command over the tree for query `q`. With its output on
// /dev/null grep stops reading a file at its first matching line (it takes
// that output as -q's), so `every_line` writes every line to a file beside
// the tree instead: the whole of the work the search does.
std::string grep_command(std::size_t q, bool every_line) {
  const std::string out = every_line ? "'" + tree().root.string() + ".grep-out'" : std::string("/dev/null");
  return std::string("grep -ri ") + kQueries[q][1] + " '" + tree().root.string() + "' > " + out;
}

void BM_GrepSameTree(benchmark::State& state) {
  const std::string cmd = grep_command(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_GrepSameTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The wide search beside its anchors in one sitting: grep as above
// (grep_ms) and grep writing every line (grep_lines_ms). Each side runs
// once unmeasured first, so that none meets a cold page cache, and within
// an iteration the side that goes first alternates. The time is the
// search's; ratio and ratio_lines are the search's time over each grep's.
void BM_SearchWideBesideGrep(benchmark::State& state) {
  const auto q = static_cast<std::size_t>(state.range(0));
  const auto store = MemoryStore::at(tree().root);
  const RE2 pattern(kQueries[q][0]);
  const std::string first_line = grep_command(q, false), every_line = grep_command(q, true);
  std::vector<tavrin::memory::Hit> found;
  const std::function<void()> sides[] = {
      [&] {
        // The last answer is dropped first, as a caller that has used it
        // does, so that the search does not build its answer while the
        // last one still holds its memory (which then comes back fresh
        // from the system on every turn).
        found = {};
        found = store.search(&pattern, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(found);
      },
      [&] { benchmark::DoNotOptimize(std::system(first_line.c_str())); },
      [&] { benchmark::DoNotOptimize(std::system(every_line.c_str())); },
  };
  for (const auto& side : sides) side();
  double times[3] = {};
  std::size_t turn = 0;
  const double faults = faults_so_far();
  for (auto _ : state) {
    double now[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t side = (turn + i) % 3;
      now[side] = seconds_of(sides[side]);
    }
    ++turn;
    for (std::size_t i = 0; i < 3; ++i) times[i] += now[i];
    state.SetIterationTime(now[0]);
  }
  fs::remove(tree().root.string() + ".grep-out");
  state.counters["hits"] = static_cast<double>(found.size());
  state.counters["faults"] = benchmark::Counter(faults_so_far() - faults, benchmark::Counter::kAvgIterations);
  state.counters["grep_ms"] = benchmark::Counter(times[1] * 1000, benchmark::Counter::kAvgIterations);
  state.counters["grep_lines_ms"] = benchmark::Counter(times[2] * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = times[0] / times[1];
  state.counters["ratio_lines"] = times[0] / times[2];
}
BENCHMARK(BM_SearchWideBesideGrep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ScrubIndex(benchmark::State& state) {
  const std::string& text = tree().index;
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::memory::scrub(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubIndex)->Unit(benchmark::kMillisecond);

void BM_BareRe2PassOverIndex(benchmark::State& state) {
  const std::string& text = tree().index;
  const RE2 re(R"(sk-[A-Za-z0-9_\-]{16,})");
  for (auto _ : state) {
    re2::StringPiece in(text);
    std::size_t n = 0;
    while (RE2::FindAndConsume(&in, re)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareRe2PassOverIndex)->Unit(benchmark::kMillisecond);

}  // namespace
