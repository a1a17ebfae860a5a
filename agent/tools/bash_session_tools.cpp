// What a tool call learns from a session, the session-mode bash call, and
// the bash_input and bash_output tools.
#include <re2/re2.h>

#include <cmath>

#include <fmt/format.h>

#include "agent/login_shell.hpp"
#include "agent/tools/bash_session.hpp"
#include "agent/tools/sanitize.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/truncate.hpp"
#include "agent/unicode.hpp"

namespace tavrin_agent::tools::bash_session {
namespace {

constexpr std::size_t kHeaderLength = 60;
constexpr auto kSessionPreviewInterval = std::chrono::milliseconds(250);
constexpr auto kPromptQuiet = std::chrono::seconds(2);

// Avoids leading blank lines when the command printed nothing.
std::string join_after(const std::string& text, const std::string& end) {
  return text.empty() ? end : fmt::format("{}\n\n{}", text, end);
}

std::string no_session(const std::string& id) {
  return fmt::format(
      "No session {}: it ended and its output was read, or it was stopped. Run the command again with bash if needed.",
      id);
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// "$ " and the first line of the command, at most 60 characters of it.
std::string command_summary(std::string_view command) {
  auto nl = command.find('\n');
  auto first = command.substr(0, nl);
  // A command with CRLF line ends would otherwise leave a carriage return in the summary.
  if (nl != std::string_view::npos && !first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::size_t chars = 0, i = 0;
  for (; i < first.size(); ++i) {
    // Counts characters, not bytes: the loop stops at the start of the 61st, so no UTF-8 sequence
    // is split.
    if ((static_cast<unsigned char>(first[i]) & 0xC0) == 0x80) continue;
    if (chars == kHeaderLength) break;
    ++chars;
  }
  return fmt::format("$ {}", first.substr(0, i));
}

// Takes the output since `mark`, moves the read mark to the end, and then reports either how the
// command ended or that it still runs. `first` is true for the call that started the command: its
// success shows only the output, whereas later calls also say how the command ended.
Task<tool::ToolOutcome> session_result(std::shared_ptr<BashSession> session, BashSessions& sessions,
                                       std::uint64_t mark, WaitOutcome outcome, Clock::duration quiet, bool first) {
  // Stopped before the output is taken, so the result is built from the session as it stands after
  // the stop.
  if (outcome == WaitOutcome::Cancelled) session->stop("Command aborted");

  std::string text;
  truncate::TruncationResult truncation;
  std::optional<std::string> full_output_path;
  // Reading and moving the read mark happen under one lock; output pushed between the two would
  // otherwise be marked as read without having been shown.
  session->with_state_mut([&](SessionState& st) {
    auto since = st.output.since(mark);
    truncation = truncate::truncate_tail(sanitize::terminal_text(since.bytes));
    if (truncation.truncated || since.lost) {
      // The tail can be cut before the spill threshold is reached. No spill then means at most
      // kSpillThreshold bytes so far, all still in the ring, so a file started now is complete.
      if (!st.output.spill) st.output.start_spill(session->id());
      std::string path_text;
      if (st.output.spill->has_file()) {
        // The result names this path, so discard() must leave the file in place.
        st.output.spill->keep = true;
        full_output_path = st.output.spill->path().string();
        path_text = *full_output_path;
      }
      auto end_line = since.lines_before + truncation.total_lines;
      auto start_line = end_line < truncation.output_lines ? 1 : end_line - truncation.output_lines + 1;
      std::string notice;
      // When only part of one long line fits, a range of lines would mislead, so its size and line
      // number are given.
      if (truncation.last_line_partial)
        notice = fmt::format("\n\n[Showing last {} of line {}. Full output: {}]",
                             truncate::format_size(truncation.output_bytes), end_line, path_text);
      else if (truncation.truncated_by == truncate::TruncatedBy::Bytes)
        notice = fmt::format("\n\n[Showing lines {}-{} of {} ({} limit). Full output: {}]", start_line, end_line,
                             end_line, truncate::format_size(truncate::kDefaultMaxBytes), path_text);
      else
        notice = fmt::format("\n\n[Showing lines {}-{} of {}. Full output: {}]", start_line, end_line, end_line,
                             path_text);
      text = truncation.content + notice;
    } else {
      text = truncation.content;
    }
    st.read_mark = st.output.total();
  });

  auto summary = command_summary(session->command());
  Json truncation_detail = truncation.truncated ? truncate::to_json(truncation) : Json(nullptr);
  Json path_detail = full_output_path ? Json(*full_output_path) : Json(nullptr);

  if (auto end = session->end()) {
    // The end is delivered once: this result carries it, and no_session words the answer for an id
    // that is asked for afterwards.
    sessions.remove(session->id());
    auto details = [&](Json exit_code) {
      return Json{{"summary", summary},
                  {"exit_code", std::move(exit_code)},
                  {"truncation", truncation_detail},
                  {"full_output_path", path_detail}};
    };
    using Kind = SessionEnd::Kind;
    // Exit code 0 and death by a signal are ordinary results, the latter with a null exit_code.
    // Any other exit code, or an end with a reason, becomes an error whose text still includes the
    // output.
    if ((end->kind == Kind::Exited && end->value == 0) || end->kind == Kind::Signaled) {
      Json code = end->kind == Kind::Exited ? Json(end->value) : Json(nullptr);
      std::string body = first ? (text.empty() ? "(no output)" : text) : join_after(text, end->describe());
      co_return tool::ToolResult::text(std::move(body)).with_details(details(std::move(code)));
    }
    co_return Err(tool::ToolError::from(join_after(text, end->describe())));
  }

  std::optional<std::string> prompt;
  std::string status;
  const auto id = session->id();
  // The most specific hint wins: a recognised prompt is quoted, then raw mode suggests a menu, and
  // otherwise only the silence is reported. Other outcomes, such as a wait that ran out of time,
  // get the short status, as they say nothing about silence.
  if (outcome == WaitOutcome::StillRunning) {
    prompt = session->prompt();
    if (prompt) {
      status = fmt::format(
          "[Waiting for input: \"{}\". The command is still running as session {}: answer it with bash_input, or "
          "check on it with bash_output.]",
          *prompt, id);
    } else if (session->reads_keys()) {
      status = fmt::format(
          "[No output for {} seconds, and the command has put its terminal in raw mode, as a program does to read "
          "keys at a menu or a yes/no choice: it is probably waiting for one. If its question is not above, it went "
          "into a pipe or a file (`| tail`, `> log`) where nobody can see it: stop the command with bash_input "
          "\"\\u0003\" and run it again with its non-interactive options (--yes, --no-interactive) or with stdin "
          "from /dev/null. Otherwise press keys with bash_input: \"\" is Enter, and \"\\u001b[B\" and \"\\u001b[A\" "
          "with enter false move down and up. It is still running as session {}.]",
          seconds_text(seconds_of(quiet)), id);
    } else {
      status = fmt::format(
          "[No output for {} seconds. The command is still running as session {}: it may be working quietly, or "
          "waiting for input. A question it prints into a pipe or a file (`| tail`, `> log`) never shows here. Keep "
          "waiting with bash_output, answer it with bash_input, or stop it with bash_input \"\\u0003\".]",
          seconds_text(seconds_of(quiet)), id);
    }
  } else {
    status = fmt::format(
        "[Still running as session {}. Wait for more with bash_output, or answer it with bash_input.]", id);
  }
  // The state is "waiting" for a quiet or busy command too; only a non-null prompt tells that a
  // question was recognised.
  Json details{{"summary", prompt ? "Waiting for input" : "Running"},
               {"session_id", id},
               {"state", "waiting"},
               {"prompt", prompt ? Json(*prompt) : Json(nullptr)},
               {"truncation", truncation_detail},
               {"full_output_path", path_detail}};
  co_return tool::ToolResult::text(text.empty() ? status : fmt::format("{}\n\n{}", text, status))
      .with_details(std::move(details));
}

// Starts the command, registers its session and waits without a deadline; `timeout` goes to spawn
// instead. If the wait ends with the command still running, the session stays in the registry for
// bash_input and bash_output.
Task<tool::ToolOutcome> run(std::string shell, std::string command, std::filesystem::path cwd,
                            std::optional<double> timeout, std::shared_ptr<BashSessions> sessions,
                            std::string call_id, Clock::duration quiet, CancellationToken cancel,
                            tool::OnUpdate on_update) {
  auto login = co_await login_shell::environment();
  tavrin_platform::child_process::EnvChanges env;
  for (const auto& [name, value] : *login) env.emplace_back(name, value);
  env.emplace_back("TERM", "xterm-256color");
  // On a terminal, git and similar tools would open a pager and wait for keys; cat prints straight
  // through.
  env.emplace_back("PAGER", "cat");
  env.emplace_back("GIT_PAGER", "cat");
  // Given no value, so that a size from the login environment does not contradict that of the new
  // terminal.
  env.emplace_back("COLUMNS", std::nullopt);
  env.emplace_back("LINES", std::nullopt);
  auto spawned = co_await BashSession::spawn(shell, command, cwd, std::move(env), timeout);
  if (!spawned) co_return Err(tool::ToolError::from(fmt::format("Failed to start {}: {}", shell, spawned.error())));
  auto session = std::move(spawned.value());
  // Registered before the wait, so that the registry has the session when this call returns and
  // its own pointer goes.
  sessions->insert(call_id, session);

  // One second back is more than the preview interval, so the first change is shown at once.
  auto last_preview = Clock::now() - std::chrono::seconds(1);
  auto weak = std::weak_ptr<BashSession>(session);
  // The callback refers to last_preview in this coroutine's frame, so it must not be called after
  // run ends. The session is held weakly, so the callback does not keep it alive.
  auto on_change = [&last_preview, weak, on_update] {
    auto now = Clock::now();
    // Changes that come too soon are dropped, not postponed: with changes at 0, 100 and 300 ms,
    // previews go out at 0 and 300.
    if (now - last_preview < kSessionPreviewInterval) return;
    last_preview = now;
    if (auto s = weak.lock(); s && on_update) on_update(tool::ToolResult::text(s->preview()));
  };
  // Both the byte count and the mark start at 0, so output printed before the wait began counts as
  // well and is in the result.
  auto outcome = co_await session->wait(0, session->started(), quiet, false, std::nullopt, cancel, on_change);
  co_return co_await session_result(session, *sessions, 0, outcome, quiet, true);
}

// ---------------------------------------------------------------- keys

namespace {
// Matches the whole text only: one control byte or 7f spelt in hex, then at most one key-code
// tail. Ordinary text that merely contains such an escape is left alone.
const re2::RE2& escaped_key() {
  static const re2::RE2 re("^\\\\(?:u00([01][0-9a-fA-F]|7[fF])|x([01][0-9a-fA-F]|7[fF]))(\\[[0-9;]*[A-Za-z~]|O[A-Za-z])?$");
  return re;
}
}  // namespace

std::string typed_keys(const std::string& text) {
  std::string g1, g2, tail;
  if (!re2::RE2::FullMatch(text, escaped_key(), &g1, &g2, &tail)) return text;
  // Just one of the two spellings matched; the group of the other is empty.
  const auto& digits = g1.empty() ? g2 : g1;
  std::string out(1, static_cast<char>(std::stoi(digits, nullptr, 16)));
  out += tail;
  return out;
}

// ---------------------------------------------------------------- tools

namespace {
// The session id argument, trimmed; none when it is not a string.
std::optional<std::string> session_id_arg(const Json& args) {
  auto it = args.find("session_id");
  // A missing id and one of the wrong type are treated alike, and the callers report both as
  // required.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}
}  // namespace

std::string BashInputTool::description() const {
  return "Type into a command that bash left running, by its session id: the text, then Enter unless enter is false. "
         "Returns what the command printed since you last read it, once it ends, asks again, or goes quiet. Keys are "
         "control characters: \\u0003 is Ctrl-C (interrupts the command), \\u0004 is Ctrl-D (ends input), \\u001b is "
         "Escape. What you type is not echoed back.";
}

Json BashInputTool::parameters() const {
  return Json{{"type", "object"},
              {"properties",
               {{"session_id", string_property("The session id bash returned")},
                {"text", string_property("What to type")},
                {"enter", Json{{"type", "boolean"}, {"description", "Press Enter after the text (default true)"}}}}},
              {"required", Json::array({"session_id", "text"})}};
}

// Types the keys, waits for the command to react and returns everything unread, not only the
// reaction. For a command that has already ended nothing is typed, and the call delivers its
// remaining output and its end.
Task<tool::ToolOutcome> BashInputTool::execute(std::string, Json args, CancellationToken cancel, tool::OnUpdate) const {
  auto id = session_id_arg(args);
  if (!id) co_return Err(tool::ToolError::from("session_id is required"));
  auto text_it = args.find("text");
  if (text_it == args.end() || !text_it->is_string()) co_return Err(tool::ToolError::from("text is required"));
  auto keys = typed_keys(text_it->get<std::string>());
  auto session = sessions_->get(*id);
  if (!session) co_return Err(tool::ToolError::from(no_session(*id)));
  // Taken before typing, so that a quick answer to the keys is part of the result.
  auto mark = session->read_mark();
  if (!session->end()) {
    auto enter_it = args.find("enter");
    // Only an explicit false leaves Enter out; a missing value or one of another type counts as
    // true.
    bool enter = !(enter_it != args.end() && enter_it->is_boolean() && !enter_it->get<bool>());
    // The Enter key sends a carriage return. A terminal in its usual mode turns it into a line
    // feed, and programs in raw mode expect the carriage return itself.
    if (enter) keys.push_back('\r');
    auto failed = co_await session->write(std::move(keys));
    // When the command ended in the meantime, the failed write is ignored: its last output and its
    // end tell the caller more.
    if (failed && !session->end()) co_return Err(tool::ToolError::from(*failed));
  }
  auto outcome = co_await session->wait(session->total(), Clock::now(), quiet_period_, false, std::nullopt, cancel,
                                        [] {});
  co_return co_await session_result(session, *sessions_, mark, outcome, quiet_period_, false);
}

std::string BashOutputTool::description() const {
  return "Read what a command that bash left running printed since you last read it, by its session id. With "
         "wait_seconds (at most 300), wait until it ends, asks for input, or the time is up. Returns whether it still "
         "runs or how it ended.";
}

Json BashOutputTool::parameters() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"session_id", string_property("The session id bash returned")},
        {"wait_seconds",
         Json{{"type", "number"},
              {"description", "How long to wait for it to finish or print more (default 0: return at once)"}}}}},
      {"required", Json::array({"session_id"})}};
}

