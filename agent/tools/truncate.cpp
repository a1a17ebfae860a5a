#include "agent/tools/truncate.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace tavrin_agent::tools::truncate {
namespace {

// Lines are the pieces between line feeds, where a final line feed does
// not start a further line. Outputs can hold millions of lines, so they
// are counted and walked in place, never split into a list.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

// Where the last line ends: before a final line feed.
std::size_t last_line_end(std::string_view text) {
  return !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
}

struct Prepared {
  TruncationResult result;
  bool done = false;
};

// The steps both directions share: limits, empty text, nothing to cut.
Prepared prepare(std::string_view content, const TruncationOptions& options) {
  Prepared p;
  auto& r = p.result;
  r.max_lines = options.max_lines.value_or(kDefaultMaxLines);
  r.max_bytes = options.max_bytes.value_or(kDefaultMaxBytes);
  if (content.empty()) {
    p.done = true;
    return p;
  }
  r.total_lines = count_lines(content);
  r.total_bytes = content.size();
  if (r.total_lines <= r.max_lines && r.total_bytes <= r.max_bytes) {
    r.content = std::string(content);
    r.output_lines = r.total_lines;
    r.output_bytes = r.total_bytes;
    p.done = true;
  }
  return p;
}

}  // namespace

TruncationResult truncate_head(std::string_view content, const TruncationOptions& options) {
  auto p = prepare(content, options);
  auto& r = p.result;
  if (p.done) return std::move(r);
  r.truncated = true;
  const auto line_end = [&](std::size_t start) {
    const auto nl = content.find('\n', start);
    return nl == std::string_view::npos ? content.size() : nl;
  };
  if (line_end(0) > r.max_bytes) {
    r.truncated_by = TruncatedBy::Bytes;
    r.first_line_exceeds_limit = true;
    return std::move(r);
  }
  // The lines taken, joined by line feeds, are exactly the first `size`
  // bytes of the text.
  std::size_t taken = 0;
  std::size_t start = 0;
  std::uint64_t size = 0;
  bool by_bytes = false;
  for (; taken < r.total_lines; ++taken) {
    if (taken >= r.max_lines) break;
    const std::size_t end = line_end(start);
    const std::uint64_t next = size + (end - start) + (taken > 0 ? 1 : 0);
    if (next > r.max_bytes) {
      by_bytes = true;
      break;
    }
    size = next;
    start = end + 1;
  }
  r.content = std::string(content.substr(0, static_cast<std::size_t>(size)));
  r.truncated_by = by_bytes ? TruncatedBy::Bytes : TruncatedBy::Lines;
  r.output_lines = taken;
  r.output_bytes = r.content.size();
  return std::move(r);
}

TruncationResult truncate_tail(std::string_view content, const TruncationOptions& options) {
  auto p = prepare(content, options);
  auto& r = p.result;
  if (p.done) return std::move(r);
  r.truncated = true;
  const auto n = r.total_lines;
  const std::size_t end = last_line_end(content);
  std::size_t first = n;        // lines [first, n) are taken
  std::size_t line_end = end;   // where line first - 1 ends
  std::uint64_t size = 0;
  bool by_bytes = false;
  while (first > 0) {
    if (n - first >= r.max_lines) break;
    const auto nl = line_end == 0 ? std::string_view::npos : content.rfind('\n', line_end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto line = content.substr(start, line_end - start);
    const std::uint64_t next = size + line.size() + (first < n ? 1 : 0);
    if (next <= r.max_bytes) {
      size = next;
      --first;
      line_end = start == 0 ? 0 : start - 1;
      continue;
    }
    by_bytes = true;
    if (first == n) {
      // The last line alone is too long: keep its end, starting on a
      // character boundary.
      auto cut = line.size() - r.max_bytes;
      while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
      r.content = std::string(line.substr(cut));
      r.last_line_partial = true;
      r.output_lines = 1;
      r.output_bytes = r.content.size();
      r.truncated_by = r.output_lines < r.max_lines ? TruncatedBy::Bytes : TruncatedBy::Lines;
      return std::move(r);
    }
    break;
  }
  // The lines taken, joined by line feeds, are the `size` bytes before the
  // end of the last line.
  r.content = std::string(content.substr(end - static_cast<std::size_t>(size), static_cast<std::size_t>(size)));
  r.output_lines = n - first;
  r.output_bytes = r.content.size();
  r.truncated_by = (by_bytes && r.output_lines < r.max_lines) ? TruncatedBy::Bytes : TruncatedBy::Lines;
  return std::move(r);
}

std::pair<std::string, bool> truncate_line(std::string_view line, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return {fmt::format("{}... [truncated]", line.substr(0, i)), true};
    ++chars;
  }
  return {std::string(line), false};
}

std::string format_size(std::uint64_t bytes) {
  // fmt rounds correctly, ties to the even digit.
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

tavrin_platform::Json to_json(const TruncationResult& r) {
  tavrin_platform::Json j = tavrin_platform::Json::object();
  j["content"] = r.content;
  j["truncated"] = r.truncated;
  if (r.truncated_by)
    j["truncated_by"] = *r.truncated_by == TruncatedBy::Lines ? "lines" : "bytes";
  else
    j["truncated_by"] = nullptr;
  j["total_lines"] = r.total_lines;
  j["total_bytes"] = r.total_bytes;
  j["output_lines"] = r.output_lines;
  j["output_bytes"] = r.output_bytes;
  j["last_line_partial"] = r.last_line_partial;
  j["first_line_exceeds_limit"] = r.first_line_exceeds_limit;
  j["max_lines"] = r.max_lines;
  j["max_bytes"] = r.max_bytes;
  return j;
}

}  // namespace tavrin_agent::tools::truncate
