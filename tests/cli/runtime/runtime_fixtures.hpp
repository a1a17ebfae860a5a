// Helpers of the job runtime tests: Device A as a real App on a temporary
// home, and the key bundles of further Devices (B, C, ...) whose sealed
// blobs the tests open from A's outbox, answering as those Devices would.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../app/app_fixtures.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/job.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/runtime/remote_jobs.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace tavrin_test {

struct Peer {
  tavrin::keys::Machine keys;
  model::Device device;
};

struct RemoteFixture {
  TempDir dir;
  std::shared_ptr<app::App> a;
  // The tests' own tasks that wait on A's jobs.
  tavrin_platform::TaskGroup tasks{"remote jobs test"};

  explicit RemoteFixture(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    write_machine(dir / "a", "alpha");
    a = load_app(dir / "a");
    a->push_machine_blob_if_changed();  // A joins its own Device list
    tavrin::runtime::use_executor(tavrin_test::runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
    tavrin::runtime::set_remote_timings({limit, {}});
  }
  ~RemoteFixture() {
    tavrin_test::end_tasks(tasks);
    tavrin::runtime::set_remote_timings({});
  }

  // A further Device known to A, with a key bundle of its own.
  Peer peer(const std::string& name, bool online = true) {
    auto file = write_machine(dir / name, name);
    auto keys = file.machine();
    EXPECT_TRUE(keys.ok());
    model::Device d;
    d.id = keys->pubkey();
    d.name = name;
    d.os = "linux";
    d.box_pubkey = keys->box_pubkey();
    a->with_state([&](app::State& s) {
      app::upsert_device(s.devices, d);
      if (online) s.online.insert(d.id), s.listed_online.insert(d.id);
    });
    return Peer{*keys, d};
  }
  void set_relay() { ASSERT_TRUE(a->set_relay_url("http://127.0.0.1:9").ok()); }

  model::Bot bot_on(const std::string& name, const std::string& runner) {
    model::Bot b;
    b.name = name;
    b.runner_id = runner;
    b.provider = "anthropic";
    auto r = a->create_bot_with_dm(b);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.message());
    return r ? r->first : b;
  }
  std::string dm_of(const std::string& bot_id) {
    auto chats = a->with_state([](app::State& s) { return s.chats; });
    for (const auto& c : chats)
      if (c.bot_ids == std::vector<std::string>{bot_id}) return c.id;
    return {};
  }
  model::Chat group(const std::vector<std::string>& bot_ids) {
    model::ChatMeta meta;
    meta.kind = "group";
    meta.bot_ids = bot_ids;
    auto c = a->create_chat(meta);
    EXPECT_TRUE(c.ok());
    return c ? *c : model::Chat{};
  }

  // The directed blobs of a kind in A's outbox, opened with the peer's secret.
  template <class Record>
  std::vector<Record> opened(const std::string& kind, const Peer& peer) {
    std::vector<Record> out;
    for (const auto& row : outbox_rows(dir / "a")) {
      if (row.kind != kind) continue;
      auto r = tavrin::crypto::unseal_json<Record>(peer.keys.box_secret(), tavrin::crypto::as_text(row.ciphertext));
      if (r) out.push_back(*r);
    }
    return out;
  }
  std::size_t count(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& row : outbox_rows(dir / "a")) n += row.kind == kind;
    return n;
  }
  std::vector<std::string> notices(const std::string& chat_id) {
    std::vector<std::string> out;
    for (const auto& m : a->store().all(chat_id))
      if (const auto* n = std::get_if<model::Body::Notice>(&m.body.value)) out.push_back(n->text);
    return out;
  }
  bool registered(const std::string& job_id) { return a->known_turns().count(job_id) > 0; }
  std::size_t sent_rows() { return a->store().sent_jobs().size(); }
};

// Waits until A's outbox holds more than `n` "job" blobs for the peer and
// gives the one at `n`: the job was queued, so its waiter is registered.
inline tavrin_platform::Task<model::Job> job_at(RemoteFixture& f, const Peer& peer, std::size_t n) {
  for (;;) {
    auto jobs = f.opened<model::Job>("job", peer);
    if (jobs.size() > n) co_return jobs[n];
    co_await tavrin_platform::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits for the "job.finished" event of each id (a group run's for an
// empty id), in any order; gives the job events of those ids as seen.
inline tavrin_platform::Task<std::vector<std::string>> finished(app::EventReceiver& rx,
                                                               std::vector<std::string> ids) {
  std::vector<std::string> seen;
  const auto wanted = [&](const std::string& job_id, const std::string& bot_id) {
    for (const auto& id : ids)
      if (id.empty() ? bot_id.empty() : id == job_id) return true;
    return false;
  };
  while (!ids.empty()) {
    auto r = co_await rx.recv();
    auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
    if (!v) continue;
    if (const auto* s = std::get_if<events::JobStarted>(&v->value.value); s && wanted(s->job_id, s->bot_id))
      seen.push_back("job.started");
    if (const auto* f = std::get_if<events::JobFinished>(&v->value.value); f && wanted(f->job_id, f->bot_id)) {
      seen.push_back("job.finished");
      auto it = std::find_if(ids.begin(), ids.end(),
                             [&](const std::string& id) { return id.empty() ? f->bot_id.empty() : id == f->job_id; });
      ids.erase(it);
    }
  }
  co_return seen;
}

}  // namespace tavrin_test
