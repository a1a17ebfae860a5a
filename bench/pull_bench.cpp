// Taking in pulled blobs: a page of 100 chat blobs applied with events and
// quietly, beside opening the same envelopes and inserting the messages
// directly; a pulled page of 500 blobs (one snapshot); and the first quiet
// sync of 50 chats holding 400 slots each (time and peak memory).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/app/app.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/keys.hpp"
#include "cli/model/message.hpp"
#include "cli/sync/apply.hpp"
#include "cli/sync/pull.hpp"
#include "platform/runtime.hpp"
#include "relay_device.hpp"
#include "support/fake_relay.hpp"

namespace fs = std::filesystem;
namespace app = tavrin::app;
namespace keys = tavrin::keys;
namespace model = tavrin::model;

namespace {

using tavrin_bench::run;

// A device with a fake relay, plus helpers that make the same blobs in two ways: page() returns
// them as a list for applying directly, and seed() stores them in the relay for a pull to fetch.
struct Setup : tavrin_bench::RelayDevice {
  explicit Setup(const std::string& name) : RelayDeviceOn(name) {}

  void add_chat(const std::string& chat_id) {
    model::ChatMeta meta;
    meta.id = chat_id;
    meta.kind = "group";
    (void)app->create_chat(meta);
  }
  static model::Message message(const std::string& chat_id, int i) {
    auto m = model::Message::create(chat_id, model::Author::you(),
                                    model::Body::text("message " + std::to_string(i) + std::string(200, 'x')));
    // Rising times give the messages of a chat a definite order.
    m.created_at = 1000 + i;
    return m;
  }
  // Encrypts under the device's own key with the label "chat"; BM_OpenAndInsert100Directly
  // decrypts with the same key and label. The result is dereferenced unchecked, so encryption has
  // to succeed.
  std::string envelope(const model::ChatBlob& op) const {
    auto ct = tavrin::crypto::encrypt_json(dek, "chat", op);
    return std::string(ct->begin(), ct->end());
  }
  // Chat blobs as the relay lists them.
  std::vector<tavrin::relay::BlobIn> page(const std::string& chat_id, int n) const {
    std::vector<tavrin::relay::BlobIn> out;
    for (int i = 0; i < n; ++i) {
      tavrin::relay::BlobIn b;
      b.id = "blob-" + std::to_string(i);
      b.kind = "chat";
      b.seq = i + 1;
      b.ciphertext = keys::b64(envelope(model::ChatBlob{model::ChatBlob::Upsert{message(chat_id, i)}}));
      out.push_back(std::move(b));
    }
    return out;
  }
  void seed(const model::ChatBlob& op, const std::string& kind = "chat") {
    tavrin_test::FakeRelay::Blob b;
    b.id = model::uuid_v4();
    b.kind = kind;
    b.ciphertext = keys::b64(envelope(op));
    // The slot, the keep-first flag and the group are taken from the operation and stored beside
    // the ciphertext, since the relay gets the operation itself only in encrypted form.
    auto [slot, keep] = op.slot();
    b.slot = slot;
    b.keep_first = keep;
    b.group = op.group();
    b.uploader = "another device";
    relay.seed_blob(identity.pubkey(), std::move(b));
  }
  // Nothing taken in yet: no messages, no applied ids, no relay mark.
  void forget(const std::vector<std::string>& chats) {
    // An empty list of chats to retain drops the messages of all of them. Together with the
    // cleared ids and mark, this lets each iteration take in the same blobs as if new.
    app->store().retain_chats({});
    for (const auto& c : chats) app->store().set_history_before(c, std::nullopt);
    app->with_state([](app::State& s) {
      s.applied_blobs.clear();
      s.last_seq = 0;
    });
  }
};

// The page is encrypted once, before the loop, so only taking it in is timed. The subscriber gives
// the events of the loud variant somewhere to go.
void apply_page(benchmark::State& state, bool quiet) {
  Setup s(quiet ? "apply-quiet" : "apply-events");
  s.add_chat("chat-bench");
  const auto blobs = s.page("chat-bench", 100);
  auto rx = s.app->subscribe();
  for (auto _ : state) {
    state.PauseTiming();
    s.forget({});
    // Empties the channel of the last iteration's events, untimed, so that they don't pile up from
    // run to run.
    while (rx.try_recv()) {
    }
    state.ResumeTiming();
    // The flag is raised only around the page and lowered again, so the untimed steps run with it
    // off.
    s.app->quiet().store(quiet);
    for (const auto& b : blobs) tavrin::sync::apply_blob(*s.app, s.file, b);
    s.app->quiet().store(false);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blobs.size()));
}

void BM_ApplyPage100WithEvents(benchmark::State& state) { apply_page(state, false); }
BENCHMARK(BM_ApplyPage100WithEvents)->Unit(benchmark::kMillisecond);

