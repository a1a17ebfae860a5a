// The watcher of one registered shell session: keeps its card in step with
// the command without rewriting it on every byte, stops a command idle for
// too long, wakes the bot when a command it left running ends by itself,
// and forgets the session a while after its end. Also the clean-up at
// start-up of the cards an earlier process left live.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/model/job.hpp"
#include "cli/shell/sessions.hpp"
#include "platform/task.hpp"

namespace tavrin::shell {

// The card as last written by the watcher.
struct Marks {
  std::uint64_t total = 0;
  std::string state;
  Clock::time_point at;
};

// The session as the watcher reads it on one pass.
struct Observed {
  std::uint64_t total = 0;
  std::string state;  // the live state
  Clock::time_point last_output;
  Clock::time_point last_activity;
  bool asks = false;
  bool has_prompt = false;
};

// What one pass of the watcher does: rewrite the card now, stop the idle
// command now, or sleep until `until` (or a change of the session).
struct Step {
  enum class Kind { Refresh, StopIdle, Sleep };
  Kind kind = Kind::Sleep;
  Clock::time_point until;
};
Step next_step(const Marks& marks, const Observed& seen, Clock::time_point now, Clock::duration idle,
               const Timings& timings);

// The task body; started once per registered session and never awaited.
tavrin_platform::Task<void> watch(std::shared_ptr<app::App> app, SessionPtr session);

// The stop text of a command idle for `idle`.
std::string idle_reason(Clock::duration idle);

// The "command" job that tells the bot its command ended by itself, for a
// session whose call returned while it ran and that has a card.
std::optional<model::Job> wake_job(app::App& app, const Sessions& registry, const std::string& session_id);

// Whether a command card still shows its call as under way (running, or
// the message still streaming): on a card an earlier process left, one
// its turn never closed.
bool call_shown_open(const model::Message& card);

// Marks as stopped the cards of this Device's bots that an earlier process
// left live, and ends the calls they still show as under way; in the same
// pass ends every other message of those bots it left thinking or
// streaming (Sessions::close_stale_reply). Blocking.
void close_stale_rows(app::App& app);

}  // namespace tavrin::shell
