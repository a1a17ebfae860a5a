// The texts a regular expression's matches cannot do without, to rule out
// text before the expression engine runs over it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavrin_platform {

// Lower-case ASCII texts of which every match of `pattern` holds at least
// one, to be looked for with ASCII letters folded (see
// text::find_ascii_folded) in text where text::folds_into_ascii is false;
// none of them holds a line end, so each occurrence lies inside one line.
// None when the engine's prefilter finds no such set: an expression that
// can match without any text of its own, texts outside ASCII, or more
// than `most` of them.
std::optional<std::vector<std::string>> required_texts(const re2::RE2& pattern, std::size_t most = 8);

// The words, lower-cased and in the pattern's order, when `pattern` is
// exactly "(?i)(" followed by the RE2::QuoteMeta forms of ASCII words
// (printable, no white space) joined by "|", then ")", under the default
// options: the form of a search by words. In text where
// text::folds_into_ascii is false, such a pattern matches just where one
// of the words occurs with ASCII letters folded, the earliest of them
// first, so the expression engine need not run at all. None otherwise.
std::optional<std::vector<std::string>> folded_words(const re2::RE2& pattern);

}  // namespace tavrin_platform
