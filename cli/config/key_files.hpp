// The key files of the data directory: identity.json (the master secret,
// only on the Device where the identity was created or restored) and
// machine.json (this Device's machine secret, the identity's public keys,
// the shared account key and the Device's facts). Both are read with
// config::read_json and written with config::write_json_private; secrets
// are decoded only when a bundle or the account key is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/model/keys.hpp"
#include "platform/record.hpp"

namespace tavrin::keys {

struct IdentityFile {
  std::string master_secret;  // base64url of the 32-byte master secret
  std::int64_t created_at = 0;

  IdentityFile() = default;
  IdentityFile(const IdentityFile&) = default;
  IdentityFile(IdentityFile&&) = default;
  IdentityFile& operator=(const IdentityFile&) = default;
  IdentityFile& operator=(IdentityFile&&) = default;
  ~IdentityFile();

  // A record of the bundle's secret, stamped now (0 before 1970).
  static IdentityFile create(const Identity& identity);
  // The bundle of the stored secret.
  Result<Identity> identity() const;

  static const tavrin_platform::record::Spec<IdentityFile>& record_spec();
};

struct MachineFile {
  std::string machine_secret;   // base64url of this Device's 32-byte secret
  std::string identity_pubkey;  // the identity's Ed25519 public key text
  std::string content_pubkey;   // the identity's X25519 content box key text
  std::string account_dek;      // base64url of the shared 32-byte account key
  std::string name;
  std::string os;
  std::string os_version;
  std::string model;
  bool registered = false;               // the relay has accepted this machine
  std::optional<std::string> relay_url;  // the relay it was set up with
  std::int64_t created_at = 0;

  MachineFile() = default;
  MachineFile(const MachineFile&) = default;
  MachineFile(MachineFile&&) = default;
  MachineFile& operator=(const MachineFile&) = default;
  MachineFile& operator=(MachineFile&&) = default;
  ~MachineFile();

  Result<Machine> machine() const;
  Result<Key32> dek() const;
  MachineFile clone() const { return *this; }

  static const tavrin_platform::record::Spec<MachineFile>& record_spec();
};

}  // namespace tavrin::keys
