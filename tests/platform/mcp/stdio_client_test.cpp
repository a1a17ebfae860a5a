/*
 * Runs the MCP client over the standard streams of a child process. start spawns the child,
 * performs the handshake and returns the client with the child's pid; fake chooses how the
 * scripted server behaves by passing it a mode. The client owns the transport, so dropping the
 * client also ends the child, which expect_reaped confirms by pid.
 */
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/channel.hpp"
#include "platform/mcp/client.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "support/async.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"
#include "platform/version.hpp"

namespace {

using namespace tavrin_platform;
using namespace tavrin_platform::mcp;
using tavrin_test::run;

const Implementation kStdioIdentity{"Tavrin", TAVRIN_VERSION};
constexpr auto kStdioLimit = std::chrono::seconds(60);

// The pid is kept beside the client so that a test can kill the child or watch for its end after
// the client is gone.
struct Started {
  std::shared_ptr<Client> client;
  pid_t pid = 0;
};

Task<Started> start(StdioCommand command, Client::OnNotification on_note = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto transport = StdioTransport::spawn(ex, command);
  // Read before the transport is moved into the client; afterwards the pointer here is empty.
  const pid_t pid = transport->pid();
  auto connecting = Client::connect(ex, std::move(transport), kStdioIdentity, CancellationToken(), kStdioLimit, std::move(on_note));
  auto client = co_await std::move(connecting);
  co_return Started{std::move(client), pid};
}

StdioCommand fake(std::string mode) { return {"node", {tavrin_test::fake_mcp_server_script(), std::move(mode)}, {}, {}}; }

std::string first_text(const CallResult& r) { return r.content.at(0).at("text").get<std::string>(); }

// Dropping a client ends its child: wait for the process to be gone.
void expect_reaped(pid_t pid) {
  while (::kill(pid, 0) == 0) std::this_thread::yield();
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
  // but was not waited for still exists, so reaching ESRCH shows it was reaped too.
  EXPECT_EQ(errno, ESRCH);
}

TEST(McpStdio, EverythingServerHandshakeToolsAndEcho) {
  StdioCommand command{"node", {tavrin_test::everything_server_script(), "stdio"}, {}, {}};
  auto s = run(start(command));
  EXPECT_EQ(s.client->server().protocol_version, "2025-11-25");
  ASSERT_TRUE(s.client->server().instructions);
  EXPECT_FALSE(s.client->server().instructions->empty());
  auto tools = run(s.client->list_all_tools(CancellationToken(), kStdioLimit));
  bool echo = false;
  for (const auto& t : tools) echo = echo || t.name == "echo";
  EXPECT_TRUE(echo);
  auto result = run(s.client->call_tool("echo", Json{{"message", "hi"}}, CancellationToken(), kStdioLimit));
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(first_text(result), "Echo: hi");
  const pid_t pid = s.pid;
  s.client.reset();
  expect_reaped(pid);
}

TEST(McpStdio, PagesComeInOrderAndIdentityIsSent) {
  auto s = run(start(fake("pages")));
  // The fake server builds this text from the name and version it got in the handshake.
  EXPECT_EQ(s.client->server().instructions, "fake server for Tavrin " TAVRIN_VERSION);
  auto tools = run(s.client->list_all_tools(CancellationToken(), kStdioLimit));
  ASSERT_EQ(tools.size(), 120u);
  // The names run from t000 to t119, so a lost, repeated or swapped page shows up as a wrong name
  // at some index.
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].name, fmt::format("t{:03}", i));
  EXPECT_EQ(tools[0].input_schema.at("type"), "object");
}

TEST(McpStdio, NonJsonLinesAreSkipped) {
  auto s = run(start(fake("garbage")));
  auto result = run(s.client->call_tool("echo", Json{{"text", "x"}}, CancellationToken(), kStdioLimit));
  EXPECT_EQ(first_text(result), "Echo: x");
}

TEST(McpStdio, ServerRequestsAreAnswered) {
  auto s = run(start(fake("requests")));
  // The server reports in its instructions how its own requests were answered: ping with an empty
  // result, and an unknown method with JSON-RPC's "method not found" code.
  EXPECT_EQ(s.client->server().instructions, "ping:{} unknown:-32601");
}

