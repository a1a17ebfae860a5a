// A temporary directory removed with everything in it at the end of a test.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tavrin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes a file (creating parent directories) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// A file's permission bits; 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path& p);

// A temporary home directory for the daemon's data.
using TempHome = TempDir;

}  // namespace tavrin_test
