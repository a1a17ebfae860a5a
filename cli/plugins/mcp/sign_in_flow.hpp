// Sign-in cards and the sign-ins they start: posting a card for a plugin
// whose MCP server uses OAuth, the user's answer to it, and starting the
// sign-in (browser or device code) as a task of its own that stores the
// record, makes the pool forget the plugin and finishes the card. The same
// start serves "plugins.connect" without a card.
#pragma once

#include <optional>
#include <string>

#include "cli/model/message.hpp"
#include "cli/plugins/mcp/decision.hpp"
#include "cli/plugins/mcp/sign_in_card.hpp"
#include "platform/result.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::mcp {

// The first server, in name order, of an installed plugin that is http
// with OAuth; none for a plugin that is not installed or has none.
std::optional<std::string> oauth_server(app::App& app, const std::string& plugin_id);

// Posts a "pending" sign-in card from the bot in the chat (and its phone
// push); the card, or why there is nothing to sign in to.
tavrin_platform::Result<model::Message> post_sign_in_card(app::App& app, const std::string& chat_id,
                                                          const std::string& bot_id, const std::string& plugin_id);

// Starts the sign-in of the plugin's server, following `card` when given;
// the sentence for the requester once the task is started.
tavrin_platform::Result<std::string> connect_oauth_for_card(app::App& app, const std::string& plugin_id,
                                                            const std::string& server, std::optional<CardRef> card);

// The user's answer to a sign-in card still "pending": deny closes it,
// allow (or always) starts its sign-in. False when the message is not
// such a card.
tavrin_platform::Result<bool> answer_sign_in(app::App& app, const std::string& chat_id, const std::string& message_id,
                                             Decision decision);

}  // namespace tavrin::plugins::mcp
