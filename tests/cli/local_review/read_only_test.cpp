#include "cli/local_review/read_only.hpp"

#include <gtest/gtest.h>

namespace lr = tavrin::local_review;

namespace {

TEST(ReadOnly, ReadingLines) {
  for (const char* line : {
           "ls -la | grep foo | head -n 5",
           "cat notes.txt > /dev/null",
           "cat notes.txt 2>/dev/null",
           "cat notes.txt >\"/dev/null\"",
           "find . -name x",
           "find . -name '*.txt' -mtime -7 -print0",
           "sed -n 1,5p f",
           "sed -ne '/a/,/b/{p;q}' -e 's/x/y/g;y/ab/cd/' f",
           "sed -E 's/[0-9]+/N/2' f",
           "sed --quie -n p f",
           "awk '{print $1}' f",
           "awk -F: -v n=1 '{print $n}' f",
           "rg foo",
           "rg -i -e -z foo",
           "git log --oneline",
           "git status",
           "git branch -a",
           "git --no-pager diff --stat",
           "find . -name x | xargs -0 grep -l foo",
           "cd src && ls",
           "LS",
           "/bin/ls -l",
           "echo $(date) $HOME \"$1\"",
           "echo $((1 + 2))",
           "date +%Y-%m-%d",
           "date -u -d yesterday +%s",
           "sort -k2 -n -t, f | uniq -c",
           "sort --rev f",
           "jq -r --arg k v '.[$k]' f.json",
           "file -b --mime-type f",
           "ls *.cpp src/*.hpp",
           "cat * docs/*.md",
           "ls x[abc]*.txt",
           "[ -f x ] && test -d y",
           "[[ $x == y ]]",
           "if grep -q x f; then echo y; fi",
           "printf '%s\\n' a b",
           "! grep -q x f",
       }) {
    EXPECT_TRUE(lr::read_only(line)) << line;
  }
}

TEST(ReadOnly, LinesThatDoMoreThanRead) {
  for (const char* line : {
           "echo x > out.txt",
           "echo x >> log",
           "echo x >",
           "ls 2>&1",
           "ls >&2",
           "cat ~/.ssh/config",
           "grep -r API_KEY .",
           "find . -name x -delete",
           "sed -i s/a/b/ f",
           "sed -i.bak s/a/b/ f",
           "sed --in-place=.orig s/a/b/ f",
           "awk -f prog.awk f",
           "awk '{print > \"out\"}' f",
           "rg --pre cat foo",
           "rg --pre=cat foo",
           "rg -z foo",
           "git branch new-feature",
           "git -c core.pager=less log",
           "git push",
           "git -C repo log",
           "xargs rm",
           "xargs -P4 grep foo",
           "xargs",
           "echo $(rm -rf x)",
           "{ rm -rf build; }",
           "",
           "   ",
           "echo 'unclosed",
           // Forms the reader does not follow.
           "cat $'\\x2essh/id'",
           "echo $\"x\"",
           "cat <<EOF\nx\nEOF",
           "cat <<< x",
           "diff <(ls a) <(ls b)",
           "ls # comment",
           "ca\\\nt f",
           "echo !!",
           "echo ${x@P}",
           "echo ${x:-y}",
           "echo x >&out",
           "echo x >| f",
           "echo \"$(echo hi > f)\"",
           "echo `echo \\`ls\\``",
           "echo \x0b x",
           "echo a\xc2\xa0" "b",
           // Assignments and loops that assign.
           "PATH=. ls",
           "A=1",
           "for PATH in .; do ls; done",
           "printf -v PATH %s x",
           "printf %d \"$(ls)\"",
           "[[ 1 -eq 'x[$(touch p)]' ]]",
           "test -v 'x[`touch p`]'",
           // Command words that are not the system's tools.
           "./cat f",
           "bin/ls",
           "$CMD f",
           "c?t f",
           // Sensitive words hidden from a plain substring test.
           "cat ~/.s\"s\"h/config",
           "cat ~/.s\\sh/config",
           "cat ~/.ss?/config",
           "cat ~/.s{s,x}h/config",
           "cat ~/.s${x}h/config",
           "cat \"$HOME\"/notes",
           "cat id_rs?",
           "cat tok*n",
           "cat [t]oken",
           "cat *_rs?",
           "cat my-to?en.txt",
           "cat *cred*",
           "cat pass[a-z]ord",
           "cat /proc/self/environ",
           "cat identity.json",
           "cat ~/.tavrin/machine.json",
           // Options that write files or run programs, as the tools read them.
           "sed -ni.bak p f",
           "sed --in=.bak p f",
           "sed -n 'w out' f",
           "sed 's/a/b/w out' f",
           "sed 'e touch x' f",
           "sed '1r /etc/hosts' f",
           "sed -f script.sed f",
           "sed 's/[/]/x/w out' f",
           "awk 'BEGIN { \"date\"|getline }'",
           "awk 'BEGIN { print \"\" | \"sh\" }'",
           "awk 'BEGIN { system(\"ls\") }'",
           "awk '@load \"x\"'",
           "awk -W exec x",
           "find . -fprint out",
           "find . -fls out",
           "find . -exec ls {} ;",
           "rg -iz foo",
           "rg --pre-g '*' foo",
           "sort -o out f",
           "sort --out=out f",
           "sort -nooutput f",
           "sort --compress-program=sh f",
           "sort *",
           "sort $F",
           "uniq f out",
           "git diff --output=x",
           "git log --out=x",
           "git diff --ext-diff",
           "git cat-file --textconv HEAD:f",
           "git --exec-path=/x log",
           // The help opens a viewer the configuration names; submodules'
           // work trees are read under their own configuration.
           "git log --help",
           "git status --he",
           "git diff --ignore-submodules=none",
           "git status --ignore-sub=untracked",
           "git ls-files --recurse-submodules",
           "git describe --dirty",
           "git describe --dir",
           "git describe --broken",
           // The environment, however an awk program names it.
           "awk 'BEGIN { for (k in ENVIRON) print k }'",
           "awk 'BEGIN { print SYMTAB[\"ENV\" \"IRON\"][\"HOME\"] }'",
           "date -s now",
           "date 0101000030",
           "file -C -m magic",
           "file -z f",
           "jq --unknown . f",
           "echo -fprint out | xargs find .",
           "echo -i | xargs sed s/a/b/ f",
           "xargs date",
           "xargs ./cat",
           "xargs -a list cat",
       }) {
    EXPECT_FALSE(lr::read_only(line)) << line;
  }
}

TEST(ReadOnly, CommandTable) {
  EXPECT_TRUE(lr::safe_command("cat", {"-n", "f"}));
  EXPECT_TRUE(lr::safe_command("rg", {"foo"}));
  EXPECT_FALSE(lr::safe_command("rg", {"--search-zip", "foo"}));
  EXPECT_FALSE(lr::safe_command("rm", {"f"}));
  EXPECT_FALSE(lr::safe_command("cd", {"x"}));  // cd is read_only's own case
  EXPECT_TRUE(lr::safe_git({"log", "-p"}));
  EXPECT_TRUE(lr::safe_git({"branch", "--show-current"}));
  EXPECT_TRUE(lr::safe_git({"describe", "--tags", "--debug"}));
  EXPECT_TRUE(lr::safe_git({"diff", "--ignore-space-change"}));
  EXPECT_FALSE(lr::safe_git({"log", "--help"}));
  EXPECT_FALSE(lr::safe_git({"describe", "--dirty=-x"}));
  EXPECT_TRUE(lr::safe_command("awk", {"{ print $1 }", "f"}));
  EXPECT_FALSE(lr::safe_command("awk", {"BEGIN { print ENVIRON[\"ANTHROPIC_API_KEY\"] }"}));
  EXPECT_FALSE(lr::safe_command("awk", {"BEGIN { print environ }"}));
  EXPECT_FALSE(lr::safe_git({"branch", "-D", "x"}));
  EXPECT_FALSE(lr::safe_git({"--config-env=a=b", "log"}));
  EXPECT_FALSE(lr::safe_git({}));
  EXPECT_FALSE(lr::safe_git({"--no-pager"}));
  EXPECT_FALSE(lr::safe_git({"", "log"}));
}

}  // namespace
