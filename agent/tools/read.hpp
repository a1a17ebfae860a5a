// The agent tool "read": the text of a file, a window of its lines at a
// time, or an image file as an attachment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool.hpp"

namespace tavrin_agent::tools::read {

using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

// The media type of an image recognised by its first bytes (JPEG, PNG,
// GIF, WebP, BMP), or nothing for any other file.
std::optional<std::string> image_media_type(std::string_view bytes);

class ReadTool : public tool::Tool {
 public:
  explicit ReadTool(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

  std::string name() const override { return "read"; }
  std::string description() const override;
  Json parameters() const override;
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;

 private:
  std::filesystem::path cwd_;
};

}  // namespace tavrin_agent::tools::read
