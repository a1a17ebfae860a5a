// Text rules of the message search: query terms, matching and snippets.
// They touch no store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/model/message.hpp"

namespace tavrin::local_store {

// The text a body is searched by: a text and its attachment names, a
// handoff's reason, a notice's text, a permission request's summary; none
// for tool cards.
std::optional<std::string> searchable_text(const model::Body& body);

// The lower-cased maximal runs of Unicode alphanumeric characters of the
// query, in query order, duplicates included.
std::vector<std::string> search_terms(std::string_view query);

// True when every term occurs in the lower-cased text (true for no terms).
bool search_matches(std::string_view text, const std::vector<std::string>& terms);

// Up to 8 words before the first word containing a term, that word and up to
// 15 after it, joined by single spaces, with "… " / " …" where words were cut.
std::string search_snippet(std::string_view text, const std::vector<std::string>& terms);

}  // namespace tavrin::local_store
