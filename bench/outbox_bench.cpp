// Uploading the outbox against the fake relay on loopback: 10,000 chat
// blobs drained with a small State and with a large one (1000 chats, 2000
// applied ids), beside a raw libcurl keep-alive PUT loop of the same
// bodies; and the time from a queued blob to its PUT while a session is
// connected.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/app/app.hpp"
#include "cli/keys.hpp"
#include "cli/model/message.hpp"
#include "cli/relay.hpp"
#include "cli/sync/session.hpp"
#include "platform/cancel.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/fake_relay.hpp"
#include "relay_device.hpp"

namespace fs = std::filesystem;
namespace app = tavrin::app;
namespace keys = tavrin::keys;
namespace model = tavrin::model;

namespace {

constexpr int kBlobs = 10000;

using tavrin_bench::run;
using tavrin_bench::runtime;

// The whole process's context switches and CPU time (the drain, the HTTP
// worker and the fake relay's threads alike), reported per item beside the
// time: the drain's cost over the raw loop is mostly its thread hand-offs.
struct Usage {
  double switches = 0;
  double cpu_us = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return 1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec); };
    return {static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), us(u.ru_utime) + us(u.ru_stime)};
  }
  void add_since(const Usage& start) {
    const Usage end = now();
    switches += end.switches - start.switches;
    cpu_us += end.cpu_us - start.cpu_us;
  }
  void report(benchmark::State& state) const {
    const auto items = static_cast<double>(state.iterations() * kBlobs);
    state.counters["switches_per_item"] = switches / items;
    state.counters["cpu_us_per_item"] = cpu_us / items;
  }
};

std::vector<std::uint8_t> body_bytes(int i) {
  std::string text = "chat blob " + std::to_string(i) + std::string(300, 'x');
  return {text.begin(), text.end()};
}

struct Setup : tavrin_bench::RelayDevice {
  explicit Setup(const std::string& name) : RelayDeviceOn(name) {}

  void make_large_state() {
    app->with_state([](app::State& s) {
      for (int i = 0; i < 1000; ++i) {
        model::Chat chat;
        chat.id = "chat-" + std::to_string(i);
        chat.kind = "group";
        chat.title = "chat " + std::to_string(i);
        s.chats.push_back(chat);
      }
      for (int i = 0; i < 2000; ++i) app::remember_applied(s, model::uuid_v4());
    });
    app->save_state_now();
  }
  void queue(int n) {
    for (int i = 0; i < n; ++i)
      app->push_slot_blob("chat", app::OutboxSlot{"s-" + std::to_string(i), false}, "g-bench", body_bytes(i));
  }
};

void drain_bench(benchmark::State& state, bool large) {
  Setup s(large ? "drain-large" : "drain-small");
  if (large) s.make_large_state();
  const std::string token = s.relay.issue_token(s.id);
  auto timing = tavrin::sync::real_timing();
  Usage used;
  for (auto _ : state) {
    state.PauseTiming();
    s.queue(kBlobs);
    state.ResumeTiming();
    const Usage start = Usage::now();
    run(tavrin::sync::drain_outbox(*s.app, s.relay.url(), token, *timing));
    used.add_since(start);
  }
  state.SetItemsProcessed(state.iterations() * kBlobs);
  used.report(state);
}

void BM_DrainOutbox10kSmallState(benchmark::State& state) { drain_bench(state, false); }
BENCHMARK(BM_DrainOutbox10kSmallState)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DrainOutbox10kLargeState(benchmark::State& state) { drain_bench(state, true); }
BENCHMARK(BM_DrainOutbox10kLargeState)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same bodies PUT one after another on one kept-alive connection.
void BM_RawCurlPut10k(benchmark::State& state) {
  Setup s("raw");
  const std::string token = s.relay.issue_token(s.id);
  std::vector<std::string> bodies;
  for (int i = 0; i < kBlobs; ++i) {
    tavrin_platform::Json body = tavrin_platform::Json::object();
    const auto bytes = body_bytes(i);
    body["ciphertext"] = keys::b64(bytes);
    body["id"] = model::uuid_v4();
    body["kind"] = "chat";
    body["recipient_machine_pubkey"] = nullptr;
    body["slot"] = "s-" + std::to_string(i);
    body["keep_first"] = false;
    body["group"] = "g-bench";
    bodies.push_back(body.dump());
  }
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "tavrin-protocol: 1");
  const std::string url = s.relay.url() + "/v1/blobs";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  Usage used;
  for (auto _ : state) {
    const Usage start = Usage::now();
    for (const auto& b : bodies) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("PUT failed");
    }
    used.add_since(start);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * kBlobs);
  used.report(state);
}
BENCHMARK(BM_RawCurlPut10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One blob queued while the session waits on its socket, until the relay
// has its PUT.
void BM_QueuedBlobToPut(benchmark::State& state) {
  Setup s("latency");
  tavrin_platform::CancellationToken stop;
  auto handle = tavrin_platform::spawn(runtime().executor(),
                                       tavrin_platform::or_cancel(stop, tavrin::sync::session(*s.app)));
  auto puts = [&] { return s.relay.requests("PUT", "/v1/blobs").size(); };
  while (s.relay.open_sockets() == 0 || puts() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int i = 0;
  for (auto _ : state) {
    const auto before = puts();
    s.app->push_blob("note", std::nullopt, body_bytes(i++));
    while (puts() == before) std::this_thread::yield();
  }
  stop.cancel();
  try {
    (void)run(handle.join());
  } catch (const tavrin::relay::RelayError& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_QueuedBlobToPut)->Unit(benchmark::kMicrosecond);

}  // namespace
