// The agent tool "find": lists the files and directories below a directory
// whose relative paths match a glob, leaving out what ignore files exclude.
#pragma once

#include <filesystem>
#include <string>

#include "agent/tool.hpp"

namespace tavrin_agent::tools::find {

using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

class FindTool : public tool::Tool {
 public:
  explicit FindTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

  std::string name() const override { return "find"; }
  std::string description() const override;
  Json parameters() const override;
  // The walk runs on a blocking thread; the token is tested before each
  // entry.
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;

 private:
  std::filesystem::path cwd_;
};

}  // namespace tavrin_agent::tools::find
