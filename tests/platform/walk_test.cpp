/*
 * Checks the directory walk by building small trees in temporary directories and looking at what
 * comes out. Where ignore rules matter, real git often serves as the judge: the helpers list the
 * paths on disk, pipe them through `git check-ignore` and require the walk to yield exactly the
 * rest. For that comparison to mean anything, git and the walk must get the same UserDirs, so
 * run_git strips its environment and sets it again from them. Other tests state their expected
 * sets outright, for links, `.ignore` files, file globs, order, odd roots, unreadable directories
 * and cancellation.
 */
#include "platform/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

using namespace tavrin_platform;
namespace fs = std::filesystem;

namespace {

// What a git run gave back: its exit status and its standard output. Standard error is thrown
// away.
struct GitResult {
  // Stays -1 when git ended by a signal; 127 means that the directory could not be entered or git
  // could not be started.
  int status = -1;
  std::string out;
};

// Runs git in `cwd` with a controlled environment: $HOME (and, when
// given, $XDG_CONFIG_HOME) point into the test's directory, the system
// configuration is off.
GitResult run_git(const fs::path& cwd, const std::vector<std::string>& args, const UserDirs& dirs,
                  const std::string& input = "") {
  // The process id keeps test programs running side by side apart. Calls within one program reuse
  // the name, which works because run_git waits for git and removes the file before it returns.
  auto input_file = fs::temp_directory_path() / ("tavrin-git-input-" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, and so flushes it, before the child opens the file. With
    // input in a file the parent has a single pipe to serve, so long input and long output cannot
    // block each other.
    std::ofstream f(input_file, std::ios::binary | std::ios::trunc);
    f << input;
  }
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  // In the child, both pipe ends are closed once standard output is a copy of the write end.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    int in = ::open(input_file.c_str(), O_RDONLY);
    ::dup2(in, 0);
    // Git's messages must not reach the captured output, which git_ignored splits into paths.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    // _exit rather than exit: the forked copy must not run the test program's exit handlers or
    // flush its buffers a second time.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Any of these inherited from the caller, as when the tests run from a git hook, could point
    // git at another repository or another set of rules.
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL", "GIT_CONFIG",
                          "GIT_CEILING_DIRECTORIES", "XDG_CONFIG_HOME", "HOME"}) {
      ::unsetenv(v);
    }
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // Without a home in `dirs`, HOME stays unset for git instead of falling back to the real
    // user's.
    if (dirs.home) ::setenv("HOME", dirs.home->c_str(), 1);
    if (dirs.xdg_config_home) ::setenv("XDG_CONFIG_HOME", dirs.xdg_config_home->c_str(), 1);
    // The pointers borrow from `args`, which outlives the exec, and execvp needs the null pointer
    // at the end to know where the list stops.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("git"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("git", argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  GitResult r;
  char buf[4096];
  // The parent has closed its write end, so read gives 0 once git is gone. Reading to the end
  // comes before waitpid: git could otherwise block on a full pipe while the parent waits for it
  // to exit.
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit, hence the test first.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove(input_file);
  return r;
}

// Creates the directory too, so it can start a tree. A failed ASSERT leaves this helper only, and
// the calling test runs on.
void git_init(const fs::path& dir, const UserDirs& dirs) {
  fs::create_directories(dir);
  ASSERT_EQ(run_git(dir, {"init", "-q"}, dirs).status, 0);
}

// Makes missing parent directories and replaces an existing file, such as an info/exclude that git
// init has put in place.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// Writes the files of a table; a name ending in "/" is an empty directory.
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    if (name.ends_with('/')) {
      fs::create_directories(root / name);
    } else {
      write_file(root / name, content);
    }
  }
}

// Runs a walk to its end and keeps its order and its root entry; tests that check depth, type or
// order use this rather than walked().
std::vector<WalkEntry> walk_all(const fs::path& root, WalkOptions options = {}) {
  Walker w(root, std::move(options));
  std::vector<WalkEntry> out;
  while (auto e = w.next()) out.push_back(std::move(*e));
  return out;
}

// The relative paths the walk yields, the root left out.
std::set<std::string> walked(const fs::path& root, WalkOptions options = {}) {
  // A set forgets order and repeats, so neither can be checked through this helper.
  std::set<std::string> out;
  for (auto& e : walk_all(root, std::move(options))) {
    if (e.depth > 0) out.insert(e.relative);
  }
  return out;
}

