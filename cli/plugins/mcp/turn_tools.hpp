// A turn's plugin tools: a catalogue of the installed plugins' MCP tools,
// empty when the turn starts and filled only as the model searches or
// selects, the tools selected so far (callable from the next model step),
// and the plugin briefs of the system prompt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/tools/tool_sets.hpp"
#include "cli/model/bot.hpp"
#include "cli/plugins/mcp/plugin_tool.hpp"
#include "cli/plugin_store/server.hpp"
#include "cli/plugins/review/auto_review.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins {
struct Installed;
}

namespace tavrin::plugins::mcp {

// Bounds of the texts a catalogue entry keeps for ranking.
inline constexpr std::size_t kDescriptionBytes = 2048;
inline constexpr std::size_t kSchemaTextBytes = 4096;
inline constexpr std::size_t kInstructionsBytes = 2048;
inline constexpr std::size_t kDynamicNameChars = 64;
// Largest tool spec one call may make callable, and one tool's limit.
inline constexpr std::size_t kSchemaBudget = 65536;

struct PluginSkill {
  std::string name;
  std::string description;
  std::filesystem::path path;
};

struct PluginBrief {
  std::string id;
  std::string name;
  std::string state;
  std::optional<std::string> detail;
  std::vector<PluginSkill> skills;
};

struct CatalogTool;
struct RankWords;

// The words of an entry's texts as ranking reads them (rank.cpp), found by
// the first ranking that reads the entry. A copy starts without them: its
// texts may still change.
class RankWordsMemo {
 public:
  RankWordsMemo();
  RankWordsMemo(const RankWordsMemo&);
  RankWordsMemo& operator=(const RankWordsMemo&) = delete;
  ~RankWordsMemo();
  const RankWords& of(const CatalogTool& tool) const;

 private:
  mutable std::once_flag once_;
  mutable std::unique_ptr<const RankWords> words_;
};

// One MCP tool of one server of one plugin; never changed once built.
struct CatalogTool {
  std::string dynamic_name;
  std::string mcp_name;
  std::string plugin_id;
  std::string plugin_name;
  std::string server_name;
  std::string description;   // the server's, at most 2048 bytes
  std::string schema_text;   // compact input schema, at most 4096 bytes
  std::string instructions;  // the server's, at most 2048 bytes
  std::shared_ptr<tavrin_agent::tool::Tool> tool;
  std::size_t spec_bytes = std::numeric_limits<std::size_t>::max();
  bool read_only = false;
  RankWordsMemo rank_words;
};

using CatalogEntry = std::shared_ptr<const CatalogTool>;

struct TurnToolsState {
  // Iteration order means nothing.
  std::unordered_map<std::string, CatalogEntry> catalog;
  std::map<std::string, std::shared_ptr<tavrin_agent::tool::Tool>> selected;
};

struct SearchSelection {
  std::vector<std::string> loaded;
  std::vector<std::string> rejected;
  bool exhausted = false;
};

class TurnTools : public std::enable_shared_from_this<TurnTools> {
 public:
  TurnTools(std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id, review::Trigger trigger,
            bool unattended);

  // capability_search and mcp_select_tool, each holding this catalogue.
  tavrin_agent::tools::ToolSet discovery_tools();
  // `base`, then each selected tool whose name is not there yet.
  tavrin_agent::tools::ToolSet tools_with_selected(tavrin_agent::tools::ToolSet base) const;
  // The plugin name of the catalogue entry of that exact dynamic name.
  std::optional<std::string> plugin_name(const std::string& dynamic_name) const;

  // Brings one plugin's servers into the catalogue: the problems met (a
  // plugin that needs setup or sign-in, servers that did not connect), or
  // "Stopped" when `cancel` fired while a server was being connected.
  tavrin_platform::Task<tavrin_platform::Result<std::vector<std::string>>> load_plugin(
      Installed installed, tavrin_platform::CancellationToken cancel);
  // Adds every tool of `server` under one hold of the state mutex.
  void catalog_server(const Manifest& manifest, std::shared_ptr<const Server> server);

  // The body of capability_search: the result object, or the error text.
  tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::Json>> search(
      std::string query, std::optional<std::string> plugin, tavrin_platform::CancellationToken cancel);
  // Selects matches within one call's schema budget.
  SearchSelection select_search_matches(const std::vector<CatalogEntry>& matches);
  // The body of mcp_select_tool: the selected entry, or the error text.
  tavrin_platform::Task<tavrin_platform::Result<CatalogEntry>> select_exact(std::string name,
                                                                           tavrin_platform::CancellationToken cancel);

  const std::shared_ptr<app::App>& app() const { return app_; }

  // Read and written by the discovery tools under `mutex`; never held
  // together with the plugin store's lock, nor across a wait.
  mutable std::mutex mutex;
  TurnToolsState state;
  // The time limit of every plugin tool catalogued from now on.
  tavrin_platform::Clock::duration call_limit = kCallLimit;

 private:
  std::shared_ptr<app::App> app_;
  std::string chat_id_;
  std::string bot_id_;
  review::Trigger trigger_;
  bool unattended_ = false;
};

struct TurnToolsOut {
  std::shared_ptr<TurnTools> tools;
  std::vector<PluginBrief> briefs;
};

// A turn's empty catalogue and the briefs of every installed plugin; of the
// bot only its id is used. Contacts no server.
TurnToolsOut turn_tools(app::App& app, const std::string& chat_id, const review::Trigger& trigger,
                        const model::Bot& bot, bool unattended);

// "{plugin id}__{tool}" with every character other than an ASCII letter,
// digit, "_" or "-" as one "_", cut to 64 characters.
std::string tool_name(std::string_view plugin_id, std::string_view tool);

}  // namespace tavrin::plugins::mcp
