/*
 * Turns the exact name a model gives into a catalogue entry and records that entry's tool in the
 * turn's selection, without calling the tool. McpSelectTool::execute trims the argument and leaves
 * the work to TurnTools::select_exact, which loads the plugin the name points to when the
 * catalogue lacks it. The catalogue and the selection are shared state, read and written under the
 * turn's mutex, which is let go while a plugin loads.
 */
#include "cli/plugins/mcp/select_tool.hpp"

#include <fmt/format.h>

#include "agent/tools/tool_args.hpp"
#include "cli/app/app.hpp"
#include "cli/plugins/mcp/turn_tools.hpp"
#include "cli/plugin_store/store.hpp"

namespace tavrin::plugins::mcp {

using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolOutcome;
using tavrin_agent::tools::object_schema;
using tavrin_agent::tools::string_property;
using tavrin_agent::tools::summary_result;
using tavrin_agent::tools::trimmed_arg;
using tavrin_platform::Json;
using tavrin_platform::Result;

std::string McpSelectTool::description() const {
  return "Select one exact dynamic MCP tool name returned by capability_search so its executable schema is "
         "advertised on the next model step. Do not use partial names, guess a name, select built-in tools, or treat "
         "this as executing the selected tool.";
}

Json McpSelectTool::parameters() const {
  Json name = string_property("Exact dynamic MCP tool name returned by capability_search");
  // Turns away "" in the schema; a name of blanks passes here, becomes empty in trimmed_arg and is
  // refused by select_exact.
  name["minLength"] = 1;
  return object_schema({{"name", std::move(name)}}, {"name"});
}

tavrin_platform::Task<Result<CatalogEntry>> TurnTools::select_exact(std::string name,
                                                                    tavrin_platform::CancellationToken cancel) {
  if (name.empty()) co_return tavrin_platform::make_error("mcp_select_tool requires an exact dynamic tool name");
  bool known = false;
  {
    // Locked in a block of its own, so the mutex is free before the co_await below.
    std::lock_guard g(mutex);
    known = state.catalog.contains(name);
  }
  if (!known) {
    // The part before the first "__" is taken as the plugin id: "notes__add__item" looks up
    // "notes". A name without "__" loads nothing and ends as not found.
    if (const auto cut = name.find("__"); cut != std::string::npos) {
      std::optional<Installed> plugin;
      {
        auto locked = app_->plugin_store();
        // Copied while the store is locked, since the pointer leads into the store and the load
        // runs after the lock is gone.
        if (const Installed* found = locked.store.get(name.substr(0, cut))) plugin = *found;
      }
      if (plugin) {
        auto loading = load_plugin(std::move(*plugin), cancel);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return loaded.error();
      }
    }
  }
  std::lock_guard g(mutex);
  // Looked up afresh, because the load may have added the name and the catalogue was unlocked in
  // between.
  auto it = state.catalog.find(name);
  if (it == state.catalog.end()) {
    co_return tavrin_platform::make_error(fmt::format(
        "Dynamic MCP tool not found: {}. Use capability_search and copy an exact returned name.", name));
  }
  const CatalogEntry entry = it->second;
  // A schema of exactly kSchemaBudget bytes still passes. The test comes before the write, so a
  // refused tool leaves the selection as it was.
  if (entry->spec_bytes > kSchemaBudget) {
    co_return tavrin_platform::make_error(fmt::format("The schema for {} is {} bytes, over the {}-byte MCP schema limit.",
                                                      name, entry->spec_bytes, kSchemaBudget));
  }
  // Selecting the same name again replaces its entry and adds no second one.
  state.selected[name] = entry->tool;
  co_return entry;
}

tavrin_platform::Task<ToolOutcome> McpSelectTool::execute(std::string, Json args,
                                                          tavrin_platform::CancellationToken cancel,
                                                          tavrin_agent::tool::OnUpdate) const {
  const std::string name = trimmed_arg(args, "name");
  auto selecting = tools_->select_exact(name, cancel);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return ToolError{selected.message()};
  co_return summary_result(
      fmt::format("Selected dynamic MCP tool `{}` from {}. Its schema is available on the next model step; call `{}` "
                  "then with arguments matching that schema.",
                  name, (*selected)->plugin_name, name),
      "Selected " + name);
}

}  // namespace tavrin::plugins::mcp
