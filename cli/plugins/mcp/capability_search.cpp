/*
 * Answers a request for a capability by loading plugin tools, ranking them and making the best
 * ones callable. execute passes the arguments to TurnTools::search, which copies the plugin list,
 * loads each plugin, ranks the catalogue's entries and has select_search_matches pick those whose
 * schemas fit the budget. The catalogue and the selection are shared state under the turn's mutex,
 * which the code here holds only for short steps and not across an await. Descriptions, ids and
 * problem texts are cut by bounded_json_text to keep the result small.
 */
#include "cli/plugins/mcp/capability_search.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/tools/tool_args.hpp"
#include "cli/app/app.hpp"
#include "cli/plugins/mcp/rank.hpp"
#include "cli/plugins/mcp/turn_tools.hpp"
#include "cli/plugin_store/store.hpp"
#include "platform/unicode.hpp"

namespace tavrin::plugins::mcp {

using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolOutcome;
using tavrin_agent::tools::given_arg;
using tavrin_agent::tools::object_schema;
using tavrin_agent::tools::string_property;
using tavrin_agent::tools::summary_result;
using tavrin_agent::tools::trimmed_arg;
using tavrin_platform::Json;
using tavrin_platform::Result;

namespace {

constexpr std::size_t kEntryDescriptionBytes = 1024;
constexpr std::size_t kEntryIdBytes = 256;
constexpr std::size_t kProblemBytes = 512;

// Bytes the JSON writer gives one character of a string.
std::size_t escaped_length(std::string_view ch) {
  if (ch.size() != 1) return ch.size();
  const auto c = static_cast<unsigned char>(ch[0]);
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : (c < 0x80 ? 1 : 3);  // a lone invalid byte is written as U+FFFD
  }
}

}  // namespace

// Records the JSON length at each character boundary, then walks back to the last one that fits.
// For the three characters a"b the marks are 0:2, 1:3, 2:5 and 3:6, the first 2 being the quotes;
// a limit of 5 gives a" and a limit of 6 the whole text. If not even the first character fits, the
// result is empty.
std::string bounded_json_text(std::string_view text, std::size_t limit) {
  // Character boundaries with the JSON length of everything before them.
  std::vector<std::pair<std::size_t, std::size_t>> marks{{0, 2}};
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = tavrin_platform::unicode::decode_at(text, pos, cp, bad);
    const std::size_t step = len ? len : std::max<std::size_t>(bad, 1);
    const std::size_t cost = len ? escaped_length(text.substr(pos, step)) : 3;
    pos += step;
    marks.emplace_back(pos, marks.back().second + cost);
  }
  if (marks.back().second <= limit) return std::string(text);
  const std::size_t start = std::min(limit, text.size());
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    if (it->first > start || it->first == 0) continue;
    if (it->second <= limit) return std::string(text.substr(0, it->first));
  }
  return {};
}

std::string CapabilitySearch::description() const {
  return "Find tools in installed plugins for a capability needed by the current task. Optionally restrict the "
         "search to one exact plugin id. Matching MCP schemas load automatically within a bounded budget and become "
         "callable on the next model step. Results describe only this query; no_match does not rule out a better "
         "query. Use exact returned names and never guess them.";
}

Json CapabilitySearch::parameters() const {
  Json query = string_property("Natural-language capability needed for the current task");
  query["minLength"] = 1;
  // A schema's maxLength counts characters, while search measures bytes, so a long query in a
  // non-Latin script can satisfy the schema and still be refused there.
  query["maxLength"] = kQueryBytes;
  Json plugin = string_property("Optional exact installed plugin id from the prompt catalog");
  plugin["minLength"] = 1;
  return object_schema({{"query", std::move(query)}, {"plugin", std::move(plugin)}}, {"query"});
}

tavrin_platform::Task<ToolOutcome> CapabilitySearch::execute(std::string, Json args,
                                                             tavrin_platform::CancellationToken cancel,
                                                             tavrin_agent::tool::OnUpdate) const {
  auto searching = tools_->search(trimmed_arg(args, "query"), given_arg(args, "plugin"), cancel);
  auto found = co_await std::move(searching);
  if (!found) co_return ToolError{found.message()};
  const Json& value = *found;
  std::uint64_t count = 0;
  // This is the number of tools shown, not of all matches. The plugin_not_found result stores a
  // signed 0, which fails the unsigned test and leaves count at its initial 0.
  if (auto it = value.find("count"); it != value.end() && it->is_number_unsigned()) count = it->get<std::uint64_t>();
  co_return summary_result(tavrin_platform::to_compact(value), fmt::format("Found {} plugin tools", count));
}