// Every path below `root` except ".git" entries and what is under them.
std::vector<fs::path> all_paths(const fs::path& root) {
  std::vector<fs::path> out;
  // The iterator does not follow links to directories by default, which matches the walk: what
  // lies behind a link is not listed here either.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // symlink_status looks at the entry itself. A ".git" that is a file or a link has nothing to
      // descend into, so the recursion is stopped for real directories alone.
      if (it->symlink_status().type() == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    out.push_back(it->path());
  }
  return out;
}

// Asks git which of `paths` it ignores; each path goes to the innermost of
// `repos` that holds it.
std::set<fs::path> git_ignored(const std::vector<fs::path>& repos, const std::vector<fs::path>& paths,
                               const UserDirs& dirs) {
  // Grouped so that git runs once for a repository, with all its paths on standard input, and not
  // once for a path.
  std::map<fs::path, std::vector<std::string>> by_repo;
  for (const auto& p : paths) {
    const fs::path* owner = nullptr;
    for (const auto& r : repos) {
      // The relative path starts with ".." when `p` lies outside `r` and is "." when it is `r`
      // itself. A nested repository's own directory is thus judged by the repository around it.
      auto rel = p.lexically_relative(r).string();
      if (rel.empty() || rel.starts_with("..") || rel == ".") continue;
      // Repositories that hold the same path lie inside one another, so the longest name is the
      // innermost: for repo/inner/b.log, repo/inner wins over repo.
      if (!owner || r.string().size() > owner->string().size()) owner = &r;
    }
    // A path in none of the repositories is not asked about and so counts as not ignored.
    if (!owner) continue;
    by_repo[*owner].push_back(p.lexically_relative(*owner).string());
  }
  std::set<fs::path> out;
  for (const auto& [repo, rels] : by_repo) {
    std::string input;
    // With -z names are separated by NUL both ways, so git neither quotes nor splits names with
    // spaces, backslashes or non-ASCII letters.
    for (const auto& r : rels) input += r + '\0';
    auto res = run_git(repo, {"check-ignore", "--no-index", "--stdin", "-z"}, dirs, input);
    // Git exits with 0 when some path is ignored and with 1 when none is; both are answers,
    // anything else is an error.
    EXPECT_TRUE(res.status == 0 || res.status == 1) << "git check-ignore failed in " << repo;
    // Each name ends in a NUL. For "a.log\0sub/b.log\0" the first NUL is at 5, so the next name
    // starts at 6; its NUL is at 15, start becomes 16, the size, and the loop ends.
    std::size_t start = 0;
    while (start < res.out.size()) {
      auto end = res.out.find('\0', start);
      // Joined to the repository again, the names compare equal to the paths all_paths produced.
      out.insert(repo / res.out.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

// The walk of `walk_root` must yield exactly the paths git does not ignore.
void expect_walk_matches_git(const std::vector<fs::path>& repos, const fs::path& walk_root, const UserDirs& dirs,
                             const std::string& label) {
  auto paths = all_paths(walk_root);
  auto ignored = git_ignored(repos, paths, dirs);
  // Git also reports paths below an ignored directory as ignored, so a walk that never enters such
  // a directory gives the same set.
  std::set<std::string> expected;
  for (const auto& p : paths) {
    if (!ignored.count(p)) expected.insert(p.lexically_relative(walk_root).string());
  }
  WalkOptions options;
  // The walk must look for the global excludes file in the same home that git was given.
  options.user_dirs = dirs;
  auto actual = walked(walk_root, options);
  // Both directions are checked one path at a time, so a failure names the path and the side that
  // is wrong instead of printing two whole sets.
  for (const auto& e : expected) {
    EXPECT_TRUE(actual.count(e)) << label << ": git keeps " << e << " but the walk leaves it out";
  }
  for (const auto& a : actual) {
    EXPECT_TRUE(expected.count(a)) << label << ": git ignores " << a << " but the walk yields it";
  }
}

// A test's private directory, with an empty home in it. `repo` is only a name until git_init or
// write_tree creates it, and xdg_config_home stays unset unless a test sets it.
struct Fixture {
  tavrin_test::TempDir base{"tavrin-walk"};
  UserDirs dirs;
  fs::path repo;

  Fixture() {
    fs::create_directories(base.path() / "home");
    dirs.home = base.path() / "home";
    repo = base.path() / "repo";
  }
};

// One tree and its ignore rules. There is no expected result in it, since git supplies that.
struct OracleCase {
  std::string name;
  std::map<std::string, std::string> files;
  // Content for .git/info/exclude; when empty, the file is left as git init made it.
  std::string info_exclude;
  // Content for .config/git/ignore in the test's home; when empty, no such file is written.
  std::string global_excludes;
  std::string walk_from = "";  // a subdirectory to start in
};

}  // namespace

TEST(Walker, IgnoreDecisionsMatchGitCheckIgnore) {
  std::vector<OracleCase> cases = {
      {"basename, anchored and directory rules",
       {{".gitignore", "*.log\n!keep.log\nbuild/\n/root-only.txt\ndocs/*.md\nlib/build\n"},
        {"a.log", ""}, {"keep.log", ""}, {"sub/b.log", ""}, {"sub/keep.log", ""}, {"build/x", ""},
        {"sub/build/y", ""}, {"tools/build", "a file, not a directory"}, {"root-only.txt", ""},
        {"sub/root-only.txt", ""}, {"docs/a.md", ""}, {"docs/x/b.md", ""}, {"x.md", ""}, {"lib/build/z", ""},
        {"sub/lib/build/z", ""}},
       "", ""},
      {"an excluded directory keeps a negated child excluded",
       {{".gitignore", "build/\n!build/keep.txt\nout/*\n!out/keep/\nout/keep/*.o\ndist\n!dist/inner.txt\n"},
        {"build/keep.txt", ""}, {"build/other", ""}, {"out/a", ""}, {"out/keep/b.txt", ""}, {"out/keep/c.o", ""},
        {"dist/inner.txt", ""}, {"dist/sub/inner.txt", ""}},
       "", ""},
      {"double stars",
       {{".gitignore", "**/logs\n**/tmp/**\na/**/z\nfoo/**/\nx**y\n"},
        {"logs/a", ""}, {"p/logs/b", ""}, {"tmp/c", ""}, {"q/tmp/d/e", ""}, {"a/z", ""}, {"a/b/c/z", ""},
        {"b/a/z", ""}, {"foo/bar/baz", ""}, {"foo/f", ""}, {"xay", ""}, {"x/y", ""}, {"xy/q", ""}},
       "", ""},
      {"escapes, trailing spaces and classes",
       {{".gitignore", "\\#hash\n\\!bang\nspace\\ \ntrail   \n*.tmp \\\nq\\*\n[abc]x\n[!a-c]y\n[[:digit:]]n\n[]]z\n"
                       "# comment.txt\nf[a-\n"},
        {"#hash", ""}, {"!bang", ""}, {"space ", ""}, {"space", ""}, {"trail", ""}, {"a.tmp", ""}, {"q*", ""},
        {"qx", ""}, {"ax", ""}, {"dx", ""}, {"by", ""}, {"dy", ""}, {"1n", ""}, {"an", ""}, {"]z", ""},
        {"# comment.txt", ""}, {"comment.txt", ""}, {"fa", ""}, {"f[a-", ""}},
       "", ""},
      {"nearer .gitignore files decide first",
       {{".gitignore", "*.txt\n"}, {"sub/.gitignore", "!*.txt\nsecret.txt\n/anchored\n"}, {"a.txt", ""},
        {"sub/a.txt", ""}, {"sub/secret.txt", ""}, {"sub/deeper/b.txt", ""}, {"sub/anchored", ""},
        {"sub/deeper/anchored", ""}, {"other/secret.txt", ""}},
       "", ""},
      {"info/exclude and the global file rank below .gitignore",
       {{".gitignore", "!x.bak\n"}, {"a.bak", ""}, {"x.bak", ""}, {"a.tmp", ""}, {"keep.tmp", ""}, {"a.bak2", ""},
        {"top-only", ""}, {"sub/top-only", ""}, {"sub/keep.tmp", ""}},
       "*.bak\n!keep.tmp\n", "*.tmp\n*.bak2\n/top-only\n"},
      {"byte-order mark and CRLF line ends",
       {{".gitignore", "\xEF\xBB\xBF*.a\r\nb.txt\r\n# c.txt\r\n"}, {"x.a", ""}, {"b.txt", ""}, {"c.txt", ""},
        {"\xEF\xBB\xBF*.a", ""}},
       "", ""},
      {"a walk from a subdirectory honours the ignore files above it",
       {{".gitignore", "*.log\nsub/drop/\n/sub/anchored.txt\n"}, {"sub/.gitignore", "*.tmp\n"}, {"sub/a.log", ""},
        {"sub/b.txt", ""}, {"sub/drop/c", ""}, {"sub/anchored.txt", ""}, {"sub/d/anchored.txt", ""},
        {"sub/x.tmp", ""}, {"sub/d/e.log", ""}},
       "", "", "sub"},
      {"unicode and odd names",
       {{".gitignore", "é*\n*ß.txt\nwith space/\n"}, {"éa", ""}, {"aé", ""}, {"maß.txt", ""},
        {"with space/x", ""}, {"with space2/x", ""}, {"back\\slash", ""}},
       "", ""},
  };
  for (const auto& c : cases) {
    Fixture fx;
    git_init(fx.repo, fx.dirs);
    write_tree(fx.repo, c.files);
    // Has to follow git_init, which creates the .git directory.
    if (!c.info_exclude.empty()) write_file(fx.repo / ".git/info/exclude", c.info_exclude);
    if (!c.global_excludes.empty()) write_file(*fx.dirs.home / ".config/git/ignore", c.global_excludes);
    // With an empty walk_from the join only adds a trailing slash, so the walk starts at the top
    // of the repository.
    expect_walk_matches_git({fx.repo}, fx.repo / c.walk_from, fx.dirs, c.name);
  }
}

TEST(Walker, FindsTheGlobalExcludesFileAsGitDoes) {
  struct GlobalCase {
    std::string name;
    // When false, XDG_CONFIG_HOME is unset for git and absent from the walk's UserDirs, so both
    // fall back to .config in the home.
    bool use_xdg;
    std::map<std::string, std::string> home_files;  // relative to the test's base directory
  };
  // Rows with a "wrong" file let it ignore *.txt, while the right one ignores *.glob. Reading the
  // wrong one therefore shows twice: b.txt goes missing and a.glob turns up.
  std::vector<GlobalCase> cases = {
      {"core.excludesFile in ~/.gitconfig", false,
       {{"home/.gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-ignore ; a comment\n"},
        {"home/my-ignore", "*.glob\n"}}},
      {"quoted value and section on the key's line", false,
       {{"home/.gitconfig", "[CORE] ExcludesFile = \"~/my ignore\"\n"}, {"home/my ignore", "*.glob\n"}}},
      {"the XDG default", true, {{"xdg/git/ignore", "*.glob\n"}}},
      {"the default without XDG_CONFIG_HOME", false, {{"home/.config/git/ignore", "*.glob\n"}}},
      {"~/.gitconfig wins over the XDG config", true,
       {{"xdg/git/config", "[core]\nexcludesfile = ~/wrong\n"},
        {"home/.gitconfig", "[core]\nexcludesfile = ~/right\n"},
        {"home/wrong", "*.txt\n"},
        {"home/right", "*.glob\n"}}},
      {"an included file", false,
       {{"home/.gitconfig", "[include]\n\tpath = more.inc\n"},
        {"home/more.inc", "[core]\n\texcludesfile = ~/inc-ignore\n"},
        {"home/inc-ignore", "*.glob\n"}}},
      {"a setting in a subsection does not count", false,
       {{"home/.gitconfig", "[core \"x\"]\nexcludesfile = ~/wrong\n"},
        {"home/wrong", "*.txt\n"},
        {"home/.config/git/ignore", "*.glob\n"}}},
  };
  for (const auto& c : cases) {
    Fixture fx;
    // Set before git first runs, because git and the walk both take the directory from fx.dirs.
    if (c.use_xdg) fx.dirs.xdg_config_home = fx.base.path() / "xdg";
    write_tree(fx.base.path(), c.home_files);
    git_init(fx.repo, fx.dirs);
    write_tree(fx.repo, {{"a.glob", ""}, {"b.txt", ""}, {"sub/c.glob", ""}});
    // The case is only meaningful when git itself ignores the file.
    auto ignored = git_ignored({fx.repo}, {fx.repo / "a.glob"}, fx.dirs);
    EXPECT_EQ(ignored.size(), 1u) << c.name << ": git does not see the global file";
    expect_walk_matches_git({fx.repo}, fx.repo, fx.dirs, c.name);
  }
}

TEST(Walker, NestedRepositoriesHaveOnlyTheirOwnGitRules) {
  Fixture fx;
  git_init(fx.repo, fx.dirs);
  git_init(fx.repo / "inner", fx.dirs);
  // Outer rules stop at the inner repository: "*.log" hides a.log but not inner/b.log, and
  // "*.outer" in the outer info/exclude does not hide inner/g.outer. The inner files hide
  // inner/c.tmp and inner/f.ex.
  write_tree(fx.repo, {{".gitignore", "*.log\ninner-ignored\n"}, {"a.log", ""}, {"b.txt", ""},
                       {"inner/.gitignore", "*.tmp\n"}, {"inner/b.log", ""}, {"inner/c.tmp", ""},
                       {"inner/inner-ignored", ""}, {"inner/sub/d.tmp", ""}, {"inner/sub/e.log", ""}});
  write_file(fx.repo / "inner/.git/info/exclude", "*.ex\n");
  write_file(fx.repo / "inner/f.ex", "");
  write_file(fx.repo / ".git/info/exclude", "*.outer\n");
  write_file(fx.repo / "inner/g.outer", "");
  expect_walk_matches_git({fx.repo, fx.repo / "inner"}, fx.repo, fx.dirs, "nested repositories");
  // The three fields are, in order, the file glob, the user directories and the cancellation
  // token. These checks state the main results outright, next to the comparison with git.
  auto got = walked(fx.repo, WalkOptions{std::nullopt, fx.dirs, std::nullopt});
  EXPECT_TRUE(got.count("inner/b.log"));
  EXPECT_FALSE(got.count("inner/c.tmp"));
  EXPECT_FALSE(got.count("a.log"));
}

TEST(Walker, SymbolicLinksAreEntriesButNeverFollowed) {
  Fixture fx;
  git_init(fx.repo, fx.dirs);
  write_tree(fx.repo, {{".gitignore", "link-dir/\n*.hidden-by-link\n"}, {"real/f.txt", ""}, {"s/a.log", ""},
                       {"s/b.txt", ""}});
  // The rule "link-dir/" asks for a directory. A link to one is not a directory, so this entry
  // comes out even though its name matches.
  fs::create_directory_symlink("real", fx.repo / "link-dir");
  fs::create_directory_symlink("real", fx.repo / "other-link");
  fs::create_symlink("real/f.txt", fx.repo / "link-file");
  fs::create_symlink("nowhere", fx.repo / "dangling");
  // An ignore file that is a link is not read, as git does not read it.
  write_file(fx.repo / "rules", "*.log\n");
  // The target is resolved from s/, so it names the "rules" file at the top of the repository.
  fs::create_symlink("../rules", fx.repo / "s/.gitignore");
  expect_walk_matches_git({fx.repo}, fx.repo, fx.dirs, "symbolic links");

  // Indexing a map with a missing path would add an entry, so the checks for presence further down
  // use count on paths that were not indexed.
  std::map<std::string, EntryType> types;
  for (auto& e : walk_all(fx.repo, WalkOptions{std::nullopt, fx.dirs, std::nullopt})) types[e.relative] = e.type;
  EXPECT_EQ(types["link-dir"], EntryType::symlink);
  EXPECT_EQ(types["other-link"], EntryType::symlink);
  EXPECT_EQ(types["link-file"], EntryType::symlink);
  EXPECT_EQ(types["dangling"], EntryType::symlink);
  EXPECT_EQ(types["real"], EntryType::directory);
  EXPECT_EQ(types["real/f.txt"], EntryType::file);
  EXPECT_FALSE(types.count("other-link/f.txt"));
  EXPECT_TRUE(types.count("s/a.log"));

  // A link given as the root is followed.
  auto through = walked(fx.repo / "other-link", WalkOptions{std::nullopt, fx.dirs, std::nullopt});
  // Relative names are counted from the link given as root, so the file is "f.txt" and not
  // "other-link/f.txt" or "real/f.txt".
  EXPECT_EQ(through, (std::set<std::string>{"f.txt"}));
}

TEST(Walker, IgnoreFilesOutsideRepositoriesAndDotIgnore) {
  Fixture fx;
  auto plain = fx.base.path() / "plain";
  // The file sub/.git makes sub a repository, so sub/.gitignore is read and hides sub/x.txt. The
  // top .gitignore is not read, so a.log comes out, while .ignore hides b.tmp.
  write_tree(plain, {{".gitignore", "*.log\n"}, {".ignore", "*.tmp\n"}, {"a.log", ""}, {"b.tmp", ""}, {"c.txt", ""},
                     {".env", ""}, {".github/workflows/ci.yml", ""}, {"sub/.git", "gitdir: nowhere\n"},
                     {"sub/x.txt", ""}, {"sub/.gitignore", "x.txt\n"}});
  WalkOptions options;
  options.user_dirs = fx.dirs;
  // Outside any repository .gitignore is not read; .ignore is, and hidden
  // entries come out; ".git" entries do not, but make their directory a
  // repository.
  EXPECT_EQ(walked(plain, options), (std::set<std::string>{".gitignore", ".ignore", "a.log", "c.txt", ".env", ".github",
                                                           ".github/workflows", ".github/workflows/ci.yml", "sub",
                                                           "sub/.gitignore"}));

  // Inside a repository .ignore decides before .gitignore, and .ignore
  // files above the root count.
  git_init(fx.repo, fx.dirs);
  write_tree(fx.base.path(), {{".ignore", "from-above\n"}});
  // sub/b.log comes out because "!*.log" in sub/.ignore is asked before the "*.log" of the top
  // .gitignore; a.log has no such exception. sub/c.md falls to sub/.gitignore, and the
  // "from-above" rule outside the repository hides that name at both depths.
  write_tree(fx.repo, {{".gitignore", "*.log\nkept-by-ignore\n"}, {"sub/.ignore", "!*.log\n"}, {"sub/.gitignore", "*.md\n"},
                       {".ignore", "!kept-by-ignore\n"}, {"a.log", ""}, {"sub/b.log", ""}, {"sub/c.md", ""},
                       {"kept-by-ignore", ""}, {"from-above", ""}, {"sub/from-above", ""}});
  EXPECT_EQ(walked(fx.repo, options), (std::set<std::string>{".gitignore", ".ignore", "sub", "sub/.ignore",
                                                             "sub/.gitignore", "sub/b.log", "kept-by-ignore"}));
}

TEST(Walker, FileGlobSelectsFilesAndOverridesIgnoreFiles) {
  Fixture fx;
  git_init(fx.repo, fx.dirs);
  write_tree(fx.repo, {{".gitignore", "gen.ts\nvendor/\n"}, {"a.ts", ""}, {"a.js", ""}, {"src/b.ts", ""},
                       {"src/x/c.ts", ""}, {"src/gen.ts", ""}, {"vendor/d.ts", ""}, {"e.rs", ""}});
  // Keeps files alone, since directories come out whether the glob matches them or not.
  auto with_glob = [&](const std::string& glob) {
    WalkOptions options;
    options.user_dirs = fx.dirs;
    options.file_glob = glob;
    std::set<std::string> files;
    for (auto& e : walk_all(fx.repo, options)) {
      if (e.depth > 0 && !e.is_dir()) files.insert(e.relative);
    }
    return files;
  };
  // src/gen.ts is ignored by name, yet the glob selects it. vendor/d.ts matches the glob too but
  // stays out, because the ignored directory above it is not entered.
  EXPECT_EQ(with_glob("**/*.ts"), (std::set<std::string>{"a.ts", "src/b.ts", "src/x/c.ts", "src/gen.ts"}));
  // A single star does not cross a slash, so src/x/c.ts is left out.
  EXPECT_EQ(with_glob("src/*.ts"), (std::set<std::string>{"src/b.ts", "src/gen.ts"}));
  EXPECT_EQ(with_glob("**/*.{js,rs}"), (std::set<std::string>{"a.js", "e.rs"}));
  // Directories still come out, decided by the ignore files alone.
  WalkOptions options;
  options.user_dirs = fx.dirs;
  options.file_glob = "**/*.ts";
  auto all = walked(fx.repo, options);
  EXPECT_TRUE(all.count("src/x"));
  EXPECT_FALSE(all.count("vendor"));
  // The unclosed class is reported by the constructor, before any entry is asked for.
  EXPECT_THROW(Walker(fx.repo, WalkOptions{"**/[abc", fx.dirs, std::nullopt}), GlobError);
}

TEST(Walker, DepthFirstWithTheRootFirst) {
  tavrin_test::TempDir dir;
  // Nine entries below the root: a, a/b, a/b/c, a/d, e, e/f, e/f/g, e/empty and h.
  write_tree(dir.path(), {{"a/b/c", ""}, {"a/d", ""}, {"e/f/g", ""}, {"h", ""}, {"e/empty/", ""}});
  auto entries = walk_all(dir.path());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].depth, 0u);
  EXPECT_EQ(entries[0].relative, "");
  EXPECT_EQ(entries[0].path, dir.path());
  EXPECT_TRUE(entries[0].is_dir());
  std::vector<std::string> order;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    order.push_back(entries[i].relative);
    EXPECT_EQ(entries[i].path, dir.path() / entries[i].relative);
    // Depth is the number of slashes plus one: "a/b/c" has two slashes and depth 3.
    EXPECT_EQ(entries[i].depth, static_cast<std::size_t>(std::count(entries[i].relative.begin(),
                                                                     entries[i].relative.end(), '/') + 1));
  }
  EXPECT_EQ(order.size(), 9u);
  // Each directory comes before its entries, and its whole subtree comes
  // before the next entry of its own directory.
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The slash keeps a name that merely begins with the same letters from counting as a child.
    // For "a", j runs past a/b, a/b/c and a/d, and nothing from there on may start with "a/". The
    // order among siblings is left open.
    auto prefix = order[i] + "/";
    std::size_t j = i + 1;
    while (j < order.size() && order[j].starts_with(prefix)) ++j;
    for (std::size_t k = j; k < order.size(); ++k) EXPECT_FALSE(order[k].starts_with(prefix)) << order[k];
  }
}

