// File access shared by the memory store's operations.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::memory::files {

// A memory file as text: missing reads as empty; `error` is set (and `text`
// empty) when the file exists but cannot be read or is not UTF-8.
struct FileText {
  std::string text;
  std::optional<std::string> error;
};
FileText read_text(const std::filesystem::path& path);
// The same without the UTF-8 check: `text` holds the bytes as they are.
FileText read_bytes(const std::filesystem::path& path);
// read_bytes into `out`, whose room is kept for a reader of many files;
// gives the error, with `out` left empty.
std::optional<std::string> read_bytes_into(const std::filesystem::path& path, std::string& out);

// A directory held open while many of its files are read, each opened by
// its name alone rather than by a walk of its whole path.
class HeldDir {
 public:
  explicit HeldDir(std::filesystem::path dir);
  ~HeldDir();
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  // read_bytes_into for the file `name` in the directory.
  std::optional<std::string> read_bytes_into(const std::string& name, std::string& out) const;

 private:
  std::filesystem::path dir_;
  int fd_;
};

// The lock shared by every store on the same root in this process.
std::shared_ptr<std::mutex> root_lock(const std::filesystem::path& root);

}  // namespace tavrin::memory::files
