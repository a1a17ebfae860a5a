// Cleaning terminal output for the model: colour-heavy compiler and ls
// output, a carriage-return progress bar, window titles, and plain text for
// comparison, beside a minimal escape stripper on the coloured text: the
// goal is 1 GB/s, the stripper's speed.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/tools/sanitize.hpp"

namespace {

using tavrin_agent::tools::sanitize::terminal_text;

constexpr std::size_t kSize = 8 << 20;

std::string repeat_to(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

// Roughly a third of the bytes are escape sequences.
std::string ansi_heavy() {
  return repeat_to(
      "\x1b[1m\x1b[32msrc/main.cpp\x1b[0m:\x1b[1m12\x1b[0m:\x1b[1m5\x1b[0m: \x1b[1;31merror:\x1b[0m expected "
      "\x1b[1m';'\x1b[0m before \x1b[01;34m'}'\x1b[0m token\r\n"
      "\x1b[01;34mbuild\x1b[0m  \x1b[01;32mconfigure\x1b[0m  \x1b[38;5;208mREADME.md\x1b[0m  "
      "\x1b[38;2;255;100;0mnotes-\xc3\xa9t\xc3\xa9.txt\x1b[0m\r\n"
      "\x1b]0;user@host: ~/src\x07\x1b[?2004h$ \x1b[K\r\n"
      "Downloading  42% [=========>           ]\r\x1b[KDownloading  43% [==========>          ]\r\n",
      kSize);
}

std::string progress_bars() {
  std::string s;
  while (s.size() < kSize)
    for (int p = 0; p <= 100; p += 5) s += "\r[" + std::string(p / 5, '#') + std::string(20 - p / 5, ' ') + "] " + std::to_string(p) + "%";
  return s;
}

std::string plain() { return repeat_to("the quick brown fox jumps over the lazy dog 0123456789\n", kSize); }

std::string utf8_text() { return repeat_to("Grüße aus Köln — 東京 ☕ \xf0\x9f\x98\x80 ok\n", kSize); }

void run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    auto out = terminal_text(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// The floor: a byte loop that drops CSI sequences and copies the rest,
// with none of the decoding, line control or other sequences.
std::string strip_csi(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      i += 2;
      while (i < in.size() && !(in[i] >= 0x40 && in[i] <= 0x7E)) ++i;
      ++i;
      continue;
    }
    out.push_back(in[i++]);
  }
  return out;
}

void BM_MinimalStripperAnsiHeavy(benchmark::State& state) {
  const std::string input = ansi_heavy();
  for (auto _ : state) {
    auto out = strip_csi(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void BM_TerminalTextAnsiHeavy(benchmark::State& state) { run(state, ansi_heavy()); }
void BM_TerminalTextProgressBars(benchmark::State& state) { run(state, progress_bars()); }
void BM_TerminalTextPlain(benchmark::State& state) { run(state, plain()); }
void BM_TerminalTextUtf8(benchmark::State& state) { run(state, utf8_text()); }

BENCHMARK(BM_MinimalStripperAnsiHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalTextAnsiHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalTextProgressBars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalTextPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalTextUtf8)->Unit(benchmark::kMillisecond);

}  // namespace
