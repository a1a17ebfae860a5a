/*
 * Shortens a bot's message list by replacing its older part with a summary and keeping the recent
 * part as it is. compact_chat loads the transcript and hands it to compact_messages, which lets
 * the bot save lasting facts through memory_flush, asks for the summary, records where it ends and
 * builds the new list. The flush must come first, since details missing from the summary are gone
 * from the context afterwards. A flush that returns an error or times out, or a record that cannot
 * be stored, is logged and does not stop the compaction.
 */
#include "cli/turns/compaction.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/agent_loop.hpp"
#include "agent/providers/anthropic.hpp"
#include "cli/app/app.hpp"
#include "cli/app/names.hpp"
#include "cli/turns/hooks.hpp"
#include "cli/turns/memory_tools.hpp"
#include "cli/turns/transcript.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace types = tavrin_agent::types;
namespace loop = tavrin_agent::agent_loop;
namespace log = tavrin_platform::log;
namespace uni = tavrin_platform::unicode;
using tavrin_platform::Result;

namespace {

constexpr const char* kCompactionTarget = "tavrin::turns";
constexpr auto kFlushLimit = std::chrono::seconds(120);

constexpr const char* kFlushCue =
    "[Housekeeping before compaction] The messages above are about to be summarized and will leave your context. "
    "Before that, save what is durable and not yet in your memory: facts, preferences, and decisions that should "
    "hold in every future chat go through memory_update, one fact per call, skipping what MEMORY.md already says; "
    "events worth a trace go through memory_log, one line each. Do not reply to the user and do not do any other "
    "work. When you are done, or if there is nothing worth saving, answer with exactly DONE.";

// Only the exact value "0" switches a feature off; an unset variable, an empty one or "false"
// leaves it on.
bool switched_off(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "0";
}

tavrin_agent::retry::RetryPolicy turn_retry() { return {60000, 1000, 3, true}; }

// Lets the bot save what it should keep before `rest` is summarized.
tavrin_platform::Task<void> memory_flush(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
                                         std::shared_ptr<tavrin_agent::provider::Provider> provider,
                                         std::optional<types::AgentMessage> previous,
                                         std::vector<types::AgentMessage> rest, CompactionSettings settings,
                                         tavrin_platform::CancellationToken cancel) {
  const auto cut = tavrin_agent::compaction::find_cut_point(rest, settings.keep_recent_tokens);
  // An index of 0 means that every message is kept, so nothing is about to leave the context.
  if (cut.first_kept_index == 0) co_return;
  const auto chat = app->chat(chat_id);
  if (!chat) co_return;
  const auto store = memory::MemoryStore::for_bot(app->config().home, bot);
  auto tools = memory_tools(store, app::chat_source(*chat));
  auto chunks = tavrin_agent::compaction::chunk_by_tokens(
      std::span<const types::AgentMessage>(rest.data(), cut.first_kept_index), settings.chunk_tokens);
  const auto index = store.load_index();
  loop::AgentContext ctx;
  ctx.system_prompt = fmt::format("You are {}, a bot in Tavrin, doing housekeeping on your own memory.\n", bot.name);
  if (!uni::trim(index.text).empty()) ctx.system_prompt += fmt::format("\nYour memory (MEMORY.md) so far:\n{}\n", index.text);
  if (previous) ctx.messages.push_back(*previous);
  // Only the last chunk goes in, the part just before the cut; when there are several, the older
  // ones are left out of the flush.
  if (!chunks.empty()) ctx.messages.insert(ctx.messages.end(), chunks.back().begin(), chunks.back().end());
  tavrin_agent::providers::anthropic::drop_bound_thinking(provider->model_id(), ctx.messages);
  ctx.messages.push_back(types::UserMessage::text(kFlushCue));
  ctx.tools = std::move(tools);
  loop::AgentLoopConfig config;
  config.retry = turn_retry();
  config.request_options.session_id = chat_id;
  config.provider = provider;
  // Needed for the previous summary: these hooks turn a compaction entry into a message the model
  // can read.
  config.hooks = std::make_shared<QuietHooks>();
  // Nobody listens to this run, so the receiving end is destroyed before the run starts.
  auto [tx, rx] = tavrin_platform::channel<types::AgentEvent>(1);
  { auto dropped = std::move(rx); }
  // Cancelling the child on a timeout stops the flush alone; the caller's token stays usable for
  // the compaction that follows.
  auto child = cancel.child();
  const auto started = std::chrono::steady_clock::now();
  auto run = loop::run_agent_loop_continue(std::move(ctx), config, tx, child);
  auto done = co_await tavrin_platform::with_timeout(kFlushLimit, std::move(run));
  if (!done) {
    child.cancel();
    log::warn(kCompactionTarget, "memory flush before compaction timed out", {{"bot", bot.name}});
  } else if (!*done) {
    log::warn(kCompactionTarget, "memory flush before compaction", {{"error", std::string(loop::to_string(done->error()))}});
  } else {
    std::size_t writes = 0;
    for (const auto& m : **done) writes += m.is<types::ToolResultMessage>() ? 1 : 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kCompactionTarget, "memory flushed before compaction",
              {{"bot", bot.name}, {"writes", std::to_string(writes)}, {"ms", std::to_string(ms.count())}});
  }
}

}  // namespace