TEST(McpStdio, HandshakeFailures) {
  struct Case {
    const char* mode;
    const char* text;
  };
  for (const Case& c : {Case{"exit", "the server closed its output"},
                        Case{"revision", "the server speaks MCP revision 1999-01-01, which this client does not"}}) {
    SCOPED_TRACE(c.mode);
    try {
      run(start(fake(c.mode)));
      ADD_FAILURE() << "connected";
    } catch (const McpError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(McpStdio, StartFailures) {
  auto ex = tavrin_test::runtime().executor();
  // A bare name is searched for and a path is used as given, but both fail in spawn itself, before
  // any handshake.
  EXPECT_THROW(StdioTransport::spawn(ex, {"no-such-program-anywhere", {}, {}, {}}), std::system_error);
  try {
    StdioTransport::spawn(ex, {"/no/such/file", {}, {}, {}});
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(McpStdio, ProgramIsLookedUpInTheChildsPath) {
  tavrin_test::TempDir dir;
  const auto tool = dir / "my-server";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // its mode is changed.
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  std::ofstream(dir / "not-executable") << "x";
  // The search must use the PATH the child will get, not the test's own, and go on past a
  // directory that does not exist.
  tavrin_platform::child_process::EnvChanges env{{"PATH", "/nowhere:" + dir.path().string()}};
  EXPECT_EQ(find_program("my-server", env), tool.string());
  EXPECT_EQ(find_program("not-executable", env), std::nullopt);
  EXPECT_EQ(find_program("my-server", {}), std::nullopt);
  // A name with a slash is returned unchanged, with no search and no check that it exists.
  EXPECT_EQ(find_program("./relative/x", env), "./relative/x");
}

TEST(McpStdio, TimeOutAndCancellationTellTheServer) {
  auto s = run(start(fake("normal")));
  EXPECT_THROW(run(s.client->call_tool("hang", Json::object(), CancellationToken(), std::chrono::milliseconds(50))),
               TimedOut);
  // The cancellation notice is sent in the background; ask until it is in.
  std::string seen;
  // The fake's cancelled tool returns the cancellations it has received, and "[]" means none so
  // far.
  while (seen == "[]" || seen.empty())
    seen = first_text(run(s.client->call_tool("cancelled", std::nullopt, CancellationToken(), kStdioLimit)));
  EXPECT_NE(seen, "[]");

  // A call cancelled while the server works on it (the server says so first).
  CancellationToken token;
  // The copy of the token in this callback shares its state with the one passed to the call, so
  // cancelling here ends that call. Waiting for the server's message proves the call had arrived,
  // without relying on timing.
  auto s2 = run(start(fake("normal"), [token](const std::string& method, const Json&) {
    if (method == "notifications/message") token.cancel();
  }));
  EXPECT_THROW(run(s2.client->call_tool("hang", Json::object(), token, std::nullopt)), Cancelled);
  // The session stays usable.
  auto r = run(s2.client->call_tool("echo", Json{{"text", "after"}}, CancellationToken(), kStdioLimit));
  EXPECT_EQ(first_text(r), "Echo: after");
}

TEST(McpStdio, ConcurrentCallsAreMatchedById) {
  auto s = run(start(fake("normal")));
  // All 16 calls are started before the first is joined, and they are joined in the order they
  // were started. Result i must therefore be the answer to call i, whatever order the replies came
  // in.
  auto many = [](std::shared_ptr<Client> c) -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<CallResult>> handles;
    for (int i = 0; i < 16; ++i)
      handles.push_back(spawn(ex, c->call_tool("echo", Json{{"text", std::to_string(i)}}, CancellationToken(), kStdioLimit)));
    std::vector<std::string> out;
    for (auto& h : handles) out.push_back(first_text(co_await h.join()));
    co_return out;
  };
  auto texts = run(many(s.client));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i)], "Echo: " + std::to_string(i));
}

TEST(McpStdio, AServerThatDiesFailsWaitingAndLaterCalls) {
  auto s = run(start(fake("normal")));
  ::kill(s.pid, SIGKILL);
  // The call has no time limit, so it can end only because the client notices the child's output
  // closing.
  EXPECT_THROW(run(s.client->call_tool("hang", Json::object(), CancellationToken(), std::nullopt)), McpError);
  EXPECT_TRUE(s.client->closed());
  // Once closed, the client fails new calls as well.
  EXPECT_THROW(run(s.client->call_tool("echo", Json::object(), CancellationToken(), kStdioLimit)), McpError);
  const pid_t pid = s.pid;
  s.client.reset();
  expect_reaped(pid);
}

}  // namespace
