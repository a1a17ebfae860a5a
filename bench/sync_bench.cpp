// Relay work of the sync engine against the fake relay on loopback: one
// older-history page of 100 slots (beside fetching once, then decrypting the
// same blobs and inserting them directly), and a presence refresh of 50
// Devices (beside the machine-list request alone).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "cli/app/app.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/keys.hpp"
#include "cli/model/message.hpp"
#include "cli/sync/history.hpp"
#include "cli/sync/presence.hpp"
#include "platform/runtime.hpp"
#include "relay_device.hpp"
#include "support/fake_relay.hpp"

namespace fs = std::filesystem;
namespace app = tavrin::app;
namespace keys = tavrin::keys;
namespace model = tavrin::model;

namespace {

using tavrin_bench::run;

struct Setup : tavrin_bench::RelayDevice {
  std::string chat = "chat-bench";

  explicit Setup(const std::string& name) : RelayDeviceOn(name) {}

  // Gives each message its own upload item, encrypted with the Device's dek under the label
  // "chat"; BM_DecryptAndInsertOlder100Slots must decrypt with the same pair. The slot, keep-first
  // flag and group come from the op itself. Bodies are near equal in size: for i = 42 the text is
  // 10 + 200 = 210 characters.
  void upload_messages(int n) {
    tavrin::relay::RelayClient client;
    const std::string token = relay.issue_token(id);
    for (int i = 0; i < n; ++i) {
      auto m = model::Message::create(chat, model::Author::you(),
                                      model::Body::text("message " + std::to_string(i) + std::string(200, 'x')));
      model::ChatBlob op{model::ChatBlob::Upsert{m}};
      auto ct = tavrin::crypto::encrypt_json(dek, "chat", op);
      tavrin::relay::UploadItem item;
      item.id = model::uuid_v4();
      item.kind = "chat";
      item.ciphertext = std::string(ct->begin(), ct->end());
      auto [slot, keep] = op.slot();
      item.slot = slot;
      item.keep_first = keep;
      item.group = op.group();
      run(client.put_blob(relay.url(), token, item));
    }
  }
  // Puts the store back to the same start before each timed pass: no chat is retained, and the
  // history bound returns to 2^40, the bound the direct benchmark also passes to group_page. The
  // cast matters, since shifting a plain int by 40 would overflow.
  void reset_history() {
    app->store().retain_chats({});
    app->store().set_history_before(chat, std::int64_t(1) << 40);
  }
};

void BM_OlderMessagesFrom100Slots(benchmark::State& state) {
  Setup s("older");
  s.upload_messages(100);
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_history();
    state.ResumeTiming();
    auto n = run(tavrin::sync::older_messages_from(*s.app, s.file, s.chat));
    // A page of any other length marks the run as failed, so the time of a partial page is not
    // taken for a full one.
    if (n != 100) state.SkipWithError("not 100 messages");
  }
}
// Wall-clock time counts the waiting on loopback, which this thread's CPU time would leave out.
BENCHMARK(BM_OlderMessagesFrom100Slots)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptAndInsertOlder100Slots(benchmark::State& state) {
  Setup s("direct");
  s.upload_messages(100);
  const std::string token = s.relay.issue_token(s.id);
  // Fetched once before the loop, so the timed part holds no request.
  auto page = run(s.app->relay().group_page(s.relay.url(), token, model::relay_name(s.chat), 100, std::int64_t(1) << 40));
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_history();
    state.ResumeTiming();
    std::vector<model::Message> list;
    // Walks the page back to front, so insert_older gets the messages in the reverse of the page's
    // order.
    for (auto it = page.first.rbegin(); it != page.first.rend(); ++it) {
      auto bytes = keys::unb64(it->blobs.back().ciphertext);
      auto op = tavrin::crypto::decrypt_json<model::ChatBlob>(s.dek, "chat", tavrin::crypto::as_text(*bytes));
      // The get throws for any other kind of op; upload_messages writes only upserts.
      list.push_back(std::get<model::ChatBlob::Upsert>(op->value).message);
    }
    s.app->store().insert_older(list);
  }
}
BENCHMARK(BM_DecryptAndInsertOlder100Slots)->Unit(benchmark::kMillisecond)->UseRealTime();

// A relay listing 50 Devices of the identity, all in the roster.
void fill_presence(Setup& s) {
  // The roster is rebuilt from empty: this Device first, then 49 generated ones, 1 + 49 = 50.
  s.app->with_state([&](app::State& st) {
    st.devices.clear();
    model::Device me;
    me.id = s.id;
    st.devices.push_back(me);
  });
  for (int i = 0; i < 49; ++i) {
    auto m = keys::Machine::generate();
    // The relay and the roster must know a machine by the same public key, so both take it from m.
    s.relay.add_machine(s.identity.pubkey(), s.identity.box_pubkey(), m.pubkey(), m.box_pubkey());
    s.app->with_state([&](app::State& st) {
      model::Device d;
      d.id = m.pubkey();
      d.name = "device " + std::to_string(i);
      st.devices.push_back(d);
    });
  }
}

void BM_PresenceRefresh50Devices(benchmark::State& state) {
  Setup s("presence");
  fill_presence(s);
  const std::string token = s.relay.issue_token(s.id);
  // Nothing is reset between passes, so later ones refresh state that an earlier one has already
  // handled.
  for (auto _ : state) run(tavrin::sync::refresh_presence(*s.app, s.relay.url(), token));
}
BENCHMARK(BM_PresenceRefresh50Devices)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MachineList50Devices(benchmark::State& state) {
  Setup s("machines");
  fill_presence(s);
  const std::string token = s.relay.issue_token(s.id);
  // The list is otherwise unused; DoNotOptimize keeps it from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(run(s.app->relay().machines(s.relay.url(), token)));
}
BENCHMARK(BM_MachineList50Devices)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
