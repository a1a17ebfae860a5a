// Searching the marketplace index: an entry matches when every word of the
// query occurs, ignoring case, in the line of its searchable texts.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/marketplace/bot_template.hpp"
#include "cli/plugin_store/manifest.hpp"

namespace tavrin::marketplace {

// The query's words, split at white space and lower-cased.
std::vector<std::string> query_terms(std::string_view query);

// Joins the six texts with one space, lower-cases the line and answers
// whether every term occurs in it (true without terms).
bool matches(const std::array<std::string_view, 6>& texts, const std::vector<std::string>& terms);

// The matching entries, in index order, pointing into the given lists.
std::vector<const BotTemplate*> search_bots(const std::vector<BotTemplate>& bots, std::string_view query);
std::vector<const plugins::Manifest*> search_plugins(const std::vector<plugins::Manifest>& manifests,
                                                     std::string_view query);

}  // namespace tavrin::marketplace
