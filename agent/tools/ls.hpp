// The agent tool "ls": the entries of one directory, dotfiles included,
// directories marked with "/", sorted without regard to case.
#pragma once

#include <filesystem>
#include <string>

#include "agent/tool.hpp"

namespace tavrin_agent::tools::ls {

using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

inline constexpr std::uint64_t kDefaultLimit = 500;

class LsTool : public tool::Tool {
 public:
  explicit LsTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

  std::string name() const override { return "ls"; }
  std::string description() const override;
  Json parameters() const override;
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;

 private:
  std::filesystem::path cwd_;
};

}  // namespace tavrin_agent::tools::ls
