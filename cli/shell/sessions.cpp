/*
 * Keeps the registry of the shell commands that calls have started and writes their progress into
 * the chat's cards. An entry starts without a session in begin, receives one in insert, which also
 * starts its watcher, and leaves by forget, by a call that ends without a session, or when its
 * chat or bot is deleted. entries_mu_ guards the list and card_mu_ makes reading and storing a
 * card one step. Methods copy what they need under entries_mu_ and release it before they stop a
 * command or edit a card. At quit, shutdown stops the commands and join awaits their tasks.
 */
#include "cli/shell/sessions.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "agent/tools/bash_session.hpp"
#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/shell/card_watch.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin::shell {

namespace uni = tavrin_platform::unicode;
using tavrin_agent::tools::bash_session::SessionEnd;

namespace {

constexpr std::size_t kCommandChars = 8000;
constexpr std::size_t kCardLines = 20;
constexpr const char* kQuitReason = "Stopped when Tavrin quit";

// Null when the message is not a tool card or its tool has no command.
model::CommandRun* run_of(model::Message& m) {
  auto* tool = std::get_if<model::Body::Tool>(&m.body.value);
  return tool && tool->run ? &*tool->run : nullptr;
}

std::optional<std::string> joined(const std::vector<std::string>& lines) {
  // No lines give no value instead of an empty string, so a card without output has its output
  // unset.
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// An entry whose command has not started yet has no session and matches no id.
bool has_session(const Entry& e, const std::string& session_id) {
  return e.session && e.session->id() == session_id;
}

bool running(const SessionPtr& s) { return s && !s->end(); }

// Looks at the message's state alone, where call_shown_open also counts a tool still marked as
// running.
bool shown_open(const model::Message& m) {
  return std::holds_alternative<model::MessageState::Streaming>(m.state.value) ||
         std::holds_alternative<model::MessageState::Thinking>(m.state.value);
}

}  // namespace

// live_state itself yields only the first two; a card in "checking" or "asking" counts as live
// too, so the code that closes cards covers those as well.
bool is_live_state(const std::string& state) {
  return state == "running" || state == "waiting" || state == "checking" || state == "asking";
}

std::string live_state(bool asks, bool has_prompt, Clock::duration quiet, const Timings& timings) {
  // Only whole seconds count: with `asking` at 3 s, a quiet of 2.9 s floors to 2 and stays
  // "running", and 3.0 s gives "waiting". Output newer than the caller's `now` makes the quiet
  // negative, which floors below zero and is no trouble.
  const auto whole = std::chrono::floor<std::chrono::seconds>(quiet);
  if (asks) return whole >= timings.asking ? "waiting" : "running";
  return has_prompt && whole >= timings.prompt ? "waiting" : "running";
}

std::string live_state(const BashSession& session, Clock::time_point now, const Timings& timings) {
  return live_state(session.asks(), session.prompt().has_value(), now - session.last_output(), timings);
}

void follow(model::CommandRun& run, std::string& summary, const BashSession& session, const Timings& timings,
            Clock::time_point now) {
  // Read once, so that the state, the summary and the outcome describe the same moment even if the
  // command ends while the card is being filled.
  const auto end = session.end();
  if (!end) {
    run.state = live_state(session, now, timings);
    summary = run.state == "waiting" ? "Waiting for input" : "Running";
  } else if (end->kind == SessionEnd::Kind::Exited && end->value == 0) {
    run.state = "exited";
    summary = tavrin_agent::tools::bash_session::command_summary(session.command());
  } else {
    // A non-zero exit shows as "failed", an end by a signal as "exited", and an end with a reason,
    // such as the idle text, as "stopped".
    run.state = end->kind == SessionEnd::Kind::Exited     ? "failed"
                : end->kind == SessionEnd::Kind::Signaled ? "exited"
                                                          : "stopped";
    summary = end->describe();
  }
  run.session_id = session.id();
  run.command = std::string(uni::take_chars(session.command(), kCommandChars));
  // Cleared as soon as the state is not "waiting", so an answered prompt does not linger on the
  // card.
  run.prompt = run.state == "waiting" ? session.prompt() : std::nullopt;
  run.output = joined(session.last_lines(kCardLines));
  run.outcome = end ? std::optional(end->describe()) : std::nullopt;
}

// Walks from the end of the text and skips blank lines, so the cap of kCardLines counts lines with
// content. "a\n\nb \n" yields "b", then "a", and the reversal puts them back in order as "a", "b".
std::vector<std::string> last_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest(text);
  while (out.size() < kCardLines && !rest.empty()) {
    const auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = uni::trim_end(line);
    if (!line.empty()) out.emplace_back(line);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- registry

Sessions::Sessions(Limits limits, Timings timings)
    : limits_(limits), timings_(timings), created_at_(config::now_secs()) {}

// Releases whatever still waits on closing(), such as a watcher's delay before it forgets its
// session.
Sessions::~Sessions() { closing_.cancel(); }

Sessions& sessions(app::App& app) { return app.slot<Sessions>(); }

tavrin_platform::Result<void> install(app::App& app, Limits limits, Timings timings) {
  app.install<Sessions>(limits, timings);
  // The stop comes in two parts: shutdown ends the commands and closes their cards, then join
  // waits for the sessions' tasks within the bound.
  app.add_stop_step({[](app::App& a) { sessions(a).shutdown(a); },
                     [](app::App& a, tavrin_platform::Clock::duration bound) { return sessions(a).join(bound); }});
  app.add_removal_step([](app::App& a) { sessions(a).close_orphans(a); });
  return {};
}

// Enters the card before there is a session, so has_card already knows it and close_stale_rows
// leaves it alone.
void Sessions::begin(const std::string& chat_id, const std::string& bot_id, const std::string& call_id,
                     const std::string& message_id) {
  std::lock_guard g(entries_mu_);
  entries_.push_back(Entry{chat_id, bot_id, call_id, message_id, nullptr, false});
}

SessionPtr Sessions::find(const std::string& chat_id, const std::string& bot_id,
                          const std::string& session_id) const {
  std::lock_guard g(entries_mu_);
  for (const auto& e : entries_) {
    // Chat and bot must match as well as the id, so a bot does not reach a session of another bot
    // or of another chat by its id.
    if (e.chat_id == chat_id && e.bot_id == bot_id && has_session(e, session_id)) return e.session;
  }
  return nullptr;
}

std::optional<std::string> Sessions::card(const std::string& chat_id, const std::string& call_id) const {
  std::lock_guard g(entries_mu_);
  for (const auto& e : entries_) {
    if (e.chat_id == chat_id && e.call_id == call_id) return e.message_id;
  }
  return std::nullopt;
}

std::optional<std::string> Sessions::command(const std::string& chat_id, const std::string& bot_id,
                                             const std::string& session_id) const {
  auto s = find(chat_id, bot_id, session_id);
  if (!s) return std::nullopt;
  return s->command();
}

bool Sessions::contains(const std::string& session_id) const {
  std::lock_guard g(entries_mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return has_session(e, session_id); });
}

bool Sessions::has_card(const std::string& message_id) const {
  std::lock_guard g(entries_mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.message_id && *e.message_id == message_id; });
}

