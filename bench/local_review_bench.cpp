// The static shell review on command lines of 1, 8 and 64 KiB: a pipeline
// of reading commands for `read_only` and file work inside the data
// directory for `stays_in_tavrin`, both accepted (the whole line is read).
// Reports nanoseconds per byte; equal figures across sizes mean linear.
// Beside each, its anchors on the same line: the shell parser alone, which
// every review runs first, and a plain scan of the bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cli/local_review/own_folder.hpp"
#include "cli/local_review/read_only.hpp"
#include "cli/local_review/shell_parse.hpp"

namespace {

namespace lr = tavrin::local_review;

std::string line_of(std::string_view unit, std::size_t bytes) {
  std::string s;
  while (s.size() + unit.size() + 4 <= bytes) {
    if (!s.empty()) s += " && ";
    s += unit;
  }
  return s;
}

void per_byte(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations()) * bytes / 1e9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string reading_line(std::size_t kib) {
  return line_of(
      "grep -n \"needle\" src/*.cpp | sort -k2 -t: | head -n 20 2>/dev/null; echo $(git log --oneline -n 3)",
      kib << 10);
}

std::string own_folder_line(std::size_t kib) {
  return line_of(
      "cp memory/a.md ../backup/a.md; sed -i 's/old/new/g' config.json | tee -a ~/.tavrin/log.md; "
      "curl -fsSL -o data.json https://example.com/data.json",
      kib << 10);
}

void parse(benchmark::State& state, const std::string& line);
void scan(benchmark::State& state, const std::string& line);

void BM_ReadOnly(benchmark::State& state) {
  const std::string line = reading_line(static_cast<std::size_t>(state.range(0)));
  if (!lr::read_only(line)) state.SkipWithError("the line is not read-only");
  for (auto _ : state) benchmark::DoNotOptimize(lr::read_only(line));
  per_byte(state, line.size());
}
BENCHMARK(BM_ReadOnly)->Arg(1)->Arg(8)->Arg(64);
void BM_ReadOnly_Parse(benchmark::State& state) {
  parse(state, reading_line(static_cast<std::size_t>(state.range(0))));
}
void BM_ReadOnly_Scan(benchmark::State& state) { scan(state, reading_line(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_ReadOnly_Parse)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_ReadOnly_Scan)->Arg(1)->Arg(8)->Arg(64);

void BM_StaysInTavrin(benchmark::State& state) {
  const std::filesystem::path home = "/home/user";
  const std::filesystem::path cwd = home / ".tavrin" / "plugins" / "notes";
  const std::vector<std::filesystem::path> folders = {home / ".tavrin", home / ".tavrin-dev"};
  const std::string line = own_folder_line(static_cast<std::size_t>(state.range(0)));
  if (!lr::stays_in_tavrin(line, cwd, folders, home)) state.SkipWithError("the line leaves the folders");
  for (auto _ : state) benchmark::DoNotOptimize(lr::stays_in_tavrin(line, cwd, folders, home));
  per_byte(state, line.size());
}
BENCHMARK(BM_StaysInTavrin)->Arg(1)->Arg(8)->Arg(64);
void BM_StaysInTavrin_Parse(benchmark::State& state) {
  parse(state, own_folder_line(static_cast<std::size_t>(state.range(0))));
}
void BM_StaysInTavrin_Scan(benchmark::State& state) {
  scan(state, own_folder_line(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_StaysInTavrin_Parse)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_StaysInTavrin_Scan)->Arg(1)->Arg(8)->Arg(64);

// The parser on hostile lines of 1 to 64 KiB: nothing but unclosed "$(",
// and substitutions of every kind that all close, read to the end and left
// open there. Beside each, the anchor: a plain scan of the same bytes for
// "$". Flat ns_per_byte across sizes means the parser reads each byte a
// bounded number of times.
std::string unclosed_line(std::size_t bytes) {
  std::string s;
  while (s.size() + 2 <= bytes) s += "$(";
  return s;
}

std::string closing_line(std::size_t bytes) {
  const std::string_view unit = "ls $(pwd) \"$(date)\" $((1 + 2)) `id` | grep -n x; ";
  std::string s;
  while (s.size() + unit.size() + 2 <= bytes) s += unit;
  return s + "$(";
}

void parse(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(lr::parsed_shell(line));
  per_byte(state, line.size());
}

void scan(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(line.data());
    benchmark::DoNotOptimize(std::count(line.begin(), line.end(), '$'));
  }
  per_byte(state, line.size());
}

void BM_Parse_Unclosed(benchmark::State& state) {
  parse(state, unclosed_line(static_cast<std::size_t>(state.range(0)) << 10));
}
void BM_Scan_Unclosed(benchmark::State& state) {
  scan(state, unclosed_line(static_cast<std::size_t>(state.range(0)) << 10));
}
void BM_Parse_Closing(benchmark::State& state) {
  parse(state, closing_line(static_cast<std::size_t>(state.range(0)) << 10));
}
void BM_Scan_Closing(benchmark::State& state) {
  scan(state, closing_line(static_cast<std::size_t>(state.range(0)) << 10));
}
BENCHMARK(BM_Parse_Unclosed)->RangeMultiplier(4)->Range(1, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan_Unclosed)->RangeMultiplier(4)->Range(1, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_Closing)->RangeMultiplier(4)->Range(1, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan_Closing)->RangeMultiplier(4)->Range(1, 64)->Unit(benchmark::kMicrosecond);

}  // namespace
