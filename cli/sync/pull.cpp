/*
 * Brings this Device up to date from the relay's blobs, with `last_seq` marking how far it got.
 * While that mark is 0, `pull` first takes in the non-chat blobs and then each chat's recent
 * history, quietly, and a completed first sync ends in one snapshot. `pull_blobs` then reads on
 * from the mark page by page. The non-chat blobs have to come first, since the list of chats to
 * fetch is read from the state they fill.
 */
#include "cli/sync/pull.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/model/message.hpp"
#include "cli/relay/relay.hpp"
#include "cli/app/names.hpp"
#include "cli/sync/apply.hpp"
#include "cli/sync/history.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::Task;

namespace {

constexpr const char* kPullTarget = "tavrin::sync";

std::string listed_kinds(std::initializer_list<std::string_view> kinds) {
  std::string out;
  for (auto kind : kinds) {
    if (!out.empty()) out += ',';
    out += kind;
  }
  return out;
}

// Sets the App's quiet flag for a scope and clears it on every way out.
class QuietScope {
 public:
  // The scope ends by storing false, not the earlier value, so one nested in another would end the
  // outer one's silence too early.
  QuietScope(app::App& app, bool quiet) : app_(app) { app_.quiet().store(quiet); }
  ~QuietScope() { app_.quiet().store(false); }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  app::App& app_;
};

std::int64_t last_seq(app::App& app) {
  return app.with_state([](app::State& s) { return s.last_seq; });
}

void send_snapshot(app::App& app) {
  app::prime_names(app);
  app.emit(events::Event{events::Snapshot{app.snapshot()}});
}

}  // namespace

namespace bk = model::blob_kind;
// Apart from `kChat` this has to match `kPullKinds`: after the first sync `last_seq` jumps to the
// relay's head, so older blobs of a kind left out here would not be listed to a fresh Device.
const std::string kFirstSyncKinds = listed_kinds({bk::kRoster, bk::kMachine, bk::kCredentials, bk::kJob, bk::kJobCancel,
                                                  bk::kJobResult, bk::kRequest, bk::kResponse});
const std::string kPullKinds = listed_kinds({bk::kRoster, bk::kChat, bk::kMachine, bk::kCredentials, bk::kJob,
                                             bk::kJobCancel, bk::kJobResult, bk::kRequest, bk::kResponse});

Task<void> pull_blobs(app::App& app, keys::MachineFile machine, std::string relay, std::string token,
                      tavrin_platform::CancellationToken cancel) {
  for (;;) {
    const std::int64_t since = last_seq(app);
    const std::string kinds = kPullKinds;
    auto page = co_await app.relay().list_blobs(relay, token, since, kinds, cancel);
    const auto& blobs = page.first;
    if (blobs.empty()) co_return;
    // A page of 19 blobs is applied with the quiet flag off; at 20 the flag is on and one snapshot
    // stands for the page.
    const bool big = blobs.size() >= kQuietPage;
    // Points into `page`, so it must not outlive this round of the loop.
    std::vector<const relay::BlobIn*> held;
    {
      QuietScope quiet(app, big);
      for (const auto& blob : blobs) {
        // A big batch's results reach their jobs after the app has the
        // snapshot that shows the batch.
        if (big && blob.kind == bk::kJobResult)
          held.push_back(&blob);
        else
          apply_blob(app, machine, blob);
        // The maximum keeps the mark from moving back: from 6, a page with seqs 7, 5, 9 leaves it
        // at 9.
        app.with_state([&](app::State& s) { s.last_seq = std::max(s.last_seq, blob.seq); });
      }
    }
    app.save_state_now();
    if (big) {
      // The scope above has ended, so the quiet flag is off both for this snapshot and for the
      // held results applied after it.
      send_snapshot(app);
      app.turns_changed();
    }
    for (const auto* blob : held) apply_blob(app, machine, *blob);
    if (last_seq(app) <= since) {
      log::debug(kPullTarget, "the relay listed nothing newer", {{"since", std::to_string(since)}});
      co_return;
    }
  }
}