void Sessions::forget(const std::string& session_id) {
  // Declared before the guard and therefore destroyed after it: if an entry holds the last
  // reference to a session, the session's destructor does not run under entries_mu_.
  std::vector<Entry> gone;  // released after the lock
  std::lock_guard g(entries_mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (has_session(*it, session_id)) {
      gone.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Gives a copy of the entry, and only when call_ended found the command still running; a command
// that ended within its call gives nothing, so wake_job makes no job for it.
std::optional<Entry> Sessions::outlived(const std::string& session_id) const {
  std::lock_guard g(entries_mu_);
  for (const auto& e : entries_) {
    if (e.outlived_call && has_session(e, session_id)) return e;
  }
  return std::nullopt;
}

void Sessions::insert(std::shared_ptr<app::App> app, const tavrin_platform::Executor& ex, const std::string& chat_id,
                      const std::string& bot_id, const std::string& key, SessionPtr session) {
  if (!session) return;
  std::vector<SessionPtr> chosen;
  bool quitting = false;
  {
    std::lock_guard g(entries_mu_);
    // A command whose shell started as the daemon began to quit is entered
    // too, so the stop's join awaits it, but stopped here: the stop may have
    // gone through the sessions it knew already. The stop cancels before it
    // collects under this lock, so each session is stopped by one or the other.
    quitting = closing_.is_cancelled();
    // Completes the entry that begin made for this call. Without one the session still gets an
    // entry, but with no card, so sync_row has nothing to rewrite for it.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.chat_id == chat_id && e.bot_id == bot_id && e.call_id == key && !e.session;
    });
    if (it != entries_.end()) {
      it->session = session;
    } else {
      entries_.push_back(Entry{chat_id, bot_id, key, std::nullopt, session, false});
    }
    // A session is counted once even if several entries hold it.
    std::vector<SessionPtr> live;
    for (const auto& e : entries_) {
      if (running(e.session) && std::find(live.begin(), live.end(), e.session) == live.end()) live.push_back(e.session);
    }
    // Entries are appended, so the front of the list was entered first and is stopped first. With
    // a limit of 4 and 6 live commands, the first 6 - 4 = 2 are chosen.
    if (live.size() > limits_.max_live) chosen.assign(live.begin(), live.begin() + (live.size() - limits_.max_live));
  }
  const auto reason = fmt::format("Stopped to make room for a newer command ({} at most)", limits_.max_live);
  // Stopping happens after entries_mu_ is released, so whatever a stop sets off can use the
  // registry.
  for (const auto& s : chosen) s->stop(reason);
  if (quitting) session->stop(kQuitReason);
  // Stopped for the quit, its card ends with its call, as the stop's own
  // rewrite ends those it knew.
  sync_row(*app, session->id(), quitting);
  // Taken before the call below, because `app` is moved into the watcher there.
  auto& tasks = app->tasks();
  tasks.spawn(ex, watch(std::move(app), std::move(session)), "watching a command card");
}

// The common path for changing a card. The message is read afresh under card_mu_, so two writers,
// say the watcher and the end of a call, can't overwrite each other's change with an older copy.
// Gives false, and stores nothing, when the message is gone or `change` declines. `change` must
// not call back into edit_card, since card_mu_ is already held.
bool Sessions::edit_card(app::App& app, const std::string& chat_id, const std::string& card_id,
                         const std::function<bool(model::Message&)>& change) {
  std::lock_guard g(card_mu_);
  auto m = app.message(chat_id, card_id);
  if (!m || !change(*m)) return false;
  app.upsert_message(std::move(*m), true);
  return true;
}

bool Sessions::sync_row(app::App& app, const std::string& session_id) { return sync_row(app, session_id, false); }

bool Sessions::sync_row(app::App& app, const std::string& session_id, bool end_call) {
  std::optional<std::pair<std::string, std::string>> where;  // (chat, card)
  SessionPtr session;
  {
    // Chat, card and session are copied under the lock, so the rewrite itself runs without
    // entries_mu_. An entry without a card leaves `where` empty and the result false.
    std::lock_guard g(entries_mu_);
    for (const auto& e : entries_) {
      if (!has_session(e, session_id)) continue;
      if (e.message_id) {
        where.emplace(e.chat_id, *e.message_id);
        session = e.session;
      }
      break;
    }
  }
  if (!where) return false;
  return sync_card(app, where->first, where->second, session, end_call);
}

// `session` must not be null, as it is dereferenced unchecked; sync_row and shutdown both take it
// from an entry that has one.
bool Sessions::sync_card(app::App& app, const std::string& chat_id, const std::string& card_id,
                         const SessionPtr& session, bool end_call) {
  return edit_card(app, chat_id, card_id, [&](model::Message& m) {
    auto* tool = std::get_if<model::Body::Tool>(&m.body.value);
    if (!tool || !tool->run) return false;
    follow(*tool->run, tool->summary, *session, timings_);
    if (end_call) {
      tool->is_running = false;
      m.state = model::MessageState::complete();
    }
    return true;
  });
}

void Sessions::call_ended(app::App& app, const std::string& chat_id, const std::string& call_id,
                          const std::string& card_id, bool is_error, const std::string& text,
                          const MessageChange& change) {
  SessionPtr session;
  {
    std::lock_guard g(entries_mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.chat_id == chat_id && e.call_id == call_id; });
    // A command still running when its call ends is marked as outlived, which later lets the
    // watcher wake the bot. One that has already ended is not marked, and its entry stays until it
    // is forgotten. Without a session there is no watcher to forget the entry, so it is removed
    // here.
    if (it != entries_.end() && it->session) {
      it->outlived_call = !it->session->end();
      session = it->session;
    } else {
      std::erase_if(entries_, [&](const Entry& e) { return e.chat_id == chat_id && e.call_id == call_id; });
    }
  }
  edit_card(app, chat_id, card_id, [&](model::Message& m) {
    // The caller's change goes first, so what follow writes to the run and the summary wins over
    // it.
    if (change) change(m);
    auto* tool = std::get_if<model::Body::Tool>(&m.body.value);
    // Still true for a message without a command, so that the caller's change to it is stored.
    if (!tool || !tool->run) return true;
    auto& run = *tool->run;
    if (session) {
      follow(run, tool->summary, *session, timings_);
    } else if (is_live_state(run.state)) {
      run.state = is_error ? "failed" : "exited";
      run.prompt.reset();
      run.output = joined(last_lines(text));
      run.outcome.reset();
      if (is_error) {
        // The first line serves as the outcome: "no such shell\ndetails" gives "no such shell".
        // Without a line break nl is npos and the whole text is used; a blank first line leaves
        // the outcome unset.
        const auto nl = text.find('\n');
        const auto first = uni::trim(std::string_view(text).substr(0, nl));
        if (!first.empty()) run.outcome = std::string(first);
      }
    }
    return true;
  });
}

