// The services of the permission decisions, the plugin requests to other
// Runners, the command-card
// registry, the job runtime, the sync task and the routine scheduler in the
// minimal form the application state needs while those modules are not in
// the tree: an empty registry and tasks that end at once. Each keeps the name and signature its module will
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
#include <optional>
#include <string>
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


namespace tavrin::plugins {
// Serves a plugin request on another Runner. Device-to-Device requests are
// not in the tree yet, so every call answers that the Runner cannot be
// reached from here.
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::Json>> on_runner(app::App& app, std::string runner_id,
                                                                                std::string verb,
                                                                                tavrin_platform::Json body);
}  // namespace tavrin::plugins

namespace tavrin::shell {

// The command cards that follow live shell sessions.
class Sessions {
 public:
  Sessions(std::size_t max_live, std::chrono::seconds idle_stop) : max_live_(max_live), idle_stop_(idle_stop) {}
  std::size_t max_live() const { return max_live_; }
  std::chrono::seconds idle_stop() const { return idle_stop_; }
  // Stops the live cards whose chat or bot no longer exists.
  void close_orphans(app::App&) {}

  // The card calls of a turn. Until live command cards exist, a bash card
  // is closed like any other card, its command marked done or failed.
  void begin(const std::string& chat_id, const std::string& bot_id, const std::string& call_id,
             const std::string& card_id);
  void bot_waits(const std::string&, const std::string&, const std::string&) {}
  void call_ended(app::App& app, const std::string& chat_id, const std::string& call_id,
                  const std::string& card_id, bool is_error, const std::string& text, const std::string& summary);
  void abandon_call(const std::string&, const std::string&, const std::string&) {}
  void hand_over(const std::string&, const std::string&) {}
  void stop_chat(const std::string&) {}
  bool contains(const std::string&) const { return false; }

  // The card of a bash call, and the command of a bot's session.
  std::optional<std::string> card(const std::string& chat_id, const std::string& call_id) const;
  std::optional<std::string> command(const std::string&, const std::string&, const std::string&) const {
    return std::nullopt;
  }
  // Applies `change` to the command run of the card, stored and announced.
  void update_card(app::App& app, const std::string& chat_id, const std::string& card_id,
                   const std::function<void(model::CommandRun&)>& change);

 private:
  std::size_t max_live_;
  std::chrono::seconds idle_stop_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> cards_;
};

}  // namespace tavrin::shell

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

namespace tavrin::routines {
// The routine scheduler task.
tavrin_platform::Task<void> run(std::shared_ptr<app::App> app);
}  // namespace tavrin::routines
