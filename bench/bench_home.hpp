// What the benchmarks on a data directory share: a machine.json with fresh
// secrets, so that the App loads as a Device.
#pragma once

#include <filesystem>

#include "cli/config/config.hpp"
#include "cli/model/keys.hpp"

namespace tavrin_bench {

inline void write_machine(const std::filesystem::path& home) {
  tavrin::keys::MachineFile m;
  m.machine_secret = tavrin::keys::b64(tavrin::keys::random_key());
  m.identity_pubkey = tavrin::keys::b64(tavrin::keys::random_key());
  m.content_pubkey = tavrin::keys::b64(tavrin::keys::random_key());
  m.account_dek = tavrin::keys::b64(tavrin::keys::random_key());
  m.name = "bench";
  m.os = "linux";
  (void)tavrin::config::write_json_private(home / "machine.json", m);
}

}  // namespace tavrin_bench
