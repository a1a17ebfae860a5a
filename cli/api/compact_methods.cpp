// "chats.compact".
#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/turns/manual_compaction.hpp"

namespace tavrin::api {

// The reply waits for the compaction to finish and returns its result as "tokens_before". The bot
// id is optional and passed on as such, and the compaction shares ownership of the App.
tavrin_platform::Task<Outcome> chats_compact(app::App& app, std::string, Json params) {
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  auto bot_id = opt_string(params, "bot_id");
  auto made = co_await turns::compact_now(app.shared_from_this(), std::move(*chat_id), std::move(bot_id));
  if (!made) co_return made.error();
  co_return Json{{"tokens_before", *made}};
}

}  // namespace tavrin::api
