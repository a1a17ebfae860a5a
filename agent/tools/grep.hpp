// The agent tool "grep": searches the contents of files for a regular
// expression or a literal text, line by line, and answers with one line per
// hit (path, line number, text) and optional lines of context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/tool.hpp"
#include "platform/result.hpp"
#include "platform/walk.hpp"

namespace tavrin_agent::tools::grep {

using tavrin_platform::CancellationToken;
using tavrin_platform::Err;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

// One hit: the file, as the walker named it (or the searched file itself),
// and the line's number counting from 1.
struct Match {
  std::filesystem::path path;
  std::uint64_t line = 0;
};

// The ignore-aware walker that both search tools use: hidden entries
// included, ignore files honoured, links not followed, ".git" skipped.
// With a glob, only files whose path relative to `dir` matches it are
// yielded (even ignored ones, when their directory is entered); a glob
// without "/" matches at any depth. Fails with "Invalid glob: {}".
// With a token, the walk throws Cancelled once it fires.
Result<tavrin_platform::Walker, std::string> walk(const std::filesystem::path& dir,
                                                  const std::optional<std::string>& glob,
                                                  std::optional<CancellationToken> cancel = std::nullopt);

// How files are searched; both give the same answers. `fast` reads a
// file's first bytes before the rest, rules files out from their raw bytes
// and looks for candidate lines in the whole text; `plain` reads, decodes
// and tests every line of every file, and is what `fast` is held to.
enum class Strategy { fast, plain };

class GrepTool : public tool::Tool {
 public:
  explicit GrepTool(std::filesystem::path cwd, Strategy strategy = Strategy::fast)
      : cwd_(std::move(cwd)), strategy_(strategy) {}

  std::string name() const override { return "grep"; }
  std::string description() const override;
  Json parameters() const override;
  // The search runs on a blocking thread; the token is tested while the
  // tree is walked and before each file.
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;

 private:
  std::filesystem::path cwd_;
  Strategy strategy_;
};

}  // namespace tavrin_agent::tools::grep
