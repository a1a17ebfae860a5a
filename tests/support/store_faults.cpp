#include "support/store_faults.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace tavrin_test {

StoreWriteLock::StoreWriteLock(const std::filesystem::path& store)
    : db_(std::make_unique<SQLite::Database>(store.string(), SQLite::OPEN_READWRITE)) {
  // The daemon may be in the middle of a write of its own.
  db_->setBusyTimeout(60000);
  db_->exec("BEGIN IMMEDIATE");
}

StoreWriteLock::~StoreWriteLock() { release(); }

void StoreWriteLock::release() {
  if (!db_) return;
  db_->exec("ROLLBACK");
  db_.reset();
}

SmallDisk::SmallDisk(std::filesystem::path at, std::uint64_t bytes) : at_(std::move(at)) {
  std::filesystem::create_directories(at_);
  if (::geteuid() != 0) {
    problem_ = "mounting a tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    problem_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // Lazily: a daemon killed a moment ago may still hold its files open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const auto path = at_ / "filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(64 * 1024, 'x');
  // Whole blocks first, then what is left of the last one byte by byte.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

void SmallDisk::free() {
  std::error_code ec;
  std::filesystem::remove(at_ / "filler", ec);
}

}  // namespace tavrin_test
