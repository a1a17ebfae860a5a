// The one-shot commands of the real executable: their exact output, exit
// statuses, and that no secret reaches the log on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace {

using tavrin_platform::child_process::EnvChanges;
using tavrin_platform::Json;
using tavrin_test::Pipe;
using tavrin_test::read_all;
using tavrin_test::read_line;

// A running `tavrin`; every log line is let through.
struct Tavrin : tavrin_test::TavrinProcess {
  Tavrin(std::vector<std::string> args, EnvChanges env = {}, const std::string& input = "")
      : TavrinProcess(std::move(args), options(std::move(env), input)) {}
  static tavrin_test::ProcessOptions options(EnvChanges env, const std::string& input) {
    tavrin_test::ProcessOptions o;
    o.env = std::move(env);
    o.env.push_back({"TAVRIN_LOG", "trace"});
    o.input = input;
    return o;
  }
};

class CommandsBinaryTest : public ::testing::Test {
 protected:
  std::vector<std::string> at(std::vector<std::string> args, std::string port = "1") {
    std::vector<std::string> all = {"--home", home.path().string(), "--port", port};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  Json file(const std::string& name) {
    return Json::parse(read_all_file(home.path() / name));
  }
  static std::string read_all_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A loopback port with nothing listening on it.
  static std::string free_port() {
    tavrin_test::TestHttpServer probe;
    return std::to_string(probe.port());
  }
  tavrin_test::TempHome home;
};

TEST_F(CommandsBinaryTest, IdentityNewPrintsThePhraseAndLogsNoSecret) {
  Tavrin made(at({"identity", "new", "--name", "desk"}));
  ASSERT_EQ(made.finish(), 0) << made.stderr_text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made.stdout_text, m,
                               std::regex("Identity created on this Device\\.\n\n"
                                          "Backup phrase \\(write it down; it is the identity\\):\n\n"
                                          "  ((?:[a-z2-7]{4} ){12}[a-z2-7]{4})\n\n"
                                          "No relay configured\\. Set TAVRIN_RELAY_URL to sync with other "
                                          "Devices\\.\n")))
      << made.stdout_text;
  const std::string phrase = m[1].str();
  const Json identity = file("identity.json");
  const Json machine = file("machine.json");
  for (const std::string& secret : {phrase, phrase.substr(0, 14), identity["master_secret"].get<std::string>(),
                                   machine["machine_secret"].get<std::string>(),
                                   machine["account_dek"].get<std::string>()})
    EXPECT_EQ(made.stderr_text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(machine["name"], "desk");

  Tavrin again(at({"identity", "new"}));
  EXPECT_EQ(again.finish(), 1);
  EXPECT_EQ(again.stdout_text, "");
  EXPECT_TRUE(again.stderr_text.ends_with("Error: This Device already has an identity. Remove " +
                                          home.path().string() + " first.\n"))
      << again.stderr_text;

  Tavrin show(at({"identity", "show"}));
  ASSERT_EQ(show.finish(), 0);
  const std::string key = machine["identity_pubkey"];
  EXPECT_TRUE(show.stdout_text.starts_with("identity id:   "));
  EXPECT_NE(show.stdout_text.find("\nidentity key:  " + key + "\nmachine key:   "), std::string::npos);
  EXPECT_TRUE(show.stdout_text.ends_with("\nholds master:  true\nregistered:    false\n")) << show.stdout_text;
}

TEST_F(CommandsBinaryTest, IdentityShowWithoutIdentityAndBadPort) {
  Tavrin show(at({"identity", "show"}));
  EXPECT_EQ(show.finish(), 0);
  EXPECT_EQ(show.stdout_text, "No identity on this Device. Run `tavrin identity new`.\n");
  Tavrin bad({"--home", home.path().string(), "--port", "port", "identity", "show"});
  EXPECT_EQ(bad.finish(), 2);
  EXPECT_EQ(bad.stderr_text, "--port must be a number from 0 to 65535\nRun with --help for more information.\n");
}

TEST_F(CommandsBinaryTest, ErrorsSayWhatToType) {
  ASSERT_EQ(Tavrin(at({"identity", "new"})).finish(), 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"provider", "set", "anthropic"}, "\n",
       "Error: No API key given. Type `tavrin provider set anthropic` and paste the key when asked, or type "
       "`tavrin provider set anthropic <API key>`.\n"},
      {{"provider", "set", "deepseek", ""}, "",
       "Error: No API key given. Type `tavrin provider set deepseek` and paste the key when asked, or type "
       "`tavrin provider set deepseek <API key>`.\n"},
      {{"pair"}, "",
       "Error: Set a relay URL first. Pairing runs through the relay. Type `export TAVRIN_RELAY_URL=<your relay's "
       "URL>`, then run `tavrin pair` again.\n"},
  };
  const std::string port = free_port();
  for (const auto& c : cases) {
    Tavrin run(at(c.args, port), {}, c.input);
    EXPECT_EQ(run.finish(), 1) << c.error;
    EXPECT_TRUE(run.stderr_text.ends_with(c.error)) << run.stderr_text;
  }
  tavrin_test::TempHome fresh;
  Tavrin restore({"--home", fresh.path().string(), "identity", "restore", "aaaa", "bbbb"});
  EXPECT_EQ(restore.finish(), 1);
  EXPECT_TRUE(restore.stderr_text.ends_with(
      "Error: Set a relay URL first. Restoring unwraps the account key from the relay. Type `export "
      "TAVRIN_RELAY_URL=<your relay's URL>`, then run `tavrin identity restore <backup phrase>` again.\n"))
      << restore.stderr_text;
}