void Sessions::update_card(app::App& app, const std::string& chat_id, const std::string& card_id,
                           const RunChange& change) {
  edit_card(app, chat_id, card_id, [&](model::Message& m) {
    auto* run = run_of(m);
    // Declining here keeps a message without a command from being stored again unchanged.
    if (!run) return false;
    if (change) change(*run);
    return true;
  });
}

void Sessions::abandon_call(app::App& app, const std::string& chat_id, const std::string& call_id,
                            const std::string& card_id) {
  {
    std::lock_guard g(entries_mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.chat_id == chat_id && e.call_id == call_id; });
    if (it != entries_.end() && it->session) return;  // the command lives on; hand_over deals with it
    std::erase_if(entries_, [&](const Entry& e) { return e.chat_id == chat_id && e.call_id == call_id; });
  }
  edit_card(app, chat_id, card_id, [](model::Message& m) {
    auto* run = run_of(m);
    // A card that already shows a final state keeps its own outcome instead of being relabelled as
    // stopped.
    if (!run || !is_live_state(run->state)) return false;
    run->state = "stopped";
    run->prompt.reset();
    run->outcome = "Stopped";
    return true;
  });
}

// Passes on the bot's commands in this chat that are still running and have a card; the list is
// collected first because hand_over_card edits cards and should not run under entries_mu_.
void Sessions::hand_over(app::App& app, const std::string& chat_id, const std::string& bot_id) {
  std::vector<std::pair<std::string, SessionPtr>> live;
  {
    std::lock_guard g(entries_mu_);
    for (const auto& e : entries_) {
      if (e.chat_id == chat_id && e.bot_id == bot_id && e.message_id && running(e.session))
        live.emplace_back(*e.message_id, e.session);
    }
  }
  for (const auto& [card_id, session] : live) hand_over_card(app, chat_id, card_id, session);
}

