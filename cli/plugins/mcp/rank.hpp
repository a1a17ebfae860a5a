// Which catalogue tools fit a natural-language query, best first: a sum over
// the query's words in the manner of BM25, where a hit in a tool's names
// counts three times a hit in its descriptive texts, and a tool the query
// names outright always qualifies and comes first. Pure computation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plugins/mcp/turn_tools.hpp"

namespace tavrin::plugins::mcp {

// The distinct maximal runs of ASCII letters and digits, lower-cased, in
// order of first appearance.
std::vector<std::string> query_terms(std::string_view query);

// Whole-word occurrences of `term` in `text`, ASCII case-insensitive, never
// overlapping.
std::size_t term_frequency(std::string_view text, std::string_view term);

// The kept tools, best first. `restricted`: the candidates are one plugin's.
std::vector<CatalogEntry> rank_tools(std::string_view query, const std::vector<CatalogEntry>& tools, bool restricted);

}  // namespace tavrin::plugins::mcp