TEST_F(CommandsBinaryTest, GlobalOptionsAlsoFollowTheCommand) {
  const std::string h = home.path().string();
  Tavrin status({"status", "--home", h, "--port", free_port()});
  ASSERT_EQ(status.finish(), 0) << status.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "tavrin.sqlite3"));
  Tavrin made({"identity", "new", "--name", "desk", "--home", h});
  ASSERT_EQ(made.finish(), 0) << made.stderr_text;
  EXPECT_EQ(file("machine.json")["name"], "desk");
  tavrin_test::TavrinProcess serve({"serve", "--port", "0", "--ready-stdout", "--home", h});
  EXPECT_NE(serve.ready_port(), 0) << serve.ready;
  // What is left over is named in the order it was given.
  Tavrin extra({"--home", h, "pair", "first", "second", "third"});
  EXPECT_EQ(extra.finish(), 2);
  EXPECT_NE(extra.stderr_text.find("The following arguments were not expected: second third\n"), std::string::npos)
      << extra.stderr_text;
}

TEST_F(CommandsBinaryTest, TextThatIsNotUtf8IsACommandLineError) {
  tavrin_test::TempHome parent;
  const std::string bad_home = (parent.path() / "home\xff").string();
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
  };
  const std::vector<Case> cases = {
      {{"identity", "new", "--name", "Box\xc3"}, {}},
      {{"pair", "tavrin://pair?\xc3\x28"}, {}},
      {{"provider", "set", "anthropic", "sk-\xe2\x82"}, {}},
      {{"identity", "restore", "aaaa", "\xf0\x9f\x98"}, {}},
  };
  for (const auto& c : cases) {
    Tavrin run(at(c.args), c.env);
    EXPECT_EQ(run.finish(), 2) << c.args.back();
    EXPECT_NE(run.stderr_text.find("not valid UTF-8"), std::string::npos) << run.stderr_text;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "machine.json"));
  Tavrin named_home({"--home", bad_home, "status"});
  EXPECT_EQ(named_home.finish(), 2);
  Tavrin env_home({"status"}, {{"TAVRIN_HOME", bad_home}});
  EXPECT_EQ(env_home.finish(), 2);
  EXPECT_FALSE(std::filesystem::exists(bad_home));
  // Valid UTF-8 beyond ASCII is text like any other.
  Tavrin made(at({"identity", "new", "--name", "Box\xc3\xa9"}));
  ASSERT_EQ(made.finish(), 0) << made.stderr_text;
  EXPECT_EQ(file("machine.json")["name"], "Box\u00e9");
}

TEST_F(CommandsBinaryTest, ProviderListAndSetErrors) {
  Tavrin list(at({"provider", "list"}));
  ASSERT_EQ(list.finish(), 0);
  EXPECT_EQ(list.stdout_text,
            "deepseek    Not connected\n"
            "anthropic   Not connected\n"
            "opencode    Not connected\n"
            "opencode-go Not connected\n"
            "chatgpt     Not connected\n"
            "grok        Not connected\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"provider", "set", "mistral", "k"},
       "Error: Unknown provider mistral. Use one of: deepseek, anthropic, opencode, opencode-go, chatgpt, grok\n"},
      {{"provider", "set", "chatgpt", "k"}, "Error: chatgpt connects with a browser sign-in and takes no API key\n"},
      {{"provider", "set", "grok", "--base-url", "https://x"},
       "Error: grok connects with a browser sign-in and takes no API key\n"},
      {{"provider", "set", "anthropic", "  ", "--base-url", "https://x"}, "Error: Paste an Anthropic API key\n"},
      {{"provider", "set", "deepseek", "k", "--base-url", "ftp://x"},
       "Error: The base URL must start with http:// or https://\n"},
      {{"provider", "remove", "opencode_go"}, "Error: Unknown provider opencode_go\n"},
  };
  const std::string port = free_port();
  for (const auto& c : cases) {
    Tavrin run(at(c.args, port));
    EXPECT_EQ(run.finish(), 1) << c.error;
    EXPECT_EQ(run.stdout_text, "") << c.error;
    EXPECT_TRUE(run.stderr_text.ends_with(c.error)) << run.stderr_text;
  }
  Tavrin missing(at({"provider", "set"}));
  EXPECT_EQ(missing.finish(), 2);
}