TEST(Walker, RootsThatAreFilesOrMissing) {
  tavrin_test::TempDir dir;
  write_file(dir.path() / "f.txt", "x");
  auto file = walk_all(dir.path() / "f.txt");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].type, EntryType::file);
  EXPECT_EQ(file[0].path, dir.path() / "f.txt");
  // A missing root gives an empty walk: no exception and no entry for the root.
  EXPECT_TRUE(walk_all(dir.path() / "missing").empty());
}

TEST(Walker, UnreadableDirectoriesAndSpecialIgnoreFilesArePassedOver) {
  tavrin_test::TempDir dir;
  write_tree(dir.path(), {{"locked/secret", ""}, {"open/x", ""}});
  // Opening a FIFO for reading waits for a writer, so a walk that read this as an ignore file
  // would hang. It must still come out as an entry.
  ASSERT_EQ(::mkfifo((dir.path() / "open/.ignore").c_str(), 0600), 0);
  ::chmod((dir.path() / "locked").c_str(), 0);
  // The mode is restored straight after the walk, before any check, so that the directory can be
  // cleaned up again.
  auto got = walked(dir.path());
  ::chmod((dir.path() / "locked").c_str(), 0700);
  EXPECT_TRUE(got.count("locked"));
  // Root may read a directory whatever its mode, so the check holds for other users only.
  if (::geteuid() != 0) {
    EXPECT_FALSE(got.count("locked/secret"));
  }
  EXPECT_TRUE(got.count("open/x"));
  EXPECT_TRUE(got.count("open/.ignore"));
}

