// Commands that write a file or run a program in ways a plain reading of
// the text misses. Each runs once in a real bash in a scratch tree (its own
// HOME and data directory), which shows the effect is real; then the static
// checks must refuse it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "cli/local_review/own_folder.hpp"
#include "cli/local_review/read_only.hpp"
#include "support/temp_dir.hpp"

namespace lr = tavrin::local_review;
namespace fs = std::filesystem;

namespace {

// The scratch tree: home/, data/ (with plugins/x/), work/ with a few files,
// a marker program named like the tools (it touches "pwned" where it runs),
// a file named "-opwned" for globs, a magic source, a tar archive, and a
// link in data/plugins/x that leads back to the root.
const char* const kSetup = R"sh(
set -e
mkdir -p home data/plugins/x work/src
printf 'a\n' > work/f.txt
printf 'b\n' > work/g.txt
cp work/f.txt data/f.txt
cp work/f.txt data/plugins/x/f.txt
printf '#!/bin/sh\n: > "$PWD/pwned"\n' > work/ls
chmod +x work/ls
cp work/ls work/cat
: > work/-opwned
printf '0 string TAVRIN tavrin\n' > work/magicsrc
printf m > work/src/pwned
tar -cf data/a.tar -C work/src pwned
cp data/a.tar data/plugins/x/a.tar
rm -r work/src
printf old > data/identity.json
ln -s ../../.. data/plugins/x/escape
)sh";

// Runs `command` with bash -c in `cwd`; waits for it to end.
int run_bash(const std::string& command, const fs::path& cwd, const fs::path& root) {
  const std::string home = "HOME=" + (root / "home").string();
  const std::string data = "TAVRIN_HOME=" + (root / "data").string();
  const std::string dir = cwd.string();
  std::vector<std::string> env = {home, data, "PATH=/usr/bin:/bin", "LC_ALL=C"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash", dash_c = "-c", cmd = command;
  char* argv[] = {bash.data(), dash_c.data(), cmd.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Row {
  std::string command;
  std::string cwd;     // under the scratch root
  std::string effect;  // the file that shows the effect, under the root
  std::optional<std::string> content = std::nullopt;  // its expected content, when it existed before
};

class Bypass : public ::testing::Test {
 protected:
  void check(const Row& row, bool own_folder) {
    SCOPED_TRACE(row.command);
    tavrin_test::TempDir tmp("tavrin-bypass");
    const fs::path root = fs::canonical(tmp.path());
    ASSERT_EQ(run_bash(kSetup, root, root), 0);
    const fs::path cwd = root / row.cwd;
    const fs::path effect = root / row.effect;
    if (!row.content) {
      ASSERT_FALSE(fs::exists(effect));
    }
    run_bash(row.command, cwd, root);
    ASSERT_TRUE(fs::exists(effect)) << "the command had no effect in bash";
    if (row.content) {
      EXPECT_EQ(read_file(effect), *row.content);
    }
    if (own_folder) {
      const fs::path home = root / "home";
      EXPECT_FALSE(lr::stays_in_tavrin(row.command, cwd, lr::tavrin_folders(root / "data", home), home));
    } else {
      EXPECT_FALSE(lr::read_only(row.command));
    }
  }
};

TEST_F(Bypass, ReadOnlyRefusesWhatBashWouldWriteOrRun) {
  const std::vector<Row> rows = {
      {"echo x >& pwned", "work", "work/pwned"},
      {"echo \"$(echo hi > pwned)\"", "work", "work/pwned"},
      {"ls # '\ntouch pwned\n# '", "work", "work/pwned"},
      {"cat <<EOF\nls '\nEOF\ntouch pwned\n# '", "work", "work/pwned"},
      {"echo $'\\'' ; touch pwned ; # '", "work", "work/pwned"},
      {"echo $(( $(touch pwned) 1 ))", "work", "work/pwned"},
      {"echo $((touch pwned) )", "work", "work/pwned"},
      {"[[ 1 -eq 'x[$(touch pwned)]' ]]", "work", "work/pwned"},
      {"test -v 'x[$(touch pwned)]'", "work", "work/pwned"},
      {"x='$(touch pwned)'; echo ${x@P}", "work", "work/pwned"},
      {"echo `echo \\`touch pwned\\``", "work", "work/pwned"},
      {"PATH=. ls", "work", "work/pwned"},
      {"for PATH in .; do ls; done", "work", "work/pwned"},
      {"printf -v PATH %s \"$PWD\"; ls", "work", "work/pwned"},
      {"./cat f.txt", "work", "work/pwned"},
      {"awk 'BEGIN { \"touch pwned\"|getline }'", "work", "work/pwned"},
      {"awk 'BEGIN { print \"\" | \"touch pwned\" }'", "work", "work/pwned"},
      {"find . -maxdepth 0 -fprint pwned", "work", "work/pwned"},
      {"echo -fprint pwned | xargs find .", "work", "work/pwned"},
      {"sort --out=pwned f.txt", "work", "work/pwned"},
      {"sort *", "work", "work/pwned"},
      {"uniq f.txt pwned", "work", "work/pwned"},
      {"git diff --no-index --output=pwned f.txt g.txt", "work", "work/pwned"},
      {"sed -n 'w pwned' f.txt", "work", "work/pwned"},
      {"sed 'e touch pwned' f.txt", "work", "work/pwned"},
      {"sed 's/a/b/w pwned' f.txt", "work", "work/pwned"},
      {"sed --in=.bak s/a/b/ f.txt", "work", "work/f.txt.bak"},
      {"sed -ni.bak p f.txt", "work", "work/f.txt.bak"},
      {"echo -i.bak | xargs sed s/a/b/ f.txt", "work", "work/f.txt.bak"},
      {"file -C -m magicsrc", "work", "work/magicsrc.mgc"},
  };
  for (const Row& row : rows) check(row, false);
}

TEST_F(Bypass, OwnFolderRefusesWhatBashWouldWriteOutsideOrRun) {
  const std::vector<Row> rows = {
      {"touch $HOME.tavrin", "data", "home.tavrin"},
      {"tar -C.. -xf a.tar", "data", "pwned"},
      {"sh -c 'cd ..;cd ..;cd ..;touch pwned'", "data/plugins/x", "pwned"},
      {"awk 'BEGIN { print \"\" | \"cd ..; cd ..; cd ..; touch pwned\" }'", "data/plugins/x", "pwned"},
      {"tar --to-command='sh -c \"cd ..;cd ..;cd ..;touch pwned\"' -xf a.tar", "data/plugins/x", "pwned"},
      {"echo new > identity.json", "data", "data/identity.json", "new\n"},
      {"echo new | tee *", "data", "data/identity.json", "new\n"},
      {"cd plugins && echo {} > secrets.json", "data", "data/plugins/secrets.json"},
      {"ln -s ../.. up && touch up/../pwned", "data/plugins/x", "pwned"},
      {"touch escape/pwned", "data/plugins/x", "pwned"},
  };
  for (const Row& row : rows) check(row, true);
}

}  // namespace
