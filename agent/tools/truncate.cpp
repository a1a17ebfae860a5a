#include "agent/tools/truncate.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace tavrin_agent::tools::truncate {
namespace {

// The lines of a text: pieces between line feeds, where a final line feed
// does not start a further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Here the text is empty or ends with a line feed: no further line.
  return lines;
}

std::string join(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last) {
  std::size_t size = 0;
  for (auto i = first; i < last; ++i) size += lines[i].size() + 1;
  std::string out;
  out.reserve(size);
  for (auto i = first; i < last; ++i) {
    if (i != first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

struct Prepared {
  TruncationResult result;
  std::vector<std::string_view> lines;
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
  p.lines = split_lines(content);
  r.total_lines = p.lines.size();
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
  if (p.lines.front().size() > r.max_bytes) {
    r.truncated_by = TruncatedBy::Bytes;
    r.first_line_exceeds_limit = true;
    return std::move(r);
  }
  std::size_t taken = 0;
  std::uint64_t size = 0;
  bool by_bytes = false;
  for (; taken < p.lines.size(); ++taken) {
    if (taken >= r.max_lines) break;
    std::uint64_t next = size + p.lines[taken].size() + (taken > 0 ? 1 : 0);
    if (next > r.max_bytes) {
      by_bytes = true;
      break;
    }
    size = next;
  }
  r.content = join(p.lines, 0, taken);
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
  const auto n = p.lines.size();
  std::size_t first = n;  // lines [first, n) are taken
  std::uint64_t size = 0;
  bool by_bytes = false;
  while (first > 0) {
    if (n - first >= r.max_lines) break;
    auto line = p.lines[first - 1];
    std::uint64_t next = size + line.size() + (first < n ? 1 : 0);
    if (next <= r.max_bytes) {
      size = next;
      --first;
      continue;
    }
    by_bytes = true;
    if (first == n) {
      // The last line alone is too long: keep its end, starting on a
      // character boundary.
      auto start = line.size() - r.max_bytes;
      while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
      r.content = std::string(line.substr(start));
      r.last_line_partial = true;
      r.output_lines = 1;
      r.output_bytes = r.content.size();
      r.truncated_by = r.output_lines < r.max_lines ? TruncatedBy::Bytes : TruncatedBy::Lines;
      return std::move(r);
    }
    break;
  }
  r.content = join(p.lines, first, n);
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
