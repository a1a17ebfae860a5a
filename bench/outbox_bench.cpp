// Uploading the outbox against the fake relay on loopback: 10,000 chat
// blobs drained with a small State and with a large one (1000 chats, 2000
// applied ids), each round beside a raw libcurl keep-alive PUT loop of the
// same bodies to the same relay; and the time from a queued blob to its
// PUT while a session is connected.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/app/app.hpp"
#include "cli/model/keys.hpp"
#include "cli/model/message.hpp"
#include "cli/relay/relay.hpp"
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

// The whole process's context switches, CPU time and page faults (the
// drain, the HTTP worker and the fake relay's threads alike), reported per
// item beside the time. The faults are mostly the relay's heap growing as it
// keeps every blob and request; on this kind of VM each one is dear, so two
// loops measured against relays of different histories differ by them.
struct Usage {
  double switches = 0;
  double cpu_us = 0;
  double faults = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return 1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec); };
    return {static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), us(u.ru_utime) + us(u.ru_stime),
            static_cast<double>(u.ru_minflt + u.ru_majflt)};
  }
  void add_since(const Usage& start) {
    const Usage end = now();
    switches += end.switches - start.switches;
    cpu_us += end.cpu_us - start.cpu_us;
    faults += end.faults - start.faults;
  }
  void report(benchmark::State& state, const std::string& prefix = "") const {
    const auto items = static_cast<double>(state.iterations() * kBlobs);
    state.counters[prefix + "switches_per_item"] = switches / items;
    state.counters[prefix + "cpu_us_per_item"] = cpu_us / items;
    state.counters[prefix + "faults_per_item"] = faults / items;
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
  // Slots of their own per round: an upload to a slot the relay already
  // holds makes it look for the blob it replaces.
  void queue(int n, const std::string& round = "") {
    for (int i = 0; i < n; ++i)
      app->push_slot_blob("chat", app::OutboxSlot{"s" + round + "-" + std::to_string(i), false}, "g-bench",
                          body_bytes(i));
  }
};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The bodies the drain sends, PUT one after another on one kept-alive
// connection: the floor of the drain's uploads to the same relay.
class RawPuts {
 public:
  RawPuts(const std::string& relay, const std::string& token) : url_(relay + "/v1/blobs") {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "tavrin-protocol: 1");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
  }
  ~RawPuts() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  RawPuts(const RawPuts&) = delete;
  RawPuts& operator=(const RawPuts&) = delete;

  // The JSON bodies of `n` blobs in slots of the round's own.
  static std::vector<std::string> bodies(int n, const std::string& round) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      tavrin_platform::Json body = tavrin_platform::Json::object();
      const auto bytes = body_bytes(i);
      body["ciphertext"] = keys::b64(bytes);
      body["id"] = model::uuid_v4();
      body["kind"] = "chat";
      body["recipient_machine_pubkey"] = nullptr;
      body["slot"] = "a" + round + "-" + std::to_string(i);
      body["keep_first"] = false;
      body["group"] = "g-bench";
      out.push_back(body.dump());
    }
    return out;
  }

  // False when a PUT failed.
  bool put_all(const std::vector<std::string>& bodies) {
    for (const auto& b : bodies) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, b.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
      if (curl_easy_perform(curl_) != CURLE_OK) return false;
    }
    return true;
  }

 private:
  std::string url_;
  CURL* curl_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each round drains 10,000 queued blobs and PUTs as many bodies with the
// raw loop to the same relay, the one first in one round and the other in
// the next, so both meet the relay (and the machine) in the same state. The
// figure is the drain's; "ratio" is the median over the rounds of the drain
// over its own round's raw loop, "raw_ms" that loop's median time.
void drain_bench(benchmark::State& state, bool large) {
  Setup s(large ? "drain-large" : "drain-small");
  if (large) s.make_large_state();
  const std::string token = s.relay.issue_token(s.id);
  auto timing = tavrin::sync::real_timing();
  RawPuts raw(s.relay.url(), token);
  Usage used;
  Usage raw_used;
  std::vector<double> raw_ms;
  std::vector<double> ratios;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = std::to_string(round);
    s.queue(kBlobs, name);
    const auto bodies = RawPuts::bodies(kBlobs, name);
    double raw_time = 0;
    const auto raw_loop = [&] {
      const Usage start = Usage::now();
      const auto begin = Clock::now();
      if (!raw.put_all(bodies)) state.SkipWithError("PUT failed");
      raw_time = ms_since(begin);
      raw_used.add_since(start);
    };
    if (round % 2 == 1) raw_loop();
    state.ResumeTiming();
    const Usage start = Usage::now();
    const auto begin = Clock::now();
    run(tavrin::sync::drain_outbox(*s.app, s.relay.url(), token, *timing));
    const double drain_time = ms_since(begin);
    used.add_since(start);
    state.PauseTiming();
    if (round % 2 == 0) raw_loop();
    raw_ms.push_back(raw_time);
    ratios.push_back(drain_time / raw_time);
    ++round;
    state.ResumeTiming();
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.SetItemsProcessed(state.iterations() * kBlobs);
  used.report(state);
  state.counters["raw_ms"] = median(raw_ms);
  state.counters["ratio"] = median(ratios);
  raw_used.report(state, "raw_");
}

void BM_DrainOutbox10kSmallState(benchmark::State& state) { drain_bench(state, false); }
BENCHMARK(BM_DrainOutbox10kSmallState)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DrainOutbox10kLargeState(benchmark::State& state) { drain_bench(state, true); }
BENCHMARK(BM_DrainOutbox10kLargeState)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The raw loop alone, against a relay of its own.
void BM_RawCurlPut10k(benchmark::State& state) {
  Setup s("raw");
  RawPuts raw(s.relay.url(), s.relay.issue_token(s.id));
  const auto bodies = RawPuts::bodies(kBlobs, "");
  Usage used;
  for (auto _ : state) {
    const Usage start = Usage::now();
    if (!raw.put_all(bodies)) state.SkipWithError("PUT failed");
    used.add_since(start);
  }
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
