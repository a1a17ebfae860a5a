// The services of the permission decisions, the plugin requests to other
// Runners and the job runtime in the
// minimal form the application state needs while those modules are not in
// the tree: tasks that end at once. Each keeps the name and signature its module will
// have, so the modules replace this file without touching their callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/marketplace/index.hpp"
#include "cli/model/body.hpp"
#include "cli/model/device.hpp"
#include "cli/plugins/mcp/decision.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::mcp {
// Applies the decision to a sign-in card that still waits. Sign-in cards
// are not in the tree yet: no card ever waits.
tavrin_platform::Result<bool> answer_sign_in(app::App& app, const std::string& chat_id,
                                             const std::string& message_id, Decision decision);
// Starts the sign-in of one server of an installed plugin and gives the
// text for the requester. Until the sign-in flows are in the tree, a server
// that would sign in is answered with the reason it cannot here.
tavrin_platform::Result<std::string> connect_oauth_for_card(app::App& app, const std::string& plugin_id,
                                                            const std::string& server,
                                                            std::optional<std::string> card_message_id);
}  // namespace tavrin::plugins::mcp

