// One streamed reply through the whole loop with no sink: the cost per
// delta must stay flat as the reply grows (updates share the text).
#include <benchmark/benchmark.h>

#include "platform/runtime.hpp"
#include "tests/agent/loop_fixtures.hpp"

namespace {

using namespace tavrin_agent_test;

void BM_LoopStreamsReply(benchmark::State& state) {
  static tavrin_platform::Runtime rt(4);
  const auto deltas = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Script s = {send(E::Start{}), send(E::TextStart{0})};
    for (int i = 0; i < deltas; ++i) s.push_back(send(E::TextDelta{0, "abcde"}));
    s.push_back(send(E::Done{types::Usage{}, types::StopReason::Stop}));
    agent_loop::AgentLoopConfig config;
    config.provider = std::make_shared<ScriptedProvider>(std::vector<Script>{std::move(s)});
    agent_loop::AgentContext ctx;
    ctx.messages.push_back(types::UserMessage::text("hi"));
    auto [tx, rx] = tavrin_platform::channel<types::AgentEvent>(1);
    rx.close();
    auto r = rt.block_on(agent_loop::run_agent_loop_continue(std::move(ctx), config, tx, CancellationToken{}));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * deltas * 5);
  state.SetComplexityN(deltas);
}
// 40000 deltas of 5 bytes = a 200 KB reply; the smaller sizes show the slope.
BENCHMARK(BM_LoopStreamsReply)->Arg(10000)->Arg(20000)->Arg(40000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
