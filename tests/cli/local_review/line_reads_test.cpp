#include "cli/local_review/line_reads.hpp"

#include <gtest/gtest.h>

#include "cli/local_review/own_folder.hpp"
#include "cli/local_review/read_only.hpp"
#include "support/temp_dir.hpp"

namespace lr = tavrin::local_review;
namespace fs = std::filesystem;

namespace {

using Members = std::optional<std::vector<std::string>>;

// Listings as GNU tar 1.34 prints them ("-tv --numeric-owner --full-time").
TEST(LineReads, TarListings) {
  const struct {
    std::string listing;
    Members members;
  } rows[] = {
      {"", std::vector<std::string>{}},
      {"drwxr-xr-x 0/0               0 2024-05-01 12:00:00 ./\n"
       "-rw-r--r-- 1000/1000         6 2024-05-01 12:00:00 ./d/a b.txt\n",
       std::vector<std::string>{"./", "./d/a b.txt"}},
      {"-rw-r--r-- 0/0 123456789 2024-05-01 12:00:00  leading blank\n", std::vector<std::string>{" leading blank"}},
      // Links, devices and pipes are not plain.
      {"lrwxrwxrwx 0/0               0 2024-05-01 12:00:00 attachments -> /elsewhere\n", std::nullopt},
      {"hrw-r--r-- 0/0               0 2024-05-01 12:00:00 b link to a\n", std::nullopt},
      {"crw-r--r-- 0/0             1,3 2024-05-01 12:00:00 null\n", std::nullopt},
      {"prw-r--r-- 0/0               0 2024-05-01 12:00:00 fifo\n", std::nullopt},
      // A name shown with escapes is not the name on disk.
      {"-rw-r--r-- 0/0               1 2024-05-01 12:00:00 ./nl\\nname\n", std::nullopt},
      // Lines that do not read.
      {"-rw-r--r-- root/root         1 2024-05-01 12:00:00 x\n", std::nullopt},
      {"-rw-r--r-- 0/0               1 2024-05-01 12:00 x\n", std::nullopt},
      {"-rw-r--r-- 0/0               1 2024-05-01 12:00:00 \n", std::nullopt},
      {"tar: Removing leading `/' from member names\n", std::nullopt},
      {"V--------- 0/0               0 2024-05-01 12:00:00 label--Volume Header--\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(lr::tar_plain_members(row.listing), row.members) << row.listing;
}

// Listings as Info-ZIP's zipinfo prints them ("unzip -Z -s").
TEST(LineReads, ZipListings) {
  const std::string head = "Archive:  a.zip\nZip file size: 869 bytes, number of entries: ";
  const struct {
    std::string listing;
    Members members;
  } rows[] = {
      {head + "2\n-rw-r--r--  3.0 unx        3 tx stor 26-Dec-18 03:25 d/a b.txt\n"
              "drwxr-xr-x  3.0 unx        0 bx stor 26-Dec-18 03:25 d/\n"
              "2 files, 3 bytes uncompressed, 3 bytes compressed:  0.0%\n",
       std::vector<std::string>{"d/a b.txt", "d/"}},
      {head + "1\n-rw-r--r--  3.0 unx        3 tx defN 26-Dec-18 03:25 a\n1 file, 3 bytes uncompressed, 3 bytes compressed:  0.0%\n",
       std::vector<std::string>{"a"}},
      {head + "1\nlrwxrwxrwx  3.0 unx        4 bx stor 26-Dec-18 03:25 l\n1 file, 4 bytes uncompressed, 4 bytes compressed:  0.0%\n",
       std::nullopt},
      // Made elsewhere: unzip may still read Unix modes from it.
      {head + "1\n-rw-a--     2.0 fat        3 tx stor 26-Dec-18 03:25 a\n1 file, 3 bytes uncompressed, 3 bytes compressed:  0.0%\n",
       std::nullopt},
      {head + "1\n-rw-r--r--  3.0 unx        1 tx stor 26-Dec-18 03:25 nl^Jname\n1 file, 1 bytes uncompressed, 1 bytes compressed:  0.0%\n",
       std::nullopt},
      {head + "1\n-rw-r--r--  3.0 unx        1 tx stor 26-Dec-18 03:25 a\\b\n1 file, 1 bytes uncompressed, 1 bytes compressed:  0.0%\n",
       std::nullopt},
      // The count of entries and of lines must agree.
      {head + "2\n-rw-r--r--  3.0 unx        3 tx stor 26-Dec-18 03:25 a\n1 file, 3 bytes uncompressed, 3 bytes compressed:  0.0%\n",
       std::nullopt},
      {"Empty zipfile.\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(lr::zip_plain_members(row.listing), row.members) << row.listing;
}

TEST(LineReads, ConfigurationScopes) {
  using namespace std::string_literals;
  EXPECT_FALSE(lr::repository_sets_programs(""));
  EXPECT_FALSE(lr::repository_sets_programs("global\0filter.lfs.clean\ngit-lfs clean -- %f\0"s));
  EXPECT_FALSE(lr::repository_sets_programs("system\0filter.a.process\nx\0command\0filter.b.clean\0"s));
  EXPECT_TRUE(lr::repository_sets_programs("global\0filter.lfs.clean\nx\0local\0filter.x.clean\n./run\0"s));
  EXPECT_TRUE(lr::repository_sets_programs("worktree\0filter.x.smudge\nrun\0"s));
  EXPECT_TRUE(lr::repository_sets_programs("local\0extensions.partialclone\norigin\0"s));
}

// Members placed where an unpack puts them, in a folder that already holds
// links: one out of the own folders, one up to the plugins folder.
TEST(LineReads, MembersThatStay) {
  tavrin_test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data";
  const fs::path into = data / "plugins" / "x";
  fs::create_directories(into);
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", into / "out");
  fs::create_directory_symlink("..", into / "up");
  const std::vector<fs::path> folders = {data};
  lr::Unpack unpack;
  unpack.archive = into / "a.tar";
  unpack.into = into;
  const struct {
    std::vector<std::string> members;
    std::size_t strip;
    bool stays;
  } rows[] = {
      {{"./", "./a.txt", "d/", "d/b.md", "./d/./c"}, 0, true},
      {{}, 0, true},
      {{"/etc/cron.d/x"}, 0, false},
      {{"../y"}, 0, false},
      {{"d/../../y"}, 0, false},
      {{".git/config"}, 0, false},
      {{"repo/.git/"}, 0, false},
      {{"repo/.GIT/hooks/post-index-change"}, 0, false},
      {{"top/.git/config"}, 1, false},
      {{"out/x"}, 0, false},
      {{"up/secrets.json"}, 0, false},
      {{"up/y/z"}, 0, true},
      {{"top/a", "top"}, 1, true},
      {{"a/b/identity.json"}, 0, true},
  };
  for (const auto& row : rows) {
    unpack.strip = row.strip;
    std::string shown;
    for (const auto& m : row.members) shown += m + " ";
    EXPECT_EQ(lr::members_stay(unpack, row.members, folders), row.stays) << shown;
  }
  // Straight into the data directory's root, a member could be a key file.
  unpack.into = data;
  unpack.strip = 0;
  EXPECT_FALSE(lr::members_stay(unpack, {"identity.json"}, folders));
  EXPECT_FALSE(lr::members_stay(unpack, {"serve.lock"}, folders));
}

// What the static checks leave to be read: each archive a line unpacks,
// and where its git commands run.
TEST(LineReads, NamedByTheStaticChecks) {
  tavrin_test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path home = root / "home";
  const fs::path plugin = home / ".tavrin" / "plugins" / "x";
  fs::create_directories(plugin);
  const auto folders = lr::tavrin_folders(home / ".tavrin", home);
  const auto stays = [&](const std::string& line, const fs::path& cwd) {
    lr::LineReads reads;
    const bool ok = lr::stays_in_tavrin(line, lr::parsed_shell(line), cwd, folders, home, reads);
    EXPECT_TRUE(ok) << line;
    return reads;
  };
  auto r = stays("tar -xzf pack.tgz -C unpacked", plugin);
  ASSERT_EQ(r.unpacks.size(), 1u);
  EXPECT_EQ(r.unpacks[0].tool, lr::Unpack::Tool::tar);
  EXPECT_EQ(r.unpacks[0].archive, plugin / "pack.tgz");
  EXPECT_EQ(r.unpacks[0].into, plugin / "unpacked");
  EXPECT_EQ(r.unpacks[0].decompress, std::vector<std::string>{"-z"});
  EXPECT_TRUE(r.git_dirs.empty());
  r = stays("mkdir -p out && tar xJf " + (plugin / "p.txz").string() + " --strip-components=2 -C out", plugin);
  ASSERT_EQ(r.unpacks.size(), 1u);
  EXPECT_EQ(r.unpacks[0].archive, plugin / "p.txz");
  EXPECT_EQ(r.unpacks[0].into, plugin / "out");
  EXPECT_EQ(r.unpacks[0].strip, 2u);
  r = stays("unzip -o pack.zip -d unpacked", plugin);
  ASSERT_EQ(r.unpacks.size(), 1u);
  EXPECT_EQ(r.unpacks[0].tool, lr::Unpack::Tool::unzip);
  EXPECT_EQ(r.unpacks[0].into, plugin / "unpacked");
  // Listing, testing or printing an archive unpacks nothing.
  EXPECT_TRUE(stays("unzip -l pack.zip", plugin).unpacks.empty());
  EXPECT_TRUE(stays("tar -tzf pack.tgz", plugin).unpacks.empty());
  EXPECT_TRUE(stays("tar -xOf pack.tar notes.md", plugin).unpacks.empty());
  r = stays("cd ~/.tavrin/plugins && git log -1", plugin);
  EXPECT_EQ(r.git_dirs, (std::vector<fs::path>{plugin, home / ".tavrin" / "plugins"}));

  lr::LineReads reads;
  const lr::ReadContext where{root / "project", home, folders};
  ASSERT_TRUE(lr::read_only("cd src && git status", lr::parsed_shell("cd src && git status"), where, reads));
  EXPECT_EQ(reads.git_dirs, (std::vector<fs::path>{root / "project", root / "project" / "src"}));
  reads = {};
  ASSERT_TRUE(lr::read_only("ls && cat f", lr::parsed_shell("ls && cat f"), where, reads));
  EXPECT_TRUE(reads.git_dirs.empty());
  // Where git would run cannot be told: not read-only.
  EXPECT_FALSE(lr::read_only("cd $dir && git status", lr::parsed_shell("cd $dir && git status"), where, reads));
}

}  // namespace