void Sessions::hand_over_card(app::App& app, const std::string& chat_id, const std::string& card_id,
                              const SessionPtr& session) {
  if (!session) return;
  edit_card(app, chat_id, card_id, [&](model::Message& m) {
    auto* tool = std::get_if<model::Body::Tool>(&m.body.value);
    // The flag is set once and follow does not touch it, so a second hand-over of the same card
    // changes nothing.
    if (!tool || !tool->run || tool->run->handed_over) return false;
    follow(*tool->run, tool->summary, *session, timings_);
    tool->run->handed_over = true;
    return true;
  });
}

void Sessions::bot_waits(app::App& app, const std::string& chat_id, const std::string& bot_id,
                         const std::string& session_id) {
  std::optional<std::pair<std::string, SessionPtr>> found;
  {
    std::lock_guard g(entries_mu_);
    for (const auto& e : entries_) {
      if (e.chat_id == chat_id && e.bot_id == bot_id && e.message_id && has_session(e, session_id)) {
        found.emplace(*e.message_id, e.session);
        break;
      }
    }
  }
  if (!found || !running(found->second)) return;
  // A command that is merely running is not handed over; it must have been quiet long enough,
  // after asking or with a prompt, for live_state to call it waiting.
  if (live_state(*found->second, Clock::now(), timings_) != "waiting") return;
  hand_over_card(app, chat_id, found->first, found->second);
}

