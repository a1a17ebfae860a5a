/*
 * Lets a bot search the marketplace, install a plugin on its Runner and ask the user to sign in to
 * one. Searching joins the marketplace index with the state held in the local plugin store.
 * Installing runs in a fixed order: refuse routines and other Devices, find the manifest, report
 * an existing installation, ask the user, and only then install and say which step is left.
 * Connecting works on installed plugins alone. Store data is copied out of the with_plugins
 * callbacks, so no pointer into the store is held while a task waits.
 */
#include "cli/turns/plugin_tools.hpp"

#include <fmt/format.h>

#include "agent/tools/tool_args.hpp"
#include "cli/app/app.hpp"
#include "cli/marketplace/effective.hpp"
#include "cli/marketplace/search.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/plugins/mcp/sign_in_flow.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/plugin_store/store.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolOutcome;
using tavrin_agent::tool::ToolResult;
using tavrin_agent::tools::object_schema;
using tavrin_agent::tools::string_arg;
using tavrin_agent::tools::string_property;
using tavrin_agent::tools::summary_result;
using tavrin_agent::tools::trimmed_arg;
using tavrin_platform::Json;
using tavrin_platform::Task;

namespace {

// One OAuth server is enough. A plugin without such a server gives false even if it needs other
// setup, such as a key.
bool signs_in(const plugins::Manifest& m) {
  for (const auto& [name, server] : m.servers)
    if (server.is_oauth()) return true;
  return false;
}

// Shared by the replies for a fresh install and for a plugin that was there already.
constexpr const char* kReady = "It is ready; use capability_search when you need one of its tools.";

// An unknown device id counts as elsewhere, so installing and connecting are refused unless this
// Device is known to be the bot's Runner.
bool runs_here(app::App& app, const model::Bot& bot) {
  const auto me = app.this_device_id();
  return me && *me == bot.runner_id;
}

// Falls back to a general phrase, so a reply can be worded even when the Runner's device is not
// known.
std::string runner_name(app::App& app, const model::Bot& bot) {
  const auto device = app.device(bot.runner_id);
  return device ? device->name : "this Runner";
}

// Puts the plugin's id in the details beside the summary, so a reader of the result need not find
// it in the sentence.
ToolOutcome plugin_result(std::string text, const std::string& plugin_id, std::string summary) {
  return ToolResult::text(std::move(text)).with_details(Json{{"plugin_id", plugin_id}, {"summary", std::move(summary)}});
}

// Folds only A to Z; other letters must match exactly. ConnectPlugin lowers its names with the
// Unicode function instead.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return tavrin_platform::text::ascii_lower(a) == tavrin_platform::text::ascii_lower(b);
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
  // A missing query is treated as an empty one, the form the description offers for listing
  // everything.
  const auto* given = string_arg(args, "query");
  const std::string query = given ? *given : std::string();
  auto fetching = marketplace::index(*app_, cancel);
  // Held in a local for the whole loop, because the matches are pointers to manifests and not
  // copies.
  const marketplace::Index index = co_await std::move(fetching);
  Json entries = Json::array();
  for (const plugins::Manifest* m : marketplace::search_plugins(index.plugins, query)) {
    // The state is turned into JSON inside the callback, so nothing that points into the store
    // leaves it. A null state means the plugin is not installed.
    Json state = app_->with_plugins([&](plugins::Store& store) -> Json {
      const auto* installed = store.get(m->id);
      if (!installed) return nullptr;
      return store.status_of(*installed).state;
    });
    // Worked out before the state is moved into the entry below.
    const bool here = !state.is_null();
    entries.push_back(Json{{"description", m->description},
                           {"id", m->id},
                           {"installed_here", here},
                           {"name", m->name},
                           {"signs_in", signs_in(*m)},
                           {"state", std::move(state)}});
  }
  // Taken before entries is moved into the reply, after which its size could not be relied on.
  const std::size_t count = entries.size();
  co_return summary_result(Json{{"plugins", std::move(entries)}}.dump(2) +
                               "\n\ninstall_plugin installs one on your Runner, after the user agrees; an installed "
                               "plugin is yours already.",
                           fmt::format("Found {} plugins", count));
}

