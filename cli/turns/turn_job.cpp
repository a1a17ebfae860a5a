/*
 * Runs one bot turn from a job to its outcome code. run_job copies the bot and chat, prepares the
 * provider, directory and attachments, builds the prompt and transcript, compacts when needed,
 * then drives the agent loop while a TurnState behind a TurnSink takes its events. The loop runs
 * at most twice, the second time only after a context overflow led to a compaction. The steering
 * queue is registered just before the loop and removed after it. The outcome, push text and log
 * line are read from TurnState after finish has closed the open cards.
 */
#include "cli/turns/turn_job.hpp"

#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/agent_loop.hpp"
#include "agent/estimate.hpp"
#include "agent/retry.hpp"
#include "agent/tools/tool_sets.hpp"
#include "cli/app/app.hpp"
#include "cli/shell/sessions.hpp"
#include "cli/files/attachments.hpp"
#include "cli/relay_io/fetch.hpp"
#include "cli/push/notify.hpp"
#include "cli/providers/provider_for.hpp"
#include "cli/app/run_records.hpp"
#include "cli/app/names.hpp"
#include "cli/model/schedule.hpp"
#include "cli/shell/turn_sessions.hpp"
#include "cli/turns/app_history.hpp"
#include "cli/turns/compaction.hpp"
#include "cli/turns/hooks.hpp"
#include "cli/turns/builtin_tools.hpp"
#include "cli/turns/prompt.hpp"
#include "cli/turns/text.hpp"
#include "cli/turns/transcript.hpp"
#include "cli/turns/turn_state.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace types = tavrin_agent::types;
namespace loop = tavrin_agent::agent_loop;
namespace log = tavrin_platform::log;
namespace uni = tavrin_platform::unicode;

namespace {

constexpr const char* kTurnJobTarget = "tavrin::turns";
// One bound serves the page scanned for attachments, the transcript and the message count that
// triggers compaction. Keep them on the same constant, so that the count is measured against what
// the transcript asks for.
constexpr std::uint64_t kTranscriptLimit = 400;

// Whether the context would not leave the reply's reserve free.
bool over_window(const std::vector<types::AgentMessage>& transcript, const std::string& system_prompt,
                 std::uint64_t window, const CompactionSettings& settings) {
  // A window of 0 stands for an unknown size, as when the provider has no model info, so nothing
  // can be over it.
  if (window == 0) return false;
  // The prompt is estimated at four bytes a token, rounded up: 10 bytes count as 3 tokens.
  const auto tokens = tavrin_agent::estimate::estimate_context_tokens(transcript).tokens + (system_prompt.size() + 3) / 4;
  // The comparison keeps the unsigned subtraction from wrapping; a reserve as large as the window
  // gives a limit of 0. A window of 100000 with a reserve of 20000 leaves 80000, so 80001 tokens
  // are over and 80000 are not.
  const std::uint64_t limit = window > settings.reserve_tokens ? window - settings.reserve_tokens : 0;
  return tokens > limit;
}

}  // namespace

// Parts that have nothing to say are left out. No reply, the tools bash and message_bot and a
// failure give "used bash, message_bot · the turn failed"; a blank reply, no tools and no failure
// give none.
std::optional<std::string> turn_log_line(const std::optional<std::string>& reply,
                                         const std::vector<std::string>& tools, bool failed) {
  std::vector<std::string> parts;
  if (reply) {
    if (auto t = uni::trim(*reply); !t.empty()) parts.push_back("said \"" + excerpt(t, 160) + "\"");
  }
  if (!tools.empty()) parts.push_back(fmt::format("used {}", fmt::join(tools, ", ")));
  if (failed) parts.emplace_back("the turn failed");
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, " · "));
}