// Waits up to the asked time, then returns the unread output with the state of the command.
Task<tool::ToolOutcome> BashOutputTool::execute(std::string, Json args, CancellationToken cancel,
                                                tool::OnUpdate) const {
  auto id = session_id_arg(args);
  if (!id) co_return Err(tool::ToolError::from("session_id is required"));
  Clock::duration wait = Clock::duration::zero();
  if (auto it = args.find("wait_seconds"); it != args.end() && it->is_number()) {
    double s = it->get<double>();
    // Zero, negative and non-finite values leave the wait at zero; 500 becomes 300.
    if (std::isfinite(s) && s > 0) wait = seconds_duration(std::min(s, 300.0));
  }
  auto session = sessions_->get(*id);
  if (!session) co_return Err(tool::ToolError::from(no_session(*id)));
  // The two positions can differ. With 500 bytes printed and 300 read, the result starts at byte
  // 300, while the wait is given 500 as its starting total.
  auto mark = session->read_mark();
  auto total = session->total();
  auto now = Clock::now();
  // Without wait_seconds the deadline is `now` itself, so it has already been reached.
  auto outcome = co_await session->wait(total, now, quiet_period_, true, now + wait, cancel, [] {});
  co_return co_await session_result(session, *sessions_, mark, outcome, quiet_period_, false);
}

}  // namespace tavrin_agent::tools::bash_session
