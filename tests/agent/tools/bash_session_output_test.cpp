/*
 * Pushes bytes straight into a session's output buffer, with no shell involved, and checks what
 * stays in its ring, what goes to the spill file on disk and what since() and tail_text() hand
 * back. Most inputs have line feeds at known places, so expected slices and line counts can be
 * computed from the pushed string itself. Where a test can spill, a SpillCleanup is declared after
 * the Output, so that it runs first and discards the file while the Output still exists.
 */
#include "agent/tools/bash_session_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace tavrin_agent::tools::bash_session;

namespace {
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes with a line feed every 100 bytes, distinct per position.
std::string pattern(std::size_t n, std::size_t offset = 0) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) {
    auto k = i + offset;
    // With offset 0, positions 0 to 98 are 'a', 99 is the first line feed and 100 to 198 are 'b'.
    s[i] = (k % 100 == 99) ? '\n' : static_cast<char>('a' + (k / 100) % 26);
  }
  return s;
}

struct SpillCleanup {
  Output& out;
  ~SpillCleanup() {
    if (out.spill) {
      out.spill->keep = false;
      out.spill->discard();
    }
  }
};
}  // namespace

TEST(Output, SpillStartsOnlyPastTheThreshold) {
  Output out;
  SpillCleanup cleanup{out};
  // 51200 bytes sit exactly on the threshold and stay in memory; the single byte pushed next
  // crosses it.
  out.push(pattern(51200), "bash-aaaaaa");
  EXPECT_FALSE(out.spill);
  out.push("z", "bash-aaaaaa");
  ASSERT_TRUE(out.spill);
  ASSERT_TRUE(out.spill->has_file());
  auto name = out.spill->path().filename().string();
  EXPECT_TRUE(name.starts_with("tavrin-bash-aaaaaa-")) << name;
  EXPECT_TRUE(name.ends_with(".log"));
  // The file also holds what was pushed before it existed, not just the byte that crossed the
  // threshold.
  EXPECT_EQ(read_file(out.spill->path()), pattern(51200) + "z");
  struct stat st;
  ASSERT_EQ(::stat(out.spill->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Output, RingKeepsTheNewestBytesAndCountsDroppedLines) {
  Output out;
  SpillCleanup cleanup{out};
  std::string all = pattern(300000);
  // Pushed in uneven pieces so that the ring wraps around.
  for (std::size_t i = 0; i < all.size(); i += 16384) out.push(all.substr(i, 16384), "bash-bbbbbb");
  EXPECT_EQ(out.total(), 300000u);
  EXPECT_EQ(out.ring_size(), kRingLimit);
  EXPECT_EQ(out.ring_bytes(), all.substr(300000 - kRingLimit));
  auto dropped = std::count(all.begin(), all.begin() + (300000 - kRingLimit), '\n');
  EXPECT_EQ(out.dropped_lines(), static_cast<std::uint64_t>(dropped));
  ASSERT_TRUE(out.spill && out.spill->has_file());
  EXPECT_EQ(read_file(out.spill->path()), all);

  // A mark inside the ring.
  auto in_ring = out.since(299990);
  EXPECT_FALSE(in_ring.lost);
  EXPECT_EQ(in_ring.bytes, all.substr(299990));
  // The count runs from the very start of the output, dropped part included: 2999 line feeds come
  // before 299990, and the 3000th is the last byte.
  EXPECT_EQ(in_ring.lines_before, static_cast<std::uint64_t>(std::count(all.begin(), all.begin() + 299990, '\n')));

  // A mark before the ring: the text starts after the ring's first newline.
  auto before = out.since(0);
  EXPECT_TRUE(before.lost);
  std::size_t first = 300000 - kRingLimit;
  std::size_t nl = all.find('\n', first);
  EXPECT_EQ(before.bytes, all.substr(nl + 1));
  EXPECT_EQ(before.lines_before,
            static_cast<std::uint64_t>(std::count(all.begin(), all.begin() + nl + 1, '\n')));
}

TEST(Output, HugePushAndRingWithoutNewline) {
  Output out;
  SpillCleanup cleanup{out};
  std::string big(kRingLimit + 5000, 'x');
  // The first 5000 bytes fall out of the ring, and this line feed goes with them, so one line
  // counts as dropped.
  big[10] = '\n';
  out.push(big, "bash-cccccc");
  EXPECT_EQ(out.dropped_lines(), 1u);
  auto s = out.since(0);
  EXPECT_TRUE(s.lost);
  EXPECT_EQ(s.bytes.size(), kRingLimit);  // no newline left in the ring: all of it
  EXPECT_EQ(s.lines_before, 1u);
}

TEST(Output, SpillStopsAtTheCapWithOneNote) {
  Output out;
  SpillCleanup cleanup{out};
  std::string chunk(1 << 20, 'y');
  // The last of the 65 one-mebibyte pushes goes past the cap; the size check below fails if the
  // note is missing or written twice.
  for (int i = 0; i < 65; ++i) out.push(chunk, "bash-dddddd");
  ASSERT_TRUE(out.spill && out.spill->has_file());
  auto data = read_file(out.spill->path());
  std::string note = "\n[Tavrin stopped saving this output at 64.0MB.]\n";
  ASSERT_EQ(data.size(), kSpillCap + note.size());
  EXPECT_EQ(data.substr(kSpillCap), note);
  EXPECT_EQ(data.find_first_not_of('y'), kSpillCap);
}

TEST(Output, NameClashTakesTheNextMillisecondAndNeverFollowsLinks) {
  // Plant files (one a symbolic link) under the next few names.
  auto now = unix_millis();
  auto dir = std::filesystem::temp_directory_path();
  std::string stem = "tavrin-clash-" + std::to_string(::getpid());
  std::vector<std::filesystem::path> planted;
  auto target = dir / (stem + "-target");
  for (std::uint64_t ms = now; ms < now + 50; ++ms) {
    auto p = dir / (stem + "-" + std::to_string(ms) + ".log");
    if (ms % 2 == 0) {
      std::filesystem::create_symlink(target, p);
    } else {
      std::ofstream(p) << "old";
    }
    planted.push_back(p);
  }
  auto made = create_output_file(stem);
  ASSERT_GE(made.fd, 0);
  ::close(made.fd);
  EXPECT_EQ(std::find(planted.begin(), planted.end(), made.path), planted.end());
  // The links point at nothing, so an open that followed one would have created the target.
  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove(made.path);
  for (auto& p : planted) std::filesystem::remove(p);
}

TEST(Output, TailTextIsCleaned) {
  Output out;
  out.push("first\n\x1b[31mPassword:\x1b[0m ", "bash-eeeeee");
  EXPECT_EQ(out.tail_text(2048), "first\nPassword: ");
  // The cut is made on the raw bytes, before the cleaning.
  EXPECT_EQ(out.tail_text(3), "0m ");  // a cut sequence is not recognised
}
