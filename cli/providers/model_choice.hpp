// Model questions callers ask without building a client: the model and
// reasoning level Auto-review uses for a kind, whether a kind's model takes
// images, and the reasoning level a bot asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/types.hpp"
#include "cli/model/bot.hpp"

namespace tavrin::providers {

using tavrin_agent::types::ThinkingLevel;

// The kind's built-in default model ("" for kinds outside the table).
std::string_view default_model(std::string_view kind);

// The review model of a kind and its lowest catalogue level (off when the
// catalogue has none); "" and off for unknown kinds.
std::pair<std::string, ThinkingLevel> review_model(std::string_view kind);

// From the catalogue entry when there is one, else by the kind's rule on
// the lower-cased model. No model (or a blank one) means the kind's
// built-in default; the model variables play no part.
bool supports_vision(std::string_view kind, std::optional<std::string_view> model);

// The bot's thinking text as a level; none when absent or not a level.
std::optional<ThinkingLevel> thinking_level(const model::Bot& bot);

}  // namespace tavrin::providers
