/*
 * Answers with an image part or with a window of a file's text. The execute method loads the file
 * through spawn_blocking and lets image_media_type judge the leading bytes. Anything else is
 * decoded, split into lines, narrowed by offset and limit, and passed to truncate_head. When lines
 * remain, the notice at the end carries the 1-based offset for the next call.
 */
#include "agent/tools/read.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/file_access.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/truncate.hpp"
#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::tools::read {

namespace {

using tool::ToolError;
using tool::ToolOutcome;
using tool::ToolResult;

// The size is tested first because substr throws when `at` lies beyond the end.
bool starts_with_bytes(std::string_view bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> image_media_type(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "\x89PNG"sv)) return "image/png";
  if (starts_with_bytes(b, "GIF8"sv)) return "image/gif";
  // RIFF is a container that WAV files use as well, so the form type at byte 8, after the
  // four-byte chunk size, has to match too.
  if (b.size() >= 13 && starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(b, "BM"sv)) return "image/bmp";
  return std::nullopt;
}

std::string ReadTool::description() const {
  return "Read the contents of a file. Supports text files and images (jpg, png, gif, webp, bmp). Images are sent "
         "as attachments. For text files, output is truncated to 2000 lines or 50KB (whichever is hit first). Use "
         "offset/limit for large files. When you need the full file, continue with offset until complete.";
}

Json ReadTool::parameters() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Path to the file to read (relative or absolute)"}}},
                {"offset", {{"type", "number"}, {"description", "Line number to start reading from (1-indexed)"}}},
                {"limit", {{"type", "number"}, {"description", "Maximum number of lines to read"}}}}},
              {"required", Json::array({"path"})}};
}

Task<ToolOutcome> ReadTool::execute(std::string, Json args, CancellationToken cancel, tool::OnUpdate) const {
  const std::string* path_arg = string_arg(args, "path");
  if (!path_arg) co_return ToolError::from("path is required");
  const std::string path = *path_arg;
  const auto offset = count_arg(args, "offset");
  const auto limit = count_arg(args, "limit");
  const auto resolved = resolve_to_cwd(path, cwd_);

  auto job = [resolved] { return file_access::read_regular_file(resolved); };
  // Starts as an error, so there is no content to take until the job has replaced it.
  Result<std::string, file_access::FileError> loaded = file_access::FileError{};
  std::optional<std::string> failure;
  try {
    loaded = co_await tavrin_platform::spawn_blocking(job);
  } catch (const std::exception&) {
    failure = "background task failed";
  }
  // Exceptions and read errors meet in `failure`, so both give the same message, which quotes the
  // path as the caller wrote it.
  if (!failure && !loaded.ok()) failure = loaded.error().message();
  if (failure) co_return ToolError::from(fmt::format("Cannot read {}: {}", path, *failure));
  // The job does not get the token, so a cancel during the read takes effect only here.
  if (cancel.is_cancelled()) co_return ToolError::from("Operation aborted");

  const std::string& bytes = loaded.value();
  // Tested on the raw bytes, since lossy decoding would alter image data. Offset and limit have no
  // effect on an image.
  if (auto media = image_media_type(bytes)) {
    ToolResult r = ToolResult::text(fmt::format("Read image file [{}]", *media));
    r.content.push_back(types::ContentPart::image(tavrin_platform::base64(bytes), *media));
    co_return r;
  }

  const std::string text = tavrin_platform::unicode::lossy_utf8(bytes);
  // These views point into `text`, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> lines;
  {
    // A final line feed yields one more, empty line: "a\nb\n" gives "a", "b" and "", so total is
    // 3. An empty file gives one empty line, so total is at least 1.
    std::size_t start = 0;
    for (;;) {
      const auto nl = text.find('\n', start);
      if (nl == std::string::npos) {
        lines.emplace_back(text.data() + start, text.size() - start);
        break;
      }
      lines.emplace_back(text.data() + start, nl - start);
      start = nl + 1;
    }
  }
  const std::uint64_t total = lines.size();
  // Turns the 1-based offset into an index. A missing offset and 0 both mean the first line, which
  // also keeps 0 - 1 from wrapping.
  const std::uint64_t first = offset && *offset > 0 ? *offset - 1 : 0;
  if (first >= total)
    co_return ToolError::from(
        fmt::format("Offset {} is beyond end of file ({} lines total)", offset.value_or(1), total));

  std::uint64_t end = total;
  if (limit) {
    // `room` is how far first can grow before the sum wraps, so a huge limit simply reads to the
    // end.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - first;
    end = std::min(total, *limit > room ? std::numeric_limits<std::uint64_t>::max() : first + *limit);
  }
  std::string selected;
  for (std::uint64_t i = first; i < end; ++i) {
    if (i > first) selected.push_back('\n');
    selected.append(lines[i]);
  }

  const auto cut = truncate::truncate_head(selected);
  const std::uint64_t start_line = first + 1;
  const std::string limit_size = truncate::format_size(truncate::kDefaultMaxBytes);
  std::string out;
  // truncate_head returns no content in this case, so the reply names a shell command for that one
  // line instead.
  if (cut.first_line_exceeds_limit) {
    out = fmt::format("[Line {} is {}, exceeds {} limit. Use bash: sed -n '{}p' {} | head -c {}]", start_line,
                      truncate::format_size(lines[first].size()), limit_size, start_line, path,
                      truncate::kDefaultMaxBytes);
  } else if (cut.truncated) {
    // With offset 101 and 50 lines kept, first is 100 and last is 150, so the next call starts at
    // 151.
    const std::uint64_t last = first + cut.output_lines;
    if (cut.truncated_by == truncate::TruncatedBy::Bytes)
      out = fmt::format("{}\n\n[Showing lines {}-{} of {} ({} limit). Use offset={} to continue.]", cut.content,
                        start_line, last, total, limit_size, last + 1);
    else
      out = fmt::format("{}\n\n[Showing lines {}-{} of {}. Use offset={} to continue.]", cut.content, start_line,
                        last, total, last + 1);
  } else if (limit && end < total) {
    // `end` is an exclusive index and therefore also the 1-based number of the last line shown.
    // Offset 101 and limit 50 in a file of 300 lines give end 150, 150 more lines and offset=151.
    out = fmt::format("{}\n\n[{} more lines in file. Use offset={} to continue.]", cut.content, total - end, end + 1);
  } else {
    out = cut.content;
  }

  ToolResult r = ToolResult::text(std::move(out));
  // A window cut by the caller's own limit is not a truncation and gets no details.
  if (cut.truncated)
    r.details = Json{{"truncation", truncate::to_json(cut)}, {"max_lines", truncate::kDefaultMaxLines}};
  co_return r;
}

}  // namespace tavrin_agent::tools::read
