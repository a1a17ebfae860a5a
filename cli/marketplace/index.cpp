/*
 * Turns index text into plugin and bot lists and combines such lists. parse() is the common
 * reader: it leaves each entry to the parser of its own type, and bundled() runs it over the
 * built-in text before filling in the client id. Lookups scan from the front, so the first entry
 * with an id wins. No state is kept between calls, so a caller may change or merge into the index
 * it gets.
 */
#include "cli/marketplace/index.hpp"

#include <algorithm>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::marketplace {

namespace log = tavrin_platform::log;
using tavrin_platform::Error;
using tavrin_platform::Json;

namespace {

constexpr std::string_view kIndexLog = "tavrin::marketplace";
// The preset whose sign-in uses the OAuth application registered for this
// program, when one is configured.
constexpr std::string_view kClientIdPreset = "github";

// `into` is searched as it grows, so of two new entries with the same id the later one wins: [a1,
// b1] with [b2, c2, c3] gives [a1, b2, c3].
template <class T>
void merge_list(std::vector<T>& into, std::vector<T>&& from) {
  for (auto& entry : from) {
    const auto same = std::find_if(into.begin(), into.end(), [&](const T& e) { return e.id == entry.id; });
    if (same != into.end()) {
      *same = std::move(entry);
    } else {
      into.push_back(std::move(entry));
    }
  }
}

// The pointer leads into the list itself, so a later merge, which can overwrite or reallocate the
// entries, may leave it stale.
template <class T>
const T* find_id(const std::vector<T>& list, std::string_view id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

void Index::merge(Index other) {
  merge_list(plugins, std::move(other.plugins));
  merge_list(bots, std::move(other.bots));
}

const plugins::Manifest* Index::plugin(std::string_view id) const { return find_id(plugins, id); }
const BotTemplate* Index::bot(std::string_view id) const { return find_id(bots, id); }

tavrin_platform::Result<Index> parse(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
  const Json* plugin_list = nullptr;
  const Json* bot_list = nullptr;
  // A key whose value is not an array counts as absent: {"plugins": {}} is refused, while
  // {"plugins": {}, "bots": []} gives an empty index.
  if (doc.is_object()) {
    if (const auto it = doc.find("plugins"); it != doc.end() && it->is_array()) plugin_list = &*it;
    if (const auto it = doc.find("bots"); it != doc.end() && it->is_array()) bot_list = &*it;
  }
  if (!plugin_list && !bot_list) return Error{"The index has no plugins or bots list"};
  Index index;
  if (plugin_list) {
    index.plugins.reserve(plugin_list->size());
    for (const Json& entry : *plugin_list) {
      auto manifest = plugins::Manifest::parse(entry);
      if (!manifest) {
        log::warn(kIndexLog, "skipping a marketplace plugin", {{"error", manifest.message()}});
        continue;
      }
      index.plugins.push_back(std::move(*manifest));
    }
  }
  if (bot_list) {
    index.bots.reserve(bot_list->size());
    for (const Json& entry : *bot_list) {
      auto bot = BotTemplate::parse(entry);
      if (!bot) {
        log::warn(kIndexLog, "skipping a marketplace bot", {{"error", bot.message()}});
        continue;
      }
      index.bots.push_back(std::move(*bot));
    }
  }
  return index;
}

Index bundled(std::string_view preset_client_id) {
  auto index = parse(builtin_text());
  if (!index) return Index{};
  if (tavrin_platform::unicode::trim(preset_client_id).empty()) return std::move(*index);
  for (auto& m : index->plugins) {
    if (m.id != kClientIdPreset) continue;
    for (auto& [name, server] : m.servers) {
      auto* http = std::get_if<plugins::HttpServer>(&server.value);
      if (!http || !http->auth) continue;
      // get_if gives null for any other alternative, so servers that are not HTTP, and HTTP
      // servers with another kind of sign-in, pass through unchanged.
      if (auto* oauth = std::get_if<plugins::OauthAuth>(&http->auth->value)) oauth->client_id = std::string(preset_client_id);
    }
  }
  // The explicit move is needed because *index is not a plain local name; without it both lists
  // would be copied.
  return std::move(*index);
}

}  // namespace tavrin::marketplace
