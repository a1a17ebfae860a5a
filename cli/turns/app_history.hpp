// The chats recall searches, read from the shared application state and
// its local store.
#pragma once

#include <memory>

#include "cli/turns/memory_tools.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

std::shared_ptr<const ChatHistory> app_chat_history(std::shared_ptr<app::App> app);

}  // namespace tavrin::turns
