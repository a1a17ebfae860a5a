// Shared helpers of the application state tests: a data directory with or
// without an identity, a loaded App, the events it emitted and the rows of
// its outbox read through a connection of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/model/keys.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace tavrin_test {

namespace app = tavrin::app;
namespace model = tavrin::model;
namespace events = tavrin::events;

// Writes a machine.json with fresh secrets; the Device runs `os`.
inline tavrin::keys::MachineFile write_machine(const std::filesystem::path& home, const std::string& name = "zulu",
                                               const std::string& os = "linux") {
  std::filesystem::create_directories(home);
  tavrin::keys::MachineFile m;
  m.machine_secret = tavrin::keys::b64(tavrin::keys::random_key());
  m.identity_pubkey = tavrin::keys::b64(tavrin::keys::random_key());
  m.content_pubkey = tavrin::keys::b64(tavrin::keys::random_key());
  m.account_dek = tavrin::keys::b64(tavrin::keys::random_key());
  m.name = name;
  m.os = os;
  m.created_at = 1;
  EXPECT_TRUE(tavrin::config::write_json_private(home / "machine.json", m).ok());
  return m;
}

// The test's handle on the App: when the last reference goes, the App's
// background work is cancelled and awaited, so nothing it started outlives
// the test or meets the runtime gone.
inline std::shared_ptr<app::App> load_app(const std::filesystem::path& home, app::LoadOptions options = {}) {
  tavrin::config::Config c;
  c.home = home;
  if (options.installers.empty()) options.installers = tavrin::serve::subsystems();
  auto r = app::App::load(c, options);
  if (!r) ADD_FAILURE() << r.message();
  if (!r) return nullptr;
  std::shared_ptr<app::App> owned = *r;
  app::App* raw = owned.get();
  // The stop holds the last references: the App goes when its stop ends,
  // and the test's end waits for that even when one of the App's own tasks
  // let go last, on a runtime thread, where the stop cannot be awaited.
  return std::shared_ptr<app::App>(raw, [owned = std::move(owned), hold = hold_test_end()](app::App*) mutable {
    end_tasks([app = std::move(owned), hold = std::move(hold)](std::chrono::seconds bound) {
      return app->stop_work(bound);
    });
  });
}

// Every event emitted since the receiver subscribed, in order.
inline std::vector<events::Event> drain(app::EventReceiver& rx) {
  std::vector<events::Event> out;
  while (auto r = rx.try_recv()) {
    if (auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&*r)) out.push_back(v->value);
  }
  return out;
}

inline std::vector<std::string> names(const std::vector<events::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.name());
  return out;
}

struct OutboxRow {
  std::string id;
  std::string kind;
  std::optional<std::string> slot;
  std::optional<std::string> group;
  std::vector<std::uint8_t> ciphertext;
};

inline std::vector<OutboxRow> outbox_rows(const std::filesystem::path& home) {
  SQLite::Database db((home / "tavrin.sqlite3").string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT id, kind, slot_name, group_name, ciphertext FROM outbox ORDER BY position");
  std::vector<OutboxRow> out;
  while (st.executeStep()) {
    OutboxRow r;
    r.id = st.getColumn(0).getString();
    r.kind = st.getColumn(1).getString();
    if (!st.getColumn(2).isNull()) r.slot = st.getColumn(2).getString();
    if (!st.getColumn(3).isNull()) r.group = st.getColumn(3).getString();
    auto col = st.getColumn(4);
    const auto* p = static_cast<const std::uint8_t*>(col.getBlob());
    r.ciphertext.assign(p, p + col.getBytes());
    out.push_back(std::move(r));
  }
  return out;
}

inline void exec_on(const std::filesystem::path& home, const std::string& sql) {
  SQLite::Database db((home / "tavrin.sqlite3").string(), SQLite::OPEN_READWRITE);
  db.exec(sql);
}

// This Device's record as the roster keeps it.
inline model::Device this_device(app::App& a) {
  auto d = a.local_device();
  EXPECT_TRUE(d.has_value());
  return d.value_or(model::Device{});
}

// A bot on this Device (registered in the Device list first).
inline model::Bot new_bot(app::App& a, const std::string& name) {
  a.push_machine_blob_if_changed();  // puts this Device into the Device list
  model::Bot b;
  b.name = name;
  b.runner_id = a.this_device_id().value_or("");
  b.provider = "anthropic";
  auto r = a.create_bot_with_dm(b);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.message());
  return r ? r->first : b;
}

inline model::Message bot_text(const std::string& chat_id, const std::string& bot_id, const std::string& text,
                               model::MessageState state = model::MessageState::complete()) {
  auto m = model::Message::create(chat_id, model::Author::bot(bot_id), model::Body::text(text));
  m.state = std::move(state);
  return m;
}

}  // namespace tavrin_test
