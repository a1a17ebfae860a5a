/*
 * Replaces `${NAME}` references by one left-to-right scan that hands plain text to one callback
 * and names to another. Filling joins both into the output, while the checking form first scans
 * just to test the names and then fills, so both agree on what a reference is. The slug function
 * is separate and works byte by byte on lower-cased text.
 */
#include "cli/plugin_store/fill.hpp"

#include "platform/unicode.hpp"

namespace tavrin::plugins {

namespace uni = tavrin_platform::unicode;

namespace {

// Calls `ref(name)` for each complete reference and `lit(text)` for the text
// between them, left to right.
template <class Lit, class Ref>
void scan(std::string_view text, Lit lit, Ref ref) {
  while (true) {
    const std::size_t open = text.find("${");
    if (open == std::string_view::npos) {
      lit(text);
      return;
    }
    // The name ends at the first "}", so "${a${b}" is one reference named "a${b".
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      lit(text);
      return;
    }
    lit(text.substr(0, open));
    ref(text.substr(open + 2, close - open - 2));
    text.remove_prefix(close + 1);
  }
}

const std::string* lookup(const Values& values, std::string_view name) {
  const auto it = values.find(std::string(name));
  return it == values.end() ? nullptr : &it->second;
}

}  // namespace

std::string fill(std::string_view text, const Values& values) {
  std::string out;
  out.reserve(text.size());
  scan(
      text, [&](std::string_view lit) { out.append(lit); },
      [&](std::string_view name) {
        if (const std::string* v = lookup(values, name)) {
          out.append(*v);
        } else {
          out.append("${").append(name).append("}");
        }
      });
  return out;
}

std::optional<std::string> fill_if_set(std::string_view text, const Values& values) {
  bool all_set = true;
  scan(
      text, [](std::string_view) {},
      [&](std::string_view name) {
        const std::string* v = lookup(values, name);
        // A blank value fails here although fill would insert it; a text without references passes
        // unchanged.
        if (!v || uni::trim(*v).empty()) all_set = false;
      });
  if (!all_set) return std::nullopt;
  return fill(text, values);
}

std::string slug(std::string_view name) {
  const std::string lower = uni::to_lower(uni::trim(name));
  std::string out;
  // "My Tool (v2)!" gives "my-tool-v2": "(" adds no second dash, and the last one is popped.
  for (const char ch : lower) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      out.push_back(ch);
      continue;
    }
    // Bytes of one non-ASCII character all land here; the dash rule makes
    // them one dash, as it does with any run.
    if (!out.empty() && out.back() != '-') out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace tavrin::plugins
