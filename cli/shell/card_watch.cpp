/*
 * Runs one coroutine per shell session that keeps the command's card current, and closes cards
 * that an earlier process left open. Each pass of watch reads the session through observe and lets
 * next_step decide whether to stop the command, rewrite the card or sleep until a change or a
 * deadline. next_step works from its arguments alone, which keeps the timing rules apart from the
 * waiting. After the end come a last rewrite, a possible wake-up turn for the bot, and a delay
 * before the registry forgets the session.
 */
#include "cli/shell/card_watch.hpp"

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/tools/bash_session.hpp"
#include "cli/app/app.hpp"
#include "cli/runtime/jobs.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/number.hpp"

namespace tavrin::shell {

namespace asio = boost::asio;
namespace log = tavrin_platform::log;
using tavrin_agent::tools::bash_session::SessionEnd;
using tavrin_platform::Task;

namespace {

constexpr const char* kCardWatchTarget = "tavrin::shell";

enum class Woken { Changed, Closed, Deadline };

// `now` comes from the caller so that the live state and the deadlines of next_step are worked out
// from the same instant.
Observed observe(const BashSession& s, Clock::time_point now, const Timings& timings) {
  Observed o;
  o.total = s.total();
  o.last_output = s.last_output();
  o.last_activity = s.last_activity();
  o.asks = s.asks();
  o.has_prompt = s.prompt().has_value();
  o.state = live_state(o.asks, o.has_prompt, now - o.last_output, timings);
  return o;
}

// The change counter raced against the deadline; which one is polled first
// is the caller's draw, so neither side is always preferred.
Task<Woken> next_wake(tavrin_platform::WatchReceiver<std::uint64_t>* changes, Clock::time_point until,
                 bool change_first) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  // The index in the race's result follows the order of its arguments, so the change is 0 in this
  // branch and 1 in the other.
  if (change_first) {
    auto r = co_await tavrin_platform::race(changes->changed(), timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(r) ? Woken::Changed : Woken::Closed;
    co_return Woken::Deadline;
  }
  auto r = co_await tavrin_platform::race(timer.async_wait(asio::use_awaitable), changes->changed());
  if (r.index() == 1) co_return std::get<1>(r) ? Woken::Changed : Woken::Closed;
  co_return Woken::Deadline;
}

// Keeps the registry's count of running watchers, also when the task is
// dropped with the runtime.
struct Counted {
  Sessions& registry;
  explicit Counted(Sessions& r) : registry(r) { registry.watcher_started(); }
  ~Counted() { registry.watcher_ended(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

}  // namespace

Step next_step(const Marks& marks, const Observed& seen, Clock::time_point now, Clock::duration idle,
               const Timings& timings) {
  const auto idle_deadline = seen.last_activity + idle;
  // Reaching the deadline exactly is enough: with an idle limit of 10 minutes and the last
  // activity at 12:00, a pass at 12:10 stops the command.
  if (idle_deadline <= now) return {Step::Kind::StopIdle, now};
  auto deadline = idle_deadline;
  if (seen.total != marks.total || seen.state != marks.state) {
    // A rewrite waits until output has been quiet for `settle`, but no longer than `max_interval`
    // after the last one, so a command that prints without pause still gets its card updated. With
    // settle at 1 s and max_interval at 5 s, a card written at 0 s and output at 4.8 s give
    // min(5.8, 5) = 5 s.
    const auto due = std::min(seen.last_output + timings.settle, marks.at + timings.max_interval);
    if (due <= now) return {Step::Kind::Refresh, now};
    deadline = std::min(due, deadline);
  }
  // Silence alone turns "running" into "waiting", with no change of the session to wake the
  // watcher, so the sleep must end when that threshold is reached. As in live_state, `asks` takes
  // precedence over a prompt.
  if (seen.state == "running") {
    if (seen.asks) {
      deadline = std::min(deadline, seen.last_output + timings.asking);
    } else if (seen.has_prompt) {
      deadline = std::min(deadline, seen.last_output + timings.prompt);
    }
  }
  return {Step::Kind::Sleep, deadline};
}

std::string idle_reason(Clock::duration idle) {
  // Whole minutes, rounded down: 45 s gives 0 and takes the seconds branch, 119 s gives 1, and 120
  // s gives 2.
  const auto minutes = std::chrono::floor<std::chrono::seconds>(idle).count() / 60;
  if (minutes == 0) {
    const double seconds = std::chrono::duration<double>(idle).count();
    return fmt::format("Stopped after {} seconds without output", tavrin_platform::number::shortest_decimal(seconds));
  }
  if (minutes == 1) return "Stopped after 1 minute without output";
  return fmt::format("Stopped after {} minutes without output", minutes);
}

std::optional<model::Job> wake_job(app::App& app, const Sessions& registry, const std::string& session_id) {
  auto entry = registry.outlived(session_id);
  if (!entry || !entry->message_id || !entry->session) return std::nullopt;
  const auto end = entry->session->end();
  // A command stopped for a reason does not wake its bot; one that exited or was ended by a signal
  // does.
  if (!end || end->kind == SessionEnd::Kind::Reason) return std::nullopt;
  return runtime::command_job(app, entry->chat_id, entry->bot_id, *entry->message_id);
}

Task<void> watch(std::shared_ptr<app::App> app, SessionPtr session) {
  auto& registry = shell::sessions(*app);
  const Counted counted(registry);
  const auto id = session->id();
  const auto timings = registry.timings();
  const auto idle = registry.limits().idle;
  std::optional<tavrin_platform::WatchReceiver<std::uint64_t>> changes(session->changes());
  std::minstd_rand draw(std::random_device{}());
  const auto start = Clock::now();
  // insert has rewritten the card before it spawns this task, so the marks start from the session
  // as it is now and the first refresh waits for a difference.
  Marks marks{session->total(), live_state(*session, start, timings), start};

  for (;;) {
    if (session->end()) break;
    const auto now = Clock::now();
    const auto seen = observe(*session, now, timings);
    const auto step = next_step(marks, seen, now, idle, timings);
    if (step.kind == Step::Kind::StopIdle) {
      session->stop(idle_reason(idle));
      break;
    }
    if (step.kind == Step::Kind::Refresh) {
      registry.sync_row(*app, id);
      // The marks take the values read before the rewrite, so output that arrived during sync_row
      // still counts as a difference and leads to another refresh.
      marks = Marks{seen.total, seen.state, now};
      continue;
    }
    const bool change_first = (draw() & 1) != 0;
    const auto woken = co_await next_wake(&*changes, step.until, change_first);
    if (woken == Woken::Closed) break;
  }

  // The end: the card's last rewrite, then the bot's wake-up when the
  // command it left running ended by itself.
  registry.sync_row(*app, id);
  if (auto job = wake_job(*app, registry, id)) {
    // The wait for the chat's lock can be long, and meanwhile the entry may go, through forget or
    // close_orphans. So the registry is asked again under the lock, and no turn starts for a
    // session it no longer holds. Cancelling closing() ends the wait with no guard, and then no
    // turn starts either.
    auto lock = app->chat_lock(job->chat_id);
    auto locking = lock.lock();
    auto guard = co_await tavrin_platform::or_cancel(registry.closing(), std::move(locking));
    bool still = false;
    if (guard) {
      still = registry.contains(id);
      guard->unlock();
    }
    if (still) runtime::start_turn(app, std::move(*job));
  }
  // The delay below needs nothing but the id, so the watcher lets go of the session first; the
  // registry's entry still holds it, and find keeps returning it until forget.
  changes.reset();
  session.reset();
  if (registry.contains(id)) {
    (void)co_await tavrin_platform::sleep_for(timings.keep_after_end, registry.closing());
    registry.forget(id);
  }
}

bool call_shown_open(const model::Message& card) {
  const auto* tool = std::get_if<model::Body::Tool>(&card.body.value);
  if (tool && tool->is_running) return true;
  return std::holds_alternative<model::MessageState::Streaming>(card.state.value) ||
         std::holds_alternative<model::MessageState::Thinking>(card.state.value);
}

void close_stale_rows(app::App& app) {
  const auto me = app.this_device_id();
  if (!me) return;
  std::vector<model::Message> rows;
  try {
    rows = app.store().open_rows();
  } catch (const std::exception& e) {
    // A store that can't be read leaves the cards as they are; the failure is logged and not
    // passed to the caller.
    log::warn(kCardWatchTarget, "reading command cards", {{"error", e.what()}});
    return;
  }
  auto& registry = shell::sessions(app);
  for (const auto& m : rows) {
    const auto* author = std::get_if<model::Author::Bot>(&m.author.value);
    if (!author) continue;
    const auto bot = app.bot(author->bot_id);
    // Bots run by another Device are skipped, since their cards may belong to commands still
    // running there.
    if (!bot || bot->runner_id != *me) continue;
    if (registry.has_card(m.id)) continue;
    const auto* tool = std::get_if<model::Body::Tool>(&m.body.value);
    if (tool && tool->run) {
      // This row is a copy that may be out of date; close_stale makes the same test again on the
      // message it reads under the card lock.
      if (!is_live_state(tool->run->state) && !call_shown_open(m)) continue;
      registry.close_stale(app, m.chat_id, m.id);
      continue;
    }
    // A reply, a tool card or a question its turn was still writing when
    // that process ended.
    if (std::holds_alternative<model::MessageState::Streaming>(m.state.value) ||
        std::holds_alternative<model::MessageState::Thinking>(m.state.value))
      registry.close_stale_reply(app, m.chat_id, m.id);
  }
}

}  // namespace tavrin::shell