// Sizes the summary chunks from the model's context window. A window of 200000 gives chunks of
// 167232 tokens; one of 40000 would give 7232 and is raised to the floor of 16384. A window of 0
// gives a chunk size of 0.
CompactionSettings compaction_settings(std::uint64_t window) {
  CompactionSettings s;
  s.reserve_tokens = 16384;
  s.keep_recent_tokens = 20000;
  if (window == 0) {
    s.chunk_tokens = 0;
  } else {
    s.chunk_tokens = window > 32768 ? window - 32768 : 0;
    if (s.chunk_tokens <= 16384) s.chunk_tokens = 16384;
  }
  s.enabled = !switched_off("TAVRIN_COMPACTION");
  return s;
}

bool memory_flush_enabled() { return !switched_off("TAVRIN_MEMORY_FLUSH"); }

// Returns an error when the summary fails, an empty optional when there was nothing to compact,
// and otherwise the summary followed by the kept messages.
tavrin_platform::Task<Result<std::optional<Compacted>>> compact_messages(
    std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
    std::shared_ptr<tavrin_agent::provider::Provider> provider, std::vector<types::AgentMessage> messages,
    CompactionSettings settings, tavrin_platform::CancellationToken cancel) {
  // An earlier summary is looked for only at the front. It is taken off the list and its text is
  // passed to the summarizer separately, so it is not treated as an ordinary message. An entry
  // without a string summary is taken off as well.
  std::optional<types::AgentMessage> previous_entry;
  std::optional<std::string> previous;
  std::size_t offset = 0;
  if (!messages.empty()) {
    if (const auto* c = messages.front().get_if<types::CustomMessage>(); c && c->kind == "compaction") {
      previous_entry = messages.front();
      if (c->data.is_object()) {
        if (auto it = c->data.find("summary"); it != c->data.end() && it->is_string()) previous = it->get<std::string>();
      }
      offset = 1;
    }
  }
  std::vector<types::AgentMessage> rest(messages.begin() + static_cast<std::ptrdiff_t>(offset), messages.end());
  if (memory_flush_enabled() && !cancel.is_cancelled()) {
    co_await memory_flush(app, chat_id, bot, provider, previous_entry, rest, settings, cancel);
  }
  tavrin_agent::request::RequestOptions options;
  options.session_id = chat_id;
  auto result = co_await tavrin_agent::compaction::compact(provider, rest, settings, previous, std::nullopt,
                                                           std::move(options), cancel);
  if (!result) co_return tavrin_platform::Error{result.error()};
  if (!*result) co_return std::optional<Compacted>{};
  const auto& made = **result;
  // The cut index counts within `rest`, so the entry taken off the front is added back: index 12
  // there is index 13 in `messages`.
  const std::size_t first_kept = made.first_kept_index + offset;
  // The newest time among the summarized messages picks the anchor, the last stored chat message
  // at or before it. Taking the maximum means the timestamps need not be in order.
  std::uint64_t newest = 0;
  for (std::size_t i = 0; i < first_kept && i < messages.size(); ++i) {
    std::uint64_t at = 0;
    std::visit([&](const auto& m) { at = m.timestamp; }, messages[i].value);
    newest = std::max(newest, at);
  }
  try {
    if (auto anchor = app->store().last_at_or_before(chat_id, newest)) {
      app->set_compaction(chat_id, bot.id,
                          model::Compaction{bot.id, made.summary, *anchor, made.tokens_before, config::now_secs()});
    }
  } catch (const std::exception& e) {
    log::warn(kCompactionTarget, "recording the compaction", {{"error", e.what()}});
  }
  Compacted out;
  out.tokens_before = made.tokens_before;
  out.messages.push_back(tavrin_agent::compaction::summary_message(made.summary, made.tokens_before));
  out.messages.insert(out.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(std::min(first_kept, messages.size())),
                      messages.end());
  // The kept messages now follow a summary instead of their old predecessors, so thinking bound to
  // the former context is removed.
  tavrin_agent::providers::anthropic::drop_bound_thinking(provider->model_id(), out.messages);
  co_return std::optional<Compacted>(std::move(out));
}

// The shortened list is discarded here: what lasts is the record that compact_messages leaves in
// the application state, and the caller gets only the token count.
tavrin_platform::Task<Result<std::optional<std::uint64_t>>> compact_chat(
    std::shared_ptr<app::App> app, model::Chat chat, model::Bot bot,
    std::shared_ptr<tavrin_agent::provider::Provider> provider, CompactionSettings settings,
    tavrin_platform::CancellationToken cancel) {
  const auto workdir = bot.working_directory(app->config().home);
  auto transcript = transcript_bounded(*app, chat, bot, workdir, std::nullopt);
  auto made = co_await compact_messages(app, chat.id, bot, provider, std::move(transcript), settings, cancel);
  if (!made) co_return made.error();
  if (!*made) co_return std::optional<std::uint64_t>{};
  co_return std::optional<std::uint64_t>((*made)->tokens_before);
}

// Thousands are cut off, so 1999 gives "1k" and 999999 gives "999k"; from a million on the single
// decimal is rounded, so 1960000 gives "2.0M".
std::string format_tokens(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fmt::format("{}k", n / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
}

}  // namespace tavrin::turns
