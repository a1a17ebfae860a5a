// The agent tool "edit": changes one file by exact text replacement. Every
// passage is located in the file as read (not in the result of the edits
// before it), must occur exactly once, and no two may overlap. The file
// keeps its byte-order mark and its dominant line ending, and bytes that are
// not valid UTF-8 outside the replaced passages are written back unchanged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"
#include "platform/result.hpp"

namespace tavrin_agent::tools::edit {

using tavrin_platform::CancellationToken;
using tavrin_platform::Err;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

struct Edit {
  std::string old_text;  // as the model sent it
  std::string new_text;  // as the model sent it
  bool operator==(const Edit&) const = default;
};

// The edits of a call: those under "edits" (an array, a JSON text of one,
// or a single object), then one given at the top level.
std::vector<Edit> parse_edits(const Json& args);

// Every "\r\n" and then every remaining "\r" made "\n".
std::string normalize_to_lf(std::string_view text);

// One located edit: the bytes [start, end) of the normalized file text are
// replaced by the edit's normalized new text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t edit = 0;  // index into the list of edits
  bool operator==(const Span&) const = default;
};

// The spans of `edits` in the normalized text `content`, sorted by start,
// or the message of the first edit that cannot be placed.
Result<std::vector<Span>, std::string> locate_edits(std::string_view content, const std::vector<Edit>& edits,
                                                    std::string_view path);

struct Applied {
  std::string text;
  std::size_t first_changed_line = 1;
  bool operator==(const Applied&) const = default;
};

// The new text of the normalized `content` with the edits applied, and the
// 1-based line of the first change; or the error message.
Result<Applied, std::string> apply_edits(std::string_view content, const std::vector<Edit>& edits,
                                         std::string_view path);

// The new bytes of a whole file: `bytes` decoded (invalid UTF-8 standing
// for U+FFFD while matching), its byte-order mark kept, the edits applied
// and every line ending made the file's dominant style. Bytes outside the
// replaced passages are copied, so invalid sequences there survive.
Result<Applied, std::string> edit_file_bytes(std::string_view bytes, const std::vector<Edit>& edits,
                                             std::string_view path);

class EditTool : public tool::Tool {
 public:
  explicit EditTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

  std::string name() const override { return "edit"; }
  std::string description() const override;
  Json parameters() const override;
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;

 private:
  std::filesystem::path cwd_;
};

}  // namespace tavrin_agent::tools::edit
