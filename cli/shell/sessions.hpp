// The registry of command cards: which chat, bot, tool call and card every
// shell session belongs to. It keeps each card in step with its session,
// stops the oldest commands beyond the process-wide limit, hands commands
// that outlive their turn over once, and stops the commands whose chat or
// bot is gone or whose process quits. One per process, in the App's slot.
//
// Locks: `entries` and the card lock are plain locks held for short
// sections and never together; sessions are stopped with neither held.
// Every card rewrite is a whole read, change and upsert under the card lock,
// and the App's own locks are only ever taken inside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/model/body.hpp"
#include "cli/model/message.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::tools::bash_session {
class BashSession;
}

namespace tavrin::app {
class App;
}

namespace tavrin::shell {

using Clock = std::chrono::steady_clock;
using tavrin_agent::tools::bash_session::BashSession;
using SessionPtr = std::shared_ptr<BashSession>;

// How many commands may run at once in the process, and how long one may
// go without output or input before it is stopped.
struct Limits {
  std::size_t max_live = 8;
  Clock::duration idle = std::chrono::seconds(1800);
};

// The rhythm of the card watchers.
struct Timings {
  // A changed card is rewritten once output has been quiet this long...
  Clock::duration settle = std::chrono::milliseconds(500);
  // ...and at least this often while output keeps coming.
  Clock::duration max_interval = std::chrono::seconds(2);
  // Whole seconds of quiet after which a command that asks for input, or
  // one whose output ends in a prompt, counts as waiting.
  std::chrono::seconds asking{2};
  std::chrono::seconds prompt{20};
  // How long an ended command stays in the registry, so the bot can still
  // read its output.
  Clock::duration keep_after_end = std::chrono::seconds(1800);
};

struct Entry {
  std::string chat_id;
  std::string bot_id;
  std::string call_id;
  std::optional<std::string> message_id;  // the card; none for a call without one
  SessionPtr session;                      // set once the command runs on a terminal
  bool outlived_call = false;              // the call returned while the command ran
};

// A caller's change of a card message, or of its command run.
using MessageChange = std::function<void(model::Message&)>;
using RunChange = std::function<void(model::CommandRun&)>;

// "running", "waiting", "checking" and "asking".
bool is_live_state(const std::string& state);

// The state of a command that has not ended, from whether it asks for
// input, whether its output ends in a prompt, and how long it has been
// quiet (counted in whole seconds).
std::string live_state(bool asks, bool has_prompt, Clock::duration quiet, const Timings& timings = {});
std::string live_state(const BashSession& session, Clock::time_point now, const Timings& timings = {});

// Fills a card's run and summary from its session.
void follow(model::CommandRun& run, std::string& summary, const BashSession& session,
            const Timings& timings = {}, Clock::time_point now = Clock::now());

// The last 20 non-blank lines of `text`, trailing white space removed, in
// text order.
std::vector<std::string> last_lines(const std::string& text);

class Sessions {
 public:
  explicit Sessions(Limits limits = {}, Timings timings = {});
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // ---- lookups ----
  void begin(const std::string& chat_id, const std::string& bot_id, const std::string& call_id,
             const std::string& message_id);
  SessionPtr find(const std::string& chat_id, const std::string& bot_id, const std::string& session_id) const;
  std::optional<std::string> card(const std::string& chat_id, const std::string& call_id) const;
  std::optional<std::string> command(const std::string& chat_id, const std::string& bot_id,
                                     const std::string& session_id) const;
  bool contains(const std::string& session_id) const;
  // Whether an entry has this message as its card.
  bool has_card(const std::string& message_id) const;
  void forget(const std::string& session_id);
  Limits limits() const { return limits_; }
  const Timings& timings() const { return timings_; }
  // The first entry whose call returned while its command ran, with that
  // session.
  std::optional<Entry> outlived(const std::string& session_id) const;

