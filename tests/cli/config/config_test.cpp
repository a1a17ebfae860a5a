// Configuration from options and variables, the relay URL helpers, lan_ip's
// choice, the clocks, and owner-only files in real temporary directories.
#include "cli/config/config.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/config/credentials.hpp"
#include "cli/config/key_files.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::config {
namespace {

// Sets or unsets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    save(name);
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  void save(const std::string& name) {
    for (auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Config, HomeAndPortSources) {
  EnvGuard env;
  env.set("TAVRIN_HOME", nullptr);
  env.set("TAVRIN_PORT", nullptr);
  env.set("HOME", "/home/someone");
  auto c = Config::load(std::nullopt, std::nullopt);
  EXPECT_EQ(c.home, std::filesystem::path("/home/someone/.tavrin"));
  EXPECT_EQ(c.port, 4862);

  env.set("TAVRIN_HOME", "");
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt).home, std::filesystem::path(""));
  env.set("TAVRIN_HOME", " /data dir ");
  EXPECT_EQ(Config::load(std::nullopt, std::nullopt).home, std::filesystem::path(" /data dir "));
  env.set("TAVRIN_PORT", "9000");
  c = Config::load(std::filesystem::path("/opt/x"), std::uint16_t(1234));
  EXPECT_EQ(c.home, std::filesystem::path("/opt/x"));
  EXPECT_EQ(c.port, 1234);
}

TEST(Config, PortVariable) {
  EnvGuard env;
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {
      {"+8080", 8080}, {"65535", 65535}, {"0", 0},      {"0080", 80},     {"65536", 4862}, {"", 4862},
      {"8080 ", 4862}, {" 80", 4862},    {"-1", 4862},  {"80a", 4862},    {"+", 4862},     {"++80", 4862},
      {"\xff" "80", 4862}, {"99999999999999999999", 4862},
  };
  for (const auto& c : cases) {
    env.set("TAVRIN_PORT", c.value);
    EXPECT_EQ(Config::load(std::nullopt, std::nullopt).port, c.port) << '"' << c.value << '"';
  }
}

TEST(RelayUrl, EnvironmentOverSettingsAndNormalising) {
  EnvGuard env;
  Settings s;
  s.relay_url = "https://relay.example/";
  struct Case {
    const char* var;
    std::optional<std::string> expect;
  } cases[] = {
      {nullptr, "https://relay.example"},
      {"  https://r.example///  ", "https://r.example"},
      {"   ", "https://relay.example"},
      {"", "https://relay.example"},
      {"//", std::nullopt},
      {" / ", std::nullopt},
      {"\xff", "https://relay.example"},
      {"\xe2\x80\x83https://u.example/\xc2\xa0", "https://u.example"},  // Unicode spaces
  };
  for (const auto& c : cases) {
    env.set("TAVRIN_RELAY_URL", c.var);
    EXPECT_EQ(s.effective_relay_url(), c.expect) << (c.var ? c.var : "(unset)");
  }
  env.set("TAVRIN_RELAY_URL", nullptr);
  EXPECT_EQ(Settings{}.effective_relay_url(), std::nullopt);
  s.relay_url = "  / ";
  EXPECT_EQ(s.effective_relay_url(), std::nullopt);

  env.set("TAVRIN_DEFAULT_RELAY_URL", nullptr);
  EXPECT_EQ(default_relay_url(), std::nullopt);
  env.set("TAVRIN_DEFAULT_RELAY_URL", " http://d.example:9/ ");
  EXPECT_EQ(default_relay_url(), "http://d.example:9");
  env.set("TAVRIN_DEFAULT_RELAY_URL", "/");
  EXPECT_EQ(default_relay_url(), std::nullopt);
}

