/*
 * Checks a bounded whole-file reader against real files in a temporary directory: the bytes it
 * returns, the paths it turns down and the exact message for each. The table test folds value and
 * error into one string, so a single comparison covers both outcomes. The other tests call the
 * reader directly, for a file over the default limit and for one whose reported size says nothing
 * about its content.
 */
#include "agent/tools/file_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

using namespace tavrin_agent::tools::file_access;
namespace fs = std::filesystem;

namespace {

// The "ok: " prefix keeps content apart from error text, and gives an empty file an answer of its
// own.
std::string message_of(const fs::path& p, std::uint64_t limit = kMaxFileBytes) {
  auto r = read_regular_file(p, limit);
  return r.ok() ? "ok: " + r.value() : r.error().message();
}

TEST(FileAccess, ReadsRegularFilesAndRefusesEverythingElse) {
  tavrin_test::TempDir dir;
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a".
  dir.write("plain.txt", std::string("a\0b\xff\n", 5));
  dir.write("empty", "");
  fs::create_symlink(dir / "plain.txt", dir / "link");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  dir.write("big", "0123456789");

  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string expected;
  };
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. The length 9 is
  // four characters of "ok: " plus the file's five bytes.
  const Case cases[] = {
      {dir / "plain.txt", kMaxFileBytes, std::string("ok: a\0b\xff\n", 9)},
      {dir / "empty", kMaxFileBytes, "ok: "},
      {dir / "link", kMaxFileBytes, std::string("ok: a\0b\xff\n", 9)},
      {dir / "big", 10, "ok: 0123456789"},
      {dir / "big", 9, "File is too large (10B; the limit is 9B)"},
      {dir / "missing", kMaxFileBytes, "No such file or directory (os error 2)"},
      {dir / "plain.txt" / "x", kMaxFileBytes, "Not a directory (os error 20)"},
      {dir / "sub", kMaxFileBytes, "Is a directory (os error 21)"},
      // Opening a FIFO that nobody writes to must not wait for a writer.
      {dir / "fifo", kMaxFileBytes, "Not a regular file"},
      {"/dev/zero", kMaxFileBytes, "Not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.path, c.limit), c.expected) << c.path;
}

TEST(FileAccess, RefusesAHugeFileWithoutReadingIt) {
  tavrin_test::TempDir dir;
  const auto path = dir.write("sparse", "");
  // A sparse file of 3 GiB: loading it would exhaust memory.
  ASSERT_EQ(::truncate(path.c_str(), 3ll * 1024 * 1024 * 1024), 0);
  auto r = read_regular_file(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FileError::Kind::TooLarge);
  // 3 GiB is 3 * 1024 = 3072 units of 1024 * 1024 bytes, so "MB" here counts in powers of two.
  EXPECT_EQ(r.error().message(), "File is too large (3072.0MB; the limit is 256.0MB)");
}

TEST(FileAccess, ReadsFilesThatReportNoSize) {
  // Files under /proc say they are empty; the content is read to its end.
  auto r = read_regular_file("/proc/self/status");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r.value().find("Name:"), std::string::npos);
}

}  // namespace
