/*
 * Exercises Dir, a handle on a folder that opens paths relative to it, against real temporary
 * trees. Each case gets a root from open_root, reaches folders through open_dir or files through
 * open_at, then checks the result, the error and what is left on disk. The same expectations hold
 * for both ways of resolving a path, so paths, modes and messages must agree between them. That
 * choice is made by a free function, not on a Dir, so the fixture sets it before a case and resets
 * it afterwards.
 */
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin_platform::beneath::Dir;

// Every path below `root`, links not followed.
std::set<std::string> tree(const fs::path& root) {
  // A set, since directory iteration has no fixed order and two snapshots are compared with ==.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// Each case runs with openat2 (where the kernel has it) and with the walk
// of one component at a time.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    tavrin_platform::beneath::force_component_walk(GetParam());
    // Without the skip, the walk would be tested a second time under the name Openat2.
    if (!GetParam() && !tavrin_platform::beneath::uses_openat2()) GTEST_SKIP() << "the kernel has no openat2";
  }
  // Runs after a skipped case too, so a forced walk does not carry over into later tests.
  void TearDown() override { tavrin_platform::beneath::force_component_walk(false); }
};

TEST_P(BeneathTest, MissingFoldersAreMadeOwnerOnly) {
  tavrin_test::TempDir dir;
  const mode_t old = ::umask(0222);  // takes the owner's write bit from what mkdir makes
  auto root = Dir::open_root(dir / "home" / "data", true);
  ASSERT_TRUE(root.ok()) << root.message();
  auto made = root->open_dir("workspaces/bot-1/attachments", true);
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(made->path(), dir / "home" / "data" / "workspaces" / "bot-1" / "attachments");
  for (const auto& p : {dir / "home", dir / "home" / "data", dir / "home" / "data" / "workspaces",
                        dir / "home" / "data" / "workspaces" / "bot-1", made->path()}) {
    // Under that umask a mkdir asking for 0700 yields 0700 & ~0222 = 0500, so 0700 shows that the
    // mode was set explicitly, on the root and its parent as well as the folders below.
    EXPECT_EQ(tavrin_test::file_mode(p), 0700u) << p;
  }
  // Already there: opened as it is, its mode left alone unless set.
  ::chmod(made->path().c_str(), 0755);
  auto again = root->open_dir("workspaces/bot-1/attachments", false);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(tavrin_test::file_mode(made->path()), 0755u);
  ASSERT_TRUE(again->set_mode(0700).ok());
  EXPECT_EQ(tavrin_test::file_mode(made->path()), 0700u);
  EXPECT_FALSE(root->open_dir("workspaces/none", false).ok());
}

// A link in place of any folder on the way is named, and nothing is made
// or changed where it points.
TEST_P(BeneathTest, ALinkOnAnyComponentIsRefusedAndNamed) {
  const std::vector<std::string> folders = {"workspaces", "workspaces/bot-1", "workspaces/bot-1/memory"};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    for (const bool dangling : {false, true}) {
      tavrin_test::TempDir dir;
      const fs::path home = dir / "home";
      const fs::path outside = dir / "outside";
      fs::create_directories(home / folders.back());
      fs::create_directories(outside);
      ::chmod(outside.c_str(), 0755);
      // With i = 1, workspaces stays a real folder, workspaces/bot-1 becomes the link and memory
      // goes with the folder it replaces.
      fs::remove_all(home / folders[i]);
      fs::create_symlink(dangling ? outside / "gone" : outside, home / folders[i]);
      const auto before = tree(outside);

      auto root = Dir::open_root(home, false);
      ASSERT_TRUE(root.ok());
      for (const bool create : {false, true}) {
        auto opened = root->open_dir("workspaces/bot-1/memory/log", create);
        ASSERT_FALSE(opened.ok()) << folders[i];
        // The message names the link itself, not the whole path asked for: with i = 0 it is
        // home/workspaces, though three more components follow. It is the same whether or not
        // folders may be made.
        EXPECT_EQ(opened.message(), (home / folders[i]).string() +
                                        " is a symbolic link; move it away or replace it with the folder itself");
      }
      EXPECT_EQ(tree(outside), before) << folders[i];
      EXPECT_EQ(tavrin_test::file_mode(outside), 0755u);
    }
  }
}

TEST_P(BeneathTest, PathsThatLeaveTheFolderAndFilesOnTheWayAreRefused) {
  tavrin_test::TempDir dir;
  dir.write("home/file", "x");
  fs::create_directories(dir / "outside");
  auto root = Dir::open_root(dir / "home", false);
  ASSERT_TRUE(root.ok());
  // "a/../../outside" climbs out only after entering a, and "./a" is refused although it stays
  // inside: a dot is accepted only as the whole path.
  for (const std::string rel : {"../outside", "a/../../outside", "/tmp", "./a"}) {
    // Creation is on, so a folder that is merely missing cannot be the reason for the refusal.
    auto opened = root->open_dir(rel, true);
    ASSERT_FALSE(opened.ok()) << rel;
    EXPECT_NE(opened.message().find("is not a folder inside"), std::string::npos) << opened.message();
  }
  auto through_file = root->open_dir("file/sub", true);
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.message(), (dir / "home" / "file").string() + " is not a folder");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // "" and "." are the folder itself.
  for (const std::string rel : {"", "."}) {
    auto self = root->open_dir(rel, false);
    ASSERT_TRUE(self.ok()) << rel;
    EXPECT_EQ(self->path(), dir / "home");
  }
}

TEST_P(BeneathTest, NamesOpenWithoutFollowingALink) {
  tavrin_test::TempDir dir;
  const auto victim = dir.write("victim", "untouched");
  fs::create_directories(dir / "home");
  fs::create_symlink(victim, dir / "home" / "planted");
  auto root = Dir::open_root(dir / "home", false);
  ASSERT_TRUE(root.ok());
  // O_TRUNC would empty the victim if the link were followed; its content is read back at the end.
  EXPECT_LT(root->open_at("planted", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(errno, ELOOP);
  // open_at takes a single name, so an empty one, the dot names and anything with a slash give
  // EINVAL.
  for (const std::string name : {"", ".", "..", "a/b"}) {
    EXPECT_LT(root->open_at(name, O_RDONLY), 0) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  // The descriptor belongs to the caller, who has to close it.
  const int fd = root->open_at("new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(dir.read("victim"), "untouched");
  EXPECT_TRUE(fs::is_regular_file(dir / "home" / "new"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
