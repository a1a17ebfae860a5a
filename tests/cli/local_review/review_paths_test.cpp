#include "cli/local_review/review_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace lr = tavrin::local_review;
namespace fs = std::filesystem;

namespace {

// Paths whose text trips up a component walk: roots of several slashes,
// trailing and doubled slashes, dots, and nothing at all.
const std::vector<std::string> kOddPaths = {
    "",      "/",        "//",      "///",      "a",        "a/",        "a//",      "a//b",   "a/b/",
    ".",     "./",       "..",      "/..",      "/.",       "//a",       "///a//b/", "/a/./b", "/a/./b/../",
    "/a/b/..", "a/../..", "/a/b/c", "/a/b/c/", "/a//b///c", "/a/bc",    "/a/b/c/d", "x/.",    "/x/..",
};

// What std::filesystem itself makes of the same texts.
TEST(ReviewPaths, TextOperationsAgreeWithTheLibrary) {
  for (const std::string& a : kOddPaths) {
    SCOPED_TRACE("'" + a + "'");
    EXPECT_EQ(lr::parent_path(a), fs::path(a).parent_path().native());
    EXPECT_EQ(lr::file_name(a), fs::path(a).filename().native());
    for (const std::string& b : kOddPaths) {
      SCOPED_TRACE("'" + b + "'");
      EXPECT_EQ(lr::joined(a, b), (fs::path(a) / b).native());
      EXPECT_EQ(lr::same_path(a, b), fs::path(a) == fs::path(b));
      if (lr::path_within(a, b)) {
        EXPECT_EQ(lr::relative_within(a, b), fs::path(a).lexically_relative(b).generic_string());
      }
    }
  }
}

TEST(ReviewPaths, WithinAndNormal) {
  const std::vector<std::tuple<std::string, std::string, bool>> within = {
      {"/a/b", "/a", true},     {"/a", "/a", true},     {"/a/", "/a", true},    {"/ab", "/a", false},
      {"/a/b", "/a/", true},    {"/a", "/a/b", false},  {"//a/b", "/a", true},  {"/a//b", "/a/b", true},
      {"/x", "/", true},        {"/", "//", true},      {"a/b", "a", true},     {"/a", "a", false},
      {"/a/./b", "/a/b", false}, {"/anything", "", true},
  };
  for (const auto& [path, dir, expected] : within) EXPECT_EQ(lr::path_within(path, dir), expected) << path << " in " << dir;
  const std::vector<std::pair<std::string, std::string>> normal = {
      {"/a/./b/../c", "/a/c"}, {"/a/../..", "/"}, {"/a//b/", "/a/b"}, {"//a", "/a"}, {"//", "//"},
      {"", "/"},               {"a/./b", "a/b"}, {"a/..", "/"},       {"a/../../b", "b"}, {"/..", "/"},
  };
  for (const auto& [path, expected] : normal) EXPECT_EQ(lr::lexical_normal(path), expected) << path;
}

// A tree with links to folders and files, a dangling link, a loop and a
// link that climbs: every path through it resolves as the library's
// weakly_canonical resolves it, whether the resolver has seen its folders
// before or not.
TEST(ReviewPaths, ResolverAgreesWithTheLibrary) {
  tavrin_test::TempDir tmp("tavrin-resolver");
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "d" / "e");
  fs::create_directories(root / "other" / "deep");
  std::ofstream(root / "d" / "file") << "x";
  std::ofstream(root / "other" / "f") << "x";
  fs::create_directory_symlink(root / "other", root / "d" / "to-other");
  fs::create_directory_symlink("../other/deep", root / "d" / "up-link");
  fs::create_symlink(root / "other" / "f", root / "d" / "to-file");
  fs::create_symlink(root / "missing", root / "d" / "dangling");
  fs::create_symlink("loop-b", root / "d" / "loop-a");
  fs::create_symlink("loop-a", root / "d" / "loop-b");
  std::vector<std::string> paths;
  for (const char* rest :
       {"d", "d/e", "d/e/x", "d/x/y", "d/file", "d/file/x", "d/file/", "d/to-other", "d/to-other/deep",
        "d/to-other/deep/x/y", "d/to-other/..", "d/to-other/../e", "d/up-link", "d/up-link/..", "d/up-link/../f",
        "d/to-file", "d/to-file/x", "d/to-file/", "d/dangling", "d/dangling/x", "d/dangling/", "d/loop-a",
        "d/loop-a/x", "d/e/", "d/e//", "d//e", "d/./e", "d/e/.", "d/e/..", "d/x/..", "d/x/../e", "d/to-other/",
        "nothing", "nothing/deeper/still", "d/e/../../d/to-other/f"})
    paths.push_back((root / rest).native());
  paths.push_back("/");
  paths.push_back("relative/path");
  const auto library = [](const std::string& p) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(p, ec);
    return lr::lexical_normal(ec || real.empty() ? p : real.native());
  };
  lr::Resolver shared;
  for (const std::string& p : paths) {
    EXPECT_EQ(lr::Resolver().resolved(p), library(p)) << p;
    EXPECT_EQ(shared.resolved(p), library(p)) << p << " after the others";
  }
  for (auto p = paths.rbegin(); p != paths.rend(); ++p) {
    lr::Resolver backwards;
    for (auto q = p; q != paths.rend(); ++q) EXPECT_EQ(backwards.resolved(*q), library(*q)) << *q;
  }
}

}  // namespace
