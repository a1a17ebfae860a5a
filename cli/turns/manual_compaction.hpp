// Compaction of one bot's context in one chat on the user's request,
// outside any turn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

// Compacts the bot's view of the chat (the owner bot, else the first bot,
// when none is named) under the chat's lock and posts a notice; the token
// count that was summarized.
tavrin_platform::Task<tavrin_platform::Result<std::uint64_t>> compact_now(std::shared_ptr<app::App> app,
                                                                          std::string chat_id,
                                                                          std::optional<std::string> bot_id);

}  // namespace tavrin::turns
