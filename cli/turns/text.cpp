/*
 * Plain string functions the turn code uses to label tool cards, shorten text, recognise a reply
 * of just "pass" and find the cut for a streamed reply. Scans that test character classes go
 * through code_points, which decodes UTF-8 and keeps byte ranges, so callers judge whole
 * characters yet work in byte offsets. Nothing here keeps state: chunk_boundary is handed the
 * published offset and the elapsed time.
 */
#include "cli/turns/text.hpp"

#include <vector>

#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace uni = tavrin_platform::unicode;

namespace {

// Code points of `text` from `pos` on, with the byte offset after each.
struct Cp {
  char32_t cp;
  std::size_t start;
  std::size_t end;
};

std::vector<Cp> code_points(std::string_view text, std::size_t pos) {
  std::vector<Cp> out;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = uni::decode_at(text, pos, cp, bad);
    // A failed decode skips the reported bad bytes, or one byte when none is reported, so the loop
    // moves on whatever the input.
    const std::size_t step = len ? len : (bad ? bad : 1);
    out.push_back({len ? cp : U'\uFFFD', pos, pos + step});
    pos += step;
  }
  return out;
}

bool is_sentence_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

}  // namespace

std::optional<std::string> first_line(std::string_view text, std::size_t n) {
  const auto nl = text.find('\n');
  const auto line = uni::trim(nl == std::string_view::npos ? text : text.substr(0, nl));
  if (line.empty()) return std::nullopt;
  // `n` counts characters, not bytes, and the ellipsis comes on top of them.
  if (uni::count_chars(line) > n) return std::string(uni::take_chars(line, n)) + "…";
  return std::string(line);
}

std::string tool_label(const std::string& name) {
  if (name == "capability_search") return "capability search";
  if (name == "mcp_select_tool") return "MCP tool selection";
  return name;
}

bool is_pass(std::string_view text) {
  std::string kept;
  for (const auto& c : code_points(text, 0)) {
    // Only letters and digits are kept, so "**Pass.**" matches while "passed" is refused at its
    // fifth byte.
    if (uni::is_alphanumeric(c.cp)) kept.append(text.substr(c.start, c.end - c.start));
    if (kept.size() > 4) return false;
  }
  if (kept.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char ch = static_cast<char>(kept[i] >= 'A' && kept[i] <= 'Z' ? kept[i] - 'A' + 'a' : kept[i]);
    if (ch != "pass"[i]) return false;
  }
  return true;
}

std::optional<std::size_t> chunk_boundary(std::string_view part, std::size_t published,
                                          std::chrono::steady_clock::duration elapsed) {
  if (published > part.size()) return std::nullopt;
  // An offset on a UTF-8 continuation byte would split a character.
  if (published < part.size() && (static_cast<unsigned char>(part[published]) & 0xC0) == 0x80) return std::nullopt;
  const auto rest = part.substr(published);
  // The blank line itself stays unpublished: with 10 published and "abc\n\nd" following, the
  // result is 13. On the next call that break sits at 0, which would publish nothing new.
  if (const auto q = rest.rfind("\n\n"); q != std::string_view::npos && q > 0) return published + q;
  if (elapsed < std::chrono::milliseconds(1500)) return std::nullopt;
  std::optional<std::size_t> boundary;
  const auto cps = code_points(part, published);
  // A mark at the very end does not count, since the text after it is still unknown: "3." may
  // become "3.5".
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    if (is_sentence_mark(cps[i].cp) && uni::is_white_space(cps[i + 1].cp)) boundary = cps[i].end;
  }
  if (boundary && *boundary > published) return boundary;
  return std::nullopt;
}

tavrin_agent::types::AgentMessage user(std::string text, std::uint64_t at_ms) {
  tavrin_agent::types::UserMessage m;
  m.content.push_back(tavrin_agent::types::ContentPart::text(std::move(text)));
  m.timestamp = at_ms;
  return m;
}

}  // namespace tavrin::turns