TEST(RelayUrl, DevelopmentRelaySwitch) {
  EnvGuard env;
  const auto ip = lan_ip();
  const std::string expect = "http://" + (ip ? ip->to_string() : std::string("127.0.0.1")) + ":8787";
  for (const char* off : {(const char*)nullptr, "", "0", "\xff"}) {
    env.set("TAVRIN_DEV", off);
    EXPECT_EQ(dev_relay_url(), std::nullopt);
  }
  for (const char* on : {"1", "yes", "false", "00", " 0"}) {
    env.set("TAVRIN_DEV", on);
    EXPECT_EQ(dev_relay_url(), expect) << on;
  }
}

Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return Ipv4{(a << 24) | (b << 16) | (c << 8) | d}; }

TEST(LanIp, PicksPrivateThenLowestAndSkipsVirtualInterfaces) {
  using L = std::vector<InterfaceAddress>;
  EXPECT_EQ(pick_lan_ip(L{{"en0", ip(10, 0, 0, 5)}, {"en1", ip(192, 168, 1, 20)}, {"utun3", ip(10, 8, 0, 2)},
                          {"lo0", ip(127, 0, 0, 1)}}),
            ip(10, 0, 0, 5));
  EXPECT_EQ(pick_lan_ip(L{{"en0", ip(203, 0, 113, 9)}}), ip(203, 0, 113, 9));
  EXPECT_EQ(pick_lan_ip(L{{"lo0", ip(127, 0, 0, 1)}, {"utun3", ip(10, 8, 0, 2)}}), std::nullopt);
  EXPECT_EQ(pick_lan_ip(L{{"en0", ip(8, 8, 4, 4)}, {"en1", ip(172, 31, 0, 1)}, {"en2", ip(172, 32, 0, 1)}}),
            ip(172, 31, 0, 1));
  EXPECT_EQ(pick_lan_ip(L{{"en0", ip(192, 168, 0, 9)}, {"en1", ip(172, 16, 0, 1)}, {"en2", ip(10, 200, 0, 1)}}),
            ip(10, 200, 0, 1));
  EXPECT_EQ(pick_lan_ip(L{{"en0", ip(169, 254, 3, 3)}, {"en1", ip(0, 0, 0, 0)}, {"Docker0", ip(172, 17, 0, 1)},
                          {"WG0", ip(10, 1, 1, 1)}, {"bridge100", ip(192, 168, 64, 1)}, {"eth0", ip(11, 0, 0, 1)}}),
            ip(11, 0, 0, 1));
  EXPECT_EQ(ip(10, 0, 0, 5).to_string(), "10.0.0.5");
  // Whatever this machine has, the answer is never loopback or unspecified.
  if (auto mine = lan_ip()) {
    EXPECT_NE(mine->value, 0u);
    EXPECT_NE(mine->value >> 24, 127u);
  }
}

TEST(Clocks, FollowTheSystemClock) {
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const double s = now_secs();
  const std::int64_t u = now_unix();
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(s, double(before));
  EXPECT_LE(s, double(after + 1));
  EXPECT_GE(u, before);
  EXPECT_LE(u, after);
}

