/*
 * Checks how a shell line is rewritten by comparing the complete result text. Each line goes
 * through parsed_shell first, and with_safe_git gets both the line and its parse. The result keeps
 * the line's own spacing, quotes and program path and gains only the added options.
 */
#include "cli/local_review/safe_git_form.hpp"

#include <gtest/gtest.h>

namespace lr = tavrin::local_review;

namespace {

// Stands directly after the git word, so it starts with a space and ends without one; the text
// that follows in a row brings its own space.
const std::string kOff =
    " -c core.fsmonitor= -c core.hooksPath=/dev/null -c diff.external= -c log.showSignature=false -c gpg.program= "
    "-c gpg.openpgp.program= -c gpg.x509.program= -c gpg.ssh.program= -c protocol.allow=never --no-pager";
// Expected after diff only: the log and show rows lack the submodule option, status has just that
// one, and blame has just --no-textconv.
const std::string kWorkTree = " --no-textconv --no-ext-diff --ignore-submodules=dirty";

TEST(SafeGitForm, EveryGitOfTheLineRunsWithConfiguredProgramsOff) {
  const struct {
    std::string line;
    std::string safe;
  } rows[] = {
      {"ls -la", "ls -la"},
      {"git status", "git" + kOff + " status --ignore-submodules=dirty"},
      {"git status -s", "git" + kOff + " status --ignore-submodules=dirty -s"},
      {"git log -p -1", "git" + kOff + " log --no-textconv --no-ext-diff -p -1"},
      {"git --no-pager diff --stat", "git" + kOff + " --no-pager diff" + kWorkTree + " --stat"},
      {"git blame f", "git" + kOff + " blame --no-textconv f"},
      {"cd src && /usr/bin/git show HEAD|head",
       "cd src && /usr/bin/git" + kOff + " show --no-textconv --no-ext-diff HEAD|head"},
      {"echo \"$(git rev-parse HEAD)\" `git describe`",
       "echo \"$(git" + kOff + " rev-parse HEAD)\" `git" + kOff + " describe`"},
      {"if git diff --quiet; then echo same; fi",
       "if git" + kOff + " diff" + kWorkTree + " --quiet; then echo same; fi"},
      {"  \"git\"  log", "  \"git\"" + kOff + "  log --no-textconv --no-ext-diff"},
      {"echo git log", "echo git log"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(lr::with_safe_git(row.line, lr::parsed_shell(row.line)), std::optional<std::string>(row.safe));
  }
}

}  // namespace
