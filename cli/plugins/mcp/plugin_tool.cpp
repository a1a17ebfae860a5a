/*
 * Stands between a model's tool call and the plugin's server. In execute, a call that is not
 * read-only has to gain permission before it reaches call_tool: from a saved rule, from the
 * review, or from the user through ask. Then the call is made, renewed tokens are written back,
 * and result_parts turns the answer into content for the model. Refusals and failures come back as
 * text telling the model what happened, and for some what to do next, not as exceptions.
 */
#include "cli/plugins/mcp/plugin_tool.hpp"

#include <fmt/format.h>

#include "cli/app/app.hpp"
#include "cli/model/message.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/plugin_store/tokens.hpp"
#include "platform/unicode.hpp"

namespace tavrin::plugins::mcp {

namespace types = tavrin_agent::types;
namespace uni = tavrin_platform::unicode;
using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolOutcome;
using tavrin_agent::tool::ToolResult;
using tavrin_platform::Json;

namespace {

// These bound the question's one-line summary only; the question itself carries the full
// arguments.
constexpr std::size_t kSummaryArguments = 4;
constexpr std::size_t kSummaryValueChars = 60;

// Every run of White_Space as one blank, the ends kept as they are.
std::string blanks_for_space(std::string_view text) {
  // For example, "a", a newline, a tab and "b" give "a b", which keeps a value from spreading the
  // summary over several lines.
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = uni::decode_at(text, pos, cp, bad);
    // On undecodable bytes `len` is 0, and the step is the bad run or at least 1, so the loop
    // always moves on; those bytes are copied unchanged.
    const std::size_t step = len ? len : (bad ? bad : 1);
    if (len && uni::is_white_space(cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(text.substr(pos, step));
      in_space = false;
    }
    pos += step;
  }
  return out;
}

// Text is shown without quotes, other values as compact JSON. Blanks are folded before counting,
// and the limit is in characters, not bytes: 61 characters become 60 and an ellipsis.
std::string summary_value(const Json& value) {
  std::string text = blanks_for_space(value.is_string() ? value.get_ref<const std::string&>()
                                                         : tavrin_platform::to_compact(value));
  if (uni::count_chars(text) > kSummaryValueChars) text = std::string(uni::take_chars(text, kSummaryValueChars)) + "…";
  return text;
}

// The text of a block, when it is one.
const std::string* block_text(const Json& block) {
  // The pointer leads into `block` and is good only as long as that lives unchanged.
  auto it = block.find("text");
  return it != block.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// A schema that is not an object is replaced with an empty one, so the caller gets an object
// either way.
Json PluginTool::parameters() const {
  return f_.mcp_tool->input_schema.is_object() ? f_.mcp_tool->input_schema : Json::object();
}

// The text uses the plugin's name for people to read, the binding its id: plugin "p1" named
// "Notes" with tool "add" gives "use Notes add" bound to "p1/add". Each call makes a new rule id.
model::AutoReviewRule offered_rule(const std::string& plugin_id, const std::string& plugin_name,
                                   const std::string& tool) {
  return model::AutoReviewRule{model::uuid_v4(), fmt::format("use {} {}", plugin_name, tool), "allow",
                               fmt::format("{}/{}", plugin_id, tool)};
}

tavrin_platform::Task<Decision> ask(std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id,
                                    std::string plugin_id, std::string plugin_name, std::string tool,
                                    std::string summary, Json arguments, std::optional<std::string> reason,
                                    tavrin_platform::CancellationToken cancel) {
  // Built first, because the strings it needs are moved away in the call below.
  std::optional<model::AutoReviewRule> rule;
  if (tool != "install") rule = offered_rule(plugin_id, plugin_name, tool);
  auto asking = ask_with_rule(std::move(app), std::move(chat_id), std::move(bot_id), std::move(plugin_id),
                              std::move(plugin_name), std::move(tool), std::move(summary), std::move(arguments),
                              std::move(reason), std::move(rule), std::move(cancel));
  co_return co_await std::move(asking);
}

// For tool "add" with arguments a = 1 and b = "x" this gives "add · a: 1, b: x". A fifth argument
// is left out without a sign; no arguments leave the tool's name alone.
std::string permission_summary(const std::string& tool, const Json& arguments) {
  if (!arguments.is_object() || arguments.empty()) return tool;
  std::string list;
  std::size_t n = 0;
  for (const auto& [key, value] : arguments.items()) {  // keys in byte order
    if (n++ == kSummaryArguments) break;
    if (!list.empty()) list += ", ";
    list += key + ": " + summary_value(value);
  }
  return tool + " · " + list;
}

// Only text blocks count toward kTextBudget, in bytes; images and JSON blocks go through whole.
// Blocks of unknown kinds are skipped.
std::vector<types::ContentPart> result_parts(const tavrin_platform::mcp::CallResult& result) {
  std::vector<types::ContentPart> parts;
  std::size_t total = 0;
  if (result.content.is_array()) {
    for (const auto& block : result.content) {
      if (!block.is_object()) continue;
      const auto kind = block.value("type", std::string());
      if (kind == "text") {
        const std::string* text = block_text(block);
        if (!text) continue;
        if (total + text->size() <= kTextBudget) {
          total += text->size();
          parts.push_back(types::ContentPart::text(*text));
        } else {
          // With 49,990 bytes used and a 30-byte block, `room` is 10. The cut text and the 12-byte
          // marker then bring `total` to 50,012, so each later text block becomes just the marker.
          // The comparison guards the unsigned subtraction, which would wrap once `total` is past
          // the budget.
          const std::size_t room = total < kTextBudget ? kTextBudget - total : 0;
          std::string kept(review::cut_at_boundary(*text, room));
          kept += kTruncatedMarker;
          total += kept.size();
          parts.push_back(types::ContentPart::text(std::move(kept)));
        }
      } else if (kind == "image") {
        parts.push_back(types::ContentPart::image(block.value("data", std::string()),
                                                  block.value("mimeType", std::string())));
      } else if (kind == "resource") {
        auto it = block.find("resource");
        if (it == block.end()) continue;
        parts.push_back(types::ContentPart::text(tavrin_platform::to_compact(*it)));
      } else if (kind == "audio" || kind == "resource_link") {
        parts.push_back(types::ContentPart::text(tavrin_platform::to_compact(block)));
      }
    }
  }
  // Also reached when there were blocks but each was skipped.
  if (parts.empty()) {
    parts.push_back(types::ContentPart::text(result.structured_content
                                                 ? tavrin_platform::to_pretty(*result.structured_content)
                                                 : std::string("(no output)")));
  }
  return parts;
}

tavrin_platform::Task<ToolOutcome> PluginTool::execute(std::string, Json args, tavrin_platform::CancellationToken cancel,
                                                       tavrin_agent::tool::OnUpdate) const {
  const std::string tool = f_.mcp_tool->name;
  if (!f_.read_only) {
    // Looked up afresh for each guarded call, as the bot may have been removed since the tool was
    // built.
    auto bot = f_.app->bot(f_.bot_id);
    if (!bot) co_return ToolError{"The bot is gone"};
    bool allowed = false;
    std::optional<std::string> reason;
    const auto settings = f_.app->auto_review();
    std::optional<model::AutoReviewRule> rule;
    // With Auto-review off, saved rules are not consulted, so even an allow rule does not let the
    // call through here.
    if (settings.is_enabled) rule = settings.rule_for(f_.plugin_id, tool);
    if (rule) {
      if (rule->behavior == "allow") {
        allowed = true;
      } else {
        // A rule that does not allow is no refusal: it skips the review and puts the question to
        // the user, with the rule as the reason.
        reason = "Your rule: " + rule->text;
      }
    } else {
      auto reviewing = review::review(f_.app, *bot, f_.chat_id, f_.trigger, f_.plugin_name, tool,
                                      f_.tool_description, args, false, cancel);
      const auto outcome = co_await std::move(reviewing);
      // Three outcomes: allow runs the call, ask brings a reason for the question, and no outcome
      // leads to a question without one.
      if (outcome && outcome->is_allow()) {
        allowed = true;
      } else if (outcome) {
        // A rule the review suggests is not offered: the question offers one
        // bound to exactly this tool.
        reason = std::get<review::Outcome::Ask>(outcome->value).reason;
      }
    }
    if (!allowed) {
      // Answered at once, because a question nobody can see would hold the turn until it expired.
      if (f_.unattended) {
        co_return ToolError{fmt::format(
            "{} needs the user's permission ({}), and nobody is here to give it. Report what you would do; the user "
            "can add an Auto-review rule allowing it.",
            tool, reason.value_or("Auto-review is off, so every change asks"))};
      }
      auto asking = ask(f_.app, f_.chat_id, f_.bot_id, f_.plugin_id, f_.plugin_name, tool,
                        permission_summary(tool, args), args, reason, cancel);
      const Decision decision = co_await std::move(asking);
      // Always needs no more work than Allow: await_answer has added the rule before the decision
      // arrives here.
      switch (decision) {
        case Decision::Allow:
        case Decision::Always:
          break;
        case Decision::Deny:
          co_return ToolError{
              fmt::format("The user did not allow {}. Do not retry it; ask what they want instead.", tool)};
        case Decision::Expired:
          co_return ToolError{
              fmt::format("Nobody answered the permission request for {} in time. Say what you needed and stop.", tool)};
        // Returned as a result rather than an error, with `terminate` set, since the user has
        // moved on and nothing went wrong.
        case Decision::Dismissed: {
          ToolResult r = ToolResult::text(fmt::format(
              "The user sent a new message instead of answering, so {} did not run. Follow that message.", tool));
          r.terminate = true;
          co_return r;
        }
      }
    }
  }

  // Arguments that are not an object are sent as no arguments at all.
  std::optional<Json> arguments;
  if (args.is_object()) arguments = args;
  std::optional<tavrin_platform::mcp::CallResult> result;
  std::string failure;
  // Handlers are tried in order, so cancellation and timeout must come before the general one to
  // keep their own messages.
  try {
    auto calling = f_.server->client->call_tool(tool, std::move(arguments), cancel, f_.call_limit);
    result = co_await std::move(calling);
  } catch (const tavrin_platform::Cancelled&) {
    co_return ToolError{"Stopped"};
  } catch (const tavrin_platform::TimedOut&) {
    co_return ToolError{fmt::format("{} took too long", tool)};
  } catch (const std::exception& e) {
    // Only noted here: co_await is not allowed inside a handler, and the token write below has to
    // happen for this failure too.
    failure = e.what();
  }
  // Done before the failure is reported, because a connection can renew its tokens and still have
  // the call fail; returning first would lose them.
  if (f_.server->auth) {
    auto persisting = persist_refreshed(*f_.app, f_.plugin_id, f_.server->server_name, f_.server->auth);
    co_await std::move(persisting);
  }
  if (!result) co_return ToolError{fmt::format("{} failed: {}", tool, failure)};

  ToolResult out;
  out.content = result_parts(*result);
  // The server's own error goes through result_parts as well, so its text is bounded and an empty
  // one reads "(no output)".
  if (result->is_error) {
    co_return ToolError{fmt::format("{} reported an error: {}", tool, out.text_content())};
  }
  out.details = Json{{"plugin_id", f_.plugin_id}, {"summary", "Used " + f_.plugin_name}, {"tool", tool}};
  co_return out;
}

}  // namespace tavrin::plugins::mcp
