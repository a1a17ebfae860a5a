/*
 * Lists the entries below a directory whose relative paths match a glob. The execute method checks
 * the arguments, compiles the pattern and hands the walk to a blocking thread; walk_matching
 * collects matches up to the limit. The results are then sorted, joined and cut to a byte limit,
 * with notices appended when either limit applied. Sorting comes after the walk, so a limited
 * search returns the first matches in walk order, not the first in alphabetical order.
 */
#include "agent/tools/find.hpp"

#include "agent/tools/tool_args.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/grep.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/truncate.hpp"
#include "platform/glob.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::tools::find {
namespace fs = std::filesystem;
using tavrin_platform::Glob;
using tavrin_platform::GlobError;

namespace {

// Applies when "limit" is absent or not a number. The tool description and the schema repeat this
// value as plain text, so change them together.
constexpr std::uint64_t kFindDefaultLimit = 1000;

// When error is set, results is empty: a caller gets a list or a message, not a partial list with
// an error.
struct WalkOutcome {
  std::vector<std::string> results;
  std::optional<std::string> error;
};

// A pattern of one component matches at any depth; a path-like pattern is
// taken relative to the search directory.
std::string glob_text(std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos || pattern.starts_with("**")) {
    while (pattern.starts_with("./")) pattern.remove_prefix(2);
    return std::string(pattern);
  }
  return fmt::format("**/{}", pattern);
}

// The result serves both for matching and for output, so a pattern is compared with the same text
// the user sees, apart from the slash added to directories.
std::string display_relative(const std::string& relative) {
  std::string text = tavrin_platform::unicode::lossy_utf8(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

WalkOutcome walk_matching(const fs::path& dir, const Glob& glob, const CancellationToken& cancel,
                          std::uint64_t limit) {
  WalkOutcome out;
  auto walker = grep::walk(dir, std::nullopt, cancel);
  if (!walker) {
    out.error = walker.error();
    return out;
  }
  try {
    while (auto entry = walker->next()) {
      // Depth 0 is the search directory itself, which is not a result.
      if (entry->depth == 0) continue;
      std::string text = display_relative(entry->relative);
      if (!glob.matches(text)) continue;
      // The slash is added after matching, so a pattern such as "src" still matches the directory
      // that is listed as "src/".
      if (entry->is_dir()) text.push_back('/');
      out.results.push_back(std::move(text));
      if (out.results.size() >= limit) break;
    }
  } catch (const tavrin_platform::Cancelled& e) {
    // Drops the matches found so far, so a cancelled search reports the cancellation rather than
    // an incomplete list.
    out.results.clear();
    out.error = e.what();
  }
  return out;
}

}  // namespace

std::string FindTool::description() const {
  return "Search for files by glob pattern. Returns matching file paths relative to the search directory. "
         "Respects .gitignore. Output is truncated to 1000 results or 50KB (whichever is hit first).";
}

Json FindTool::parameters() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"pattern",
         Json{{"type", "string"},
              {"description", "Glob pattern to match files, e.g. '*.ts', '**/*.json', or 'src/**/*.spec.ts'"}}},
        {"path", Json{{"type", "string"}, {"description", "Directory to search in (default: current directory)"}}},
        {"limit", Json{{"type", "number"}, {"description", "Maximum number of results (default: 1000)"}}}}},
      {"required", Json::array({"pattern"})}};
}

Task<tool::ToolOutcome> FindTool::execute(std::string, Json args, CancellationToken cancel, tool::OnUpdate) const {
  // Stands in for missing arguments. The lambda returns references to it or into args, so both
  // must outlive the uses below.
  const Json null;
  auto arg = [&](const char* key) -> const Json& {
    auto it = args.is_object() ? args.find(key) : args.end();
    return args.is_object() && it != args.end() ? *it : null;
  };
  const Json& pattern = arg("pattern");
  if (!pattern.is_string()) co_return tool::ToolError::from("pattern is required");
  const std::string pattern_text = pattern.get<std::string>();
  const Json& path_arg = arg("path");
  const fs::path dir = resolve_to_cwd(path_arg.is_string() ? path_arg.get_ref<const std::string&>() : ".", cwd_);
  const Json& limit_arg = arg("limit");
  std::uint64_t limit = limit_arg.is_number() ? saturating_count(limit_arg.get<double>()) : kFindDefaultLimit;
  // Zero is raised to 1. Otherwise the notice below, which suggests twice the limit, would suggest
  // zero again.
  limit = std::max<std::uint64_t>(limit, 1);

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    co_return tool::ToolError::from(
        fmt::format("Path not found: {}", tavrin_platform::unicode::lossy_utf8(dir.string())));
  }
  std::optional<Glob> glob;
  // Compiling before the job starts reports a bad pattern without walking the tree.
  try {
    glob = Glob::compile(glob_text(pattern_text));
  } catch (const GlobError& e) {
    co_return tool::ToolError::from(fmt::format("Invalid glob: {}", e.what()));
  }

  auto job = [dir, glob = std::move(*glob), cancel, limit] { return walk_matching(dir, glob, cancel, limit); };
  WalkOutcome outcome;
  try {
    outcome = co_await tavrin_platform::spawn_blocking(job);
  } catch (const std::exception& e) {
    co_return tool::ToolError::from(e.what());
  }
  if (outcome.error) co_return tool::ToolError::from(*outcome.error);

  auto& results = outcome.results;
  if (results.empty()) {
    co_return tool::ToolResult::text("No files found matching pattern").with_details(Json{{"summary", "No files"}});
  }
  const std::size_t n = results.size();
  // Also true when exactly limit matches exist, because the walk stops there without looking for
  // another one.
  const bool limit_hit = n >= limit;
  std::stable_sort(results.begin(), results.end());
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) joined.push_back('\n');
    joined += results[i];
  }
  truncate::TruncationOptions options;
  // The walk has already bounded the number of lines, so the line cap is lifted and a cut below
  // can be put down to the byte limit.
  options.max_lines = std::numeric_limits<std::uint64_t>::max();
  auto cut = truncate::truncate_head(joined, options);
  std::vector<std::string> notices;
  if (limit_hit) {
    notices.push_back(
        fmt::format("{} results limit reached. Use limit={} for more, or refine pattern", limit, limit * 2));
  }
  if (cut.truncated) notices.push_back(fmt::format("{} limit reached", truncate::format_size(truncate::kDefaultMaxBytes)));
  std::string text = std::move(cut.content);
  if (!notices.empty()) text += fmt::format("\n\n[{}]", fmt::join(notices, ". "));
  // Here n counts the matches collected, including those that the byte limit removed from the
  // text.
  Json details{{"summary", fmt::format("Found {} file{}", n, n == 1 ? "" : "s")}, {"result_limit_reached", limit_hit}};
  co_return tool::ToolResult::text(std::move(text)).with_details(std::move(details));
}

}  // namespace tavrin_agent::tools::find