  // ---- a session starts on a terminal: attached to its call's entry (or
  // a new one), the oldest commands beyond the limit stopped, the card
  // refreshed and its watcher started on `ex` ----
  void insert(std::shared_ptr<app::App> app, const tavrin_platform::Executor& ex, const std::string& chat_id,
              const std::string& bot_id, const std::string& key, SessionPtr session);

  // ---- card rewrites ----
  bool sync_row(app::App& app, const std::string& session_id);
  void call_ended(app::App& app, const std::string& chat_id, const std::string& call_id, const std::string& card_id,
                  bool is_error, const std::string& text, const MessageChange& change);
  void update_card(app::App& app, const std::string& chat_id, const std::string& card_id, const RunChange& change);
  void abandon_call(app::App& app, const std::string& chat_id, const std::string& call_id,
                    const std::string& card_id);
  void hand_over(app::App& app, const std::string& chat_id, const std::string& bot_id);
  void hand_over_card(app::App& app, const std::string& chat_id, const std::string& card_id,
                      const SessionPtr& session);
  void bot_waits(app::App& app, const std::string& chat_id, const std::string& bot_id,
                 const std::string& session_id);
  // Marks a card an earlier process left live as stopped, re-read under
  // the card lock: skipped when it was created after this registry, or
  // when it is no longer live. True when it was rewritten.
  bool close_stale(app::App& app, const std::string& chat_id, const std::string& card_id);
  // Ends a message other than a command card that an earlier process left
  // thinking or streaming, as a stop ends it: a reply keeps its text and is
  // complete (one without text goes), a tool card is stopped. Skipped when
  // it was created after this registry. True when it changed.
  bool close_stale_reply(app::App& app, const std::string& chat_id, const std::string& message_id);

  // ---- stopping ----
  void stop_chat(const std::string& chat_id);
  void close_orphans(app::App& app);
  void shutdown(app::App& app);
  // Awaits the reader and waiter of every session (the waiter reaps its
  // command), each within `bound`; false when some did not end in time.
  tavrin_platform::Task<bool> join(tavrin_platform::Clock::duration bound);

  // Fired by shutdown and by the registry's end: ends the watchers' wait
  // after a command ended.
  const tavrin_platform::CancellationToken& closing() const { return closing_; }
  // The number of watcher tasks running, and a receiver that sees it change.
  std::size_t watchers() const { return watcher_count_.get(); }
  tavrin_platform::WatchReceiver<std::size_t> watcher_changes() const { return watcher_count_.subscribe(); }
  void watcher_started();
  void watcher_ended();

 private:
  // Reads the card, lets `change` edit it and stores it when `change`
  // returns true; all under the card lock.
  bool edit_card(app::App& app, const std::string& chat_id, const std::string& card_id,
                 const std::function<bool(model::Message&)>& change);
  // The card of the session follows it; with `end_call`, its call is
  // shown ended too.
  bool sync_row(app::App& app, const std::string& session_id, bool end_call);
  // The same for a card and its session already looked up.
  bool sync_card(app::App& app, const std::string& chat_id, const std::string& card_id, const SessionPtr& session,
                 bool end_call);

  const Limits limits_;
  const Timings timings_;
  const double created_at_;  // Unix seconds
  tavrin_platform::CancellationToken closing_;
  mutable std::mutex entries_mu_;
  std::vector<Entry> entries_;
  std::mutex card_mu_;
  std::mutex watcher_mu_;
  tavrin_platform::WatchSender<std::size_t> watcher_count_{0};
};

// The App's registry, in its slot.
Sessions& sessions(app::App& app);
// Installs the App's registry with these limits and this rhythm. Its
// commands stop with the App's work: before the background tasks are
// cancelled, and they are reaped once those have ended. Those of a chat or
// bot the App deletes stop at once.
tavrin_platform::Result<void> install(app::App& app, Limits limits = {}, Timings timings = {});

}  // namespace tavrin::shell