tavrin_platform::Task<int> run_job(std::shared_ptr<app::App> app, model::Job job,
                                   tavrin_platform::CancellationToken cancel) {
  // 1-2. Bot, chat and the command cue.
  auto bot_found = app->bot(job.bot_id);
  auto chat_found = app->chat(job.chat_id);
  if (!bot_found || !chat_found) co_return kError;
  // The bot stays this copy for the whole turn, while the chat is read again whenever messages or
  // a compaction may have been stored since.
  const model::Bot bot = *bot_found;
  model::Chat chat = *chat_found;
  std::optional<std::string> command;
  if (job.kind == "command") {
    command = command_cue(*app, job);
    if (!command) co_return kError;
  }
  // 3-4. Trigger and routine start.
  plugins::review::Trigger trigger{job.trigger_message_id, std::nullopt};
  std::optional<model::Routine> routine;
  if (job.routine_id) routine = app->routine(*job.routine_id);
  // A routine id that no longer resolves is no error: the turn goes on with from_routine false.
  // The notice carries the routine's id because transcript_bounded turns only notices with an id
  // into messages for the model.
  if (routine) {
    (void)app::routine_started(*app, routine->id);
    app->upsert_message(model::Message::create(chat.id, model::Author::system(),
                                               model::Body{model::Body::Notice{"Routine · " + routine->name,
                                                                               routine->id}}),
                        true);
    trigger.routine = routine;
  }
  const bool from_routine = routine.has_value();
  // 5. Provider.
  auto built = providers::provider_for_bot(app, bot);
  if (!built) {
    const auto name = provider_display_name(bot.provider);
    // The user learns the reason in the chat. This notice has no routine id, so later transcripts
    // leave it out.
    app->upsert_message(model::Message::create(
                            chat.id, model::Author::system(),
                            model::Body{model::Body::Notice{
                                fmt::format("{} cannot run yet: {}. Connect {} in Settings.", bot.name,
                                            built.message(), name),
                                std::nullopt}}),
                        true);
    co_return kError;
  }
  auto provider = *built;
  // 6. Fresh chat.
  chat_found = app->chat(job.chat_id);
  // The chat is read again because the routine notice was written after the first copy was taken,
  // and it may be gone by now.
  if (!chat_found) co_return kError;
  chat = *chat_found;
  // 7. Working directory.
  const auto workdir = bot.working_directory(app->config().home);
  if (files::in_workspaces(app->config().home, workdir)) {
    // Folders under the data directory are owner-only, like everything
    // there; one made earlier with a wider mode is narrowed.
    // No link is followed from the data directory on: one planted there
    // would lead the bot's files elsewhere.
    auto made = config::create_private_dir(app->config().home, workdir.parent_path());
    if (made) made = config::create_private_dir(app->config().home, workdir);
    // A directory that cannot be made is logged and does not end the turn, in this branch and the
    // next.
    if (!made)
      log::warn(kTurnJobTarget, "creating the bot's working directory", {{"error", made.message()}, {"dir", workdir.string()}});
  } else {
    std::error_code ec;
    std::filesystem::create_directories(workdir, ec);
    if (ec) log::warn(kTurnJobTarget, "creating the bot's working directory", {{"error", ec.message()}, {"dir", workdir.string()}});
  }
  // 8. Attachments of the recent user messages.
  std::vector<model::Message> recent;
  // When the store fails, `recent` stays empty and the turn goes on without fetching anything.
  try {
    recent = app->store().page(chat.id, std::nullopt, kTranscriptLimit).messages;
  } catch (const std::exception& e) {
    log::warn(kTurnJobTarget, "reading the recent messages' attachments", {{"error", e.what()}, {"chat", chat.id}});
  }
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (!std::holds_alternative<model::Author::You>(it->author.value)) continue;
    const auto* text = std::get_if<model::Body::Text>(&it->body.value);
    if (!text) continue;
    // Fetching has to come before the transcript is built, since that step makes content parts of
    // the attachments without awaiting a download. A failed fetch is logged and the others still
    // run.
    for (const auto& a : text->attachments) {
      if (files::is_local(app->config().home, a.id)) continue;
      auto got = co_await files::ensure_local(app, a, cancel);
      if (!got) log::warn("tavrin::files", "fetching an attachment", {{"error", got.message()}, {"name", a.name}});
    }
  }
  // 9-12. Window, settings, memory and plugin tools.
  const auto* info = provider->model_info();
  const std::uint64_t window = info ? info->context_window : 0;
  const auto settings = compaction_settings(window);
  const auto memory = memory::MemoryStore::for_bot(app->config().home, bot);
  auto plugin_tools = plugins::mcp::turn_tools(*app, chat.id, trigger, bot, from_routine);
  // 13-14. Prompt and transcript.
  const auto system = system_prompt(*app, chat, bot, job, memory, routine, plugin_tools.briefs);
  auto transcript = transcript_bounded(*app, chat, bot, workdir, kTranscriptLimit);
  // Call this after anything that changes the stored messages or the compaction. The chat is
  // refreshed first because transcript_bounded looks up the compaction in it; if the chat is gone,
  // the old copy stays in use.
  const auto rebuild = [&] {
    if (auto fresh = app->chat(job.chat_id)) chat = *fresh;
    transcript = transcript_bounded(*app, chat, bot, workdir, kTranscriptLimit);
  };
  // 15. Compaction before the turn.
  if (settings.enabled) {
    bool too_many = false;
    try {
      const auto* mine = compaction_of(chat, bot.id);
      // Counts from the bot's own compaction, or over the whole chat without one: 401 messages
      // trigger a compaction, 400 do not. If counting fails, the token estimate alone decides.
      too_many = app->store().count_after(chat.id, mine ? std::optional(mine->after_message_id) : std::nullopt) >
                 static_cast<std::int64_t>(kTranscriptLimit);
    } catch (const std::exception& e) {
      log::warn(kTurnJobTarget, "counting the messages since the last compaction", {{"error", e.what()}, {"chat", chat.id}});
    }
    if (over_window(transcript, system, window, settings) || too_many) {
      auto made = co_await compact_chat(app, chat, bot, provider, settings, cancel);
      // There are three results: an error, which is logged and leaves the transcript as it is;
      // success without a value, when nothing was compacted; and a token count, after which the
      // transcript must be rebuilt.
      if (!made) {
        log::warn(kTurnJobTarget, "compacting before the turn", {{"error", made.message()}});
      } else if (*made) {
        log::info(kTurnJobTarget, "compacted before the turn",
                  {{"bot", bot.name}, {"chat", chat.id}, {"tokens_before", std::to_string(**made)}});
        rebuild();
      }
    }
  }
  // 16. User messages that came after the trigger are answered now.
  if (chat.kind != "group" && !job.trigger_message_id.empty()) {
    std::vector<model::Message> later;
    try {
      later = app->store().messages_after(chat.id, job.trigger_message_id);
    } catch (const std::exception& e) {
      log::warn(kTurnJobTarget, "reading messages after the trigger", {{"error", e.what()}, {"chat", chat.id}});
    }
    bool claimed = false;
    for (const auto& m : later) {
      if (std::holds_alternative<model::Author::You>(m.author.value) &&
          std::holds_alternative<model::MessageState::Complete>(m.state.value)) {
        // The claim stands left of `||` on purpose. The other way round, the first success would
        // short-circuit the rest and leave later messages unclaimed.
        claimed = app->claim_steering_message(chat.id, m.id) || claimed;
      }
    }
    if (claimed) rebuild();
  }
  // 17. Notes.
  const auto now = schedule::saturating_seconds(config::now_secs());
  TurnNotes notes;
  notes.brief = recent_work_brief(*app, bot, chat.id, now);
  // `command` is set only for jobs of kind "command", so the remaining kinds get no cue.
  notes.cue = job.kind == "room_turn" ? std::optional(room_turn_cue(*app, chat, bot, job)) : command;
  if (job.setup) notes.setup = setup_cue(*app, *job.setup);
  // `positions` are the cache points belonging to this very `input`, so the two are always
  // replaced together.
  auto [input, positions] = with_turn_notes(transcript, notes);
  // 18. Tools.
  auto tools = builtin_tools(app, chat, bot, job, memory, from_routine);
  for (auto& t : plugin_tools.tools->discovery_tools()) tools.push_back(std::move(t));
  for (auto& t : turn_memory_tools(app, memory, bot, chat)) tools.push_back(std::move(t));
  const tavrin_platform::Executor ex = co_await boost::asio::this_coro::executor;
  auto bash_sessions = shell::TurnSessions::create(app, chat.id, bot.id, ex);
  for (auto& t : tavrin_agent::tools::coding_tools_with_sessions(workdir, bash_sessions)) tools.push_back(std::move(t));
  // 19-22. State, sink, steering queue, hooks and configuration.
  auto state = std::make_shared<TurnState>(app, job, provider->model_id(), plugin_tools.tools, window);
  auto sink = std::make_shared<TurnSink>(state);
  std::optional<tavrin_agent::agent::AgentMessageQueue> queue;
  // Group chats get no queue, and the empty optional is what skips registering and unregistering
  // below.
  if (chat.kind != "group") queue = tavrin_agent::agent::AgentMessageQueue::create(true);
  auto hooks = std::make_shared<TurnHooks>();
  hooks->trigger = trigger;
  hooks->chat_id = chat.id;
  hooks->bot = bot;
  hooks->workdir = workdir;
  hooks->settings = settings;
  hooks->app = app;
  hooks->provider = provider;
  hooks->turn_tools = plugin_tools.tools;
  hooks->context_window = window;
  hooks->steering_queue = queue;
  hooks->from_routine = from_routine;
  loop::AgentLoopConfig config;
  config.retry = tavrin_agent::retry::RetryPolicy{60000, 1000, 3, true};
  config.request_options.session_id = chat.id;
  config.provider = provider;
  config.hooks = hooks;
  config.sink = sink;
  config.parallel_tools = false;
  // 23. The loop's events reach the turn only through the sink.
  auto [events, dropped] = tavrin_platform::channel<types::AgentEvent>(1);
  { auto gone = std::move(dropped); }
  // 24. Steering.
  if (queue) app->register_steering_queue(chat.id, job.id, *queue);
  // 25-26. Run, and once more after a context overflow.
  bool run_failed = false;
  bool retried = false;
  for (;;) {
    loop::AgentContext ctx;
    // The context is moved into the loop, so each run gets fresh copies of the prompt, messages,
    // tools and cache points.
    ctx.system_prompt = system;
    ctx.messages = input;
    ctx.tools = plugin_tools.tools->tools_with_selected(tools);
    ctx.cache_points = positions;
    auto ran = co_await loop::run_agent_loop_continue(std::move(ctx), config, events, cancel);
    if (!ran) {
      log::error(kTurnJobTarget, "agent loop", {{"error", std::string(loop::to_string(ran.error()))}});
      run_failed = true;
    }
    // is_context_overflow judges an assistant message, so the recorded error text is wrapped in
    // one made for the test.
    const bool overflow = sink->with_state([](TurnState& s) {
      if (!s.failed || !s.error) return false;
      auto probe = types::AssistantMessage::empty("", "");
      probe.stop_reason = types::StopReason::Error;
      probe.error_message = *s.error;
      return tavrin_agent::retry::is_context_overflow(probe, std::nullopt);
    });
    // A second overflow ends the turn, as does a cancellation or disabled compaction; this is what
    // bounds the loop.
    if (!overflow || retried || !settings.enabled || cancel.is_cancelled()) break;
    retried = true;
    // The first run may have stored replies and cards, so the chat is refreshed before it is
    // compacted.
    if (auto fresh = app->chat(job.chat_id)) chat = *fresh;
    auto made = co_await compact_chat(app, chat, bot, provider, settings, cancel);
    if (!made) {
      log::warn(kTurnJobTarget, "compacting after an overflow", {{"error", made.message()}});
      break;
    }
    // Nothing was compacted, so another run would send the same context and overflow again.
    if (!*made) break;
    log::info(kTurnJobTarget, "the context overflowed; compacted and retried",
              {{"bot", bot.name}, {"chat", chat.id}, {"tokens_before", std::to_string(**made)}});
    rebuild();
    std::tie(input, positions) = with_turn_notes(transcript, notes);
  }
  // 27. Finish.
  if (queue) app->unregister_steering_queue(chat.id, job.id);
  // Sessions are stopped before finish, because finish hands over those of this bot.
  if (cancel.is_cancelled()) shell::sessions(*app).stop_chat(chat.id);
  // Holds copies of what is needed once with_state returns, so that the push and the daily log are
  // handled outside it.
  struct Finished {
    int outcome;
    bool log_failed;
    std::optional<std::string> push;
    std::optional<std::string> line;
  };
  const auto done = sink->with_state([&](TurnState& s) {
    s.finish();
    Finished f{};
    // A stored reply outweighs a later failure: a turn that sent text and then broke off still
    // counts as kSent. With neither a reply nor a failure the outcome is kPass.
    f.outcome = s.replied ? kSent : (run_failed || s.failed ? kError : kPass);
    f.log_failed = f.outcome == kSent ? false : (run_failed ? true : s.failed);
    if (s.failed && s.error) {
      f.push = "Reply failed: " + *s.error;
    } else if (s.replied && s.last_reply) {
      f.push = *s.last_reply;
    }
    f.line = turn_log_line(s.last_reply, s.used_tools, f.log_failed);
    return f;
  });
  if (done.push) push::send(*app, chat, bot, *done.push, std::nullopt);
  if (done.line) {
    const std::string source =
        routine ? "routine \"" + routine->name + "\"" : "in " + app::chat_source(chat);
    // A failed write is only logged; the outcome has been settled by then.
    auto written = memory.append_log(*done.line, source, schedule::saturating_seconds(config::now_secs()));
    if (!written) log::warn(kTurnJobTarget, "writing the turn to the daily log", {{"error", written.error().message}});
  }
  co_return done.outcome;
}

runtime::TurnRunner turn_runner() { return {.run = run_job, .hear = hear_user_message}; }

}  // namespace tavrin::turns