void BM_ApplyPage100Quietly(benchmark::State& state) { apply_page(state, true); }
BENCHMARK(BM_ApplyPage100Quietly)->Unit(benchmark::kMillisecond);

void BM_OpenAndInsert100Directly(benchmark::State& state) {
  Setup s("direct");
  s.add_chat("chat-bench");
  const auto blobs = s.page("chat-bench", 100);
  for (auto _ : state) {
    state.PauseTiming();
    s.forget({});
    state.ResumeTiming();
    // Only decoding, decrypting and the store's insert: what apply_page takes beyond this is the
    // cost of apply_blob's other work.
    for (const auto& b : blobs) {
      auto bytes = keys::unb64(b.ciphertext);
      auto op = tavrin::crypto::decrypt_json<model::ChatBlob>(s.dek, "chat", tavrin::crypto::as_text(*bytes));
      (void)s.app->store().upsert(std::get<model::ChatBlob::Upsert>(op->value).message);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blobs.size()));
}
BENCHMARK(BM_OpenAndInsert100Directly)->Unit(benchmark::kMillisecond);

void BM_PullPage500OneSnapshot(benchmark::State& state) {
  Setup s("page500");
  s.add_chat("chat-bench");
  for (int i = 0; i < 500; ++i) s.seed(model::ChatBlob{model::ChatBlob::Upsert{Setup::message("chat-bench", i)}});
  const std::string token = s.relay.issue_token(s.id);
  auto rx = s.app->subscribe();
  for (auto _ : state) {
    state.PauseTiming();
    s.forget({});
    // Has to follow forget(), which sets the mark back to 0.
    s.app->with_state([](app::State& st) { st.last_seq = 1; });  // the normal pull, not the first sync
    while (rx.try_recv()) {
    }
    state.ResumeTiming();
    run(tavrin::sync::pull_blobs(*s.app, s.file, s.relay.url(), token));
    state.PauseTiming();
    int snapshots = 0;
    while (auto r = rx.try_recv()) {
      // The receiver can yield other things than events; those are passed over, and only events
      // named snapshot are counted.
      if (auto* v = std::get_if<tavrin_platform::BroadcastValue<tavrin::events::Event>>(&*r))
        snapshots += v->value.name() == "snapshot";
    }
    if (snapshots != 1) state.SkipWithError("not one snapshot");
    state.ResumeTiming();
  }
  // 499 and not 500: with the mark at 1, the first seeded blob counts as already taken in.
  state.SetItemsProcessed(state.iterations() * 499);
}
BENCHMARK(BM_PullPage500OneSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resets the peak resident size, so that the next reading is this run's.
void reset_peak() {
  // On Linux, writing 5 here sets VmHWM back to the current resident size. Without it a reading
  // would include the peak of the setup.
  std::ofstream("/proc/self/clear_refs") << "5";
}
// VmHWM is given in kB, so 204800 becomes 200 MB. Returns 0 where the file or the line doesn't
// exist.
double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_FirstSync50Chats400Slots(benchmark::State& state) {
  Setup s("first-sync");
  model::RosterBlob roster;
  std::vector<std::string> chats;
  for (int c = 0; c < 50; ++c) {
    model::ChatMeta meta;
    meta.id = "chat-" + std::to_string(c);
    meta.kind = "group";
    // The chats are not created on the device; it learns of them from the roster blob seeded
    // below.
    roster.chats.push_back(meta);
    chats.push_back(meta.id);
    for (int i = 0; i < 400; ++i) s.seed(model::ChatBlob{model::ChatBlob::Upsert{Setup::message(meta.id, i)}});
  }
  {
    // Built by hand because seed() takes only chat operations, and this blob is encrypted under
    // the label "roster".
    auto ct = tavrin::crypto::encrypt_json(s.dek, "roster", roster);
    tavrin_test::FakeRelay::Blob b;
    b.id = "roster-blob";
    b.kind = "roster";
    b.ciphertext = keys::b64(std::string(ct->begin(), ct->end()));
    b.uploader = "another device";
    s.relay.seed_blob(s.identity.pubkey(), std::move(b));
  }
  const std::string token = s.relay.issue_token(s.id);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.forget(chats);
    // Comes after forget(), so the peak covers the sync and not the clearing. What is resident at
    // this point still counts towards it.
    reset_peak();
    state.ResumeTiming();
    run(tavrin::sync::pull(*s.app, s.relay.url(), token));
    state.PauseTiming();
    peak = std::max(peak, peak_mb());
    // Checks the last chat as a sample: all 400 of its messages must be in the store, or the time
    // would be that of an incomplete sync.
    if (s.app->store().all("chat-49").size() != 400) state.SkipWithError("history not loaded");
    state.ResumeTiming();
  }
  state.counters["peak_rss_mb"] = peak;
  // 20000 messages per iteration; the roster blob is not counted.
  state.SetItemsProcessed(state.iterations() * 50 * 400);
}
BENCHMARK(BM_FirstSync50Chats400Slots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
