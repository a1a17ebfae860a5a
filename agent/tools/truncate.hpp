// Keeps the text a tool returns to the model within a line limit and a byte
// limit, whichever is hit first: the head (file tools) or the tail (shell
// tools). Pure computation; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace tavrin_agent::tools::truncate {

inline constexpr std::uint64_t kDefaultMaxLines = 2000;
inline constexpr std::uint64_t kDefaultMaxBytes = 50 * 1024;

struct TruncationOptions {
  std::optional<std::uint64_t> max_lines;
  std::optional<std::uint64_t> max_bytes;
};

enum class TruncatedBy { Lines, Bytes };

struct TruncationResult {
  std::string content;
  bool truncated = false;
  std::optional<TruncatedBy> truncated_by;
  std::uint64_t total_lines = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t output_lines = 0;
  std::uint64_t output_bytes = 0;
  bool last_line_partial = false;
  bool first_line_exceeds_limit = false;
  std::uint64_t max_lines = kDefaultMaxLines;
  std::uint64_t max_bytes = kDefaultMaxBytes;

  bool operator==(const TruncationResult&) const = default;
};

TruncationResult truncate_head(std::string_view content, const TruncationOptions& options = {});
TruncationResult truncate_tail(std::string_view content, const TruncationOptions& options = {});

// Cuts a line to `max_chars` characters (Unicode scalar values) followed by
// "... [truncated]"; the flag tells whether it was cut.
std::pair<std::string, bool> truncate_line(std::string_view line, std::size_t max_chars);

// 512 -> "512B", 51200 -> "50.0KB", 67108864 -> "64.0MB".
std::string format_size(std::uint64_t bytes);

// The JSON form: an object with the eleven fields, "truncated_by" as
// "lines", "bytes" or null.
tavrin_platform::Json to_json(const TruncationResult& r);

}  // namespace tavrin_agent::tools::truncate
