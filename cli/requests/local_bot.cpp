/*
 * Guards and performs memory work for bots that run on this Device. Both memory operations go
 * through `local_bot` first, so a bot of another Runner is refused before its store is opened.
 */
#include "cli/requests/local_bot.hpp"

#include "cli/app/app.hpp"
#include "cli/memory/store.hpp"

namespace tavrin::requests {

using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;

Result<model::Bot> local_bot(app::App& app, const std::string& bot_id) {
  auto bot = app.bot(bot_id);
  if (!bot) return Error{"Unknown bot"};
  if (app.this_device_id() == bot->runner_id) return *bot;
  const auto runner = app.device(bot->runner_id);
  // A Runner missing from the roster still gives a full sentence, such as "Ada runs on another
  // Runner, not here."
  return Error{bot->name + " runs on " + (runner ? runner->name : std::string("another Runner")) + ", not here."};
}

Result<Json> memory_read(app::App& app, const std::string& bot_id) {
  auto bot = local_bot(app, bot_id);
  if (!bot) return bot.error();
  return memory::MemoryStore::for_bot(app.config().home, *bot).overview();
}

Result<Json> memory_write(app::App& app, const std::string& bot_id, const std::string& text,
                          const std::optional<std::string>& expected_hash) {
  auto bot = local_bot(app, bot_id);
  if (!bot) return bot.error();
  // The hash comparison is left to `write_index`, and a refusal reaches the caller as its display
  // text.
  auto hash = memory::MemoryStore::for_bot(app.config().home, *bot).write_index(text, expected_hash);
  if (!hash) return Error{hash.error().display()};
  return Json{{"hash", *hash}};
}

}  // namespace tavrin::requests
