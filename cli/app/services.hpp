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

namespace tavrin::files {

// A file the app wants attached: `path` is required, the rest optional.
struct OutgoingFile {
  std::string path;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> mime;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  static const tavrin_platform::record::Spec<OutgoingFile>& record_spec();
};

inline constexpr std::uint64_t kMaxFileBytes = 104857600;

// The media type of a file name by its extension.
std::string mime_for(const std::string& name);

// Copies the file into the data directory's "files" folder under its
// attachment id and describes the copy.
tavrin_platform::Result<model::Attachment> store(app::App& app, const OutgoingFile& file);

// The attachment's file in the data directory's "files" folder; none for
// an id that is not an attachment id (it must never name another path).
std::optional<std::filesystem::path> local_path(const std::filesystem::path& home, const std::string& id);
bool is_local(app::App& app, const std::string& id);
// Encrypts the local file under the account key and queues it for upload.
tavrin_platform::Result<void> push_blob(app::App& app, const model::Attachment& attachment,
                                        const std::optional<std::string>& chat_id);
}  // namespace tavrin::files

namespace tavrin::sync {
// The long-lived relay session task.
tavrin_platform::Task<void> run(std::shared_ptr<app::App> app);
}  // namespace tavrin::sync
