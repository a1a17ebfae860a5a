// The percent encoding of URLs, queries and form bodies
// (application/x-www-form-urlencoded), both ways.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_platform::url {

// Copies ASCII letters, digits and "-._~"; every other byte becomes "%XX"
// with upper-case hex digits (a space is "%20", never "+").
std::string percent_encode(std::string_view text);

// "+" becomes a space and "%XX" (either case) its byte; a "%" not followed
// by two hex digits is kept. The bytes are read as UTF-8, each invalid
// sequence replaced by U+FFFD.
std::string urldecode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// "k=v&k=v..." in list order; keys as given, values through percent_encode.
std::string build_query(const QueryPairs& pairs);

// The pieces of a query split at "&", each split at its first "=" (a piece
// without "=" is a key with an empty value). Values are not decoded.
std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query);

// The part of a request target after its first "?", empty when none.
std::string_view query_of(std::string_view target);

using FormField = std::pair<std::string, std::string>;

// An application/x-www-form-urlencoded body: "key=value" pairs, both sides
// percent-encoded, joined with "&" in the given order.
std::string form_body(const std::vector<FormField>& fields);

}  // namespace tavrin_platform::url
