// The process-wide cache of bot names, the test for an @mention of a bot
// and the phrase that names a chat for a bot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/model/chat.hpp"

namespace tavrin::app {

class App;

// Replaces the whole cache with the names of the roster's bots.
void prime_names(App& app);
// The cached name of a bot, or the id itself.
std::string name_of(const std::string& bot_id);
// Whether `text` mentions `name` with the at sign at byte `pos`.
bool mention_at(std::string_view text, std::size_t pos, std::string_view name);
// "your chat with the user", or `group "{}"` with the title or member names.
std::string chat_source(const model::Chat& chat);

}  // namespace tavrin::app
