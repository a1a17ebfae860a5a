/*
 * Makes a uniquely named directory under the system's temporary path, writes and reads files in it
 * by relative path, and deletes the tree on destruction. Cleanup collects its errors in a code
 * that is then dropped, since an exception leaving the destructor would end the program.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tavrin_test {

TempDir::TempDir(const std::string& prefix) {
  auto base = std::filesystem::temp_directory_path() / (prefix + "-XXXXXX");
  std::string tmpl = base.string();
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::path(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("writing " + p.string());
  return p;
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string, not an error.
  ss << f.rdbuf();
  return ss.str();
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the mode bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

}  // namespace tavrin_test
