#include "cli/local_review/own_folder.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lr = tavrin::local_review;
namespace fs = std::filesystem;

namespace {

// A home folder with ~/.tavrin, and a separate data directory as --home
// gives it.
class OwnFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(tmp_.path()) / "home";
    data_ = fs::canonical(tmp_.path()) / "data";
    fs::create_directories(home_ / ".tavrin" / "plugins" / "x");
    fs::create_directories(home_ / "code");
    fs::create_directories(data_ / "plugins");
    folders_ = lr::tavrin_folders(data_, home_);
  }
  bool stays(const std::string& line, const fs::path& cwd) {
    return lr::stays_in_tavrin(line, cwd, folders_, home_);
  }
  tavrin_test::TempDir tmp_;
  fs::path home_, data_;
  std::vector<fs::path> folders_;
};

TEST_F(OwnFolder, Folders) {
  EXPECT_EQ(folders_, (std::vector<fs::path>{home_ / ".tavrin", home_ / ".tavrin-dev", data_}));
  EXPECT_EQ(lr::tavrin_folders(home_ / ".tavrin", home_),
            (std::vector<fs::path>{home_ / ".tavrin", home_ / ".tavrin-dev"}));
  EXPECT_EQ(lr::tavrin_folders(data_, std::nullopt), (std::vector<fs::path>{data_}));
}

TEST_F(OwnFolder, HomeRelative) {
  EXPECT_EQ(lr::home_relative(home_, home_), "~");
  EXPECT_EQ(lr::home_relative(home_ / ".tavrin" / "x", home_), "~/.tavrin/x");
  EXPECT_EQ(lr::home_relative("/etc/hosts", home_), "/etc/hosts");
  EXPECT_EQ(lr::home_relative(home_.string() + "x", home_), home_.string() + "x");
  EXPECT_EQ(lr::home_relative("/a/\xff", std::nullopt), "/a/\xef\xbf\xbd");
}

TEST_F(OwnFolder, CommandsThatStay) {
  const fs::path plugin = home_ / ".tavrin" / "plugins" / "x";
  const fs::path root = home_ / ".tavrin";
  const std::vector<std::pair<std::string, fs::path>> rows = {
      {"cat notes.md > ../memory/log.md", plugin},
      {"rm -rf ~/.tavrin/plugins/old", root},
      {"cp $HOME/.tavrin/a ${HOME}/.tavrin/b", root},
      {"curl -o data.json https://example.com/data.json", plugin},
      {"curl -fsSL -o data.json https://example.com/d", plugin},
      {"wget -q -O data.json https://example.com/d", plugin},
      {"rsync -a ./ ../copy", plugin},
      {"mkdir -p notes && touch notes/a.md && ls notes", plugin},
      {"sed -i 's/a/b/' config.json", plugin},
      {"echo hi | tee -a log.md", plugin},
      {"tar -xzf pack.tgz -C unpacked", plugin},
      {"tar xzf pack.tgz", plugin},
      {"tar -czf ../pack.tgz notes", plugin},
      {"unzip -o pack.zip -d unpacked", plugin},
      {"cd memory", root},
      {"cd ~/.tavrin/plugins && ls", plugin},
      {"ls plugins", root},
      {"rm -rf plugins/x/*", root},
      {"cat plugins.json", data_},
      {"cp a.md " + (data_ / "plugins" / "b.md").string(), data_ / "plugins"},
  };
  for (const auto& [line, cwd] : rows) EXPECT_TRUE(stays(line, cwd)) << line << " in " << cwd;
}

