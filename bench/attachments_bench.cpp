// A 100 MB attachment against the fake relay on loopback: storing it,
// encrypting it into the outbox and uploading the queued item, beside
// `curl --data-binary` of the same number of bytes; and fetching and
// opening it on the other side, beside `curl` downloading it. The source is
// a sparse file, so it takes no disk. Peak memory is the growth of the
// process's peak resident size over the phase, printed beside the file's
// size. The fake relay runs in a child process, so the copies it keeps of
// what it receives are not counted as the daemon's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/app/app.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/files/attachments.hpp"
#include "cli/relay_io/fetch.hpp"
#include "cli/model/keys.hpp"
#include "cli/sync/session.hpp"
#include "relay_child.hpp"

namespace fs = std::filesystem;
namespace app = tavrin::app;
namespace files = tavrin::files;
namespace keys = tavrin::keys;
namespace model = tavrin::model;

namespace {

constexpr std::uint64_t kSize = files::kMaxFileBytes;

using tavrin_bench::run;

// The fetch's error text, or none.
tavrin_platform::Task<std::optional<std::string>> fetch(std::shared_ptr<app::App> app, model::Attachment a) {
  const tavrin_platform::CancellationToken cancel;
  auto got = co_await files::ensure_local(std::move(app), std::move(a), cancel);
  if (!got) co_return got.message();
  co_return std::nullopt;
}

// Resident-size peak in kB, and its reset to the current size.
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak growth beside the file it came from.
void count_peak(benchmark::State& state, long peak) {
  state.counters["peak_growth_MB"] = double(peak) / 1024.0;
  state.counters["file_MB"] = double(kSize) / 1048576.0;
  state.counters["peak_x_file"] = double(peak) * 1024.0 / double(kSize);
}

// A Device on the fake relay, and the sparse source file beside its data
// directory.
struct Setup : tavrin_bench::RelayDeviceOn<tavrin_bench::ChildRelay> {
  fs::path source;
  std::string token;

  explicit Setup(const std::string& name) : RelayDeviceOn(name) {
    source = home.string() + "-big.bin";
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSize)) != 0) throw std::runtime_error("sparse file");
    ::close(fd);
    token = relay.issue_token(id);
  }
  ~Setup() { fs::remove(source); }

  // The outbox drain, which sends the queued file item.
  void upload() {
    auto timing = tavrin::sync::real_timing();
    run(tavrin::sync::drain_outbox(*app, relay.url(), token, *timing));
  }

  int curl(const std::string& args) {
    const std::string cmd = "curl -s -f -o /dev/null -H 'tavrin-protocol: 1' -H 'Authorization: Bearer " + token +
                            "' " + args;
    return std::system(cmd.c_str());
  }
};

// Stores the sparse file, queues it encrypted and, with `upload`, sends the
// queued item to the relay through the outbox drain.
void store_queue(benchmark::State& state, const std::string& name, bool upload) {
  Setup s(name);
  long peak = 0;
  for (auto _ : state) {
    const long base = rss_kb();
    reset_peak();
    files::OutgoingFile f;
    f.path = s.source.string();
    auto a = files::store(s.home, f);
    if (!a) return state.SkipWithError(a.message().c_str());
    if (auto q = s.app->push_attachment(std::string("chat-bench"), *a); !q) return state.SkipWithError(q.message().c_str());
    if (upload) s.upload();
    peak = std::max(peak, peak_kb() - base);
    state.PauseTiming();
    if (!upload) s.app->store().remove_outbox_with_state(a->id, s.app->metadata_copy());
    if (upload) s.relay.forget_requests();
    fs::remove(*files::local_path(s.home, a->id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
  count_peak(state, peak);
}

void BM_StoreEncryptQueue100MB(benchmark::State& state) { store_queue(state, "store", false); }
BENCHMARK(BM_StoreEncryptQueue100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_StoreEncryptQueueUpload100MB(benchmark::State& state) { store_queue(state, "upload", true); }
BENCHMARK(BM_StoreEncryptQueueUpload100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CurlUpload100MB(benchmark::State& state) {
  Setup s("curlup");
  for (auto _ : state) {
    if (s.curl("-X PUT -H 'Content-Type: application/octet-stream' --data-binary @" + s.source.string() + " " +
               s.relay.url() + "/v1/files/att-curl") != 0)
      return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_CurlUpload100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FetchDecrypt100MB(benchmark::State& state) {
  Setup s("fetch");
  {
    std::string plain(kSize, '\0');
    auto ct = tavrin::crypto::encrypt(s.dek, "file", plain);
    s.relay.put_file(s.identity.pubkey(), "att-big", std::string(ct->begin(), ct->end()));
  }
  const model::Attachment a{"att-big", "big.bin", "application/octet-stream", kSize, {}, {}};
  long peak = 0;
  for (auto _ : state) {
    const long base = rss_kb();
    reset_peak();
    auto error = run(fetch(s.app, a));
    if (error) return state.SkipWithError(error->c_str());
    peak = std::max(peak, peak_kb() - base);
    state.PauseTiming();
    fs::remove(*files::local_path(s.home, a.id));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
  count_peak(state, peak);
}
BENCHMARK(BM_FetchDecrypt100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_CurlDownload100MB(benchmark::State& state) {
  Setup s("curldown");
  s.relay.put_file(s.identity.pubkey(), "att-big", std::string(kSize + 40, 'x'));
  for (auto _ : state) {
    if (s.curl(s.relay.url() + "/v1/files/att-big") != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSize));
}
BENCHMARK(BM_CurlDownload100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
