// The SSE parser on a long stream fed in 1 KB pushes, both as many small
// events and as one huge event: time must grow linearly with the bytes.
#include <benchmark/benchmark.h>

#include "platform/sse.hpp"

namespace {

using tavrin_platform::sse::SseParser;

std::string small_events(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "event: content_block_delta\ndata: {\"type\":\"text_delta\",\"text\":\"hello there\"}\n\n";
  return s;
}

std::string one_event(std::size_t bytes) { return "data: " + std::string(bytes, 'x') + "\n\n"; }

void run(benchmark::State& state, const std::string& stream) {
  for (auto _ : state) {
    SseParser p;
    std::size_t events = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 1024)
      events += p.push(std::string_view(stream).substr(pos, 1024)).size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetComplexityN(static_cast<std::int64_t>(stream.size()));
}

void BM_SseSmallEvents(benchmark::State& state) { run(state, small_events(static_cast<std::size_t>(state.range(0)))); }
void BM_SseOneHugeEvent(benchmark::State& state) { run(state, one_event(static_cast<std::size_t>(state.range(0)))); }

BENCHMARK(BM_SseSmallEvents)->Arg(2 << 20)->Arg(5 << 20)->Arg(10 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseOneHugeEvent)->Arg(2 << 20)->Arg(5 << 20)->Arg(10 << 20)->Arg(20 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
