#include "cli/sync/session.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/relay.hpp"
#include "cli/relay_io/deletes.hpp"
#include "cli/sync/presence.hpp"
#include "cli/sync/pull.hpp"
#include "cli/relay_io/registration.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

namespace {

constexpr const char* kSyncSessionTarget = "tavrin::sync";

using Frame = relay::SyncFrame;

// What the socket's reader hands the session: a frame that steers the next
// pass, or the error that ends the connection.
struct ReaderEvent {
  std::optional<Frame> frame;
  std::optional<RelayError> error;
};

// The open socket and its silence deadline, shared by the session and the
// reader task (which may outlive the session by the moment its read takes
// to fail after the socket was closed).
struct Connection {
  Connection(relay::SyncSocket s, std::shared_ptr<Timing> t) : socket(std::move(s)), timing(std::move(t)) {}
  relay::SyncSocket socket;
  std::shared_ptr<Timing> timing;
  std::atomic<Clock::rep> deadline{0};

  Clock::time_point due() const { return Clock::time_point(Clock::duration(deadline.load())); }
  void set_due(Clock::time_point when) { deadline.store(when.time_since_epoch().count()); }
  void heard() { set_due(timing->now() + kSilenceLimit); }
};

// Closes the socket on every way out of a connected session, so that the
// reader ends.
struct CloseOnExit {
  std::shared_ptr<Connection> connection;
  ~CloseOnExit() { connection->socket.abort(); }
};

Task<void> read_frames(std::shared_ptr<Connection> c, tavrin_platform::Sender<ReaderEvent> tx) {
  for (;;) {
    std::optional<std::string> text;
    std::optional<RelayError> failure;
    try {
      text = co_await c->socket.read_text();
      if (!text) failure.emplace("the relay closed the sync socket");
    } catch (const RelayError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure.emplace(std::string("sync socket: ") + e.what());
    }
    if (failure) {
      tx.try_send(ReaderEvent{std::nullopt, std::move(failure)});
      co_return;
    }
    if (auto frame = relay::read_sync_frame(*text)) tx.try_send(ReaderEvent{*frame, std::nullopt});
  }
}

// True once the silence deadline has passed (frames move it on
// meanwhile); false when cancelled first.
Task<bool> silence(std::shared_ptr<Connection> c) {
  for (;;) {
    const auto due = c->due();
    if (c->timing->now() >= due) co_return true;
    if (!co_await c->timing->sleep_until(due)) co_return false;
  }
}

Task<void> send_ping(std::shared_ptr<Connection> c) { co_await c->socket.ping(); }

// A wake from App::wake_sync asks for proof that the socket still works:
// a Ping written before the (shortened) deadline. The write is raced
// itself, not a task spawned for it: when the deadline wins, the race
// cancels the write and awaits it, so no ping outlives the session that
// holds the socket.
Task<void> ping_within_deadline(std::shared_ptr<Connection> c) {
  auto written = tavrin_platform::detail::capture(send_ping(c));
  auto limit = c->timing->sleep_until(c->due());
  auto outcome = co_await tavrin_platform::race(std::move(written), std::move(limit));
  if (outcome.index() == 1) {
    // The deadline ends early only when the whole wait is cancelled.
    if (!std::get<1>(outcome)) tavrin_platform::throw_operation_aborted();
    throw RelayError("the sync socket took no ping");
  }
  if (auto e = std::get<0>(outcome)) std::rethrow_exception(e);
}

bool same_machine(app::App& app, const std::string& pubkey) {
  const auto file = app.machine_file();
  if (!file) return false;
  const auto machine = file->machine();
  return machine && machine->pubkey() == pubkey;
}

// The upload of `item`, which gives up its bytes: a queued file can be
// 100 MB, and the drain need not hold it twice while it is sent.
relay::UploadItem upload_of(app::OutboxItem& item) {
  relay::UploadItem up;
  up.id = item.id;
  up.kind = item.kind;
  up.recipient = item.recipient;
  // From the pointer: an assign from the vector's iterators builds a
  // temporary text of the whole item first, a third copy of a 100 MB file.
  up.ciphertext.assign(reinterpret_cast<const char*>(item.ciphertext.data()), item.ciphertext.size());
  std::vector<std::uint8_t>().swap(item.ciphertext);
  if (item.slot) {
    up.slot = item.slot->name;
    up.keep_first = item.slot->keep_first;
  }
  up.group = item.group_name;
  return up;
}

// Whether the item read from the queue is still there under its id.
bool still_queued(app::App& app, const std::string& id) {
  try {
    return app.store().outbox_holds(id);
  } catch (const std::exception& e) {
    throw RelayError(e.what());
  }
}

// The ids of a batch that the relay took or refused for good, removed
// from the queue in one transaction with the metadata row.
struct Acknowledged {
  app::App& app;
  std::vector<std::string> ids;

