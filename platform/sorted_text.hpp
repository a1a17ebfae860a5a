// Record text with its keys in the order an in-memory Json keeps them.
//
// A record's text lists its keys in declared order; a `Json` (what
// `record::to_value` makes) holds every object's keys sorted by byte value
// and writes them that way. Reordering the record writer's text gives the
// same bytes as writing the Json, without building the tree and parsing the
// text back into it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin_platform::record {

// Appends `text`, one compact JSON value as record::Writer writes it, to
// `out` with every object's keys in byte order of their unescaped text (a
// key given twice keeps its last value): the bytes `Writer::json` writes for
// `parse_json(text)`. Throws std::invalid_argument on text that is not such
// a value.
void append_sorted_keys(std::string& out, std::string_view text);

}  // namespace tavrin_platform::record