// A stale card also has its call's running state ended: the turn that
// would have closed it went with the earlier process.
bool Sessions::close_stale(app::App& app, const std::string& chat_id, const std::string& card_id) {
  // created_at_ is taken when the registry is built. A card stamped with that very time counts as
  // this process's own and is left alone.
  return edit_card(app, chat_id, card_id, [&](model::Message& m) {
    // A card this process posted belongs to a turn of this process, even
    // when its entry is not there yet.
    if (m.created_at >= created_at_) return false;
    auto* tool = std::get_if<model::Body::Tool>(&m.body.value);
    if (!tool || !tool->run) return false;
    const bool live = is_live_state(tool->run->state);
    // Left streaming, the app would show the call running for good.
    const bool open = call_shown_open(m);
    // The two are judged apart: a card whose command shows "exited" but whose call is still open
    // gets only its call closed, and keeps its state, outcome and summary.
    if (!live && !open) return false;
    if (live) {
      tool->run->state = "stopped";
      tool->run->prompt.reset();
      tool->run->outcome = kQuitReason;
      tool->summary = kQuitReason;
    }
    if (open) {
      tool->is_running = false;
      m.state = model::MessageState::complete();
    }
    return true;
  });
}

bool Sessions::close_stale_reply(app::App& app, const std::string& chat_id, const std::string& message_id) {
  bool empty = false;
  const bool closed = edit_card(app, chat_id, message_id, [&](model::Message& m) {
    if (m.created_at >= created_at_ || !shown_open(m)) return false;
    // A reply with no text yet has nothing worth keeping. It is only noted here and the edit
    // declined, and the message is removed below, once edit_card has released card_mu_.
    if (const auto* text = std::get_if<model::Body::Text>(&m.body.value); text && uni::trim(text->text).empty()) {
      empty = true;
      return false;
    }
    // Only a tool still marked as running gets the "Stopped" summary; one that had finished keeps
    // its own, and just the message state is completed.
    if (auto* tool = std::get_if<model::Body::Tool>(&m.body.value); tool && tool->is_running) {
      tool->is_running = false;
      tool->summary = "Stopped";
    }
    m.state = model::MessageState::complete();
    return true;
  });
  if (empty) app.remove_message(chat_id, message_id, true);
  // Removing the empty reply counts as closing it, although edit_card reported no change.
  return closed || empty;
}