std::string InstallPlugin::description() const {
  return "Install a marketplace plugin on your Runner, for you and every bot there. The user is asked first, in the "
         "chat, and may say no: propose it in words before calling this. Discover its tools with capability_search "
         "when needed. Some plugins then need a sign-in or a key the user provides in the inspector.";
}

Json InstallPlugin::parameters() const {
  return object_schema({{"plugin", string_property("The plugin's id or name from search_plugins")}}, {"plugin"});
}

// Refusals that need no lookup come first and the question to the user comes last, so the user is
// asked only about a plugin that exists and is not yet installed.
Task<ToolOutcome> InstallPlugin::execute(std::string, Json args, tavrin_platform::CancellationToken cancel,
                                         tavrin_agent::tool::OnUpdate) const {
  const std::string wanted = trimmed_arg(args, "plugin");
  if (wanted.empty()) co_return ToolError::from("plugin is required");
  // A question from a routine would have nobody to answer it, so the call ends here instead of
  // waiting for it to expire.
  if (from_routine_) co_return ToolError::from("Nobody is here to allow an install. Ask in a chat with the user.");
  if (!runs_here(*app_, bot_)) co_return ToolError::from("Plugins are installed on your Runner, which is not this Device.");
  auto fetching = marketplace::index(*app_, cancel);
  const marketplace::Index index = co_await std::move(fetching);
  const plugins::Manifest* found = nullptr;
  for (const auto& m : index.plugins) {
    // The first match in index order wins, with id and name tested together for each manifest:
    // "mail" picks an earlier plugin named Mail over a later one whose id is mail.
    if (ascii_iequals(m.id, wanted) || ascii_iequals(m.name, wanted)) {
      found = &m;
      break;
    }
  }
  if (!found)
    co_return ToolError::from(fmt::format("No plugin {} in the marketplace. Use search_plugins to see what exists.",
                                          tavrin_platform::unicode::quoted(wanted)));
  // The question and the install both use this manifest, so what the user agrees to is what gets
  // installed, even if the marketplace changes while they decide.
  const plugins::Manifest manifest = *found;
  const std::string runner = runner_name(*app_, bot_);
  // Copies the status out, since the entry pointer belongs to the store. An empty result means not
  // installed.
  auto installed = app_->with_plugins([&](plugins::Store& store) -> std::optional<model::PluginStatus> {
    const auto* entry = store.get(manifest.id);
    if (!entry) return std::nullopt;
    return store.status_of(*entry);
  });
  // An installed plugin ends the call without a question. Only ready and needs_auth have wording
  // of their own; any other state is explained by the store's detail. No card is posted here, the
  // bot is pointed to connect_plugin instead.
  if (installed) {
    std::string sentence = installed->state == "ready"        ? std::string(kReady)
                           : installed->state == "needs_auth" ? std::string(
                                                                    "It still needs a sign-in: call connect_plugin to "
                                                                    "put the card in the chat.")
                                                              : installed->detail;
    co_return plugin_result(fmt::format("{} is already installed on {}. {}", manifest.name, runner, sentence),
                            manifest.id, fmt::format("{} was already installed", manifest.name));
  }

  // Named before the call: a braced temporary handed to a coroutine can
  // arrive moved-from with g++ 12.
  Json arguments = Json::object();
  // Holds the id that was found, not the words the bot typed, so different spellings of one plugin
  // give the same arguments.
  arguments["plugin"] = manifest.id;
  std::string summary = fmt::format("Install {} on {}", manifest.name, runner);
  auto asking = plugins::mcp::ask_with_rule(app_, chat_id_, bot_.id, manifest.id, manifest.name, "install",
                                            std::move(summary), std::move(arguments), std::nullopt, std::nullopt,
                                            cancel);
  // The task is suspended here until the question is settled; the store is not in use meanwhile.
  const plugins::mcp::Decision decision = co_await std::move(asking);
  // Only Allow and Always go on to the install. The other answers return, each with its own
  // advice, so that the bot neither repeats a refused question nor keeps waiting. There is no
  // default, so a new Decision needs a case here to keep it from reaching the install.
  switch (decision) {
    case plugins::mcp::Decision::Allow:
    case plugins::mcp::Decision::Always:
      break;
    case plugins::mcp::Decision::Deny:
      co_return ToolError::from(fmt::format("The user did not want {} installed. Do not ask again this turn.", manifest.name));
    case plugins::mcp::Decision::Expired:
      co_return ToolError::from("Nobody answered in time. Say what you needed and stop.");
    // Given as an ordinary result and not an error, because the user's new message now takes
    // priority and the bot should turn to it.
    case plugins::mcp::Decision::Dismissed:
      co_return ToolResult::text(fmt::format(
          "The user sent a new message instead of answering, so {} was not installed. Follow that message.",
          manifest.name));
  }

  auto status = plugins::install(*app_, manifest, "marketplace");
  if (!status) co_return ToolError::from(status.error().message);
  std::string sentence;
  // An install can succeed and still leave something for the user to do, so the state chooses
  // which next step the bot is told.
  if (status->state == "ready") {
    sentence = kReady;
  } else if (status->state == "needs_auth") {
    // A card that cannot be posted does not undo the install; the reply then gives the reason and
    // names the inspector as the other way to sign in.
    auto card = plugins::mcp::post_sign_in_card(*app_, chat_id_, bot_.id, manifest.id);
    sentence = card ? fmt::format("A sign-in card for {} is in the chat: ask the user to tap Sign in on it. After that, "
                                  "use capability_search when you need one of its tools.",
                                  manifest.name)
                    : fmt::format("It needs a sign-in ({}); the user can do it from this chat's inspector.",
                                  card.error().message);
  } else if (status->state == "needs_setup") {
    // The sentence below has its own verb, so a leading "Needs " of six characters is dropped:
    // "Needs a token" becomes "still has to set a token". A detail without that prefix is used
    // whole. The view points into status, which outlives it.
    std::string_view missing = status->detail;
    if (missing.starts_with("Needs ")) missing.remove_prefix(6);
    sentence = fmt::format("The user still has to set {} in this chat's inspector (Plugins); tell them.", missing);
  } else {
    sentence = status->detail;
  }
  co_return plugin_result(fmt::format("{} is installed on {}. {}", manifest.name, runner, sentence), manifest.id,
                          fmt::format("Installed {}", manifest.name));
}

