#include "cli/turns/manual_compaction.hpp"

#include <fmt/format.h>

#include "cli/app/app.hpp"
#include "cli/providers/provider_for.hpp"
#include "cli/turns/compaction.hpp"

namespace tavrin::turns {

using tavrin_platform::Error;
using tavrin_platform::Result;

tavrin_platform::Task<Result<std::uint64_t>> compact_now(std::shared_ptr<app::App> app, std::string chat_id,
                                                         std::optional<std::string> bot_id) {
  auto chat = app->chat(chat_id);
  if (!chat) co_return Error{"Unknown chat"};
  if (!bot_id) {
    if (chat->owner_bot_id) {
      bot_id = chat->owner_bot_id;
    } else if (!chat->bot_ids.empty()) {
      bot_id = chat->bot_ids.front();
    } else {
      co_return Error{"The chat has no bot"};
    }
  }
  const auto bot = app->bot(*bot_id);
  if (!bot) co_return Error{"Unknown bot"};
  if (app->this_device_id() != std::optional<std::string>(bot->runner_id)) {
    co_return Error{fmt::format("{} runs on another Runner; compact it there", bot->name)};
  }
  auto provider = providers::provider_for_bot(app, *bot);
  if (!provider) co_return provider.error();
  // A turn of the chat holds the same lock: the compaction waits for it,
  // and the chat's next turn waits for the compaction.
  auto lock = app->chat_lock(chat_id);
  auto guard = co_await lock.lock();
  chat = app->chat(chat_id);
  if (!chat) co_return Error{"Unknown chat"};
  const auto* info = (*provider)->model_info();
  // Asked for by the user, so it runs also when automatic compaction is off.
  const auto settings = compaction_settings(info ? info->context_window : 0);
  auto made = co_await compact_chat(app, *chat, *bot, *provider, settings, tavrin_platform::CancellationToken{});
  if (!made) co_return made.error();
  if (!*made) co_return Error{"Nothing to compact yet"};
  const std::uint64_t tokens = **made;
  app->notice(chat_id, fmt::format("Compacted {}'s context: {} tokens summarized.", bot->name, format_tokens(tokens)));
  co_return tokens;
}

}  // namespace tavrin::turns