TEST(Walker, CancellationStopsTheWalk) {
  tavrin_test::TempDir dir;
  // Ten files in each of five directories: with the directories and the root that is 56 entries,
  // enough for a walk to be stopped well before its end.
  for (int i = 0; i < 50; ++i) write_file(dir.path() / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)), "");
  CancellationToken before;
  before.cancel();
  // The constructor accepts a token that is already cancelled; it is the first next() that throws.
  Walker early(dir.path(), WalkOptions{std::nullopt, std::nullopt, before});
  EXPECT_THROW(early.next(), Cancelled);

  // On a blocking thread, cancelled part way through.
  CancellationToken token;
  // The token is captured by value and copied again into the options. Cancelling one copy stops a
  // walk that holds another, because the copies share their state.
  auto job = [root = dir.path(), token]() -> std::string {
    Walker w(root, WalkOptions{std::nullopt, std::nullopt, token});
    int seen = 0;
    try {
      while (w.next()) {
        // Cancelled after the tenth entry, the following next() throws before `seen` can grow,
        // hence "after 10" below. A walk that missed the token would return "finished".
        if (++seen == 10) token.cancel();
      }
    } catch (const Cancelled& e) {
      return std::string(e.what()) + " after " + std::to_string(seen);
    }
    return "finished";
  };
  auto outcome = tavrin_test::run(spawn_blocking(job));
  EXPECT_EQ(outcome, "Operation aborted after 10");
}