  void remove() {
    if (ids.empty()) return;
    try {
      app.store().remove_outbox_items_with_state(ids, app.metadata_copy());
    } catch (const std::exception& e) {
      throw RelayError(e.what());
    }
    ids.clear();
  }
  // On the way out with another failure, which stays the one reported: the
  // items left queued go up again later, which is harmless.
  void remove_keeping_failure() {
    try {
      remove();
    } catch (const RelayError& e) {
      log::warn(kSyncSessionTarget, "could not remove sent blobs from the outbox; they will be sent again",
                {{"error", e.message()}, {"count", std::to_string(ids.size())}});
    }
  }
};

Task<void> connected(app::App& app, std::shared_ptr<Timing> timing, std::string relay, std::string machine_key,
                     std::string token, relay::SyncSocket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket), timing);
  CloseOnExit close_on_exit{conn};
  conn->heard();
  conn->socket.on_frame([c = conn.get()] { c->heard(); });
  auto [tx, rx] = tavrin_platform::unbounded_channel<ReaderEvent>();
  const auto ex = co_await boost::asio::this_coro::executor;
  app.tasks().spawn(ex, read_frames(conn, std::move(tx)), "sync socket reader");

  const bool was_required = app.relay_update_required().exchange(false);
  const bool had_problem = app.clear_relay_problem();
  const bool was_connected = app.relay_connected().exchange(true);
  if (was_required || had_problem || !was_connected) app.emit_relay_status();
  app.with_state([](app::State& s) { s.machine_blob_hash.reset(); });

  bool pull_wanted = true;
  bool presence_wanted = true;
  bool credentials_check = true;
  std::uint64_t wakes_seen = app.wake_count();

  for (;;) {
    if (!same_machine(app, machine_key) || app.relay_url() != relay) {
      disconnected(app);
      co_return;
    }
    const std::uint64_t generation = app.sync_generation();
    token = co_await token_or_register(app, relay);
    app.push_machine_blob_if_changed();
    co_await drain_outbox(app, relay, token, *timing);
    co_await drain_group_deletes(app, relay, token);
    co_await drain_blob_deletes(app, relay, token);
    if (presence_wanted) co_await refresh_presence(app, relay, token);
    if (pull_wanted) {
      co_await pull(app, relay, token);
      if (credentials_check) {
        credentials_check = false;
        app.push_credentials_if_owed();
      }
    }
    if (app.presence_due().exchange(false)) co_await refresh_presence(app, relay, token);
    app.turns_changed();

    // A wake_sync that came while the pass ran, before its subscription,
    // still asks for its ping.
    std::size_t ended_by = 1;
    if (app.wake_count() == wakes_seen) {
      // The losers end quietly: this race is run after nearly every pass.
      auto next = rx.readable();
      auto wake = woken_after(app, generation);
      auto quiet = silence(conn);
      ended_by = co_await tavrin_platform::first_woken(std::move(next), std::move(wake), std::move(quiet));
      if (ended_by == 0) {
        auto got = rx.try_recv();
        if (!got) throw RelayError("the relay closed the sync socket");
        if (got->error) throw *got->error;
        pull_wanted = got->frame == Frame::blobs;
        presence_wanted = got->frame == Frame::machines;
        continue;
      }
    }
    if (ended_by == 1) {
      const std::uint64_t wakes = app.wake_count();
      if (wakes != wakes_seen) {
        wakes_seen = wakes;
        conn->set_due(std::min(conn->due(), timing->now() + kWakePingLimit));
        co_await ping_within_deadline(conn);
      }
      pull_wanted = true;
      presence_wanted = false;
    } else {
      throw RelayError("the sync socket went silent");
    }
  }
}

Task<void> run_session(app::App& app, std::shared_ptr<Timing> timing) {
  const auto file = app.machine_file();
  if (!file) {
    if (!co_await timing->sleep_for(kMachinePoll)) tavrin_platform::throw_operation_aborted();
    co_return;
  }
  const auto relay = app.relay_url();
  if (!relay) {
    const std::uint64_t generation = app.sync_generation();
    auto pause = timing->sleep_for(kNoRelayWait);
    auto wake = woken_after(app, generation);
    (void)co_await tavrin_platform::first_woken(std::move(pause), std::move(wake));
    co_return;
  }
  const auto machine = file->machine();
  if (!machine) throw RelayError(machine.message());
  if (unencrypted_remote(*relay))
    log::warn(kSyncSessionTarget, "the relay is not reached over https; its requests and bearer tokens travel unencrypted");
  if (!file->registered) co_await ensure_registered(app, *relay);
  std::string token = co_await token_or_register(app, *relay);
  auto socket = co_await app.relay().sync_socket(*relay, token);
  co_await connected(app, std::move(timing), *relay, machine->pubkey(), std::move(token), std::move(socket));
}

}  // namespace

