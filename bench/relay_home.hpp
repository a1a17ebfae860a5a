// What the relay benchmarks share: a data directory whose machine is
// registered on the fake relay under a fresh identity, loaded as an App
// that points at that relay.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/app/app.hpp"
#include "cli/config.hpp"
#include "cli/keys.hpp"
#include "support/fake_relay.hpp"

namespace tavrin_bench {

// Builds a temporary home with fresh keys, registers its machine on a fake relay inside this
// process, and loads an App from it. The order matters: the machine file is on disk before the
// load, and the relay knows the machine before the App gets its address. The destructor takes this
// apart in reverse, the App first and then the directory.
struct RelayHome {
  tavrin_test::FakeRelay relay;
  tavrin::keys::Identity identity = tavrin::keys::Identity::from_master(tavrin::keys::random_key());
  tavrin::keys::Key32 dek = tavrin::keys::random_key();
  std::filesystem::path home;
  tavrin::keys::MachineFile file;
  std::shared_ptr<tavrin::app::App> app;
  std::string id;

  explicit RelayHome(const std::string& name) {
    namespace fs = std::filesystem;
    namespace keys = tavrin::keys;
    home = fs::temp_directory_path() / ("tavrin-bench-" + name + "-" + std::to_string(::getpid()));
    // A run that was killed leaves its directory behind, and process ids come round again, so an
    // old one is cleared first.
    fs::remove_all(home);
    fs::create_directories(home);
    file.machine_secret = keys::b64(keys::random_key());
    file.identity_pubkey = identity.pubkey();
    file.content_pubkey = identity.box_pubkey();
    file.account_dek = keys::b64(dek);
    file.name = "bench";
    file.os = "linux";
    file.registered = true;
    (void)tavrin::config::write_json_private(home / "machine.json", file);
    auto m = *file.machine();
    // The machine's public key doubles as its id, here and in the relay's registration.
    id = m.pubkey();
    relay.add_machine(identity.pubkey(), identity.box_pubkey(), id, m.box_pubkey());
    tavrin::config::Config c;
    c.home = home;
    auto r = tavrin::app::App::load(c);
    if (!r) throw std::runtime_error(r.message());
    app = *r;
    (void)app->set_relay_url(relay.url());
  }
  ~RelayHome() {
    app.reset();
    std::filesystem::remove_all(home);
  }
  // A copy would delete the same directory a second time, under an app still using it.
  RelayHome(const RelayHome&) = delete;
  RelayHome& operator=(const RelayHome&) = delete;
};

}  // namespace tavrin_bench
