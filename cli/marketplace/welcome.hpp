// What a bot made from a marketplace template starts with: the template's
// routines, paused, and a first turn that carries the template's setup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/marketplace/index.hpp"
#include "cli/model/job.hpp"

namespace tavrin::app {
class App;
}
namespace tavrin::model {
struct Bot;
}

namespace tavrin::marketplace {

// The plugins a template names, in its order, as the index describes them;
// an id the index does not hold is left out.
std::vector<model::SetupPlugin> setup_plugins(const Index& index, const BotTemplate& bot_template);

// Creates the template's routines for `bot` (each disabled; one that fails
// is logged and skipped) and greets the bot in its direct chat with
// `greeting`, or "Hi {name}, introduce yourself." when it is blank.
void welcome(std::shared_ptr<app::App> app, const model::Bot& bot, const std::string& chat_id,
             const BotTemplate& bot_template, std::vector<model::SetupPlugin> plugins,
             const std::optional<std::string>& greeting);

}  // namespace tavrin::marketplace