Task<bool> woken_after(app::App& app, std::uint64_t generation) {
  co_return co_await app.sync_woken_after(generation);
}

bool unencrypted_remote(const std::string& relay) {
  const auto scheme_end = relay.find("://");
  if (scheme_end != std::string::npos && relay.compare(0, scheme_end, "https") == 0) return false;
  std::string authority = scheme_end == std::string::npos ? relay : relay.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.rfind(':'));
  }
  host = tavrin_platform::text::ascii_lower(host);
  if (host == "localhost" || host == "::1") return false;
  // 127.0.0.0/8, written as an address.
  if (host.rfind("127.", 0) == 0 &&
      std::all_of(host.begin(), host.end(), [](char ch) { return ch == '.' || std::isdigit(static_cast<unsigned char>(ch)); }))
    return false;
  return true;
}

Task<void> session(app::App& app, std::shared_ptr<Timing> timing) {
  // The socket's reads and writes and the races below stay on one strand.
  co_await tavrin_platform::on_strand(run_session(app, std::move(timing)));
}

Task<void> drain_outbox(app::App& app, std::string relay, std::string token, Timing& timing,
                        CancellationToken cancel) {
  for (;;) {
    std::vector<app::OutboxItem> batch;
    try {
      batch = app.store().outbox_head(kOutboxBatchItems, kOutboxBatchBytes);
    } catch (const std::exception& e) {
      throw RelayError(e.what());
    }
    if (batch.empty()) co_return;
    // An item leaves the queue only after the relay acknowledged (or
    // refused) it; whatever ends the batch early removes those first. A
    // crash before that sends them again, and the relay stores an upload of
    // the same id as that blob once more.
    Acknowledged done{app, {}};
    bool busy = false;
    try {
      // The uploads of the next few items wait in the HTTP client behind
      // the one in flight, each sent the moment the relay took the one
      // before it: the relay gets them in queue order, and none after a
      // refusal or a failure.
      relay::Uploads uploads = app.relay().uploads(relay, token, cancel);
      std::size_t pushed = 0;
      bool more = true;
      for (std::size_t taken = 0; taken < batch.size(); ++taken) {
        while (more && pushed < batch.size() && pushed - taken <= kOutboxUploadsAhead) {
          if (cancel.is_cancelled()) throw tavrin_platform::Cancelled();
          auto& item = batch[pushed];
          // A slot item overwritten (or a group dropped) since the batch
          // was read ends it: the next read finds the newer item in its
          // place, so blobs reach the relay in queue order as they would
          // one by one.
          if (pushed > 0 && !still_queued(app, item.id)) {
            more = false;
            break;
          }
          uploads.push(upload_of(item));
          ++pushed;
        }
        if (taken == pushed) break;
        auto& item = batch[taken];
        std::optional<RelayError> failure;
        bool sent = true;
        try {
          sent = co_await uploads.next() != std::nullopt;
        } catch (const RelayError& e) {
          failure = e;
        }
        // Held back, as the one before it did not go through cleanly (a
        // refusal for good): it heads the next batch.
        if (!sent) break;
        if (failure) {
          const auto status = failure->status();
          if (status == 429) {
            busy = true;
            break;
          }
          if (!status || *status == 401 || *status < 400 || *status > 499) throw *failure;
          log::warn(kSyncSessionTarget, "relay rejected blob; dropping", {{"error", failure->message()}, {"kind", item.kind}});
          if (item.kind == model::blob_kind::kCredentials)
            app.with_state([](app::State& s) { s.credentials_uploaded = false; });
        }
        done.ids.push_back(std::move(item.id));
      }
    } catch (...) {
      done.remove_keeping_failure();
      throw;
    }
    done.remove();
    if (busy) {
      const auto slept = co_await tavrin_platform::or_cancel(cancel, timing.sleep_for(kBusyPause));
      if (!slept) throw tavrin_platform::Cancelled();
      if (!*slept) tavrin_platform::throw_operation_aborted();
    }
  }
}

}  // namespace tavrin::sync
