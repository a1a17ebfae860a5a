// capability_search: the model describes a capability, the installed
// plugins' catalogues are loaded into the turn's and ranked against it, and
// the best matches become callable from the next model step as far as one
// call's schema budget allows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tool.hpp"

namespace tavrin::plugins::mcp {

class TurnTools;

inline constexpr std::size_t kQueryBytes = 4096;
inline constexpr std::size_t kSearchResultBytes = 16384;
inline constexpr std::size_t kShownMatches = 5;
inline constexpr std::size_t kShownProblems = 5;

class CapabilitySearch : public tavrin_agent::tool::Tool {
 public:
  explicit CapabilitySearch(std::shared_ptr<TurnTools> tools) : tools_(std::move(tools)) {}
  std::string name() const override { return "capability_search"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string call_id, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken cancel,
                                                                 tavrin_agent::tool::OnUpdate on_update) const override;

 private:
  std::shared_ptr<TurnTools> tools_;
};

// The longest prefix of `text` (on a character boundary, no marker) whose
// JSON string form, quotes and escapes included, takes at most `limit` bytes.
std::string bounded_json_text(std::string_view text, std::size_t limit);

}  // namespace tavrin::plugins::mcp