TEST_F(CommandsBinaryTest, ProviderSetWithoutAServerReadsTheKeyFromStdin) {
  tavrin_test::TestHttpServer probe;
  probe.on("/v1/models", tavrin_test::ScriptedResponse::text(200, ""));
  Tavrin set(at({"provider", "set", "anthropic", "--base-url", probe.base_url() + "/"}, free_port()), {},
             "  sk-ant-from-stdin-1234 \n");
  ASSERT_EQ(set.finish(), 0) << set.stderr_text;
  ASSERT_EQ(probe.request_count(), 1u);
  EXPECT_EQ(probe.requests()[0].header("x-api-key"), "sk-ant-from-stdin-1234");
  EXPECT_NE(set.stdout_text.find("anthropic   sk-…1234 \u00b7 " + probe.base_url() + "\n"), std::string::npos)
      << set.stdout_text;
  EXPECT_EQ(set.stderr_text.find("sk-ant-from-stdin"), std::string::npos);
  EXPECT_EQ(file("credentials.json")["anthropic"]["api_key"], "sk-ant-from-stdin-1234");
}

TEST_F(CommandsBinaryTest, ProviderSetGoesThroughARunningServer) {
  tavrin_test::TempHome served;
  Tavrin serve({"--home", served.path().string(), "--port", "0", "serve", "--ready-stdout"});
  const std::string ready = read_line(serve.out.read);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ready, m, std::regex(R"(\{"event":"ready","port":(\d+)\}\n)"))) << ready;
  tavrin_test::TestHttpServer probe;
  probe.on("/models", tavrin_test::ScriptedResponse::text(200, ""));
  Tavrin set(at({"provider", "set", "deepseek", "sk-deep-secret-9876", "--base-url", probe.base_url()}, m[1].str()));
  ASSERT_EQ(set.finish(), 0) << set.stderr_text;
  EXPECT_NE(set.stdout_text.find("deepseek    sk-…9876"), std::string::npos) << set.stdout_text;
  // The server stored it in its own home; this one's stays untouched.
  EXPECT_TRUE(!std::filesystem::exists(home.path() / "credentials.json") ||
              file("credentials.json").value("deepseek", Json(nullptr)).is_null());
  EXPECT_EQ(Json::parse(read_all_file(served.path() / "credentials.json"))["deepseek"]["api_key"],
            "sk-deep-secret-9876");
  Tavrin remove(at({"provider", "remove", "deepseek"}, m[1].str()));
  ASSERT_EQ(remove.finish(), 0) << remove.stderr_text;
  EXPECT_NE(remove.stdout_text.find("deepseek    Not connected\n"), std::string::npos);
  serve.child->signal(SIGTERM);
  serve.finish();
  EXPECT_EQ(serve.stderr_text.find("sk-deep-secret"), std::string::npos);
}

// A listener of another user on the port gets no key: it sees the
// connection, but not one byte.
TEST_F(CommandsBinaryTest, ProviderSetSendsNothingToAnotherUsersServer) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  Pipe port_pipe, count_pipe;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ::_exit(4);
    const std::uint16_t port = ntohs(addr.sin_port);
    if (::write(port_pipe.write, &port, sizeof port) != sizeof port) ::_exit(5);
    const int conn = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
    if (::write(count_pipe.write, &total, sizeof total) != sizeof total) ::_exit(6);
    ::_exit(0);
  }
  port_pipe.close_write();
  count_pipe.close_write();
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe.read, &port, sizeof port), static_cast<ssize_t>(sizeof port));
  Tavrin set(at({"provider", "set", "deepseek", "sk-never-sent", "--base-url", "http://127.0.0.1:9"},
                std::to_string(port)));
  EXPECT_EQ(set.finish(), 1);
  EXPECT_TRUE(set.stderr_text.ends_with("Error: Port " + std::to_string(port) +
                                        " is held by a process of another user; nothing was sent\n"))
      << set.stderr_text;
  long total = -1;
  EXPECT_EQ(::read(count_pipe.read, &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(CommandsBinaryTest, DoctorAndStatus) {
  Tavrin doctor(at({"doctor"}, free_port()));
  ASSERT_EQ(doctor.finish(), 0);
  std::istringstream lines(doctor.stdout_text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 5u) << doctor.stdout_text;
  EXPECT_EQ(got[0], "✔ home: " + home.path().string());
  EXPECT_EQ(got[1], "✘ identity: run `tavrin identity new`");
  EXPECT_TRUE(got[2].starts_with("✔ port: ") && got[2].ends_with(" free")) << got[2];
  EXPECT_EQ(got[3], "✘ relay: not configured (TAVRIN_RELAY_URL); single-Device mode");
  EXPECT_EQ(got[4], "✘ providers: none connected");
  Tavrin status(at({"status"}));
  ASSERT_EQ(status.finish(), 0);
  EXPECT_TRUE(Json::parse(status.stdout_text).is_object());
}

}  // namespace
