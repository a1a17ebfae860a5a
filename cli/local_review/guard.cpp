/*
 * Decides whether a shell command, or input typed into one, may run, choosing the check by tool
 * name. With Auto-review on, a command first tries the static checks, which may pass it with its
 * git calls rewritten. What they do not pass goes to Auto-review, and what that does not allow is
 * put to the user, or refused when the turn comes from a routine. Typed input skips the static
 * checks and then takes the same path. If the command has a card, its state is moved along before
 * the result is returned.
 */
#include "cli/local_review/guard.hpp"

#include "agent/tools/bash_session.hpp"
#include "cli/app/app.hpp"
#include "cli/shell/sessions.hpp"
#include "cli/push/notify.hpp"
#include "cli/config/config.hpp"
#include "cli/local_review/line_reads.hpp"
#include "cli/local_review/own_folder.hpp"
#include "cli/local_review/read_only.hpp"
#include "cli/local_review/safe_git_form.hpp"
#include "cli/local_review/shell_parse.hpp"
#include "cli/model/message.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_review {

namespace {

namespace uni = tavrin_platform::unicode;
namespace review = plugins::review;
using plugins::mcp::Decision;
using tavrin_agent::agent_loop::BeforeToolCallResult;
using tavrin_platform::Json;
using tavrin_platform::Task;

// Limits the command's text alone; the leading "$ " and a closing ellipsis come on top.
constexpr std::size_t kSummaryChars = 180;
constexpr std::size_t kInputSummaryChars = 80;

// A missing key, a value that is no string and arguments that are no object all read as empty, so
// a malformed call is still judged instead of throwing.
std::string text_argument(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

BeforeToolCallResult block(std::string text) {
  BeforeToolCallResult out;
  out.block = true;
  out.reason = std::move(text);
  return out;
}

// Falls back to the Bot's runner_id when this Device has no id, and to a general phrase when no
// device is found under the id.
std::string device_name(app::App& app, const model::Bot& bot) {
  const std::string id = app.this_device_id().value_or(bot.runner_id);
  if (auto device = app.device(id)) return device->name;
  return "this Runner";
}

// Auto-review's reason for asking; none when it is off.
std::optional<std::string> reason_of(const std::optional<review::Outcome>& outcome) {
  if (!outcome) return std::nullopt;
  if (const auto* ask = std::get_if<review::Outcome::Ask>(&outcome->value)) return ask->reason;
  return std::nullopt;
}

std::optional<std::string> suggestion_of(const std::optional<review::Outcome>& outcome) {
  if (!outcome) return std::nullopt;
  if (const auto* ask = std::get_if<review::Outcome::Ask>(&outcome->value)) return ask->rule;
  return std::nullopt;
}

std::string unattended_cause(const std::optional<review::Outcome>& outcome) {
  return reason_of(outcome).value_or("Auto-review is off, so every command asks");
}

// Links and dots are resolved so that the folder checks work on the real path; a folder that
// cannot be resolved, such as a missing one, keeps the path it came with.
std::filesystem::path canonical_or_same(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  return ec ? dir : canonical;
}

// Parameters are taken by value because the coroutine suspends several times and must not depend
// on the caller's objects still being there.
Task<Verdict> review_bash(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
                          review::Trigger trigger, std::filesystem::path workdir, bool from_routine,
                          tavrin_agent::types::ToolCall call, tavrin_platform::CancellationToken cancel) {
  const std::string command = text_argument(call.arguments, "command");
  const auto cwd = canonical_or_same(workdir);
  const auto home = config::user_home();
  // With Auto-review off the static checks are skipped as well, so even a plain read has to be
  // asked about.
  if (app->auto_review().is_enabled) {
    const ParsedShell parsed = parsed_shell(command);
    const auto folders = tavrin_folders(app->config().home, home);
    LineReads reads;
    bool passes = read_only(command, parsed, ReadContext{cwd, home, folders}, reads);
    if (!passes) {
      // The failed first check may have noted reads already. The second must start from an empty
      // list, or reads_allow would judge the line by paths that the second check did not ask for.
      reads = {};
      passes = stays_in_tavrin(command, parsed, cwd, folders, home, reads);
    }
    // What the text cannot show (the repositories git reads, the archives
    // unpacked) is read before the line runs.
    if (passes) passes = co_await reads_allow(std::move(reads), folders, cancel);
    // Passing is not enough by itself: when with_safe_git finds no form for the line, control
    // falls through and the command is reviewed like any other.
    if (passes) {
      // What runs unasked runs with git's configured programs off.
      if (auto safe = with_safe_git(command, parsed)) {
        if (*safe == command) co_return std::nullopt;
        // The call's arguments are copied whole and just the command is replaced, so the other
        // arguments reach the tool unchanged.
        BeforeToolCallResult rewritten;
        rewritten.args = call.arguments;
        (*rewritten.args)["command"] = *safe;
        co_return rewritten;
      }
    }
  }
  const std::string device = device_name(*app, bot);
  const std::string description = "Run this shell command as the user on " + device +
                                  ", with full filesystem, process, credential, and network access. "
                                  "Working directory: " +
                                  home_relative(cwd, home) + ".";
  Json arguments = call.arguments;
  // Auto-review gets the description built above, so the call's own is dropped from this copy. The
  // question to the user further down still receives call.arguments in full.
  if (arguments.is_object()) arguments.erase("description");
  auto& sessions = shell::sessions(*app);
  // A call may have no card; the state updates are then skipped and the question goes through
  // ask_with_rule.
  const auto card = sessions.card(chat_id, call.id);
  if (card) {
    sessions.update_card(*app, chat_id, *card, [&device](model::CommandRun& run) {
      run.state = "checking";
      run.device = device;
    });
  }
  const auto outcome =
      co_await review::review(app, bot, chat_id, trigger, device, "bash", description, arguments, true, cancel);
  if (outcome && outcome->is_allow()) {
    if (card) sessions.update_card(*app, chat_id, *card, [](model::CommandRun& run) { run.state = "running"; });
    co_return std::nullopt;
  }
  const auto reason = reason_of(outcome);
  const auto suggestion = suggestion_of(outcome);
  // The card has to reach its final state here, since ask_on_card, which otherwise sets it, is not
  // run for a routine.
  if (from_routine) {
    if (card) {
      sessions.update_card(*app, chat_id, *card, [&reason](model::CommandRun& run) {
        run.state = "denied";
        run.reason = reason;
        run.outcome = "Needs your permission, and nobody was here to give it";
      });
    }
    // With Auto-review off there is no outcome, so the brackets hold the fallback cause and the
    // sentence ends at "rule allowing it." without an example rule.
    co_return block("bash needs the user's permission (" + unattended_cause(outcome) +
                    "), and nobody is here to give it. Report what you would do; the user can add an Auto-review "
                    "rule allowing it" +
                    (suggestion ? ", such as “" + *suggestion + "”" : std::string()) + ".");
  }
  // Built before asking so that it can travel with the question; a fresh id is made each time, and
  // nothing in this function stores the rule.
  std::optional<model::AutoReviewRule> rule;
  if (suggestion) rule = model::AutoReviewRule{model::uuid_v4(), *suggestion, "allow", std::nullopt};
  Decision decision = Decision::Deny;
  if (card) {
    decision = co_await ask_on_card(app, chat_id, *card, reason, suggestion, rule, cancel);
  } else {
    decision = co_await plugins::mcp::ask_with_rule(app, chat_id, bot.id, "computer", device, "bash",
                                                    command_summary(command), call.arguments, reason, rule, cancel);
  }
  switch (decision) {
    case Decision::Allow:
    case Decision::Always:
      co_return std::nullopt;
    case Decision::Deny:
      co_return block("The user did not allow bash. Do not retry it; ask what they want instead.");
    case Decision::Expired:
      co_return block("Nobody answered the permission request for bash in time. Say what you needed and stop.");
    // Leaves the switch for the block that also ends the turn. Deny and Expired block without
    // ending it, so the model can still reply.
    case Decision::Dismissed:
      break;
  }
  co_return dismissed(
      "The user sent a new message instead of answering, so bash did not run. Follow that message; run the "
      "command again only if it still fits.");
}

}  // namespace

std::string command_summary(std::string_view command) {
  std::string joined;
  // Line breaks and runs of blanks collapse to one space: "ls   -l" followed by a newline gives "$
  // ls -l".
  for (auto word : uni::split_white_space(command)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  const auto kept = uni::take_chars(joined, kSummaryChars);
  // Kept is a prefix of joined, so comparing byte sizes tells whether anything was cut: 180
  // characters stay as they are, 181 lose one and gain the ellipsis.
  return "$ " + std::string(kept) + (kept.size() < joined.size() ? "…" : "");
}

BeforeToolCallResult dismissed(std::string text) {
  auto out = block(std::move(text));
  out.terminate = true;
  return out;
}

Task<Decision> ask_on_card(std::shared_ptr<app::App> app, std::string chat_id, std::string card_id,
                           std::optional<std::string> reason, std::optional<std::string> rule_text,
                           std::optional<model::AutoReviewRule> rule, tavrin_platform::CancellationToken cancel) {
  // Handed to await_answer instead of being run here, so that function decides when the card
  // starts asking. It captures copies and so does not depend on this coroutine's parameters.
  std::function<void()> show = [app, chat_id, card_id, reason, rule_text] {
    shell::sessions(*app).update_card(*app, chat_id, card_id, [&](model::CommandRun& run) {
      run.state = "asking";
      run.reason = reason;
      run.rule = rule_text;
    });
    // The card is read again after the update so that the notification is made from its asking
    // state; a card that is gone sends none.
    if (auto card = app->message(chat_id, card_id)) push::permission(*app, *card);
  };
  const Decision decision = co_await plugins::mcp::await_answer(app, chat_id, card_id, std::move(show), rule, cancel);
  // Tells a stopped turn from a refusal: a Deny with the token cancelled shows as "stopped",
  // without it as "denied".
  const bool stopped = cancel.is_cancelled();
  shell::sessions(*app).update_card(*app, chat_id, card_id, [&](model::CommandRun& run) {
    run.decision = std::string(decision.word());
    // The suggested rule stays on the card only if the user chose Always.
    if (decision != Decision::Always) run.rule.reset();
    switch (decision) {
      case Decision::Allow:
      case Decision::Always: run.state = "running"; break;
      case Decision::Deny: run.state = stopped ? "stopped" : "denied"; break;
      case Decision::Expired: run.state = "expired"; break;
      case Decision::Dismissed: run.state = "dismissed"; break;
    }
  });
  co_return decision;
}

Task<Verdict> review_input(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
                           review::Trigger trigger, bool from_routine, tavrin_agent::types::ToolCall call,
                           tavrin_platform::CancellationToken cancel) {
  const std::string input = text_argument(call.arguments, "text");
  // A lone Control-C passes unasked, even in a routine. The refusal further down depends on this,
  // as it tells the model to stop the command that way. Control-C with other text after it is
  // reviewed.
  if (tavrin_agent::tools::bash_session::typed_keys(input) == "\x03") co_return std::nullopt;
  const std::string session_id(uni::trim(text_argument(call.arguments, "session_id")));
  const auto command = shell::sessions(*app).command(chat_id, bot.id, session_id);
  // An id that finds no command for this chat and Bot leaves nothing to judge, so the call goes on
  // to the tool.
  if (!command) co_return std::nullopt;
  const std::string device = device_name(*app, bot);
  const std::string description =
      "Type input into a command already running as the user on " + device +
      ", with full filesystem, process, credential, and network access. The command reads the input exactly as "
      "typed, followed by Enter unless enter is false.";
  // Only a boolean false turns Enter off; a missing value, null or the string "false" leaves it
  // on.
  bool enter = true;
  if (call.arguments.is_object()) {
    auto it = call.arguments.find("enter");
    if (it != call.arguments.end() && it->is_boolean() && !it->get<bool>()) enter = false;
  }
  // The reviewer and the user see the command beside the input, since a bare "y" says nothing
  // without what it answers.
  const Json arguments = {{"command", *command}, {"input", input}, {"enter", enter}};
  const auto outcome = co_await review::review(app, bot, chat_id, trigger, device, "bash_input", description,
                                               arguments, false, cancel);
  if (outcome && outcome->is_allow()) co_return std::nullopt;
  if (from_routine) {
    co_return block("bash_input needs the user's permission (" + unattended_cause(outcome) +
                    "), and nobody is here to give it. Stop the command with bash_input and \"\\u0003\", and "
                    "report what it asked.");
  }
  const std::string summary = "Type “" + std::string(uni::take_chars(input, kInputSummaryChars)) + "” into " +
                              command_summary(*command);
  // The nullopt stands in the rule's place: a rule suggested by Auto-review is not offered for
  // typed input.
  const Decision decision =
      co_await plugins::mcp::ask_with_rule(app, chat_id, bot.id, "computer", device, "bash_input", summary,
                                           arguments, reason_of(outcome), std::nullopt, cancel);
  switch (decision) {
    case Decision::Allow:
    case Decision::Always:
      co_return std::nullopt;
    case Decision::Deny:
      co_return block("The user did not allow that input. Do not retry it; ask what they want instead.");
    case Decision::Expired:
      co_return block(
          "Nobody answered the permission request for bash_input in time. Say what you needed and stop.");
    case Decision::Dismissed:
      break;
  }
  co_return dismissed(
      "The user sent a new message instead of answering, so that input was not typed. Follow that message.");
}

Task<Verdict> before_tool_call(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
                               review::Trigger trigger, std::filesystem::path workdir, bool from_routine,
                               tavrin_agent::types::ToolCall call, tavrin_platform::CancellationToken cancel) {
  if (call.name == "bash") {
    co_return co_await review_bash(std::move(app), std::move(chat_id), std::move(bot), std::move(trigger),
                                   std::move(workdir), from_routine, std::move(call), std::move(cancel));
  }
  if (call.name == "bash_input") {
    co_return co_await review_input(std::move(app), std::move(chat_id), std::move(bot), std::move(trigger),
                                    from_routine, std::move(call), std::move(cancel));
  }
  // Other tools are not checked here; an empty verdict lets them run.
  co_return std::nullopt;
}

}  // namespace tavrin::local_review