TEST_F(OwnFolder, CommandsThatLeave) {
  const fs::path plugin = home_ / ".tavrin" / "plugins" / "x";
  const fs::path root = home_ / ".tavrin";
  fs::create_directory_symlink(home_ / "code", plugin / "outside");
  fs::create_directory_symlink(root, plugin / "root-link");
  const std::vector<std::pair<std::string, fs::path>> rows = {
      {"cat notes.md > ../memory/log.md", home_ / "code"},
      {"rm -rf ~/Documents", root},
      {"cp $TMPDIR/a .", plugin},
      {"cd plugins && ls ../..", root},
      {"cd /tmp", root},
      {"cd -", root},
      {"cd", root},
      {"curl -d x=1 -o data.json https://example.com/d", plugin},
      {"rsync -a ./ host:/backup", plugin},
      {"sudo ls", plugin},
      {"ssh host", plugin},
      {"echo $(pwd)", plugin},
      {"echo `pwd`", plugin},
      {"git -C /etc status", plugin},
      {"sort --output=/tmp/x f", plugin},
      {"cc -I/usr/include x.c", plugin},
      {"ls", fs::path("relative")},
      {"", plugin},
      {"echo 'open", plugin},
      // Programs that run other code, and options that do.
      {"sh -c 'cd ..;cd ..;cd ..;touch x'", plugin},
      {"python3 x.py", plugin},
      {"env ls", plugin},
      {"xargs rm < list", plugin},
      {"find . -delete", plugin},
      {"awk 'BEGIN { print \"\" | \"sh\" }'", plugin},
      {"tar --to-command=sh -xf a.tar", plugin},
      {"tar -I sh -xf a.tar", plugin},
      {"tar -xf host:a.tar", plugin},
      {"tar cfC a.tar dir x", plugin},
      {"rsync -e sh a b", plugin},
      {"rsync -ave sh a b", plugin},
      {"curl -K cfg https://example.com", plugin},
      {"curl -o x gopher://example.com/_data", plugin},
      {"curl -o x file:///etc/passwd", plugin},
      {"curl -X POST https://example.com", plugin},
      {"curl --json {} https://example.com", plugin},
      {"wget -e post_data=x https://example.com", plugin},
      {"wget --post-data=x https://example.com", plugin},
      {"sed -i 'e touch x' f", plugin},
      // Paths the shell reads otherwise than the text says.
      {"touch $HOME.tavrin", home_},
      {"touch $HOME.tavrin/x", plugin},
      {"tar -C.. -xf a.tar", root},
      {"touch .[.]/.[.]/x", plugin},
      {"touch .?/x", plugin},
      {"touch ~-/x", plugin},
      {"touch {a,/tmp/b}", plugin},
      {"cat <<EOF > f\nx\nEOF", plugin},
      // The own folder itself and its key files.
      {"rm -rf ~/.tavrin", plugin},
      {"rm -rf .", root},
      {"rm -rf ./", root},
      {"rm -rf *", root},
      {"rm -rf ~/.tavrin/*", plugin},
      {"rm plugins/*", root},
      {"echo x > identity.json", root},
      {"echo x > IDENTITY.JSON", root},
      {"rm machine.json credentials.json", root},
      {"rm tavrin.sqlite3-wal", root},
      {"echo {} > plugins/secrets.json", root},
      {"echo {} > ../installed.json", root / "plugins" / "y"},
      {"cd plugins && echo x > secrets.json", root},
      {"cd plugins && rm *", root},
      {"cd plugins && rm -rf .", root},
      {"rm ../../identity.json", plugin},
      {"rm " + (data_ / "identity.json").string(), data_ / "plugins"},
      // Links: one made in the same line, and one already there.
      {"ln -s .. up && cp x up/up/up/y", plugin},
      {"cp x outside/y", plugin},
      {"cp x outside", plugin},
      {"rm -rf root-link/identity.json", plugin},
      // Names the command itself does not spell out.
      {"curl -O https://example.com/identity.json", root},
      {"curl -o x https://example.com/a/Machine.json?v=1", plugin},
      {"wget https://example.com/tavrin.sqlite3", root},
      {"tar -xf pack.tar", root},
      {"tar -xf pack.tar -C ..", root / "plugins" / "y"},
      {"tar -xf pack.tar -C ~/.tavrin/plugins", plugin},
      {"cd plugins && tar -xf pack.tar -C x", root},
      {"unzip pack.zip", root},
      {"unzip pack.zip -d " + (home_ / ".tavrin").string(), plugin},
      // The environment holds the keys in every folder.
      {"awk 'BEGIN{print ENVIRON[\"ANTHROPIC_API_KEY\"]}'", plugin},
      {"awk 'BEGIN { for (k in ENVIRON) print k \"=\" ENVIRON[k] }' > env.md", plugin},
      {"awk 'BEGIN { print SYMTAB[\"ENV\" \"IRON\"][\"HOME\"] }'", plugin},
      // The lock that keeps a second daemon off the data, the store's
      // companions and key files set aside as damaged.
      {"rm -f ../../serve.lock", root / "workspaces" / "bot"},
      {"rm -f serve.lock", root},
      {"mv ~/.tavrin/serve.lock x", plugin},
      {"cp x ../../SERVE.LOCK", plugin},
      {"rm -f ../../tavrin.sqlite3-journal", plugin},
      {"rm " + (data_ / "tavrin.sqlite3-shm").string(), data_ / "plugins"},
      {"cat ../../identity.json.damaged-1700000000", plugin},
      {"cd .. && rm serve.lock", plugin},
      {"curl -o serve.lock https://example.com/x", root},
      // Archives: the archive and where its members go must be told from
      // the text, and nothing else in the line may change them meanwhile.
      {"tar -xf - < pack.tar", plugin},
      {"tar -x < pack.tar", plugin},
      {"tar -xf a.tar -f b.tar", plugin},
      {"tar -xf pack.tar -C a -C b", plugin},
      {"tar -xf $HOME/pack.tar", plugin},
      {"tar -xf ~/pack.tar", plugin},
      {"tar -xf *.tar", plugin},
      {"tar -xf pack.tar --strip-components=x", plugin},
      {"curl -o pack.tar https://example.com/p.tar && tar -xf pack.tar", plugin},
      {"tar -xf a.tar && tar -xf b.tar", plugin},
      {"tar -xf a.tar && cp x y", plugin},
      {"cd unpacked && tar -xf ../pack.tar", plugin},
      {"unzip -M pack.zip", plugin},
      {"unzip -P secret pack.zip", plugin},
      {"unzip -j pack.zip", plugin},
      {"unzip pack.zip -x a", plugin},
      {"unzip 'p*.zip'", plugin},
      {"unzip", plugin},
      // git reads what the line may have changed by then.
      {"touch x && git status", plugin},
      {"tar -xf repo.tar && cd repo && git status", plugin},
      {"git status; rm -rf build", plugin},
  };
  for (const auto& [line, cwd] : rows) EXPECT_FALSE(stays(line, cwd)) << line << " in " << cwd;
}

TEST_F(OwnFolder, NoRuleWhenTheDataDirectoryHoldsTheHomeFolder) {
  EXPECT_FALSE(lr::stays_in_tavrin("ls", home_ / "code", lr::tavrin_folders(home_, home_), home_));
  EXPECT_FALSE(lr::stays_in_tavrin("ls", home_ / "code", lr::tavrin_folders("/", home_), home_));
  EXPECT_FALSE(lr::stays_in_tavrin("ls", home_ / "code", lr::tavrin_folders(tmp_.path(), home_), home_));
  // Without a home folder only the data directory counts, and "~" fails.
  const auto only_data = lr::tavrin_folders(data_, std::nullopt);
  EXPECT_TRUE(lr::stays_in_tavrin("ls plugins", data_, only_data, std::nullopt));
  EXPECT_FALSE(lr::stays_in_tavrin("ls ~/.tavrin", data_, only_data, std::nullopt));
}

}  // namespace
