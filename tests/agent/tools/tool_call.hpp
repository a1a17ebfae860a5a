// Calling a tool from a test and reading what it answered.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent/tool.hpp"
#include "support/async.hpp"

namespace tavrin_test {

inline tavrin_agent::tool::ToolOutcome call_tool(const tavrin_agent::tool::Tool& t, tavrin_platform::Json args,
                                                 tavrin_platform::CancellationToken cancel = {}) {
  using tavrin_agent::tool::ToolOutcome;
  // Wrapped: the test runner needs a default-constructible result.
  auto task = [](const tavrin_agent::tool::Tool& t, tavrin_platform::Json args,
                 tavrin_platform::CancellationToken cancel) -> tavrin_platform::Task<std::optional<ToolOutcome>> {
    co_return co_await t.execute("call-1", std::move(args), std::move(cancel),
                                 [](tavrin_agent::tool::ToolResult) {});
  };
  return *run(task(t, std::move(args), std::move(cancel)), std::chrono::seconds(60));
}

// The text of a result, or the message of an error prefixed with "error: ".
inline std::string outcome_text(const tavrin_agent::tool::ToolOutcome& r) {
  return r.ok() ? r.value().text_content() : "error: " + r.error().message;
}

inline tavrin_platform::CancellationToken cancelled_token() {
  tavrin_platform::CancellationToken t;
  t.cancel();
  return t;
}

}  // namespace tavrin_test
