/*
 * Builds tool results, reads their text back and wraps a plain call as a task.
 */
#include "agent/tool.hpp"

namespace tavrin_agent::tool {

ToolResult ToolResult::text(std::string t) {
  ToolResult r;
  r.content.push_back(types::ContentPart::text(std::move(t)));
  return r;
}

ToolResult ToolResult::with_details(Json d) && {
  details = std::move(d);
  return std::move(*this);
}

ToolResult ToolResult::with_details(Json d) const& {
  ToolResult copy = *this;
  copy.details = std::move(d);
  return copy;
}

std::string ToolResult::text_content() const {
  std::string out;
  // A flag, not a test for empty output, so an empty first part still gets its separator: "" and
  // "b" give "\nb".
  bool first = true;
  for (const auto& p : content) {
    if (auto t = p.as_text()) {
      if (!first) out.push_back('\n');
      out += *t;
      first = false;
    }
  }
  return out;
}

Task<ToolOutcome> InstantTool::execute(std::string, Json args, CancellationToken, OnUpdate) const {
  co_return run(args);
}

}  // namespace tavrin_agent::tool
