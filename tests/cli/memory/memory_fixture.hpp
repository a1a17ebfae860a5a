// A bot's memory in a temporary home, and small readers for its files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/memory/local_time.hpp"
#include "cli/memory/store.hpp"
#include "support/temp_dir.hpp"

namespace tavrin_test {

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Local noon of a fixed day, so that the same date words hold in every time
// zone the suite runs under.
inline std::int64_t local_at(const char* date, const char* clock) {
  return *tavrin::memory::local_unix(date, std::string_view(clock));
}

class MemoryTest : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path root = home.path() / "workspaces" / "bot-1";
  tavrin::memory::MemoryStore store = tavrin::memory::MemoryStore::at(root);

  std::string index() const { return slurp(root / "MEMORY.md"); }
  void set_index(const std::string& text) const { spit(root / "MEMORY.md", text); }
};

}  // namespace tavrin_test
