// Blobs as the other Devices of an account make them (envelopes under the
// account key, boxes sealed to one Device), put on the fake relay or handed
// to the applier as the relay would list them, and a Device with a peer it
// knows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/relay/crypto.hpp"
#include "cli/relay/relay.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/sync/apply.hpp"
#include "cli/turns/turn_job.hpp"
#include "tests/cli/requests/two_devices.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {

template <class T>
std::string account_bytes(const Account& account, const std::string& kind, const T& record) {
  auto ct = tavrin::crypto::encrypt_json(account.dek, kind, record);
  EXPECT_TRUE(ct.ok());
  return ct ? std::string(ct->begin(), ct->end()) : std::string();
}

template <class T>
std::string sealed_bytes(const std::string& box_pubkey, const T& record) {
  auto ct = tavrin::crypto::seal_json(box_pubkey, record);
  EXPECT_TRUE(ct.ok());
  return ct ? std::string(ct->begin(), ct->end()) : std::string();
}

inline tavrin::relay::BlobIn blob_in(const std::string& id, const std::string& kind, const std::string& bytes,
                                     std::int64_t seq = 1) {
  tavrin::relay::BlobIn b;
  b.id = id;
  b.kind = kind;
  b.ciphertext = tavrin::keys::b64(bytes);
  b.seq = seq;
  return b;
}

// Puts a blob on the relay as `uploader` does; the relay keeps the id.
inline std::string put_blob(FakeRelay& relay, const std::string& uploader, const std::string& kind,
                            const std::string& bytes, std::optional<std::string> recipient = std::nullopt) {
  tavrin::relay::UploadItem item;
  item.id = "blob-" + model::uuid_v4();
  item.kind = kind;
  item.recipient = std::move(recipient);
  item.ciphertext = bytes;
  tavrin::relay::RelayClient client;
  run(client.put_blob(relay.url(), relay.issue_token(uploader), item));
  return item.id;
}

// The blob as the relay lists it now.
inline tavrin::relay::BlobIn listed(FakeRelay& relay, const Account& account, const std::string& id) {
  for (const auto& b : relay.blobs(account.identity.pubkey())) {
    if (b.id != id) continue;
    tavrin::relay::BlobIn out;
    out.id = b.id;
    out.kind = b.kind;
    out.seq = b.seq;
    out.ciphertext = b.ciphertext;
    out.recipient_machine_pubkey = b.recipient;
    return out;
  }
  ADD_FAILURE() << "the relay holds no blob " << id;
  return {};
}

// This Device ("me") on the relay with a relay URL, and a peer of the same
// account that me knows with its box key and as seen by presence.
struct PeerFixture : ::testing::Test {
  FakeRelay relay;
  Account account;
  DeviceHome me = make_device(relay, account);
  tavrin::keys::Machine peer = tavrin::keys::Machine::generate();
  model::Device peer_record = [this] {
    auto d = device_record(peer.pubkey(), "peer", peer.box_pubkey());
    d.os = "linux";
    return d;
  }();

  PeerFixture() {
    relay.add_machine(account.identity.pubkey(), account.identity.box_pubkey(), peer.pubkey(), peer.box_pubkey());
    tavrin::runtime::use_executor(tavrin_test::runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
    me.app->push_machine_blob_if_changed();  // me joins its own Device list
    me.app->with_state([&](app::State& s) {
      app::upsert_device(s.devices, peer_record);
      s.device_seen[peer_record.id] = 1;
    });
  }

  // Tasks that blobs started (deletions, served requests, jobs) hold the
  // App; the test ends when only it does, and the command watchers are gone.
  ~PeerFixture() override {
    if (!me.app) return;
    tavrin::shell::sessions(*me.app).shutdown(*me.app);
    EXPECT_TRUE(eventually(
        [&] { return tavrin::shell::sessions(*me.app).watchers() == 0 && me.app.use_count() == 1; }));
  }

  // A chat of me's roster, put straight into its state and saved.
  model::Chat add_chat(const std::string& title, std::vector<std::string> bot_ids = {}, std::string id = "") {
    model::Chat c;
    c.id = id.empty() ? "chat-" + model::uuid_v4() : std::move(id);
    c.kind = "group";
    c.title = title;
    c.bot_ids = std::move(bot_ids);
    c.created_at = model::now_seconds();
    me.app->with_state([&](app::State& s) { s.chats.push_back(c); });
    me.app->save_state_now();
    return c;
  }
  void apply(const tavrin::relay::BlobIn& blob) { tavrin::sync::apply_blob(*me.app, me.file, blob); }
  std::string put(const std::string& kind, const std::string& bytes, std::optional<std::string> recipient = {}) {
    return put_blob(relay, peer.pubkey(), kind, bytes, std::move(recipient));
  }
  bool deleted(const std::string& blob_id) {
    return eventually([&] { return !relay.requests("DELETE", "/v1/blobs/" + blob_id).empty(); });
  }
};

}  // namespace tavrin_test