std::string ConnectPlugin::description() const {
  return "Put a sign-in card for a plugin in this chat, for one that is installed on your Runner but not signed in "
         "yet (your plugin list says \"Sign in\"). The user taps Sign in on the card; the browser opens on your "
         "Runner. Then ask them to tell you when it is done.";
}

Json ConnectPlugin::parameters() const {
  return object_schema({{"plugin", string_property("The plugin's id or name")}}, {"plugin"});
}

// Looks only among installed plugins and fetches no index, so it can finish without waiting.
// Whether a sign-in applies is not tested here; if the card cannot be posted, that error is
// returned.
ToolOutcome ConnectPlugin::run(const Json& args) const {
  const std::string wanted = tavrin_platform::unicode::to_lower(trimmed_arg(args, "plugin"));
  if (wanted.empty()) return ToolError::from("plugin is required");
  if (!runs_here(*app_, bot_)) return ToolError::from("Plugins sign in on your Runner, which is not this Device.");
  // The callback returns by value, so this is a copy of the list, and found may point into it
  // after the store is released.
  const auto statuses = app_->with_plugins([](plugins::Store& store) { return store.statuses(); });
  const model::PluginStatus* found = nullptr;
  for (const auto& s : statuses) {
    if (tavrin_platform::unicode::to_lower(s.id) == wanted || tavrin_platform::unicode::to_lower(s.name) == wanted) {
      found = &s;
      break;
    }
  }
  if (!found)
    return ToolError::from(fmt::format("No plugin {} is installed here. Use search_plugins and install_plugin first.",
                                       tavrin_platform::unicode::quoted(wanted)));
  auto card = plugins::mcp::post_sign_in_card(*app_, chat_id_, bot_.id, found->id);
  if (!card) return ToolError::from(card.error().message);
  // Prefers the name on the posted card, so the reply and the card agree; the store's name serves
  // if the message has another kind of body.
  const auto* body = std::get_if<model::Body::Permission>(&card->body.value);
  const std::string name = body ? body->plugin_name : found->name;
  return plugin_result(
      fmt::format("A sign-in card for {} is in the chat. Ask the user to tap Sign in on it, then to tell you when it is done.",
                  name),
      found->id, fmt::format("Asked to sign in to {}", name));
}

}  // namespace tavrin::turns
