#include "cli/turns/plugin_tools.hpp"

#include <fmt/format.h>

#include "cli/app/app.hpp"
#include "cli/marketplace/effective.hpp"
#include "cli/marketplace/search.hpp"
#include "cli/plugins/store.hpp"

namespace tavrin::turns {

using tavrin_agent::tool::ToolOutcome;
using tavrin_platform::Json;
using tavrin_platform::Task;

namespace {

bool signs_in(const plugins::Manifest& m) {
  for (const auto& [name, server] : m.servers)
    if (server.is_oauth()) return true;
  return false;
}

}  // namespace

std::string SearchPlugins::description() const {
  return "Find plugins (connected services and MCP servers) in the marketplace: their name, what they do, whether "
         "your Runner has them installed (an installed plugin is yours). Search by words, or pass nothing to list "
         "everything.";
}

Json SearchPlugins::parameters() const {
  return object_schema({{"query", string_property("Words to match against names, descriptions, and tags")}}, {});
}

Task<ToolOutcome> SearchPlugins::execute(std::string, Json args, tavrin_platform::CancellationToken cancel,
                                         tavrin_agent::tool::OnUpdate) const {
  const std::string query = string_arg(args, "query").value_or("");
  auto fetching = marketplace::index(*app_, cancel);
  const marketplace::Index index = co_await std::move(fetching);
  Json entries = Json::array();
  for (const plugins::Manifest* m : marketplace::search_plugins(index.plugins, query)) {
    Json state = app_->with_plugins([&](plugins::Store& store) -> Json {
      const auto* installed = store.get(m->id);
      if (!installed) return nullptr;
      return store.status_of(*installed).state;
    });
    const bool here = !state.is_null();
    entries.push_back(Json{{"description", m->description},
                           {"id", m->id},
                           {"installed_here", here},
                           {"name", m->name},
                           {"signs_in", signs_in(*m)},
                           {"state", std::move(state)}});
  }
  const std::size_t count = entries.size();
  co_return summary_result(Json{{"plugins", std::move(entries)}}.dump(2) +
                               "\n\ninstall_plugin installs one on your Runner, after the user agrees; an installed "
                               "plugin is yours already.",
                           fmt::format("Found {} plugins", count));
}

}  // namespace tavrin::turns
