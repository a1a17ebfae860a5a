/*
 * Runs real shell commands through the bash tool, both over pipes and, when built with_sessions,
 * in a terminal, and checks texts, details, errors and leftover processes. call() drives a tool to
 * its outcome; start() goes below the tool and spawns a session directly. When a command in a
 * terminal stops at a prompt, the call returns early and leaves the session in the registry, where
 * the input and output tools find it by id. Sessions have background tasks, so their owners here
 * stop them first and then await those tasks.
 */
#include "agent/tools/bash.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/login_shell.hpp"
#include "agent/tools/bash_session.hpp"
#include <re2/re2.h>
#include "support/async.hpp"
#include "support/temp_dir.hpp"

using namespace tavrin_agent;
using namespace tavrin_agent::tools;
using namespace std::chrono_literals;
using bash_session::BashSession;
using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

namespace {

// The login-shell capture runs once per process; it is done up front so
// that it does not count in the timings of the tests.
struct WarmLoginShell : ::testing::Environment {
  void SetUp() override { tavrin_test::run(login_shell::environment()); }
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
const auto* const warm = ::testing::AddGlobalTestEnvironment(new WarmLoginShell);

// A registry in memory. remove() takes a session out of by_id only, so size() tells whether the
// tools have let go of it, while entered keeps the object alive for the destructor.
struct TestSessions : bash_session::BashSessions {
  // Guards both containers in the member functions. The destructor reads entered without it, so no
  // tool call may still be running by then.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<BashSession>> by_id;
  // Every session ever entered, removed or not: each is stopped and its
  // tasks awaited before the test ends.
  std::vector<std::shared_ptr<BashSession>> entered;
  ~TestSessions() override {
    for (const auto& s : entered) {
      // The stop comes before the wait: a command still sleeping or sitting at a prompt would
      // otherwise keep its tasks busy.
      s->stop("done");
      EXPECT_TRUE(tavrin_test::run(s->join_tasks(std::chrono::seconds(30))));
    }
  }
  // The first argument goes unused; the key is the session's own id.
  void insert(const std::string&, std::shared_ptr<BashSession> s) override {
    std::lock_guard g(mu);
    // Copied before the next line moves the pointer away; the other way round, entered would hold
    // a null.
    entered.push_back(s);
    by_id[s->id()] = std::move(s);
  }
  std::shared_ptr<BashSession> get(const std::string& id) override {
    std::lock_guard g(mu);
    auto it = by_id.find(id);
    // Null stands for an unknown id, so callers have to check before using the result.
    return it == by_id.end() ? nullptr : it->second;
  }
  void remove(const std::string& id) override {
    std::lock_guard g(mu);
    by_id.erase(id);
  }
  std::size_t size() {
    std::lock_guard g(mu);
    return by_id.size();
  }
};

tool::ToolOutcome call(const tool::Tool& t, Json args, CancellationToken cancel = {},
                       tool::OnUpdate on_update = [](tool::ToolResult) {}) {
  // Wrapped: the test runner needs a default-constructible result.
  auto task = [](const tool::Tool& t, Json args, CancellationToken cancel,
                 tool::OnUpdate on_update) -> Task<std::optional<tool::ToolOutcome>> {
    co_return co_await t.execute("call-1", std::move(args), std::move(cancel), std::move(on_update));
  };
  // The 90 seconds lie well above the time-outs the tests set and well below the 300-second
  // sleeps, so a kill that missed cannot pass for a normal end.
  return *tavrin_test::run(task(t, std::move(args), std::move(cancel), std::move(on_update)), 90s);
}

// An update handler that cancels the call once its output holds `text`.
tool::OnUpdate cancel_on(CancellationToken cancel, std::string text) {
  // The handler keeps its own copy of the token, and cancelling that copy has to reach the one
  // given to the call. Reacting to output rather than to a delay makes sure the text is out before
  // the cancellation.
  return [cancel, text](tool::ToolResult update) mutable {
    if (update.text_content().find(text) != std::string::npos) cancel.cancel();
  };
}

// Folds success and failure into one string, so a test can compare or print the text without first
// asking which it was.
std::string text_of(const tool::ToolOutcome& r) {
  return r.ok() ? r.value().text_content() : r.error().message;
}

// A session a test started. It is stopped and its reader and waiter are
// awaited before the test ends: a task still pending at exit is dropped
// with the runtime, and its frame reported as a leak.
struct Started {
  std::shared_ptr<BashSession> session;
  explicit Started(std::shared_ptr<BashSession> s) : session(std::move(s)) {}
  // Not copyable, since each copy's destructor would stop the shared session.
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    // Null after a failed spawn, or when a test has let go of the session on purpose.
    if (!session) return;
    session->stop("done");
    EXPECT_TRUE(tavrin_test::run(session->join_tasks(std::chrono::seconds(30))));
  }
  BashSession* operator->() const { return session.get(); }
  explicit operator bool() const { return session != nullptr; }
};

Started start(std::string command) {
  auto task = [](std::string command) -> Task<std::shared_ptr<BashSession>> {
    // Fixed to /bin/bash in the root directory. A failed spawn becomes a null session, which is
    // why the tests assert on the result before using it.
    auto r = co_await BashSession::spawn("/bin/bash", std::move(command), "/", {}, std::nullopt);
    co_return r.ok() ? r.value() : nullptr;
  };
  // Returned as a temporary and constructed in place, so the deleted copy constructor is not
  // needed.
  return Started{tavrin_test::run(task(std::move(command)))};
}

// Both wait for the kernel to be done with a killed process, up to half a
// minute: a loaded machine may take its time.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 1500; ++i) {
    // A zombie keeps its entry under /proc, so true means that the process was reaped as well as
    // killed. 1500 rounds of 20 ms make the half minute.
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool group_gone(pid_t pgid) {
  for (int i = 0; i < 1500; ++i) {
    // Signal 0 delivers nothing and only asks whether the group exists; the negative number
    // addresses the group instead of one process.
    if (::kill(-pgid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(BashTool, ShellChoiceAndDeclaration) {
  // An empty variable counts as unset, so the default applies: bash where it exists, otherwise sh.
  setenv("TAVRIN_SHELL", "", 1);
  EXPECT_EQ(bash::BashTool("/").shell(), std::filesystem::exists("/bin/bash") ? "/bin/bash" : "/bin/sh");
  setenv("TAVRIN_SHELL", "/bin/sh", 1);
  EXPECT_EQ(bash::BashTool("/").shell(), "/bin/sh");
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("TAVRIN_SHELL");
  bash::BashTool t("/");
  EXPECT_EQ(t.name(), "bash");
  EXPECT_EQ(t.label(), "bash");
  auto p = t.parameters();
  // This binds the schema only: many calls below leave the description out and still run.
  EXPECT_EQ(p["required"], Json::array({"command", "description"}));
  EXPECT_EQ(p["properties"]["timeout"]["type"], "number");
  EXPECT_EQ(t.spec().name, "bash");
}

TEST(BashTool, ArgumentChecks) {
  tavrin_test::TempDir dir;
  bash::BashTool t(dir.path());
  // A time-out of 0 is refused, not read as "no limit", and gets the same wording as a negative
  // one.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"description", "x"}}, "command is required"},
      {Json{{"command", 5}}, "command is required"},
      {Json{{"command", "echo"}, {"timeout", 0}}, "Invalid timeout: must be a finite number of seconds"},
      {Json{{"command", "echo"}, {"timeout", -2.5}}, "Invalid timeout: must be a finite number of seconds"},
  };
  for (auto& c : cases) {
    auto r = call(t, c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error().message, c.error);
  }
  // A time-out given as a string means none.
  auto r = call(t, Json{{"command", "echo hi"}, {"timeout", "5"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text_of(r), "hi\n");

  // Building the tool for a directory that does not exist succeeds; the error comes with the call.
  bash::BashTool missing(dir.path() / "nope");
  auto m = call(missing, Json{{"command", "echo"}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message,
            "Working directory does not exist: " + (dir.path() / "nope").string() + "\nCannot execute bash commands.");
}

TEST(BashTool, PipeModeResults) {
  tavrin_test::TempDir dir;
  bash::BashTool t(dir.path());
  auto ok = call(t, Json{{"command", "pwd; echo err >&2"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_NE(text_of(ok).find(dir.path().string()), std::string::npos);
  EXPECT_NE(text_of(ok).find("err"), std::string::npos);
  auto d = ok.value().details;
  EXPECT_EQ(d["exit_code"], 0);
  EXPECT_EQ(d["summary"], "$ pwd; echo err >&2");
  EXPECT_TRUE(d["truncation"].is_null());
  EXPECT_TRUE(d["full_output_path"].is_null());

  auto empty = call(t, Json{{"command", ""}});
  ASSERT_TRUE(empty.ok());
  // A run without output still yields text, so the result is never an empty string here.
  EXPECT_EQ(text_of(empty), "(no output)");
  EXPECT_EQ(empty.value().details["summary"], "$ ");

  auto code3 = call(t, Json{{"command", "exit 3"}});
  ASSERT_FALSE(code3.ok());
  EXPECT_EQ(code3.error().message, "Command exited with code 3");
  auto line3 = call(t, Json{{"command", "echo line; exit 3"}});
  // The first line feed is the command's own and the other two set the status apart. With no
  // output, as in the case above, the status stands alone.
  EXPECT_EQ(text_of(line3), "line\n\n\nCommand exited with code 3");

  // $$ is the shell itself, so the shell dies by the signal. That counts as a success with a null
  // exit code, unlike a nonzero exit, which is an error.
  auto killed = call(t, Json{{"command", "kill -TERM $$"}});
  ASSERT_TRUE(killed.ok()) << text_of(killed);
  EXPECT_TRUE(killed.value().details["exit_code"].is_null());

  // The child starts with default signal dispositions although the daemon
  // ignores SIGPIPE: `yes` dies quietly when `head` is done.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto yes = call(t, Json{{"command", "yes | head -n 2"}});
  ::signal(SIGPIPE, old);
  // An ignored signal stays ignored across exec. If the child inherited that, `yes` would see a
  // failed write and complain on standard error, which is part of this text.
  EXPECT_EQ(text_of(yes), "y\ny\n");

  auto summary = call(t, Json{{"command", "true " + std::string(70, 'a') + "\r\ntrue"}});
  ASSERT_TRUE(summary.ok()) << text_of(summary);
  // Only the first line counts, cut to 60 characters after the "$ " prefix: "true " takes 5 and
  // leaves room for 55 of the 70 letters.
  EXPECT_EQ(summary.value().details["summary"], "$ true " + std::string(55, 'a'));
}

TEST(BashTool, PipeModeTruncationKeepsEveryByteInAPrivateFile) {
  tavrin_test::TempDir dir;
  bash::BashTool t(dir.path());
  auto r = call(t, Json{{"command", "printf '\\377\\n'; seq 2 2500"}});
  ASSERT_TRUE(r.ok());
  auto path = r.value().details["full_output_path"].get<std::string>();
  EXPECT_TRUE(text_of(r).ends_with("\n\n[Showing lines 501-2500 of 2500. Full output: " + path + "]"));
  EXPECT_TRUE(text_of(r).starts_with("501\n"));
  EXPECT_EQ(r.value().details["truncation"]["truncated_by"], "lines");
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The byte 0xFF is not valid UTF-8, so finding it here shows that the file holds the raw output
  // and not the text prepared for the result.
  EXPECT_TRUE(data.starts_with("\xFF\n2\n3\n"));
  EXPECT_TRUE(data.ends_with("\n2500\n"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The tool leaves the file in place for the reader of the result, so the test has to remove it.
  std::filesystem::remove(path);

  auto wide = call(t, Json{{"command", "head -c 60000 /dev/zero | tr '\\0' x"}});
  ASSERT_TRUE(wide.ok());
  auto wide_path = wide.value().details["full_output_path"].get<std::string>();
  EXPECT_TRUE(text_of(wide).ends_with("\n\n[Showing last 50.0KB of line 1. Full output: " + wide_path + "]"));
  std::filesystem::remove(wide_path);
}

// None of the commands below ends by itself: a kill that missed would hold
// the call to the test's limit.
TEST(BashTool, PipeModeTimeOutAndCancellationKillTheGroup) {
  tavrin_test::TempDir dir;
  bash::BashTool t(dir.path());
  auto marker = dir / "pid";
  auto started = std::chrono::steady_clock::now();
  // The background sleep is a child of the shell, and its pid goes to the marker file. Killing the
  // shell alone would leave it running, so its disappearance shows that the whole group was hit.
  auto r = call(t, Json{{"command", "sleep 300 & echo $! > " + marker.string() + "; sleep 300; echo late"},
                        {"timeout", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Command timed out after 1 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(process_gone(std::stoi(dir.read("pid"))));

  // Cancelled once its first line is out: that line is kept.
  CancellationToken cancel;
  auto c = call(t, Json{{"command", "echo before; sleep 300"}}, cancel, cancel_on(cancel, "before"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "before\n\n\nCommand aborted");

  // A process that left the group and keeps the pipes open delays the end
  // by a bounded grace only.
  CancellationToken cancel_escaped;
  // setsid moves the child to a session and group of its own, out of reach of the group kill. exec
  // keeps the pid that $$ printed, so that number later names the sleep. Cancelling waits for the
  // line feed, so the pid has been printed in full.
  auto escaped = call(t, Json{{"command", "setsid sh -c 'echo escaped $$; exec sleep 300' & sleep 300"}},
                      cancel_escaped, cancel_on(cancel_escaped, "\n"));
  ASSERT_FALSE(escaped.ok());
  const std::string message = escaped.error().message;
  EXPECT_TRUE(message.starts_with("escaped ") && message.ends_with("\n\n\nCommand aborted")) << message;
  // 8 is the length of "escaped "; atol stops at the line feed after the number.
  const pid_t left = static_cast<pid_t>(std::atol(message.c_str() + 8));
  // Must hold before the kill below: pid 0 would signal the test's own process group, and a
  // negative one another group.
  ASSERT_GT(left, 0) << message;
  ::kill(left, SIGKILL);
  EXPECT_TRUE(process_gone(left));
}

TEST(BashTool, ChildrenInheritNoDescriptorsAboveStandardError) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // like Asio's, not close-on-exec
  ASSERT_GE(sock, 0);
  // The port stays zero, so the kernel picks a free one and the test cannot clash with another
  // listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  tavrin_test::TempDir dir;
  // The shell lists its own descriptors without a pipeline: while bash sets
  // up a pipeline it briefly holds the pipes' ends itself. The glob's own
  // directory descriptor is closed before the existence checks run.
  const std::string own_fds = "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done; true";
  bash::BashTool piped(dir.path());
  auto r = call(piped, Json{{"command", own_fds}});
  EXPECT_EQ(text_of(r), "0 1 2 ");

  auto sessions = std::make_shared<TestSessions>();
  auto in_terminal = bash::BashTool::with_sessions(dir.path(), sessions);
  auto s = call(in_terminal, Json{{"command", own_fds}});
  EXPECT_EQ(text_of(s), "0 1 2 ");
  ::close(sock);
}

TEST(BashSession, TerminalOfItsOwn) {
  tavrin_test::TempDir dir;
  auto sessions = std::make_shared<TestSessions>();
  auto t = bash::BashTool::with_sessions(dir.path(), sessions);
  // tr puts each stty setting on its own line, so that grep -x matches "-echo" alone and not a
  // longer setting that starts the same way; the -- keeps it from being read as an option. A
  // session id equal to $$ means that the shell leads its own session.
  auto r = call(t, Json{{"command",
                         "stty size; stty -a | tr ' ;' '\\n\\n' | grep -x -- -echo; "
                         "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo leader; "
                         "[ -t 0 ] && echo tty; grep SigIgn /proc/$$/status; echo $TERM $PAGER $GIT_PAGER"}});
  ASSERT_TRUE(r.ok()) << text_of(r);
  auto text = text_of(r);
  EXPECT_NE(text.find("24 80"), std::string::npos) << text;
  EXPECT_NE(text.find("-echo"), std::string::npos) << text;
  EXPECT_NE(text.find("leader"), std::string::npos) << text;
  EXPECT_NE(text.find("tty"), std::string::npos) << text;
  EXPECT_NE(text.find("xterm-256color cat cat"), std::string::npos) << text;
  // SIGHUP (bit 0) is ignored.
  auto sig = text.substr(text.find("SigIgn:") + 7);
  auto mask = std::stoull(sig, nullptr, 16);
  EXPECT_EQ(mask & 1u, 1u) << text;
  EXPECT_EQ(r.value().details["exit_code"], 0);
  // A command that ended within the call leaves nothing behind in the registry.
  EXPECT_EQ(sessions->size(), 0u);
}

TEST(BashSession, PasswordPromptThenAnswer) {
  tavrin_test::TempDir dir;
  auto sessions = std::make_shared<TestSessions>();
  auto t = bash::BashTool::with_sessions(dir.path(), sessions);
  auto started = std::chrono::steady_clock::now();
  // The prompt has no line feed after it, and the command blocks in `read`, so the call has to
  // return while the command is still running.
  auto r = call(t, Json{{"command", "echo starting; printf 'Password: '; read -r pw; echo \"got $pw\"; exit 4"}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok()) << text_of(r);
  // The prompt is not reported at once: at least a second and a half goes by first.
  EXPECT_GE(took, 1500ms);
  auto& d = r.value().details;
  EXPECT_EQ(d["summary"], "Waiting for input");
  EXPECT_EQ(d["state"], "waiting");
  // The prompt is trimmed here, while the text below keeps the space after the colon.
  EXPECT_EQ(d["prompt"], "Password:");
  auto id = d["session_id"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(id, "bash-[0-9a-f]{6}")) << id;
  EXPECT_EQ(text_of(r), "starting\nPassword: \n\n[Waiting for input: \"Password:\". The command is still running as "
                        "session " + id + ": answer it with bash_input, or check on it with bash_output.]");
  ASSERT_EQ(sessions->size(), 1u);

  bash_session::BashInputTool input(sessions);
  bash_session::BashOutputTool output(sessions);
  // Blanks around the id are ignored. The output was already handed over by the first call, so
  // nothing precedes the note.
  EXPECT_EQ(call(output, Json{{"session_id", "  " + id + " "}}).value().text_content(),
            "[Still running as session " + id + ". Wait for more with bash_output, or answer it with bash_input.]");
  // The text carries no line feed, yet `read` completes, so the tool supplies the Enter key. Echo
  // is off, so the answer appears only where the command prints it.
  auto answered = call(input, Json{{"session_id", id}, {"text", "s3cret"}});
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().message, "got s3cret\n\n\nCommand exited with code 4");
  EXPECT_EQ(sessions->size(), 0u);
  auto gone = call(output, Json{{"session_id", id}});
  EXPECT_EQ(gone.error().message, "No session " + id +
                                      ": it ended and its output was read, or it was stopped. Run the command "
                                      "again with bash if needed.");
  EXPECT_EQ(call(input, Json{{"text", "x"}}).error().message, "session_id is required");
  // The session is gone by now, yet the complaint is about the text: arguments are checked before
  // the id is looked up.
  EXPECT_EQ(call(input, Json{{"session_id", id}}).error().message, "text is required");
}

TEST(BashSession, TimeOutAndCancellationStopTheGroup) {
  tavrin_test::TempDir dir;
  auto sessions = std::make_shared<TestSessions>();
  auto t = bash::BashTool::with_sessions(dir.path(), sessions);
  auto marker = dir / "pid";
  auto started = std::chrono::steady_clock::now();
  // Neither command ends by itself: a kill that missed would hold the call
  // to the test's limit.
  auto r = call(t, Json{{"command", "sleep 300 & echo $! > " + marker.string() + "; sleep 300"}, {"timeout", 1.5}});
  ASSERT_FALSE(r.ok());
  // The fraction is kept in the wording as well as in the waiting time.
  EXPECT_EQ(r.error().message, "Command timed out after 1.5 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(process_gone(std::stoi(dir.read("pid"))));
  EXPECT_EQ(sessions->size(), 0u);

  // Cancelled once its first line is out: that line is kept.
  CancellationToken cancel;
  auto c = call(t, Json{{"command", "echo hello; sleep 300"}}, cancel, cancel_on(cancel, "hello"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "hello\n\n\nCommand aborted");
  EXPECT_EQ(sessions->size(), 0u);
}

TEST(BashSession, DroppedSessionLeavesNoProcessAndNoZombie) {
  auto session = start("sleep 30 & sleep 30");
  ASSERT_TRUE(session);
  // Read now, because the session object is gone by the time the group is checked.
  auto pgid = static_cast<pid_t>(session->pgid());
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(session->total(), 0u);
  EXPECT_EQ(session->read_mark(), 0u);
  // Before the first output, both times fall back to the start time.
  EXPECT_EQ(session->last_output(), session->started());
  EXPECT_EQ(session->last_activity(), session->started());
  std::this_thread::sleep_for(200ms);
  // Silence alone is not a question: nothing has been printed that could be a prompt.
  EXPECT_FALSE(session->asks());
  // Drops the test's reference without calling stop(), so ending the processes is left to the
  // session's own destruction. Started's destructor then finds a null and does nothing.
  session.session.reset();
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_TRUE(process_gone(pgid));  // reaped, not a zombie
}

TEST(BashSession, TimeOutTextsUseTheShortestPlainDecimal) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Very small and very large values are the point here: the text must not switch to an exponent
  // such as 1e-07 or 1e+20.
  const Case cases[] = {{30, "30"}, {2.5, "2.5"}, {0.00001, "0.00001"}, {1e-7, "0.0000001"},
                        {1e20, "100000000000000000000"}, {123456.125, "123456.125"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(bash_session::seconds_text(c.seconds), c.text) << c.seconds;
  // Both modes word their time-out with it.
  tavrin_test::TempDir dir;
  bash::BashTool pipe(dir.path());
  auto sessions = std::make_shared<TestSessions>();
  auto session = bash::BashTool::with_sessions(dir.path(), sessions);
  for (const tool::Tool* t : {static_cast<const tool::Tool*>(&pipe), static_cast<const tool::Tool*>(&session)}) {
    // Ten microseconds run out long before the sleep does, so both modes must take the time-out
    // path.
    auto r = call(*t, Json{{"command", "sleep 30"}, {"timeout", 0.00001}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Command timed out after 0.00001 seconds");
  }
}

TEST(BashSession, NewIdsNeverEqualALiveSessionsId) {
  auto live = start("sleep 30");
  ASSERT_TRUE(live);
  // A draw that first repeats the live session's id, then an id claimed
  // just before: each clash is drawn again.
  const std::string taken = live->id();
  const std::string first = bash_session::claim_id([] { return std::string("bash-00000a"); });
  EXPECT_EQ(first, "bash-00000a");
  // The first three draws are taken and the fourth is free, so exactly four are used. One draw too
  // many would make at() throw.
  std::vector<std::string> script = {taken, "bash-00000a", taken, "bash-00000b"};
  std::size_t next = 0;
  const std::string second = bash_session::claim_id([&] { return script.at(next++); });
  EXPECT_EQ(second, "bash-00000b");
  EXPECT_EQ(next, script.size());
  // A released id can be drawn again.
  bash_session::release_id(first);
  EXPECT_EQ(bash_session::claim_id([] { return std::string("bash-00000a"); }), "bash-00000a");
  // Claims are not tied to this test, so both ids are given back before it ends.
  bash_session::release_id("bash-00000a");
  bash_session::release_id(second);
  live->stop("done");
}

TEST(BashSession, StopKeepsTheFirstReasonAndWriteAfterEnd) {
  auto session = start("sleep 30");
  ASSERT_TRUE(session);
  session->stop("first");
  session->stop("second");
  // The later stop changes nothing, which also makes the one in Started's destructor harmless to
  // the recorded reason.
  EXPECT_EQ(session->end(), bash_session::SessionEnd::because("first"));
  EXPECT_FALSE(session->reads_keys());
  auto failed = tavrin_test::run(session->write("x"));
  // write() returns an error text, or nothing when it succeeds.
  EXPECT_EQ(failed, std::optional<std::string>("The command has ended"));
  EXPECT_TRUE(group_gone(static_cast<pid_t>(session->pgid())));
}

TEST(BashSession, LastLinesAndRawMode) {
  auto session =
      start("for i in $(seq 1 30); do echo \"line $i   \"; done; printf '%0200d\\n' 0; echo; echo; stty raw; sleep 30");
  ASSERT_TRUE(session);
  // The terminal mode can change before the reader task has taken in the
  // output written ahead of it, so wait for both.
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    lines = session->last_lines(20);
    // A last line of more than 100 characters can only be the row of zeros, so the output before
    // the mode change has arrived in full.
    if (session->reads_keys() && lines.size() == 20u && lines.back().size() > 100) break;
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(session->reads_keys());
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 12");
  EXPECT_EQ(lines[18], "line 30");
  // 200 zeros are cut to 160, and the ellipsis marks the cut.
  EXPECT_EQ(lines.back(), std::string(160, '0') + "…");
  session->stop("done");
  // Its reader and waiter end before the test does.
  EXPECT_TRUE(tavrin_test::run(session->join_tasks(std::chrono::seconds(30))));
}

TEST(BashSession, WriteToAProgramThatNeverReads) {
  auto session = start("sleep 30");
  ASSERT_TRUE(session);
  auto started = std::chrono::steady_clock::now();
  // Line feeds make complete lines, so the terminal's input queue fills up and stops accepting.
  // Without them, Linux would discard the excess of one overlong line and the write would not
  // stall.
  auto failed = tavrin_test::run(session->write(std::string(1 << 20, '\n')));
  EXPECT_EQ(failed, std::optional<std::string>("The command is not taking input"));
  // The write gives up after about five seconds; the bound is slightly lower to allow for timer
  // rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  // The attempt counts as activity even though it failed.
  EXPECT_GT(session->last_activity(), session->started());
  session->stop("done");
  // Its reader and waiter end before the test does.
  EXPECT_TRUE(tavrin_test::run(session->join_tasks(std::chrono::seconds(30))));
}

TEST(BashSession, TypedKeys) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\u0003", "\x03"},          {"\\x1b", "\x1b"},         {"\\u001b[B", "\x1b[B"},
      {"\\u001bOP", "\x1bOP"},      {"\\x7f", "\x7f"},         {"\\u001b[3~", "\x1b[3~"},
      {"\\u0041", "\\u0041"},       {"y\\u000d", "y\\u000d"},  {"", ""},
      {"\x03", "\x03"},
  };
  for (auto& c : cases) EXPECT_EQ(bash_session::typed_keys(c.in), c.out) << c.in;
}

TEST(BashSession, OutputToolReadsInPartsAndReportsLostOutput) {
  tavrin_test::TempDir dir;
  auto sessions = std::make_shared<TestSessions>();
  auto t = bash::BashTool::with_sessions(dir.path(), sessions);
  // Prints, then asks; then 300000 bytes after the answer.
  auto r = call(t, Json{{"command", "printf 'Continue? '; read -r x; head -c 300000 /dev/zero | tr '\\0' 'a' | "
                                    "fold -w 99; echo; printf 'Done? '; read -r y"}});
  ASSERT_TRUE(r.ok());
  auto id = r.value().details["session_id"].get<std::string>();
  bash_session::BashInputTool input(sessions);
  auto a = call(input, Json{{"session_id", id}, {"text", "y"}});
  ASSERT_TRUE(a.ok()) << text_of(a);
  auto text = text_of(a);
  auto path = a.value().details["full_output_path"];
  ASSERT_TRUE(path.is_string()) << text;
  EXPECT_NE(text.find("Full output: " + path.get<std::string>() + "]"), std::string::npos);
  EXPECT_EQ(a.value().details["prompt"], "Done?");
  // Still registered, because the command is waiting at its second prompt.
  auto session = sessions->get(id);
  ASSERT_TRUE(session);
  session->stop("done");
  sessions->remove(id);
  EXPECT_TRUE(tavrin_test::run(session->join_tasks(std::chrono::seconds(30))));
  session.reset();
  // The named file outlives the session.
  EXPECT_TRUE(std::filesystem::exists(path.get<std::string>()));
  std::filesystem::remove(path.get<std::string>());
}
