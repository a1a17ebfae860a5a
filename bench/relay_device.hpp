// A Device of a fresh identity on a temporary data directory, known to the
// fake relay on loopback (in this process, or another: see relay_child.hpp),
// for the benchmarks of relay work; and the runtime their tasks run on.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/app/app.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/config/config.hpp"
#include "cli/model/keys.hpp"
#include "platform/runtime.hpp"
#include "support/fake_relay.hpp"

namespace tavrin_bench {

// Sets up an App whose machine a relay already knows, and runs tasks against it on one runtime
// shared by the whole process. The relay type is a template parameter that needs only add_machine
// and url here, so an in-process relay and one in a child process fit alike. The constructor
// writes the machine file, registers the same keys on the relay, loads the App and gives it the
// relay's address last.
inline tavrin_platform::Runtime& runtime() {
  static tavrin_platform::Runtime rt(2);
  return rt;
}

template <class T>
T run(tavrin_platform::Task<T> t) {
  return runtime().block_on(std::move(t));
}

template <class Relay>
struct RelayDeviceOn {
  // Declared first and so destroyed last, after the app that talks to it.
  Relay relay;
  tavrin::keys::Identity identity = tavrin::keys::Identity::from_master(tavrin::keys::random_key());
  tavrin::keys::Key32 dek = tavrin::keys::random_key();
  std::filesystem::path home;
  tavrin::keys::MachineFile file;
  std::shared_ptr<tavrin::app::App> app;
  std::string id;

  explicit RelayDeviceOn(const std::string& name) {
    namespace keys = tavrin::keys;
    // The process id keeps parallel runs apart; within one process, objects alive together need
    // different names, or the second would wipe the first one's directory.
    home = std::filesystem::temp_directory_path() / ("tavrin-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    file.machine_secret = keys::b64(keys::random_key());
    file.identity_pubkey = identity.pubkey();
    file.content_pubkey = identity.box_pubkey();
    file.account_dek = keys::b64(dek);
    file.name = "bench";
    file.os = "linux";
    file.registered = true;
    (void)tavrin::config::write_json_private(home / "machine.json", file);
    // Derived from the file just written, so the keys the relay learns belong to the secret on
    // disk.
    auto m = *file.machine();
    id = m.pubkey();
    relay.add_machine(identity.pubkey(), identity.box_pubkey(), id, m.box_pubkey());
    tavrin::config::Config c;
    c.home = home;
    auto r = tavrin::app::App::load(c, {.installers = tavrin::serve::subsystems()});
    if (!r) throw std::runtime_error(r.message());
    app = *r;
    (void)app->set_relay_url(relay.url());
  }
  ~RelayDeviceOn() {
    // The app goes before its directory is deleted; a copy of this pointer kept elsewhere would
    // outlive the files.
    app.reset();
    std::filesystem::remove_all(home);
  }
  RelayDeviceOn(const RelayDeviceOn&) = delete;
  RelayDeviceOn& operator=(const RelayDeviceOn&) = delete;
};

using RelayDevice = RelayDeviceOn<tavrin_test::FakeRelay>;

}  // namespace tavrin_bench