Task<FirstSync> first_sync_quietly(app::App& app, keys::MachineFile machine, std::string relay, std::string token,
                                   tavrin_platform::CancellationToken cancel) {
  std::int64_t since = 0;
  std::optional<std::int64_t> head;
  for (;;) {
    const std::string kinds = kFirstSyncKinds;
    auto page = co_await app.relay().list_blobs(relay, token, since, kinds, cancel);
    // Only the first reply's head is kept, so a blob that lands beyond it while this sync runs is
    // still listed by the normal pull.
    if (!head) head = page.second;
    if (page.first.empty()) break;
    std::int64_t top = since;
    for (const auto& blob : page.first) {
      apply_blob(app, machine, blob);
      top = std::max(top, blob.seq);
    }
    if (top <= since) break;
    since = top;
  }
  if (*head == 0) co_return FirstSync::empty;

  const auto chat_ids = app.with_state([](app::State& s) {
    std::vector<std::string> ids;
    ids.reserve(s.chats.size());
    for (const auto& c : s.chats) ids.push_back(c.id);
    return ids;
  });
  for (const auto& chat_id : chat_ids) {
    const std::string group = model::relay_name(chat_id);
    const std::optional<std::int64_t> newest;
    std::vector<relay::GroupSlot> slots;
    bool more = false;
    bool missing = false;
    try {
      auto page = co_await app.relay().group_page(relay, token, group, kFirstSyncHistory, newest, cancel);
      slots = std::move(page.first);
      more = page.second;
    } catch (const RelayError& e) {
      if (e.status() != 404) throw;
      missing = true;
    }
    // A single 404 gives up the whole first sync. `last_seq` is still 0, so `pull_blobs` then
    // lists from the start, chats included.
    if (missing) co_return FirstSync::no_group_pages;

    for (const auto& slot : slots)
      for (const auto& blob : slot.blobs) apply_blob(app, machine, blob);
    std::optional<std::int64_t> before;
    if (more && !slots.empty()) before = slots.front().place;
    try {
      app.store().set_history_before(chat_id, before);
    } catch (const std::exception& e) {
      log::error(kPullTarget, "recording where the chat begins", {{"error", e.what()}, {"chat_id", chat_id}});
    }
    std::uint64_t count = slots.size();
    while (count < kFirstSyncHistory && app.history_is_partial(chat_id)) {
      const std::uint64_t stored = co_await older_messages_from(app, machine, chat_id);
      // A page that stored nothing still counts as one, which bounds the loop: starting from 380
      // slots, at most 20 more pages are fetched.
      count += std::max<std::uint64_t>(stored, 1);
    }
  }
  // Not `since`, which has seen non-chat blobs only: with the head at 120 and the last non-chat
  // blob at 80, the pull goes on after 120 and does not list the chat blobs in between again.
  app.with_state([&](app::State& s) { s.last_seq = *head; });
  co_return FirstSync::done;
}

Task<void> pull(app::App& app, std::string relay, std::string token, tavrin_platform::CancellationToken cancel) {
  const auto machine = app.machine_file();
  if (!machine) co_return;  // nothing to open blobs with
  if (last_seq(app) == 0) {
    FirstSync outcome = FirstSync::empty;
    // Kept and rethrown below, so that `turns_changed` runs with the quiet flag cleared even when
    // the first sync fails part way.
    std::exception_ptr failure;
    {
      QuietScope quiet(app, true);
      try {
        outcome = co_await first_sync_quietly(app, *machine, relay, token, cancel);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!failure && outcome == FirstSync::done) {
      app.save_state_now();
      send_snapshot(app);
    }
    app.turns_changed();
    if (failure) std::rethrow_exception(failure);
    if (outcome == FirstSync::no_group_pages) {
      // The records taken in quietly go through again with their events.
      const std::string kinds = listed_kinds({bk::kRoster, bk::kMachine});
      auto page = co_await app.relay().list_blobs(relay, token, 0, kinds, cancel);
      for (const auto& blob : page.first) apply_blob_contents(app, *machine, blob);
    }
  }
  co_await pull_blobs(app, *machine, std::move(relay), std::move(token), cancel);
}

}  // namespace tavrin::sync