// The entries stay in place: each command's watcher sees the end, rewrites the card a last time
// and forgets the session later.
void Sessions::stop_chat(const std::string& chat_id) {
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard g(entries_mu_);
    for (const auto& e : entries_) {
      if (e.chat_id == chat_id && e.session) sessions.push_back(e.session);
    }
  }
  for (const auto& s : sessions) s->stop("Stopped");
}

void Sessions::close_orphans(app::App& app) {
  std::map<std::string, std::vector<std::string>> chats;
  // The chats and their bots are copied first, so entries_mu_ is not taken inside with_state and
  // the two are not held together.
  app.with_state([&](app::State& state) {
    for (const auto& c : state.chats) chats[c.id] = c.bot_ids;
  });
  std::vector<Entry> removed;
  {
    std::lock_guard g(entries_mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto chat = chats.find(it->chat_id);
      // Stays only if the chat still exists and still lists the bot, so taking a bot out of a chat
      // ends its commands there too.
      const bool stays = chat != chats.end() &&
                         std::find(chat->second.begin(), chat->second.end(), it->bot_id) != chat->second.end();
      if (stays) {
        ++it;
      } else {
        removed.push_back(std::move(*it));
        it = entries_.erase(it);
      }
    }
  }
  // The entries are already gone when the commands stop, so the watcher's last sync_row finds no
  // card to write and wake_job finds no entry to wake a bot for.
  for (const auto& e : removed) {
    if (e.session) e.session->stop("Stopped: its chat or bot was deleted");
  }
}

void Sessions::shutdown(app::App& app) {
  // Besides flagging the quit for insert, this ends the watchers' waits for a chat lock and their
  // delay before forgetting.
  closing_.cancel();
  std::vector<SessionPtr> sessions;
  std::vector<Entry> carded;
  {
    std::lock_guard g(entries_mu_);
    for (const auto& e : entries_) {
      if (!e.session) continue;
      // A session is listed once however many entries hold it, while `carded` takes each entry
      // with a card, so no card is missed.
      if (std::find(sessions.begin(), sessions.end(), e.session) == sessions.end()) sessions.push_back(e.session);
      if (e.message_id) carded.push_back(e);
    }
  }
  for (const auto& s : sessions) s->stop(kQuitReason);
  // The card's call ends with the command: the turn that would close it
  // may not get to it before the process ends, and a stopped command must
  // not stay shown under a call still running. The cards are those taken
  // with the sessions: a tool that sees its command stopped forgets the
  // entry, maybe before this rewrite.
  for (const auto& e : carded) sync_card(app, e.chat_id, *e.message_id, e.session, true);
}

// The sessions are copied first because entries_mu_ must not be held across a co_await, where
// other tasks need the registry.
tavrin_platform::Task<bool> Sessions::join(tavrin_platform::Clock::duration bound) {
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard g(entries_mu_);
    for (const auto& e : entries_) {
      if (e.session && std::find(sessions.begin(), sessions.end(), e.session) == sessions.end())
        sessions.push_back(e.session);
    }
  }
  bool ended = true;
  for (const auto& s : sessions) {
    // The bound is passed to each session in turn. One that does not finish in time makes the
    // result false but does not keep the rest from being awaited.
    if (!co_await s->join_tasks(bound)) ended = false;
  }
  co_return ended;
}

// Reading the count and sending the new one are two steps. Without watcher_mu_, two watchers
// starting at once could both read 4 and both send 5, and the count would be one short.
void Sessions::watcher_started() {
  std::lock_guard g(watcher_mu_);
  watcher_count_.send(watcher_count_.get() + 1);
}

void Sessions::watcher_ended() {
  std::lock_guard g(watcher_mu_);
  watcher_count_.send(watcher_count_.get() - 1);
}

}  // namespace tavrin::shell
