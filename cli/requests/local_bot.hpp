// The work on a bot that only its Runner does: finding the bot when it runs
// here, and reading or replacing its memory index. The local API calls
// these for a bot of this Device; other Devices reach them by request.
#pragma once

#include <optional>
#include <string>

#include "cli/model/bot.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::requests {

// The bot when it runs on this Device; otherwise "Unknown bot" or
// "{bot} runs on {Runner}, not here.".
tavrin_platform::Result<model::Bot> local_bot(app::App& app, const std::string& bot_id);

// The memory overview of a bot of this Device.
tavrin_platform::Result<tavrin_platform::Json> memory_read(app::App& app, const std::string& bot_id);

// Replaces the bot's MEMORY.md unless it changed since `expected_hash`;
// gives {"hash": the new hash}.
tavrin_platform::Result<tavrin_platform::Json> memory_write(app::App& app, const std::string& bot_id,
                                                            const std::string& text,
                                                            const std::optional<std::string>& expected_hash);

}  // namespace tavrin::requests
