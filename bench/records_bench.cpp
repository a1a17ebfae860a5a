// Reading and writing chat messages through the record layer, against a
// bare nlohmann parse and dump of the same bytes.
#include <benchmark/benchmark.h>

#include "cli/model/message.hpp"

namespace rec = tavrin_platform::record;
using namespace tavrin::model;

namespace {

// Times turning 10,000 stored messages from text into objects and back, once through the typed
// record layer and once through a generic JSON tree. Both benchmarks walk the same cached strings,
// so the gap between them is the cost of the typed step. One iteration covers the whole set, so a
// reported time is for 10,000 messages, not one.
std::vector<std::string> sample_texts() {
  std::vector<std::string> out;
  out.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    Body::Tool tool;
    tool.name = "bash";
    tool.summary = "$ ls";
    // The index makes each message differ; this string and the result together carry a little over
    // 8 KiB.
    tool.detail = std::string(4096, 'x') + std::to_string(i);
    tool.call_id = "call-" + std::to_string(i);
    tool.arguments = tavrin_platform::Json{{"command", "ls -la"}, {"timeout", 30}};
    tool.result = std::string(4096, 'y');
    Message m = Message::create("chat-1", Author::bot("bot-1"), Body{tool});
    out.push_back(rec::to_text(m));
  }
  return out;
}

const std::vector<std::string>& texts() {
  static const auto t = sample_texts();
  return t;
}

void BM_RecordReadWrite(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& t : texts()) {
      const auto m = rec::from_text<Message>(t);
      bytes += rec::to_text(m).size();
    }
    // Handing over the summed sizes keeps the compiler from dropping the work as unused.
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_NlohmannParseDump(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& t : texts()) {
      const auto j = nlohmann::json::parse(t);
      bytes += j.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

BENCHMARK(BM_RecordReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);
