/*
 * Gathers the MCP tools a bot can find and call during one turn. turn_tools copies the plugin
 * briefs out of the store and makes a TurnTools whose catalogue is still empty. load_plugin later
 * asks the app's pool for a plugin's servers, one after another, and passes each to
 * catalog_server, which turns its tools into entries under names the model can call. Selected
 * tools join the model's tool set through tools_with_selected. The catalogue and the selection
 * share one mutex, and the plugin store's lock is released before that mutex is taken or a server
 * is awaited.
 */
#include "cli/plugins/mcp/turn_tools.hpp"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "cli/app/app.hpp"
#include "cli/plugin_store/fill.hpp"
#include "cli/plugins/mcp/capability_search.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugins/mcp/select_tool.hpp"
#include "cli/plugin_store/store.hpp"
#include "platform/log.hpp"

namespace tavrin::plugins::mcp {

namespace log = tavrin_platform::log;
using tavrin_platform::Json;
using tavrin_platform::Result;

namespace {

constexpr std::string_view kTurnToolsTarget = "tavrin::plugins::mcp";

// Plain ranges instead of isalnum keep the answer independent of the locale.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A missing hint, or one that is not a JSON boolean, such as the string "true", counts as not
// read-only.
bool annotated_read_only(const tavrin_platform::mcp::Tool& tool) {
  if (!tool.annotations.is_object()) return false;
  auto it = tool.annotations.find("readOnlyHint");
  return it != tool.annotations.end() && it->is_boolean() && it->get<bool>();
}

// An empty description counts as none, so a tool without one still shows the server instructions,
// and a tool with neither gets an empty string.
std::string model_description(const std::optional<std::string>& own, const std::string& instructions) {
  const bool has_own = own && !own->empty();
  if (has_own && !instructions.empty()) return fmt::format("{}\n\nServer instructions: {}", *own, instructions);
  if (!instructions.empty()) return "Server instructions: " + instructions;
  return has_own ? *own : std::string();
}

}  // namespace

// The output is pure ASCII, so the size check in the loop counts characters and the cut never
// splits one. Different tools can get the same name: "get.item" and "get_item" of plugin "acme"
// both give "acme__get_item", and catalog_server has to tell them apart.
std::string tool_name(std::string_view plugin_id, std::string_view tool) {
  const std::string joined = fmt::format("{}__{}", plugin_id, tool);
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size() && out.size() < kDynamicNameChars;) {
    const auto c = static_cast<unsigned char>(joined[i]);
    if (c < 0x80) {
      out += name_char(static_cast<char>(c)) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" for the whole character, however many bytes it takes.
    out += '_';
    // The lead byte gives the length of the UTF-8 sequence; a stray continuation byte counts as
    // one. The loop below stops at the first byte that is not a continuation, so a broken sequence
    // does not swallow the ASCII character after it.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++i;
    while (--len > 0 && i < joined.size() && (static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

TurnTools::TurnTools(std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id, review::Trigger trigger,
                     bool unattended)
    : app_(std::move(app)),
      chat_id_(std::move(chat_id)),
      bot_id_(std::move(bot_id)),
      trigger_(std::move(trigger)),
      unattended_(unattended) {}

TurnToolsOut turn_tools(app::App& app, const std::string& chat_id, const review::Trigger& trigger,
                        const model::Bot& bot, bool unattended) {
  std::vector<PluginBrief> briefs;
  {
    auto locked = app.plugin_store();
    for (const auto& installed : locked.store.installed) {
      const auto status = locked.store.status_of(installed);
      PluginBrief brief{installed.manifest.id, installed.manifest.name, status.state, status.detail, {}};
      for (const auto& skill : installed.manifest.skills) {
        brief.skills.push_back(PluginSkill{skill.name, skill.description,
                                           app.home() / "plugins" / installed.manifest.id / "skills" /
                                               (slug(skill.name) + ".md")});
      }
      briefs.push_back(std::move(brief));
    }
  }
  // shared_from_this needs an App that a shared_ptr already owns.
  auto tools = std::make_shared<TurnTools>(app.shared_from_this(), chat_id, bot.id, trigger, unattended);
  return {std::move(tools), std::move(briefs)};
}

tavrin_agent::tools::ToolSet TurnTools::discovery_tools() {
  auto self = shared_from_this();
  return {std::make_shared<CapabilitySearch>(self), std::make_shared<McpSelectTool>(self)};
}

tavrin_agent::tools::ToolSet TurnTools::tools_with_selected(tavrin_agent::tools::ToolSet base) const {
  std::vector<std::shared_ptr<tavrin_agent::tool::Tool>> chosen;
  {
    // Only the pointers are copied under the mutex; reading and comparing names happens after its
    // release. The map is sorted, so the added tools follow `base` in name order.
    std::lock_guard g(mutex);
    chosen.reserve(state.selected.size());
    for (const auto& [name, tool] : state.selected) chosen.push_back(tool);
  }
  if (chosen.empty()) return base;
  std::set<std::string> names;
  for (const auto& t : base) names.insert(t->name());
  for (auto& t : chosen) {
    if (names.insert(t->name()).second) base.push_back(std::move(t));
  }
  return base;
}

std::optional<std::string> TurnTools::plugin_name(const std::string& dynamic_name) const {
  std::lock_guard g(mutex);
  auto it = state.catalog.find(dynamic_name);
  if (it == state.catalog.end()) return std::nullopt;
  return it->second->plugin_name;
}

// The plugin is taken by value because the coroutine can outlive the caller's argument; the
// TurnTools itself must stay alive until the task ends. Servers catalogued before a stop or a
// failure stay in the catalogue.
tavrin_platform::Task<Result<std::vector<std::string>>> TurnTools::load_plugin(Installed installed,
                                                                               tavrin_platform::CancellationToken cancel) {
  const std::string id = installed.manifest.id;
  {
    auto locked = app_->plugin_store();
    // The status is that of the store's present record, not of the copy passed in. A plugin no
    // longer in the store skips this check and goes on with the copy.
    if (const Installed* current = locked.store.get(id)) {
      auto status = locked.store.status_of(*current);
      if (status.state == "needs_auth" || status.state == "needs_setup") {
        co_return std::vector<std::string>{std::move(status.detail)};
      }
    }
  }
  std::vector<std::string> problems;
  for (const auto& [server_name, spec] : installed.manifest.servers) {
    std::optional<Result<std::shared_ptr<const Server>>> got;
    try {
      auto asking = app_->mcp_pool().server(*app_, id, server_name, cancel);
      auto raced = tavrin_platform::or_cancel(cancel, std::move(asking));
      got = co_await std::move(raced);
    } catch (const tavrin_platform::Cancelled&) {
      co_return tavrin_platform::make_error("Stopped");
    }
    // The token is checked again after the wait, so a server that connected just as the turn was
    // stopped is not catalogued.
    if (!got || cancel.is_cancelled()) co_return tavrin_platform::make_error("Stopped");
    if (!got->ok()) {
      log::warn(kTurnToolsTarget, "connecting a plugin server for capability discovery",
                {{"error", got->message()}, {"plugin", id}, {"server", server_name}});
      problems.push_back(got->message());
      continue;
    }
    catalog_server(installed.manifest, **got);
  }
  co_return problems;
}

void TurnTools::catalog_server(const Manifest& manifest, std::shared_ptr<const Server> server) {
  std::string instructions;
  if (server->instructions) instructions = std::string(review::cut_at_boundary(*server->instructions, kInstructionsBytes));

  // What does not depend on the catalogue is made before the mutex is
  // taken; the names are given and every tool goes in under one hold.
  struct Prepared {
    PluginTool::Fields fields;
    std::shared_ptr<CatalogTool> entry;
    std::size_t spec_without_name = 0;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(server->tools.size());
  for (const auto& tool : server->tools) {
    if (hidden(tool.name, manifest.tools.hide)) continue;
    Prepared p;
    auto& e = p.entry = std::make_shared<CatalogTool>();
    e->mcp_name = tool.name;
    e->plugin_id = manifest.id;
    e->plugin_name = manifest.name;
    e->server_name = server->server_name;
    e->description = std::string(review::cut_at_boundary(tool.description.value_or(""), kDescriptionBytes));
    e->instructions = instructions;
    // The same matcher serves the hide and the readonly lists. The manifest can mark a tool
    // read-only that its server does not annotate, but it cannot take an annotation back.
    e->read_only = annotated_read_only(tool) || hidden(tool.name, manifest.tools.readonly);
    auto& f = p.fields;
    f.app = app_;
    f.chat_id = chat_id_;
    f.bot_id = bot_id_;
    f.trigger = trigger_;
    f.unattended = unattended_;
    f.plugin_id = manifest.id;
    f.plugin_name = manifest.name;
    f.server = server;
    // Shares ownership with the server while pointing at one element of its tool list, so the
    // pointer stays valid as long as the tool holds it.
    f.mcp_tool = std::shared_ptr<const tavrin_platform::mcp::Tool>(server, &tool);
    // The callable tool gets the whole description; only the catalogue entry's copy is cut.
    f.description = model_description(tool.description, instructions);
    f.tool_description = tool.description.value_or("");
    f.read_only = e->read_only;
    f.call_limit = call_limit;
    // The tool definition's compact JSON with an empty name; a dynamic name adds just
    // its length, since none of its characters is ever escaped.
    const std::string parameters =
        tavrin_platform::to_compact(tool.input_schema.is_object() ? tool.input_schema : Json::object());
    const tavrin_platform::OrderedJson skeleton = {{"name", ""}, {"description", f.description}, {"parameters", nullptr}};
    // The "null" placeholder is swapped for the real schema by arithmetic. With description "x"
    // and schema {} the skeleton is 47 bytes, so this gives 47 - 4 + 2 = 45, and a ten-character
    // name later makes it 55.
    p.spec_without_name = tavrin_platform::to_compact(skeleton).size() - std::string_view("null").size() + parameters.size();
    const std::string schema =
        tool.input_schema.is_object() ? parameters : tavrin_platform::to_compact(tool.input_schema);
    e->schema_text = std::string(review::cut_at_boundary(schema, kSchemaTextBytes));
    prepared.push_back(std::move(p));
  }

  std::lock_guard g(mutex);
  auto& catalog = state.catalog;
  // The tools of this server already catalogued keep their names.
  std::set<std::string> present;
  for (const auto& [name, entry] : catalog) {
    if (entry->plugin_id == manifest.id && entry->server_name == server->server_name) present.insert(entry->mcp_name);
  }
  for (auto& p : prepared) {
    // Also drops a tool the server lists twice: the first one stays.
    if (!present.insert(p.entry->mcp_name).second) continue;
    std::string name = tool_name(manifest.id, p.entry->mcp_name);
    if (catalog.contains(name)) {
      for (std::size_t k = 2;; ++k) {
        const std::string suffix = "_" + std::to_string(k);
        // The name is shortened to make room for the suffix, so the result stays within 64
        // characters: a full-length name keeps its first 62 before "_2" and its first 61 before
        // "_10".
        std::string candidate = name.substr(0, kDynamicNameChars - suffix.size()) + suffix;
        if (!catalog.contains(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    // The name is final only here, so the callable tool is built last, under the mutex; the fields
    // and the entry take their copies before the name is moved into the map.
    p.fields.name = name;
    p.entry->dynamic_name = name;
    p.entry->spec_bytes = p.spec_without_name + name.size();
    p.entry->tool = std::make_shared<PluginTool>(std::move(p.fields));
    catalog[std::move(name)] = std::move(p.entry);
  }
}

}  // namespace tavrin::plugins::mcp