// Takes matches best first. Tools already selected cost nothing, and one larger than the full
// budget is rejected without ending the loop. The first that exceeds only what is left does end
// it: were the budget 100, sizes 60, 50 and 30 would load the first and stop at the second,
// leaving the third in neither list.
SearchSelection TurnTools::select_search_matches(const std::vector<CatalogEntry>& matches) {
  SearchSelection out;
  std::size_t budget = kSchemaBudget;
  std::lock_guard g(mutex);
  for (const auto& m : matches) {
    if (state.selected.contains(m->dynamic_name)) {
      out.loaded.push_back(m->dynamic_name);
    } else if (m->spec_bytes > kSchemaBudget) {
      out.rejected.push_back(m->dynamic_name);
    } else if (m->spec_bytes > budget) {
      out.exhausted = true;
      break;
    } else {
      state.selected[m->dynamic_name] = m->tool;
      out.loaded.push_back(m->dynamic_name);
      budget -= m->spec_bytes;
    }
  }
  return out;
}

tavrin_platform::Task<Result<Json>> TurnTools::search(std::string query, std::optional<std::string> plugin,
                                                      tavrin_platform::CancellationToken cancel) {
  if (query.empty()) co_return tavrin_platform::make_error("capability_search requires a non-empty query");
  if (query.size() > kQueryBytes) {
    co_return tavrin_platform::make_error(fmt::format("capability_search query exceeds {} bytes", kQueryBytes));
  }
  // Works on a copy, so the store's handle is given up before the awaits below and each entry can
  // be moved into load_plugin.
  std::vector<Installed> installed = [&] {
    auto locked = app_->plugin_store();
    return locked.store.installed;
  }();
  if (plugin) {
    std::erase_if(installed, [&](const Installed& p) { return p.manifest.id != *plugin; });
    if (installed.empty()) {
      co_return Json{{"count", 0}, {"state", "plugin_not_found"}, {"tools", Json::array()}, {"total_matches", 0}};
    }
  }
  Json problems = Json::array();
  for (auto& p : installed) {
    const std::string id = p.manifest.id;
    auto loading = load_plugin(std::move(p), cancel);
    auto loaded = co_await std::move(loading);
    // An error ends the whole search, while problems are only collected. Once five are listed the
    // remaining plugins are still loaded; just their problems are left out.
    if (!loaded) co_return loaded.error();
    for (const auto& problem : *loaded) {
      if (problems.size() >= kShownProblems) break;
      problems.push_back(Json{{"message", bounded_json_text(problem, kProblemBytes)},
                              {"plugin", bounded_json_text(id, kEntryIdBytes)}});
    }
  }
  std::vector<CatalogEntry> candidates;
  {
    std::lock_guard g(mutex);
    candidates.reserve(state.catalog.size());
    for (const auto& [name, entry] : state.catalog) {
      if (!plugin || entry->plugin_id == *plugin) candidates.push_back(entry);
    }
  }
  // The catalogue's own order means nothing; the ranking's last tie keeps
  // the given order, so give it one that does not change from run to run.
  std::sort(candidates.begin(), candidates.end(),
            [](const CatalogEntry& a, const CatalogEntry& b) { return a.get()->dynamic_name < b->dynamic_name; });
  const auto ranked = rank_tools(query, candidates, plugin.has_value());
  const std::vector<CatalogEntry> shown(ranked.begin(), ranked.begin() + std::min(ranked.size(), kShownMatches));
  const auto selection = select_search_matches(shown);

  // "unavailable" needs both an empty candidate list and a problem. If there were candidates but
  // none ranked, the answer stays "no_match" even when some plugin had problems.
  std::string state_word = "no_match";
  if (!ranked.empty()) {
    state_word = "ready";
  } else if (candidates.empty() && !problems.empty()) {
    state_word = "unavailable";
  }
  Json tools = Json::array();
  for (const auto& m : shown) {
    // The name goes in whole, because the model has to call the tool by it exactly; the other
    // texts can be shortened.
    tools.push_back(Json{{"description", bounded_json_text(m->description, kEntryDescriptionBytes)},
                         {"name", m->dynamic_name},
                         {"plugin", bounded_json_text(m->plugin_id, kEntryIdBytes)},
                         {"read_only", m->read_only},
                         {"server", bounded_json_text(m->server_name, kEntryIdBytes)}});
  }
  Json result = {{"count", shown.size()},
                 {"more_available", shown.size() < ranked.size()},
                 {"problems", std::move(problems)},
                 {"schema_budget_exhausted", selection.exhausted},
                 {"schemas_loaded", selection.loaded},
                 {"schemas_rejected", selection.rejected},
                 {"state", state_word},
                 {"tools", std::move(tools)},
                 {"total_matches", ranked.size()}};
  // The capped texts take at most 11520 bytes: five tools at 1024 + 256 + 256 and five problems at
  // 512 + 256. Tool names have no cap here and appear again in the loaded or rejected lists, so
  // the total still has to be measured.
  if (tavrin_platform::to_compact(result).size() > kSearchResultBytes) {
    co_return tavrin_platform::make_error(
        "capability_search result exceeded its context budget; use a narrower query or plugin");
  }
  co_return result;
}

}  // namespace tavrin::plugins::mcp
