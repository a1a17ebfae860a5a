/*
 * Creates or replaces a file along with its missing parent directories. Two helpers make the
 * blocking system calls and return 0 or an errno. The tool checks its arguments, resolves the path
 * against the working directory and runs the helpers in turn through spawn_blocking, directories
 * first because the open would fail without them. An errno or an exception becomes a ToolError;
 * success reports the path and the byte count.
 */
#include "agent/tools/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/tools/os_error.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/tool_args.hpp"
#include "platform/runtime.hpp"

namespace tavrin_agent::tools::write {

namespace fs = std::filesystem;
using tool::ToolError;
using tool::ToolOutcome;
using tool::ToolResult;

int create_dir_all(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int e = errno;
  // A missing ancestor shows up as ENOENT, so the recursion climbs only as far as needed: for
  // a/b/c with only a present, a/b is made and a/b/c is tried again.
  if (e == ENOENT) {
    const fs::path parent = dir.parent_path();
    // Ends the climb: a bare name has an empty parent, and the root is its own parent.
    if (parent.empty() || parent == dir) return e;
    if (int pe = create_dir_all(parent); pe != 0) return pe;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    e = errno;
  }
  // Someone else may have made it, or it is "a/" of an existing directory.
  struct stat st {};
  // For a/b/ the parent is a/b, so the recursion has already made it and the second mkdir gives
  // EEXIST. The errno sits in e because stat may overwrite it.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

int write_whole_file(const fs::path& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // Only the open must not wait; the writes themselves block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  // With the flag left on, a full pipe would give EAGAIN, which the loop below treats as a
  // failure.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::size_t done = 0;
  int e = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close error counts only if no write failed before it, so the first cause is reported.
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  return e;
}

std::string WriteTool::description() const {
  return "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. Automatically "
         "creates parent directories.";
}

Json WriteTool::parameters() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Path to the file to write (relative or absolute)"}}},
                {"content", {{"type", "string"}, {"description", "Content to write to the file"}}}}},
              {"required", Json::array({"path", "content"})}};
}

Task<ToolOutcome> WriteTool::execute(std::string, Json args, CancellationToken cancel, tool::OnUpdate) const {
  const std::string* path_arg = string_arg(args, "path");
  if (!path_arg) co_return ToolError::from("path is required");
  const std::string* content_arg = string_arg(args, "content");
  if (!content_arg) co_return ToolError::from("content is required");
  if (cancel.is_cancelled()) co_return ToolError::from("Operation aborted");
  const std::string path = *path_arg;
  // Shared so that the job copies a pointer instead of the text, while the size is still at hand
  // for the details after the write.
  auto content = std::make_shared<const std::string>(*content_arg);
  const fs::path resolved = resolve_to_cwd(path, cwd_);

  const fs::path parent = resolved.parent_path();
  if (!parent.empty()) {
    auto mkdir_job = [parent] { return create_dir_all(parent); };
    std::string failure;
    try {
      if (int e = co_await tavrin_platform::spawn_blocking(mkdir_job); e != 0) failure = os_error_text(e);
    } catch (const std::exception&) {
      failure = "background task failed";
    }
    if (!failure.empty()) co_return ToolError::from(fmt::format("Cannot create {}: {}", parent.string(), failure));
  }

  auto write_job = [resolved, content] { return write_whole_file(resolved, *content); };
  std::string failure;
  try {
    if (int e = co_await tavrin_platform::spawn_blocking(write_job); e != 0) failure = os_error_text(e);
  } catch (const std::exception&) {
    failure = "background task failed";
  }
  if (!failure.empty()) co_return ToolError::from(fmt::format("Cannot write {}: {}", path, failure));

  co_return ToolResult::text(fmt::format("Successfully wrote to {}", path))
      .with_details(Json{{"summary", fmt::format("Wrote {}", path)}, {"bytes", content->size()}});
}

}  // namespace tavrin_agent::tools::write
