// Helpers shared by the tests of the streaming model clients.
#pragma once

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "agent/provider.hpp"
#include "support/async.hpp"

namespace tavrin_agent::provider {

// Readable failure messages for event comparisons.
inline void PrintTo(const AssistantEvent& e, std::ostream* os) {
  static const char* const kNames[] = {"Start", "TextStart", "TextDelta", "TextEnd", "ThinkingStart", "ThinkingDelta",
                                       "ThinkingEnd", "ThinkingSignature", "ToolCallStart", "ToolCallDelta",
                                       "ToolCallEnd", "ServerToolStart", "ServerToolEnd", "ProviderBlock", "Done",
                                       "Error"};
  *os << kNames[e.value.index()];
  std::visit(
      [os](const auto& v) {
        if constexpr (requires { v.index; }) *os << " " << v.index;
        if constexpr (requires { v.id; }) *os << " id=" << v.id;
        if constexpr (requires { v.name; }) *os << " name=" << v.name;
        if constexpr (requires { v.input; }) *os << " input=" << v.input;
        if constexpr (requires { v.summary; }) *os << " summary=" << v.summary;
        if constexpr (requires { v.delta; }) *os << " '" << v.delta << "'";
        if constexpr (requires { v.message; })
          *os << (v.kind == event::ErrorKind::Aborted ? " aborted '" : " '") << v.message << "'";
        if constexpr (requires { v.usage; })
          *os << " in=" << v.usage.input_tokens << " out=" << v.usage.output_tokens
              << " cache_read=" << v.usage.cache_read_tokens << " total=" << v.usage.total_tokens
              << " thinking=" << v.usage.thinking_tokens.value_or(0) << " cost=" << v.usage.cost.total
              << " stop=" << static_cast<int>(v.stop_reason);
      },
      e.value);
}

}  // namespace tavrin_agent::provider

namespace tavrin_test {

// A file below the test data directory.
inline std::string data_file(const std::string& path) {
  std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/" + path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every event of one reply of `p`.
inline std::vector<tavrin_agent::provider::AssistantEvent> collect_reply(tavrin_agent::provider::Provider& p,
                                                                          tavrin_agent::provider::ModelRequest req,
                                                                          tavrin_platform::CancellationToken token = {}) {
  using tavrin_agent::provider::AssistantEvent;
  return run([&]() -> tavrin_platform::Task<std::vector<AssistantEvent>> {
    auto s = co_await p.stream(std::move(req), token);
    std::vector<AssistantEvent> out;
    while (auto e = co_await s.next()) out.push_back(std::move(*e));
    co_return out;
  }());
}

}  // namespace tavrin_test
