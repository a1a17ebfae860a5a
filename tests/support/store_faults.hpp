// The faults a store meets on a user's machine, made real for a test: its
// write lock held by another program, and a full disk under the data
// directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace SQLite {
class Database;
}

namespace tavrin_test {

// The store's write lock, held by a connection of this process (another
// program to the daemon) from construction until `release`.
class StoreWriteLock {
 public:
  // `store` is the database file.
  explicit StoreWriteLock(const std::filesystem::path& store);
  ~StoreWriteLock();
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  void release();

 private:
  std::unique_ptr<SQLite::Database> db_;
};

// A small tmpfs mounted on a folder, to be the data directory of a daemon:
// `fill` takes every byte left, `free` gives them back. Mounting needs
// root; `mounted` says whether it worked (a test skips otherwise).
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& problem() const { return problem_; }
  const std::filesystem::path& path() const { return at_; }
  void fill();
  void free();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace tavrin_test
