// The agent tool "write": creates or overwrites a file, creating missing
// parent directories.
#pragma once

#include <filesystem>
#include <string>

#include "agent/tool.hpp"

namespace tavrin_agent::tools::write {

using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

// Creates `dir` and every missing ancestor, as mkdir -p does; 0 or the
// errno of the step that failed. Blocking.
int create_dir_all(const std::filesystem::path& dir);

// Writes `bytes` to `path`, creating the file (default permissions) or
// replacing its content; 0 or the errno. The open does not wait (a FIFO
// without a reader fails instead of hanging). Blocking.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);

class WriteTool : public tool::Tool {
 public:
  explicit WriteTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

  std::string name() const override { return "write"; }
  std::string description() const override;
  Json parameters() const override;
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;

 private:
  std::filesystem::path cwd_;
};

}  // namespace tavrin_agent::tools::write
