/*
 * Lists one directory for the model. The execute method resolves the path argument against cwd_,
 * hands the system calls to spawn_blocking, then sorts, limits and formats the entries that come
 * back. A failure inside the job travels as text in Listing::error, and execute turns a non-empty
 * one into a ToolError before it looks at the entries. The output is bounded twice, by entry count
 * and then by bytes, and a bound that was hit adds its notice at the end.
 */
#include "agent/tools/ls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/tools/os_error.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/truncate.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::tools::ls {

namespace {

namespace fs = std::filesystem;
using tool::ToolError;
using tool::ToolOutcome;
using tool::ToolResult;

struct Entry {
  // Already lossy UTF-8, so a name with invalid bytes no longer matches the one on disk. Lookups
  // by name have to use the raw name, before the conversion.
  std::string name;
  bool is_dir = false;
};

// The listing, or the message of the failure.
struct Listing {
  std::vector<Entry> entries;
  // Empty means success. When it is set, entries may hold a partial listing that must not be
  // shown.
  std::string error;
};

// The flags of 0 make fstatat follow symbolic links. A dangling link fails the call and so counts
// as no directory.
bool is_directory_following_links(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Listing list_directory(const fs::path& dir, const CancellationToken& cancel) {
  Listing out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    out.error = fmt::format("Path not found: {}", dir.string());
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.error = fmt::format("Not a directory: {}", dir.string());
    return out;
  }
  // O_DIRECTORY makes the open fail if the path stopped being a directory after the stat above.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    // errno is saved first because close may overwrite it. The descriptor is closed by hand only
    // here: once fdopendir succeeds, closedir releases it.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    out.error = fmt::format("Cannot read directory: {}", os_error_text(e));
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) out.error = fmt::format("Cannot read directory: {}", os_error_text(errno));
      break;
    }
    const std::string_view raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    if (cancel.is_cancelled()) {
      out.error = "Operation aborted";
      break;
    }
    bool is_dir = false;
    bool known = false;
    // Some file systems report DT_UNKNOWN, and then the entry itself has to be examined.
    if (ent->d_type != DT_UNKNOWN) {
      is_dir = ent->d_type == DT_DIR;
      known = true;
    } else {
      struct stat own {};
      if (::fstatat(::dirfd(d), ent->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(own.st_mode);
        known = true;
      }
    }
    // A link (or an entry of unknown type) counts as a directory when what
    // it names is one.
    if (!is_dir || !known) is_dir = is_directory_following_links(::dirfd(d), ent->d_name);
    out.entries.push_back(Entry{tavrin_platform::unicode::lossy_utf8(raw), is_dir});
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string LsTool::description() const {
  return "List directory contents. Returns entries sorted alphabetically, with '/' suffix for directories. Includes "
         "dotfiles. Output is truncated to 500 entries or 50KB (whichever is hit first).";
}

Json LsTool::parameters() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Directory to list (default: current directory)"}}},
                {"limit", {{"type", "number"}, {"description", "Maximum number of entries to return (default: 500)"}}}}}};
}

Task<ToolOutcome> LsTool::execute(std::string, Json args, CancellationToken cancel, tool::OnUpdate) const {
  const std::string* path_arg = string_arg(args, "path");
  const fs::path resolved = resolve_to_cwd(path_arg ? std::string_view(*path_arg) : std::string_view("."), cwd_);
  // A limit of 0 or below arrives as 0 and is raised to 1, so an empty result further down can
  // only mean an empty directory.
  const std::uint64_t limit = std::max<std::uint64_t>(count_arg(args, "limit").value_or(kDefaultLimit), 1);

  auto job = [resolved, cancel] { return list_directory(resolved, cancel); };
  Listing listing;
  try {
    listing = co_await tavrin_platform::spawn_blocking(job);
  } catch (const std::exception&) {
    listing.error = "background task failed";
  }
  if (!listing.error.empty()) co_return ToolError::from(std::move(listing.error));

  auto& entries = listing.entries;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(tavrin_platform::unicode::to_lower(entries[i].name), i);
  // Sorting pairs of lower-cased name and index lowers each name once and leaves entries in place.
  // Names that differ only in case, such as "README" and "readme", keep the order readdir gave
  // them.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, keys.size()));
  if (shown == 0)
    co_return ToolResult::text("(empty directory)").with_details(Json{{"summary", "Empty directory"}});
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    const Entry& e = entries[keys[i].second];
    if (i > 0) text.push_back('\n');
    text += e.name;
    if (e.is_dir) text.push_back('/');
  }

  truncate::TruncationOptions options;
  // Entries are already counted against limit, so the line bound is lifted and only the byte bound
  // can cut.
  options.max_lines = std::numeric_limits<std::uint64_t>::max();
  const auto cut = truncate::truncate_head(text, options);
  std::vector<std::string> notices;
  // With 620 entries and a limit of 500 the notice suggests limit=1000. The doubling stops at the
  // largest value instead of wrapping round.
  if (keys.size() > limit)
    notices.push_back(fmt::format("{} entries limit reached. Use limit={} for more", limit,
                                  limit > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : limit * 2));
  if (cut.truncated)
    notices.push_back(fmt::format("{} limit reached", truncate::format_size(truncate::kDefaultMaxBytes)));
  std::string out = cut.content;
  if (!notices.empty()) out += fmt::format("\n\n[{}]", fmt::join(notices, ". "));

  co_return ToolResult::text(std::move(out))
      .with_details(Json{{"summary", fmt::format("Listed {} entr{}", shown, shown == 1 ? "y" : "ies")}});
}

}  // namespace tavrin_agent::tools::ls
