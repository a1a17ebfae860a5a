#include "cli/local_review/line_reads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "cli/local_review/own_folder.hpp"
#include "platform/child_output.hpp"
#include "platform/log.hpp"

namespace tavrin::local_review {

namespace {

namespace cp = tavrin_platform::child_process;
namespace fs = std::filesystem;
using tavrin_platform::Task;

constexpr std::string_view kLineReadsTarget = "tavrin::local_review";
// A listing or query longer than this is not read to its end: the line asks.
constexpr std::size_t kMaxOutputBytes = 16 * 1024 * 1024;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches `s` against a shape where "9" stands for a digit and any other
// character for itself.
bool shaped(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// The next blank-separated field of `line` from `at`, leading blanks skipped.
std::string_view field(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return line.substr(start, at - start);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The end of a listing line after the date: one space, the time, one
// space and the name (which may hold spaces of its own).
std::optional<std::pair<std::string_view, std::string_view>> time_and_name(std::string_view line, std::size_t at) {
  if (at >= line.size() || line[at] != ' ') return std::nullopt;
  const std::size_t start = ++at;
  while (at < line.size() && line[at] != ' ') ++at;
  if (at >= line.size()) return std::nullopt;
  return std::pair{line.substr(start, at - start), line.substr(at + 1)};
}

// A member name as listed: a backslash starts an escape (tar) or is a
// folder separator to some tools (unzip), a caret starts zipinfo's control
// character form; either way the name on disk is not the text.
bool listed_as_is(std::string_view name) {
  return !name.empty() && name.find('\\') == std::string_view::npos && name.find('^') == std::string_view::npos;
}

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

cp::SpawnOptions helper(std::string program, std::vector<std::string> args) {
  cp::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  // Options a user's environment adds to every call would change what is
  // listed; the listing is read in the C locale.
  o.env = {{"LC_ALL", "C"},           {"TAR_OPTIONS", std::nullopt}, {"UNZIP", std::nullopt},
           {"UNZIPOPT", std::nullopt}, {"ZIPINFO", std::nullopt},     {"ZIPINFOOPT", std::nullopt}};
  return o;
}

// Whether git, run in `dir`, reads a configuration of the repository there
// that names a program.
Task<bool> repository_quiet(fs::path dir, tavrin_platform::CancellationToken cancel) {
  std::error_code ec;
  // A folder that is not there is never entered: the git runs elsewhere
  // (another of the line's folders) or not at all.
  if (!fs::is_directory(dir, ec)) co_return true;
  auto o = helper("git", {"config", "--show-scope", "-z", "--get-regexp", std::string(kRepositoryProgramKeys)});
  o.cwd = dir;
  auto ran = co_await cp::run_for_output(std::move(o), kMaxOutputBytes, cancel);
  if (!ran) {
    tavrin_platform::log::debug(kLineReadsTarget, "reading a repository's configuration",
                                {{"folder", dir.string()}, {"error", ran.message()}});
    co_return false;
  }
  if (ran->cut) co_return false;
  if (ran->status.code == 1) co_return true;  // no such key anywhere
  if (!ran->status.success()) co_return false;
  co_return !repository_sets_programs(ran->out);
}

Task<bool> members_plain(Unpack unpack, std::vector<fs::path> folders, tavrin_platform::CancellationToken cancel) {
  if (!regular_file(unpack.archive)) co_return false;
  cp::SpawnOptions o;
  if (unpack.tool == Unpack::Tool::tar) {
    std::vector<std::string> args = {"--numeric-owner", "--full-time", "--force-local", "-tv", "-f",
                                     unpack.archive.string()};
    args.insert(args.end(), unpack.decompress.begin(), unpack.decompress.end());
    o = helper("tar", std::move(args));
  } else {
    o = helper("unzip", {"-Z", "-s", unpack.archive.string()});
  }
  auto ran = co_await cp::run_for_output(std::move(o), kMaxOutputBytes, cancel);
  if (!ran || ran->cut || !ran->status.success()) co_return false;
  const auto members =
      unpack.tool == Unpack::Tool::tar ? tar_plain_members(ran->out) : zip_plain_members(ran->out);
  co_return members && members_stay(unpack, *members, folders);
}

}  // namespace

std::optional<std::vector<std::string>> tar_plain_members(std::string_view listing) {
  std::vector<std::string> out;
  for (std::string_view line : lines_of(listing)) {
    if (line.empty()) continue;
    // "-rw-r--r-- 0/0   6 2024-05-01 12:00:00 dir/name"
    std::size_t at = 0;
    const std::string_view mode = field(line, at);
    const std::string_view owner = field(line, at);
    const std::string_view size = field(line, at);
    const std::string_view date = field(line, at);
    const auto rest = time_and_name(line, at);
    if (!rest) return std::nullopt;
    const auto [time, name] = *rest;
    if (mode.size() != 10 || (mode[0] != '-' && mode[0] != 'd')) return std::nullopt;
    const std::size_t slash = owner.find('/');
    if (slash == std::string_view::npos || !all_digits(owner.substr(0, slash)) || !all_digits(owner.substr(slash + 1)))
      return std::nullopt;
    if (!all_digits(size) || !shaped(date, "9999-99-99") || !shaped(time, "99:99:99")) return std::nullopt;
    if (!listed_as_is(name)) return std::nullopt;
    out.emplace_back(name);
  }
  return out;
}

std::optional<std::vector<std::string>> zip_plain_members(std::string_view listing) {
  const auto lines = lines_of(listing);
  // "Archive:  NAME", "Zip file size: N bytes, number of entries: M", the
  // entries, "M files, ..." (one empty line may end the text).
  std::size_t last = lines.size();
  while (last > 0 && lines[last - 1].empty()) --last;
  if (last < 3 || lines[0].substr(0, 10) != "Archive:  " || lines[1].substr(0, 15) != "Zip file size: ")
    return std::nullopt;
  const std::string_view count_text = "number of entries: ";
  const std::size_t count_at = lines[1].find(count_text);
  if (count_at == std::string_view::npos) return std::nullopt;
  const std::string_view count = lines[1].substr(count_at + count_text.size());
  const std::size_t entries = last - 3;
  if (!all_digits(count) || count != std::to_string(entries)) return std::nullopt;
  const std::string_view total = lines[last - 1];
  const std::string counted = std::string(count) + (entries == 1 ? " file, " : " files, ");
  if (total.substr(0, counted.size()) != counted) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t k = 2; k + 1 < last; ++k) {
    const std::string_view line = lines[k];
    // "-rw-r--r--  3.0 unx     6 tx stor 24-May-01 12:00 dir/name"
    std::size_t at = 0;
    const std::string_view mode = field(line, at);
    const std::string_view version = field(line, at);
    const std::string_view host = field(line, at);
    const std::string_view size = field(line, at);
    const std::string_view kind = field(line, at);
    const std::string_view method = field(line, at);
    const std::string_view date = field(line, at);
    const auto rest = time_and_name(line, at);
    if (!rest) return std::nullopt;
    const auto [time, name] = *rest;
    if (host != "unx" || mode.size() != 10 || (mode[0] != '-' && mode[0] != 'd')) return std::nullopt;
    if (version.empty() || !all_digits(size) || kind.size() != 2 || method.empty()) return std::nullopt;
    if (date.size() != 9 || !shaped(time, "99:99")) return std::nullopt;
    if (!listed_as_is(name)) return std::nullopt;
    out.emplace_back(name);
  }
  return out;
}

bool repository_sets_programs(std::string_view output) {
  // Records "scope\0key\nvalue\0" (or "scope\0key\0" without a value).
  bool scope_next = true;
  while (!output.empty()) {
    const std::size_t end = output.find('\0');
    const std::string_view part = output.substr(0, end);
    if (scope_next && part != "system" && part != "global" && part != "command") return true;
    scope_next = !scope_next;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return false;
}

Task<bool> reads_allow(LineReads reads, std::vector<fs::path> folders, tavrin_platform::CancellationToken cancel) {
  std::sort(reads.git_dirs.begin(), reads.git_dirs.end());
  reads.git_dirs.erase(std::unique(reads.git_dirs.begin(), reads.git_dirs.end()), reads.git_dirs.end());
  for (const fs::path& dir : reads.git_dirs)
    if (!co_await repository_quiet(dir, cancel)) co_return false;
  for (const Unpack& unpack : reads.unpacks)
    if (!co_await members_plain(unpack, folders, cancel)) co_return false;
  co_return true;
}

}  // namespace tavrin::local_review