TEST(PrivateFiles, CreatedOwnerOnlyUnderUmask022) {
  tavrin_test::TempDir dir;
  const mode_t old = ::umask(022);
  const auto target = dir / "data" / "nested" / "identity.json";
  ASSERT_TRUE(write_private_text(target, "{\n  \"a\": 1\n}").ok());
  EXPECT_EQ(dir.read("data/nested/identity.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(tavrin_test::file_mode(target), 0600u);

  // Replacing a file that was readable by others leaves it owner-only.
  const auto loose = dir.write("loose.json", "old");
  ::chmod(loose.c_str(), 0644);
  ASSERT_TRUE(write_private_text(loose, "new").ok());
  EXPECT_EQ(tavrin_test::file_mode(loose), 0600u);
  EXPECT_EQ(dir.read("loose.json"), "new");

  ASSERT_TRUE(create_private_dir(dir / "home").ok());
  EXPECT_EQ(tavrin_test::file_mode(dir / "home"), 0700u);
  ::chmod((dir / "home").c_str(), 0755);
  ASSERT_TRUE(make_private(dir / "home").ok());
  EXPECT_EQ(tavrin_test::file_mode(dir / "home"), 0700u);
  ::umask(old);

  // No temporaries are left after successful writes.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "data" / "nested")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(PrivateFiles, TemporaryNames) {
  const auto pid = std::to_string(::getpid());
  EXPECT_EQ(private_temp_path("/h/credentials.json", 3), std::filesystem::path("/h/credentials.tmp-" + pid + "-3"));
  EXPECT_EQ(private_temp_path("/h/plain", 0), std::filesystem::path("/h/plain.tmp-" + pid + "-0"));
}

TEST(PrivateFiles, FailedRenameLeavesTemporaryAndTarget) {
  tavrin_test::TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  dir.write("machine.json/keep", "x");
  auto r = write_private_text(dir / "machine.json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("Could not replace"), std::string::npos) << r.message();
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "machine.json");
  EXPECT_TRUE(names[1].starts_with("machine.tmp-" + std::to_string(::getpid()) + "-")) << names[1];
  EXPECT_EQ(dir.read(names[1]), "{}");
  EXPECT_EQ(tavrin_test::file_mode(dir / names[1]), 0600u);
  EXPECT_EQ(dir.read("machine.json/keep"), "x");

  // A parent that cannot be created is reported.
  dir.write("file", "x");
  EXPECT_FALSE(write_private_text(dir / "file" / "sub" / "a.json", "{}").ok());
}

TEST(PrivateFiles, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  tavrin_test::TempDir dir;
  const auto victim = dir.write("victim", "untouched");
  const auto target = dir / "secrets.json";
  for (std::uint64_t n = 0; n < 64; ++n) {
    std::filesystem::create_symlink(victim, private_temp_path(target, n));
  }
  ASSERT_TRUE(write_private_text(target, "secret").ok());
  EXPECT_EQ(dir.read("victim"), "untouched");
  EXPECT_EQ(dir.read("secrets.json"), "secret");
  EXPECT_EQ(tavrin_test::file_mode(target), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

TEST(PrivateFiles, ConcurrentWritesLeaveOneCompleteRecord) {
  tavrin_test::TempDir dir;
  const auto target = dir / "credentials.json";
  const std::string a(50000, 'a'), b(70000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(write_private_text(target, (t + i) % 2 ? a : b).ok());
    });
  }
  for (auto& t : threads) t.join();
  const std::string got = dir.read("credentials.json");
  EXPECT_TRUE(got == a || got == b) << got.size();
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(PrivateFiles, KillDuringWriteLoopAlwaysLeavesAWholeFile) {
  tavrin_test::TempDir dir;
  const auto target = dir / "machine.json";
  const std::string a = "{\"v\":\"" + std::string(100000, 'a') + "\"}";
  const std::string b = "{\"v\":\"" + std::string(3000, 'b') + "\"}";
  ASSERT_TRUE(write_private_text(target, a).ok());
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_private_text(target, i % 2 ? a : b);
    }
    ::usleep(2000 + round * 1500);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string got = dir.read("machine.json");
    EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
  }
}


TEST(Settings, StrictReadingFallsBackToDefaults) {
  tavrin_test::TempDir home;
  struct Case {
    std::string text;
    std::optional<std::string> relay;
    std::optional<std::string> market;
  } cases[] = {
      {R"({"relay_url":"https://r.example","marketplace_url":"https://m.example"})", "https://r.example",
       "https://m.example"},
      {R"({"relay_url":"https://r.example","theme":"dark"})", "https://r.example", std::nullopt},
      {R"({"relay_url":null,"marketplace_url":null})", std::nullopt, std::nullopt},
      {"{}  \n", std::nullopt, std::nullopt},
      {R"({"relay_url":5})", std::nullopt, std::nullopt},
      {R"({"relay_url":"a","theme":1,"marketplace_url":true})", std::nullopt, std::nullopt},
      {R"({"relay_url":"a","relay_url":"b"})", std::nullopt, std::nullopt},
      {R"({"relay_url":"a"} trailing)", std::nullopt, std::nullopt},
      {R"(["a"])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    home.write("settings.json", c.text);
    const Settings s = Settings::load(home.path());
    EXPECT_EQ(s.relay_url, c.relay) << c.text;
    EXPECT_EQ(s.marketplace_url, c.market) << c.text;
  }
  std::filesystem::remove(home / "settings.json");
  EXPECT_EQ(Settings::load(home.path()).relay_url, std::nullopt);
}

TEST(Settings, WrittenFormAndRoundTrip) {
  tavrin_test::TempDir dir;
  const auto home = dir / "home";
  ASSERT_TRUE(Settings::save(Settings{}, home).ok());
  EXPECT_EQ(dir.read("home/settings.json"), "{\n  \"relay_url\": null\n}");
  EXPECT_EQ(tavrin_test::file_mode(home / "settings.json"), 0600u);

  Settings s;
  s.relay_url = "https://relay.example";
  s.marketplace_url = "https://market.example/index.json";
  ASSERT_TRUE(Settings::save(s, home).ok());
  EXPECT_EQ(dir.read("home/settings.json"),
            "{\n  \"relay_url\": \"https://relay.example\",\n  \"marketplace_url\": "
            "\"https://market.example/index.json\"\n}");
  const Settings back = Settings::load(home);
  EXPECT_EQ(back.relay_url, s.relay_url);
  EXPECT_EQ(back.marketplace_url, s.marketplace_url);
}

TEST(PluginSecrets, ReadAndWrittenThroughThePrivateFiles) {
  tavrin_test::TempDir dir;
  const auto path = dir / "plugins" / "secrets.json";
  EXPECT_FALSE(read_json<PluginSecrets>(path));
  PluginSecrets s;
  s["github"]["token"] = "t0k";
  s["github"]["scopes"] = tavrin_platform::Json::array({"repo"});
  s["alpha"] = {};
  ASSERT_TRUE(write_json_private(path, s).ok());
  EXPECT_EQ(tavrin_test::file_mode(path), 0600u);
  EXPECT_EQ(dir.read("plugins/secrets.json"),
            "{\n  \"alpha\": {},\n  \"github\": {\n    \"scopes\": [\n      \"repo\"\n    ],\n"
            "    \"token\": \"t0k\"\n  }\n}");
  auto back = read_json<PluginSecrets>(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  for (const char* bad : {"[]", R"({"p":1})", R"({"p":{}} x)", "null"}) {
    dir.write("plugins/secrets.json", bad);
    EXPECT_FALSE(read_json<PluginSecrets>(path)) << bad;
  }
}

TEST(PrivateFiles, StartUpFilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  // A FIFO without a writer would block a plain open for ever; a link to a
  // device would be read without end.
  struct Kind {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  };
  const Kind kinds[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Not a regular file"},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "Not a regular file"},
      {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       std::strerror(EISDIR)},
  };
  const char* files[] = {"identity.json", "machine.json", "credentials.json", "settings.json"};
  for (const auto& kind : kinds) {
    tavrin_test::TempDir home;
    for (const char* name : files) kind.make(home / name);
    for (const char* name : files) {
      auto text = read_regular_file(home / name);
      ASSERT_FALSE(text.ok()) << kind.what << " " << name;
      EXPECT_EQ(text.message(), "Could not read " + (home / name).string() + ": " + kind.error) << kind.what;
      EXPECT_FALSE(read_file(home / name)) << kind.what << " " << name;
    }
    EXPECT_FALSE(read_json<keys::IdentityFile>(home / "identity.json")) << kind.what;
    EXPECT_FALSE(read_json<keys::MachineFile>(home / "machine.json")) << kind.what;
    EXPECT_EQ(credentials::Credentials::load(home.path()), credentials::Credentials{}) << kind.what;
    EXPECT_EQ(Settings::load(home.path()).relay_url, std::nullopt) << kind.what;
  }
  tavrin_test::TempDir dir;
  EXPECT_EQ(read_regular_file(dir / "missing.json").message(),
            "Could not read " + (dir / "missing.json").string() + ": " + std::strerror(ENOENT));
  dir.write("ok.json", "{}");
  EXPECT_EQ(read_regular_file(dir / "ok.json").value(), "{}");
}

}  // namespace
}  // namespace tavrin::config
