// The chats recall searches, read from the shared application state and
// its local store, and the memory tools of a bot's turn bound to them.
#pragma once

#include <memory>
#include <vector>

#include "cli/memory/store.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin_agent::tool {
class Tool;
}

namespace tavrin::turns {

class ChatHistory;

std::shared_ptr<const ChatHistory> app_chat_history(std::shared_ptr<app::App> app);

// "memory_update", "memory_log" and "recall", in this order, for the bot's
// turn in `chat`.
std::vector<std::shared_ptr<tavrin_agent::tool::Tool>> turn_memory_tools(std::shared_ptr<app::App> app,
                                                                         const memory::MemoryStore& store,
                                                                         const model::Bot& bot,
                                                                         const model::Chat& chat);

}  // namespace tavrin::turns
