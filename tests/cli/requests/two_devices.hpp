// Two Devices of one identity with their own key bundles on temporary
// homes, each knowing the other as online: the asker A and the Runner B,
// which runs the bots. The test is the relay between them: it opens A's
// queued "request" rows with B's box secret and hands them to B's serving
// side, and opens B's "response" rows with A's secret for A's delivery.
// The fake relay takes the deletions of consumed blobs.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "cli/relay/crypto.hpp"
#include "cli/model/request.hpp"
#include "cli/requests/ask.hpp"
#include "cli/requests/serve.hpp"
#include "support/eventually.hpp"
#include "support/spawned.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {

// A queued directed blob: its id, recipient and sealed bytes.
struct DirectedRow {
  std::string id;
  std::string recipient;
  std::vector<std::uint8_t> sealed;
};

inline std::vector<DirectedRow> directed_rows(const std::filesystem::path& home, const std::string& kind) {
  SQLite::Database db((home / "tavrin.sqlite3").string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT id, recipient, ciphertext FROM outbox WHERE kind = ? ORDER BY position");
  st.bind(1, kind);
  std::vector<DirectedRow> out;
  while (st.executeStep()) {
    DirectedRow r;
    r.id = st.getColumn(0).getString();
    r.recipient = st.getColumn(1).getString();
    auto col = st.getColumn(2);
    const auto* p = static_cast<const std::uint8_t*>(col.getBlob());
    r.sealed.assign(p, p + col.getBytes());
    out.push_back(std::move(r));
  }
  return out;
}

class TwoDevices : public ::testing::Test {
 protected:
  using Json = tavrin_platform::Json;

  void SetUp() override {
    a = make_device(relay, account, {}, "alpha");
    b = make_device(relay, account, {.holds_identity = false}, "bravo");
    ASSERT_TRUE(a.app && b.app);
    a.app->push_machine_blob_if_changed();
    b.app->push_machine_blob_if_changed();
    introduce(a, b);
    introduce(b, a);
  }

  // Commands started on a Device's terminals end with the test, and so do
  // the watchers that follow their cards.
  void TearDown() override {
    for (auto* d : {&a, &b}) {
      if (!d->app) continue;
      tavrin::shell::sessions(*d->app).shutdown(*d->app);
      EXPECT_TRUE(eventually([&] { return tavrin::shell::sessions(*d->app).watchers() == 0; }));
    }
  }

  // `to` learns `other` as an online Device with its box key.
  static void introduce(DeviceHome& to, DeviceHome& other) {
    const auto record = other.app->local_device();
    ASSERT_TRUE(record);
    to.app->with_state([&](app::State& s) {
      app::upsert_device(s.devices, *record);
      s.online.insert(record->id);
    });
  }

  // A bot whose Runner is B, with its direct chat; A holds both too.
  std::pair<model::Bot, std::string> runner_bot(const std::string& name) {
    const auto made = b.app->create_bot_with_dm([&] {
      model::Bot bot;
      bot.name = name;
      bot.runner_id = b.id;
      bot.provider = "anthropic";
      return bot;
    }());
    EXPECT_TRUE(made.ok()) << (made ? "" : made.message());
    a.app->with_state([&](app::State& s) {
      s.bots.push_back(made->first);
      s.chats.push_back(made->second);
    });
    return {made->first, made->second.id};
  }

  // Stores a message on both Devices.
  void store_both(const model::Message& m) {
    a.app->upsert_message(m, false);
    b.app->upsert_message(m, false);
  }

  // The blobs of `kind` that `from` queued for `to` since the last call,
  // opened with the addressee's box secret.
  template <class T>
  std::vector<T> carried_from(const DeviceHome& from, const DeviceHome& to, const std::string& kind) {
    std::vector<T> out;
    for (const auto& row : directed_rows(from.home->path(), kind)) {
      if (!carried.insert(row.id).second) continue;
      EXPECT_EQ(row.recipient, to.id);
      auto opened = tavrin::crypto::unseal_json<T>(to.machine().box_secret(), tavrin::crypto::as_text(row.sealed));
      EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.message());
      if (opened) out.push_back(std::move(*opened));
    }
    return out;
  }
  std::vector<model::Request> carried_requests() { return carried_from<model::Request>(a, b, "request"); }
  std::vector<model::Response> carried_responses() { return carried_from<model::Response>(b, a, "response"); }

  // Waits until A has queued `count` new requests.
  std::vector<model::Request> wait_requests(std::size_t count) {
    std::vector<model::Request> got;
    EXPECT_TRUE(eventually([&] {
      for (auto& r : carried_requests()) got.push_back(std::move(r));
      return got.size() >= count;
    }));
    return got;
  }

  // B serves one request to its end, as its applier would.
  void serve_on_b(model::Request request, const std::string& blob_id = "blob-request") {
    run(tavrin::requests::serve_now(b.app, std::move(request), blob_id));
  }

  // A asks B and the test carries the request there and the answer back.
  tavrin_platform::Result<Json> round_trip(const std::string& verb, Json body) {
    Spawned<tavrin_platform::Result<Json>> asked(tavrin::requests::ask(*a.app, b.id, verb, std::move(body)));
    for (auto& request : wait_requests(1)) serve_on_b(std::move(request));
    for (auto& response : carried_responses()) tavrin::requests::hand_over(*a.app, std::move(response));
    return asked.result();
  }

  // B's serving side for one request built here, as if A had sent it.
  std::optional<model::Response> served(const std::string& verb, Json body, double age = 0) {
    model::Request r;
    r.id = "req-" + model::uuid_v4();
    r.verb = verb;
    r.requested_by = a.id;
    r.body = std::move(body);
    r.created_at = model::now_seconds() - age;
    serve_on_b(r);
    auto responses = carried_responses();
    EXPECT_LE(responses.size(), 1u);
    if (responses.empty()) return std::nullopt;
    EXPECT_EQ(responses[0].request_id, r.id);
    return responses[0];
  }
  // The answer as the asker sees it: the body, or {"error": text}.
  static Json shown(const std::optional<model::Response>& r) {
    if (!r) return Json("no answer");
    if (r->error) return Json{{"error", *r->error}};
    return r->body;
  }

  FakeRelay relay;
  Account account;
  DeviceHome a;
  DeviceHome b;
  std::set<std::string> carried;
};

}  // namespace tavrin_test
