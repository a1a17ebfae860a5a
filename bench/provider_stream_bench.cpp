// A 50 MB streamed reply from a loopback server through the provider
// clients (HTTP, SSE parsing, JSON, event translation, the 64-slot channel),
// beside the raw transfer of the same bytes through the HTTP client alone.
// Counters: events/s for the clients, and the process CPU seconds per run
// (all threads: the loopback server, the HTTP worker and the runtime).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "agent/providers/anthropic.hpp"
#include "agent/providers/openai_compat.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/test_http_server.hpp"

namespace {

using namespace tavrin_agent;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

constexpr std::size_t kStreamBytes = 50u << 20;
// At this size the 50 MB body goes out in about 800 writes.
constexpr std::size_t kWriteBytes = 64u << 10;  // one server write

// User and system time summed over all threads of the process. Callers take the difference of two
// readings, so setup before the first one is not counted.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Body {
  std::string bytes;
  std::size_t events = 0;
};

// Text deltas of about 20 bytes each, as a model writes them, framed the
// way the protocol frames them.
Body anthropic_body() {
  Body b;
  // The protocol opens the message and its text block before the first delta, so these two frames
  // come first.
  b.bytes = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n"
            "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  const std::string delta =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"the quick brown fox \"}}\n\n";
  // Stops before the next delta would reach the limit, then the closing frames are added, so the
  // total is 50 MB give or take a few hundred bytes.
  while (b.bytes.size() + delta.size() < kStreamBytes) {
    b.bytes += delta;
    ++b.events;
  }
  b.bytes += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
             "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\n\n"
             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return b;
}

Body chat_body() {
  Body b;
  const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"the quick brown fox \"},\"finish_reason\":null}]}\n\n";
  while (b.bytes.size() + delta.size() < kStreamBytes) {
    b.bytes += delta;
    ++b.events;
  }
  // The finish_reason chunk ends the reply and the [DONE] line ends the stream, as this protocol
  // expects.
  b.bytes += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  return b;
}

// Cuts at fixed byte counts, not at frame borders, so an SSE frame can be split over two chunks
// and the client has to join it again. The last chunk is whatever remains.
ScriptedResponse scripted(const std::string& bytes) {
  ScriptedResponse r = ScriptedResponse::sse({});
  for (std::size_t pos = 0; pos < bytes.size(); pos += kWriteBytes) r.chunk(bytes.substr(pos, kWriteBytes));
  return r;
}

// Created on first use and shared by the benchmarks here, so starting it is not paid for in each
// iteration.
tavrin_platform::Runtime& runtime() {
  static tavrin_platform::Runtime rt(4);
  return rt;
}

// Takes cpu as the sum over all runs but bytes and events as the figures of one run, hence the
// division of the first and the multiplication of the others. With 300000 events, 3 runs and 6
// seconds, events/s is 150000. Zero events leaves that counter out.
void finish(benchmark::State& state, double cpu, std::size_t bytes, std::size_t events) {
  const auto runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["cpu_s"] = benchmark::Counter(cpu / runs);
  if (events)
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events) * runs, benchmark::Counter::kIsRate);
}

void BM_RawTransfer(benchmark::State& state) {
  const Body body = anthropic_body();
  TestHttpServer server;
  server.on("/raw", scripted(body.bytes));
  tavrin_platform::http::Client client;
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    // The lambda captures by reference and its coroutine uses those captures while suspended, so
    // it has to outlive the task; block_on below finishes before it goes out of scope.
    auto read = [&]() -> Task<std::size_t> {
      tavrin_platform::http::Request req;
      req.url = server.url("/raw");
      auto response = co_await client.send(std::move(req));
      std::size_t n = 0;
      while (auto chunk = co_await response.next_chunk()) n += chunk->size();
      co_return n;
    };
    const std::size_t n = runtime().block_on(read());
    cpu += process_cpu_seconds() - before;
    // A transfer cut short would look fast, so the byte count is checked against the body.
    if (n != body.bytes.size()) state.SkipWithError("short body");
  }
  finish(state, cpu, body.bytes.size(), 0);
}

// Sends one request and returns the number of events, or 0 if the stream did not end with Done.
// Callers treat 0 as a failed reply.
std::size_t drain(provider::Provider& p) {
  auto run = [&]() -> Task<std::size_t> {
    provider::ModelRequest req;
    req.messages.push_back(types::UserMessage::text("hi"));
    auto stream = co_await p.stream(std::move(req), CancellationToken{});
    std::size_t n = 0;
    bool done = false;
    while (auto e = co_await stream.next()) {
      ++n;
      // Overwritten by each event, so it tells whether the last one was Done, not whether one was
      // seen.
      done = e->is<provider::event::Done>();
    }
    co_return done ? n : 0;
  };
  return runtime().block_on(run());
}

void run_client(benchmark::State& state, const Body& body, const std::string& path, provider::Provider& p,
                TestHttpServer& server) {
  // The provider already holds the server's address, but no request goes out before drain(), so
  // the route can still be added here. The path must be the one the client asks for.
  server.on(path, scripted(body.bytes));
  double cpu = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    events = drain(p);
    cpu += process_cpu_seconds() - before;
    if (events == 0) state.SkipWithError("the reply failed");
  }
  finish(state, cpu, body.bytes.size(), events);
}

void BM_AnthropicStream(benchmark::State& state) {
  TestHttpServer server;
  providers::anthropic::AnthropicProvider p("acme", server.base_url(), "k", "m1");
  run_client(state, anthropic_body(), "/v1/messages", p, server);
}

void BM_ChatCompletionsStream(benchmark::State& state) {
  TestHttpServer server;
  providers::openai_compat::OpenAiCompatProvider p("acme", server.base_url(), "k", "m1");
  run_client(state, chat_body(), "/chat/completions", p, server);
}

// Wall time, because the server and the HTTP worker run on other threads, whose work the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_RawTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ChatCompletionsStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
