// The edit tool's reading of a model's edits (the first line, as JSON) and
// their application to a file's bytes (the rest): located spans lie in the
// text, sorted and apart, and every edit that applies leaves its new text
// in the result.
#include "agent/tools/edit.hpp"
#include "fuzz_support.hpp"

namespace edit = tavrin_agent::tools::edit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [args_text, bytes] = tavrin_fuzz::first_line_and_rest(tavrin_fuzz::text_of(data, size));
  const auto args = tavrin_platform::try_parse_json(args_text);
  if (args.is_discarded()) return 0;
  const auto edits = edit::parse_edits(args);
  const std::string content = edit::normalize_to_lf(bytes);
  if (auto spans = edit::locate_edits(content, edits, "f")) {
    std::size_t last_end = 0;
    for (const auto& s : *spans) {
      tavrin_fuzz::require(s.start >= last_end && s.start <= s.end && s.end <= content.size() && s.edit < edits.size(),
                           "spans lie in the text, sorted and apart");
      last_end = s.end;
    }
  }
  if (auto applied = edit::apply_edits(content, edits, "f")) {
    for (const auto& e : edits)
      tavrin_fuzz::require(applied->text.find(edit::normalize_to_lf(e.new_text)) != std::string::npos,
                           "each new text is in the result");
  }
  (void)edit::edit_file_bytes(bytes, edits, "f");
  return 0;
}
