// Devices of one identity on temporary homes with real identity.json and
// machine.json, served by the fake relay, and helpers to run their relay
// operations and upload chat blobs under the account key.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/config/key_files.hpp"
#include "cli/model/keys.hpp"
#include "cli/model/message.hpp"
#include "cli/relay/relay.hpp"
#include "platform/log.hpp"
#include "support/async.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/env_guard.hpp"

namespace tavrin_test {

namespace keys = tavrin::keys;

// The identity every Device of a test joins, with its account key.
struct Account {
  keys::Identity identity = keys::Identity::from_master(keys::random_key());
  keys::Key32 dek = keys::random_key();
};

struct DeviceHome {
  // The relay comes from settings.json alone.
  std::shared_ptr<EnvGuard> env = [] {
    auto g = std::make_shared<EnvGuard>();
    g->unset("TAVRIN_RELAY_URL").unset("TAVRIN_DEFAULT_RELAY_URL").unset("TAVRIN_DEV");
    return g;
  }();
  std::unique_ptr<TempDir> home = std::make_unique<TempDir>("tavrin-sync");
  keys::MachineFile file;
  std::shared_ptr<app::App> app;
  std::string id;  // the machine public key
  std::string box;
  keys::Machine machine() const { return *file.machine(); }
};

struct DeviceOptions {
  bool holds_identity = true;   // writes identity.json
  bool on_relay = true;         // the relay knows the machine
  bool registered = true;       // machine.json's flag
  bool relay_url = true;        // settings.json names the fake relay
};

inline DeviceHome make_device(FakeRelay& relay, const Account& account, DeviceOptions o = {},
                              const std::string& name = "zulu") {
  DeviceHome d;
  const auto& home = d.home->path();
  if (o.holds_identity) {
    EXPECT_TRUE(tavrin::config::write_json_private(home / "identity.json",
                                                   keys::IdentityFile::create(account.identity))
                    .ok());
  }
  d.file.machine_secret = keys::b64(keys::random_key());
  d.file.identity_pubkey = account.identity.pubkey();
  d.file.content_pubkey = account.identity.box_pubkey();
  d.file.account_dek = keys::b64(account.dek);
  d.file.name = name;
  d.file.os = "linux";
  d.file.registered = o.registered;
  d.file.created_at = 1;
  EXPECT_TRUE(tavrin::config::write_json_private(home / "machine.json", d.file).ok());
  d.id = d.machine().pubkey();
  d.box = d.machine().box_pubkey();
  if (o.on_relay) relay.add_machine(account.identity.pubkey(), account.identity.box_pubkey(), d.id, d.box);
  d.app = load_app(home);
  if (d.app && o.relay_url) {
    EXPECT_TRUE(d.app->set_relay_url(relay.url()).ok());
  }
  return d;
}

// A roster record for a Device.
inline model::Device device_record(const std::string& id, const std::string& name, const std::string& box = "") {
  model::Device d;
  d.id = id;
  d.name = name;
  d.box_pubkey = box;
  return d;
}

// The RelayError a task throws, or none. Caught inside the task.
template <class F>
std::optional<tavrin::relay::RelayError> relay_error(F f) {
  return run([&]() -> tavrin_platform::Task<std::optional<tavrin::relay::RelayError>> {
    try {
      co_await f();
    } catch (const tavrin::relay::RelayError& e) {
      co_return e;
    }
    co_return std::nullopt;
  }());
}

// Uploads raw blob bytes into a relay group slot as the given machine.
inline void upload_blob(FakeRelay& relay, const std::string& uploader_id, const std::string& group,
                        const std::string& slot, bool keep_first, const std::string& bytes) {
  tavrin::relay::UploadItem item;
  item.id = model::uuid_v4();
  item.kind = "chat";
  item.ciphertext = bytes;
  item.slot = slot;
  item.keep_first = keep_first;
  item.group = group;
  tavrin::relay::RelayClient client;
  const std::string token = relay.issue_token(uploader_id);
  run(client.put_blob(relay.url(), token, item));
}

// Uploads a blob addressed to one machine as another would, and gives the
// id the relay chose for it.
inline std::string upload_directed(FakeRelay& relay, const Account& account, const std::string& uploader_id,
                                   const std::string& kind, const std::string& recipient) {
  tavrin::relay::UploadItem item;
  item.id = model::uuid_v4();
  item.kind = kind;
  item.recipient = recipient;
  item.ciphertext = "sealed";
  tavrin::relay::RelayClient client;
  run(client.put_blob(relay.url(), relay.issue_token(uploader_id), item));
  for (const auto& b : relay.blobs(account.identity.pubkey()))
    if (b.kind == kind && b.recipient == recipient) return b.id;
  ADD_FAILURE() << "the relay holds no " << kind << " blob";
  return "";
}

// Uploads a chat operation encrypted under the account key, as a Device of
// the account would: in its own slot of the chat's group (or of `group`).
inline void upload_chat_op(FakeRelay& relay, const Account& account, const std::string& uploader_id,
                           const model::ChatBlob& op, std::optional<std::string> group = std::nullopt) {
  auto ct = tavrin::crypto::encrypt_json(account.dek, "chat", op);
  ASSERT_TRUE(ct.ok());
  auto [slot, keep_first] = op.slot();
  upload_blob(relay, uploader_id, group.value_or(op.group()), slot, keep_first, std::string(ct->begin(), ct->end()));
}

inline model::ChatBlob upsert_op(const model::Message& m) { return model::ChatBlob{model::ChatBlob::Upsert{m}}; }

}  // namespace tavrin_test

namespace tavrin_test {
// What `f` wrote to standard error (the log), with the filter at debug.
template <class F>
std::string logged(F f) {
  tavrin_platform::log::set_filter("debug");
  ::testing::internal::CaptureStderr();
  f();
  std::string out = ::testing::internal::GetCapturedStderr();
  tavrin_platform::log::set_filter(tavrin_platform::log::kDefaultFilter);
  return out;
}
}  // namespace tavrin_test
