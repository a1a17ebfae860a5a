/*
 * Checks the helpers that read a descriptor to its end into a string the caller already owns. The
 * cases differ in what happens to the old contents: read_to_end appends, read_to_end_at keeps the
 * bytes before a given place, and read_over replaces everything. Files, pipes and a directory
 * serve as sources, and the result is 0 or an errno value.
 */
#include "platform/fd_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/temp_dir.hpp"

using tavrin_platform::read_to_end;
using tavrin_platform::read_to_end_at;

namespace {

// Writes the bytes, then opens the file afresh so that reading starts at offset 0. The caller owns
// the returned descriptor. Checks here are EXPECT because ASSERT cannot be used in a function that
// returns a value.
int open_with(const std::filesystem::path& path, const std::string& bytes) {
  {
    const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(w, 0);
    EXPECT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(w);
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

TEST(FdRead, ReadsIntoTheCallersStringWhateverItHeldAndWhateverTheRoom) {
  const tavrin_test::TempDir dir;
  const std::string big(200000, 'x');
  struct Case {
    const char* name;
    std::string held;  // what the string held before
    std::size_t at;
    // Only a starting size, not a limit: a room of 1 must still take in all 200000 bytes. With
    // "keep|stale" and `at` 5, the result is "keep|" followed by the file.
    std::size_t room;
    std::string file;
    bool wipe;
    std::string want;
  };
  const Case cases[] = {
      {"a longer string reused from the start", std::string(5000, 'o'), 0, 6, "hello", false, "hello"},
      {"kept bytes before the place", "keep|stale", 5, 4, "new", false, "keep|new"},
      {"a room far smaller than the file", "", 0, 1, big, false, big},
      {"a room far smaller, wiped as it grows", "s", 1, 1, big, true, "s" + big},
      {"an empty file", "old", 0, 1, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open_with(dir.path() / "f", c.file);
    ASSERT_GE(fd, 0);
    std::string out = c.held;
    EXPECT_EQ(read_to_end_at(fd, out, c.at, c.room, c.wipe), 0);
    ::close(fd);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FdRead, AppendsWhatIsLeftOfAFileOrAPipe) {
  const tavrin_test::TempDir dir;
  const std::string body(100000, 'b');
  const int fd = open_with(dir.path() / "f", "head" + body);
  ASSERT_GE(fd, 0);
  char head[4];
  ASSERT_EQ(::read(fd, head, sizeof head), 4);
  std::string out = "was:";
  // Reading goes on from the descriptor's own position, so the four bytes of "head" already
  // consumed do not come back.
  EXPECT_EQ(read_to_end(fd, out, /*wipe=*/true), 0);
  EXPECT_EQ(out, "was:" + body);
  // At the end already, nothing more comes and nothing is lost.
  EXPECT_EQ(read_to_end(fd, out), 0);
  EXPECT_EQ(out, "was:" + body);
  ::close(fd);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // A thread is needed because 300000 bytes exceed a pipe's default buffer and the writes would
  // block with no reader. Its close of the write end is what lets the read finish.
  std::thread writer([w = p[1], &body] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(::write(w, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(w);
  });
  std::string piped;
  EXPECT_EQ(read_to_end(p[0], piped), 0);
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(piped, body + body + body);
}

TEST(FdRead, ReadsOverWhatTheStringHeldAndKeepsItsRoom) {
  const tavrin_test::TempDir dir;
  const std::string body(100000, 'r');
  struct Case {
    const char* name;
    std::string held;
    std::string file;
    std::size_t skipped;  // read off the file first
    std::string want;
  };
  const Case cases[] = {
      {"a shorter file over a longer string", std::string(5000, 'o'), "hello", 0, "hello"},
      {"a longer file over a shorter string", "stale", body, 0, body},
      {"what is left after a read", std::string(300000, 'o'), "head" + body, 4, body},
      {"an empty file", "old", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open_with(dir.path() / "f", c.file);
    ASSERT_GE(fd, 0);
    std::string skip(c.skipped, '\0');
    ASSERT_EQ(::read(fd, skip.data(), skip.size()), static_cast<ssize_t>(c.skipped));
    std::string out = c.held;
    // Taken before the read, to show that a reused string may grow but does not give up its room,
    // even when 5000 bytes shrink to 5.
    const std::size_t room = out.capacity();
    EXPECT_EQ(tavrin_platform::read_over(fd, out), 0);
    ::close(fd);
    EXPECT_EQ(out, c.want);
    EXPECT_GE(out.capacity(), room);
  }
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([w = p[1], &body] {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(::write(w, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(w);
  });
  std::string piped = "stale";
  EXPECT_EQ(tavrin_platform::read_over(p[0], piped), 0);
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(piped, body + body);
}

TEST(FdRead, AFailedReadGivesItsErrnoAndKeepsWhatCameBefore) {
  const tavrin_test::TempDir dir;
  // A directory can be opened read-only, but read on it fails with EISDIR, which gives a
  // dependable read error.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string out = "before";
  EXPECT_EQ(read_to_end(fd, out), EISDIR);
  EXPECT_EQ(out, "before");
  ::close(fd);
}
