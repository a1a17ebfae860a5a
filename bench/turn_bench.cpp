// A bot's turn in the real serving process against the loopback provider,
// driven over the WebSocket as the app drives it: "chats.send" to the first
// event of the reply, to its first "message.updated" and to "job.finished",
// and how many message rows the turn writes per 1000 streamed tokens.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/anthropic_replies.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin_platform::Json;

// A reply of `tokens` text deltas of one word each: a sentence every 12
// words, a paragraph every 5 sentences.
std::vector<std::string> prose(int tokens) {
  std::vector<std::string> out;
  for (int i = 1; i <= tokens; ++i) {
    std::string d = i % 12 == 1 ? "Word" : " word";
    if (i % 60 == 0) {
      d += ".\n\n";
    } else if (i % 12 == 0) {
      d += ".";
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A served home with one bot on this Device whose Anthropic key and API
// root point at the loopback provider.
struct Served {
  tavrin_test::TempHome home{"tavrin-bench"};
  tavrin_test::TestHttpServer provider;
  std::unique_ptr<tavrin_test::TavrinProcess> serve;
  std::unique_ptr<tavrin_test::WsClient> client;
  std::vector<Json> seen;
  std::string chat_id;
  int next_id = 1;

  Served() {
    // An identity gives this Device its id, so it can run bots.
    tavrin_test::TavrinProcess identity({"--home", home.path().string(), "--port", "1", "identity", "new"});
    if (identity.finish() != 0) throw std::runtime_error("identity new: " + identity.stderr_text);
    provider.on("/v1/models", tavrin_test::ScriptedResponse::json(200, R"({"data":[]})"));
    tavrin_test::ProcessOptions options;
    options.env = {{"TAVRIN_ANTHROPIC_BASE_URL", provider.url("")}};
    options.discard_stderr = true;
    serve = std::make_unique<tavrin_test::TavrinProcess>(tavrin_test::serve_args(home.path(), "0"), options);
    const auto port = serve->ready_port();
    if (port == 0) throw std::runtime_error("no readiness line");
    client = tavrin_test::WsClient::connect(port);
    call("device.rename", Json{{"name", "Bench"}});
    const std::string device = call("hello", nullptr)["result"]["device_id"];
    const Json connected = call("providers.connect_anthropic", Json{{"api_key", "sk-bench"}});
    if (!connected.contains("result")) throw std::runtime_error("connect: " + connected.dump());
    const Json made =
        call("bots.create", Json{{"name", "Ada"}, {"runner_id", device}, {"provider", "anthropic"}});
    if (!made.contains("result")) throw std::runtime_error("bots.create: " + made.dump());
    chat_id = made["result"]["chat_id"];
  }
  ~Served() {
    client.reset();
    serve.reset();
  }
  Json call(const std::string& method, const Json& params) {
    return tavrin_test::request(*client, next_id++, method, params, seen);
  }
};

struct TurnTimes {
  double first_message_ms = 0;  // the reply's first event
  double first_updated_ms = 0;  // its first "message.updated"
  double finished_ms = 0;
  int writes = 0;  // message rows added or changed
};

TurnTimes one_turn(Served& s) {
  s.seen.clear();
  TurnTimes t;
  const auto t0 = Clock::now();
  const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  s.call("chats.send", Json{{"chat_id", s.chat_id}, {"text", "tell me"}});
  std::size_t read = 0;
  for (;;) {
    while (read < s.seen.size()) {
      const Json& e = s.seen[read++];
      const std::string name = e["event"];
      if (name == "message.added" || name == "message.updated") {
        ++t.writes;
        if (e["data"]["message"]["author"]["kind"] == "bot") {
          if (t.first_message_ms == 0) t.first_message_ms = ms();
          if (name == "message.updated" && t.first_updated_ms == 0) t.first_updated_ms = ms();
        }
      } else if (name == "job.finished") {
        t.finished_ms = ms();
        return t;
      }
    }
    auto text = s.client->read_text();
    if (!text) throw std::runtime_error("the connection ended during the turn");
    s.seen.push_back(tavrin_platform::parse_json(*text));
  }
}

void report(benchmark::State& state, std::vector<double> v, const char* name) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[std::string(name) + "_p50_ms"] = v[v.size() / 2];
  state.counters[std::string(name) + "_p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_ChatsSendToReply(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  Served s;
  std::vector<double> first, updated, finished;
  double writes = 0;
  for (auto _ : state) {
    s.provider.enqueue(tavrin_test::ScriptedResponse::sse(tavrin_test::anthropic_events(prose(tokens))));
    const auto t = one_turn(s);
    first.push_back(t.first_message_ms);
    if (t.first_updated_ms > 0) updated.push_back(t.first_updated_ms);
    finished.push_back(t.finished_ms);
    // The user's message is one of the writes; the turn made the rest.
    writes += t.writes - 1;
  }
  report(state, first, "first_message");
  report(state, updated, "first_updated");
  report(state, finished, "job_finished");
  state.counters["store_writes_per_1k_tokens"] = writes / static_cast<double>(state.iterations()) * 1000.0 / tokens;
}
BENCHMARK(BM_ChatsSendToReply)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
