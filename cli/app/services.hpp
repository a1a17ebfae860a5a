// The services of the plugin requests to other
// Runners, the job runtime and the sync task in the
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

