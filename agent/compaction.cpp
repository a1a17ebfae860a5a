/*
 * Builds a model-written summary to stand in for the older entries of a long conversation. compact
 * drives the work: find_cut_point picks the first entry to keep, chunk_by_tokens splits the
 * earlier history, and generate_summary turns each chunk into text and sends it through summarize.
 * The chunks must run in order, since each summary is fed into the request for the next chunk. A
 * turn split by the cut gets one more request for its early part, and the file lists are appended
 * last. The functions share no mutable state, and the first failed request ends the run.
 */
#include "agent/compaction.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/estimate.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::compaction {

using types::AgentMessage;
using types::StopReason;

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const without one would be private to this translation unit.
const std::string_view kSummarizerPrompt = R"TEXT(You are a context summarization assistant. Your task is to read a conversation between a user and an AI assistant, then produce a structured summary following the exact format specified.

Do NOT continue the conversation. Do NOT respond to any questions in the conversation. ONLY output the structured summary.)TEXT";

// Chosen by generate_summary when there is no earlier summary. It speaks of "the messages above",
// so it has to follow the conversation in the request.
const std::string_view kInitialInstructions = R"TEXT(The messages above are a conversation to summarize. Create a structured context checkpoint summary that another LLM will use to continue the work.

Use this EXACT format:

## Goal
[What is the user trying to accomplish? Can be multiple items if the session covers different tasks.]

## Constraints & Preferences
- [Any constraints, preferences, or requirements mentioned by user]
- [Or "(none)" if none were mentioned]

## Progress
### Done
- [x] [Completed tasks/changes]

### In Progress
- [ ] [Current work]

### Blocked
- [Issues preventing progress, if any]

## Key Decisions
- **[Decision]**: [Brief rationale]

## Next Steps
1. [Ordered list of what should happen next]

## Critical Context
- [Any data, examples, or references needed to continue]
- [Or "(none)" if not applicable]

Keep each section concise. Preserve exact file paths, function names, and error messages.)TEXT";

// The tag named here must stay the same as the one summarize writes around the earlier summary, or
// the model is pointed at a block that does not exist.
const std::string_view kUpdateInstructions = R"TEXT(The messages above are NEW conversation messages to incorporate into the existing summary provided in <previous-summary> tags.

Update the existing structured summary with new information. RULES:
- PRESERVE all existing information from the previous summary
- ADD new progress, decisions, and context from the new messages
- UPDATE the Progress section: move items from "In Progress" to "Done" when completed
- UPDATE "Next Steps" based on what was accomplished
- PRESERVE exact file paths, function names, and error messages
- If something is no longer relevant, you may remove it

Use this EXACT format:

## Goal
[Preserve existing goals, add new ones if the task expanded]

## Constraints & Preferences
- [Preserve existing, add new ones discovered]

## Progress
### Done
- [x] [Include previously done items AND newly completed items]

### In Progress
- [ ] [Current work - update based on progress]

### Blocked
- [Current blockers - remove if resolved]

## Key Decisions
- **[Decision]**: [Brief rationale] (preserve all previous, add new)

## Next Steps
1. [Update based on current state]

## Critical Context
- [Preserve important context, add new if needed]

Keep each section concise. Preserve exact file paths, function names, and error messages.)TEXT";

// Used for the early part of a split turn, whose summary is appended to the history summary under
// its own heading instead of being merged into it.
const std::string_view kSplitTurnInstructions = R"TEXT(This is the PREFIX of a turn that was too large to keep. The SUFFIX (recent work) is retained.

Summarize the prefix to provide context for the retained suffix:

## Original Request
[What did the user ask for in this turn?]

## Early Progress
- [Key decisions and work done in the prefix]

## Context for Suffix
- [Information needed to understand the retained recent work]

Be concise. Focus on what's needed to understand the kept suffix.)TEXT";

namespace {

// Longest tool output, in characters, that a summariser is shown.
constexpr std::size_t kToolResultChars = 4000;
// Smallest output limit of a summariser request.
constexpr std::uint64_t kMinSummaryTokens = 1024;

// The trailing blank line sets the summary off as its own paragraph when summary_as_llm appends
// it.
constexpr std::string_view kSummaryIntro =
    "The conversation before this point was compacted into the summary below. Continue from it as if you had "
    "lived through it.\n\n";

// Parts without text, such as images, are skipped and leave no blank line, because the separator
// is written only before a second or later text.
std::string joined_texts(const std::vector<types::ContentPart>& content) {
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    auto text = part.as_text();
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

void add_usage(types::Usage& total, const types::Usage& u) {
  total.input_tokens += u.input_tokens;
  total.output_tokens += u.output_tokens;
  total.cache_read_tokens += u.cache_read_tokens;
  total.cache_write_tokens += u.cache_write_tokens;
  total.total_tokens += u.total_tokens;
  // The total stays unset until some reply reports thinking tokens, so "not reported" remains
  // distinct from a reported zero.
  if (u.thinking_tokens) total.thinking_tokens = total.thinking_tokens.value_or(0) + *u.thinking_tokens;
  total.cost.input += u.cost.input;
  total.cost.output += u.cost.output;
  total.cost.cache_read += u.cost.cache_read;
  total.cost.cache_write += u.cost.cache_write;
  total.cost.total += u.cost.total;
}

// max(⌊tenths/10 × reserve⌋, 1024) without overflow for any reserve.
std::uint64_t output_limit(std::uint64_t reserve, std::uint64_t tenths) {
  // Dividing before multiplying keeps the product in range, and the second term restores what the
  // division dropped. For a reserve of 16384 and 8 tenths: 1638 * 8 = 13104, plus 4 * 8 / 10 = 3,
  // gives 13107. A reserve of 1000 gives 800, which is raised to 1024.
  const std::uint64_t scaled = reserve / 10 * tenths + reserve % 10 * tenths / 10;
  return scaled > kMinSummaryTokens ? scaled : kMinSummaryTokens;
}

// An empty message counts as none, so callers fall back to their own wording. The view points into
// `m`; callers copy it into a string while the reply is still alive.
std::optional<std::string_view> error_text(const types::AssistantMessage& m) {
  if (m.error_message && !m.error_message->empty()) return std::string_view(*m.error_message);
  return std::nullopt;
}

}  // namespace

// Tool results are not allowed as cut positions, since a kept result would then be separated from
// the call that produced it. With nothing but tool results, or no entries, the default cut at
// index 0 is returned.
CutPoint find_cut_point(std::span<const AgentMessage> messages, std::uint64_t keep) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (!messages[i].is<types::ToolResultMessage>()) candidates.push_back(i);
  if (candidates.empty()) return CutPoint{};

  // This default holds when the whole conversation stays below `keep`, or when no candidate
  // follows the entry where the sum is reached.
  std::size_t cut = candidates.front();
  std::uint64_t sum = 0;
  // Walks from the newest entry back until the sum reaches `keep`, then moves forward to the
  // nearest allowed position. With six entries of 10 tokens and a `keep` of 25, the sum reaches 30
  // at index 3; if that entry is a tool result and entry 4 is not, the cut is 4.
  for (std::size_t i = messages.size(); i-- > 0;) {
    sum += estimate::estimate_message_tokens(messages[i]);
    if (sum < keep) continue;
    for (auto c : candidates) {
      if (c >= i) {
        cut = c;
        break;
      }
    }
    break;
  }

  CutPoint out{cut, std::nullopt};
  // A user message opens a turn, so cutting right before it splits nothing.
  if (messages[cut].is<types::UserMessage>()) return out;
  // If no user message precedes the cut, the turn start stays unset and compact treats everything
  // before the cut as plain history.
  for (std::size_t i = cut; i-- > 0;) {
    if (messages[i].is<types::UserMessage>()) {
      out.turn_start_index = i;
      break;
    }
  }
  return out;
}

std::vector<std::span<const AgentMessage>> chunk_by_tokens(std::span<const AgentMessage> messages,
                                                           std::uint64_t budget) {
  // The returned spans are views into the caller's entries, which must outlive them.
  if (messages.empty() || budget == 0) return {messages};
  std::vector<std::span<const AgentMessage>> chunks;
  std::size_t start = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t tokens = estimate::estimate_message_tokens(messages[i]);
    // The `i > start` test prevents empty runs: an entry larger than the budget still gets placed.
    // With a budget of 100 and non-tool entries of 60, 50 and 30 tokens, 60 + 50 exceeds it, so
    // the runs are {60} and {50, 30}. A tool result never opens a run and stays with the entries
    // before it.
    if (i > start && sum + tokens > budget && !messages[i].is<types::ToolResultMessage>()) {
      chunks.push_back(messages.subspan(start, i - start));
      start = i;
      sum = 0;
    }
    sum += tokens;
  }
  chunks.push_back(messages.subspan(start));
  return chunks;
}

// Bracketed labels mark who produced each block, so the dialogue reaches the summariser as one
// text to read, not as messages to answer.
std::string serialize_conversation(std::span<const AgentMessage> messages) {
  std::string out;
  for (const auto& message : messages) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, types::UserMessage>) {
            out += "[User]\n";
            out += joined_texts(m.content);
            // Image data cannot be shown in plain text, so one note stands for however many images
            // the message has.
            for (const auto& part : m.content) {
              if (part.template is<types::ContentImage>()) {
                out += "\n(with an image)";
                break;
              }
            }
            out += "\n\n";
          } else if constexpr (std::is_same_v<M, types::AssistantMessage>) {
            out += "[Assistant]\n";
            // Parts other than text and tool calls are left out of the transcript.
            for (const auto& part : m.parts) {
              if (auto* t = part.template get_if<types::TextPart>()) {
                out += t->text.view();
                out += '\n';
              } else if (auto* c = part.template get_if<types::ToolCall>()) {
                out += "[Tool call: " + c->name + "(" + tavrin_platform::to_compact(c->arguments) + ")]\n";
              }
            }
            out += '\n';
          } else if constexpr (std::is_same_v<M, types::ToolResultMessage>) {
            out += "[Tool result: " + m.tool_name + (m.is_error ? ", error" : "") + "]\n";
            std::string text = joined_texts(m.content);
            // The length is measured in characters, not bytes, so the cut cannot fall inside a
            // multi-byte character. A text of exactly 4000 characters passes whole; one of 4001
            // keeps 4000 and gains the ellipsis.
            if (tavrin_platform::unicode::count_chars(text) > kToolResultChars) {
              out += tavrin_platform::unicode::take_chars(text, kToolResultChars);
              out += "…";
            } else {
              out += text;
            }
            out += "\n\n";
          } else {
            // The remaining alternative must offer `kind` and `data`, or this will not compile. An
            // entry made by summary_message lands here too, as "[compaction]" followed by its
            // JSON.
            out += "[" + m.kind + "]\n" + tavrin_platform::to_compact(m.data) + "\n\n";
          }
        },
        message.value);
  }
  return out;
}

// Looks at the calls alone, not at their results. Calls whose arguments are not an object, or
// whose "path" is missing, not a string or empty, are passed over. Repeated paths collapse because
// the targets are sets, and `ops` is added to, not cleared, so several ranges can be gathered in
// turn.
void extract_file_operations(std::span<const AgentMessage> messages, FileOperations& ops) {
  for (const auto& message : messages) {
    const auto* a = message.get_if<types::AssistantMessage>();
    if (!a) continue;
    for (const auto* call : a->tool_calls()) {
      if (!call->arguments.is_object()) continue;
      auto it = call->arguments.find("path");
      if (it == call->arguments.end() || !it->is_string()) continue;
      const auto& path = it->get_ref<const std::string&>();
      if (path.empty()) continue;
      if (call->name == "read") {
        ops.read.insert(path);
      } else if (call->name == "write" || call->name == "edit") {
        ops.modified.insert(path);
      }
    }
  }
}

std::string format_file_operations(const FileOperations& ops) {
  std::string out;
  bool header = false;
  for (const auto& path : ops.read) {
    if (ops.modified.contains(path)) continue;
    // The heading waits for the first path that is really listed; if every path read was also
    // modified, this section does not appear at all.
    if (!header) out += "\n\n## Files Read\n";
    header = true;
    out += "- " + path + "\n";
  }
  if (!ops.modified.empty()) {
    out += "\n\n## Files Modified\n";
    for (const auto& path : ops.modified) out += "- " + path + "\n";
  }
  return out;
}

Task<Result<Summary, std::string>> summarize(std::shared_ptr<provider::Provider> provider, std::string conversation,
                                std::optional<std::string> previous_summary, std::string instructions,
                                std::uint64_t max_tokens, request::RequestOptions options,
                                CancellationToken cancel) {
  // The instructions go last because they refer to the conversation as being above them.
  std::string text = "<conversation>\n" + conversation + "\n</conversation>\n\n";
  if (previous_summary) text += "<previous-summary>\n" + *previous_summary + "\n</previous-summary>\n\n";
  text += instructions;

  provider::ModelRequest request;
  request.system_prompt = std::string(kSummarizerPrompt);
  request.messages.push_back(types::UserMessage::text(std::move(text)));
  request.max_tokens = max_tokens;
  request.options = std::move(options);

  // The coroutine's own shared_ptr keeps the provider alive while this call is suspended.
  types::AssistantMessage reply = co_await provider::complete(*provider, std::move(request), cancel);

  // Any stop reason other than Error and Aborted is taken as a finished summary.
  if (reply.stop_reason == StopReason::Error) {
    co_return Err("Summarization failed: " + std::string(error_text(reply).value_or("Unknown error")));
  }
  if (reply.stop_reason == StopReason::Aborted) {
    co_return Err(std::string(error_text(reply).value_or("Summarization aborted")));
  }
  co_return Summary{std::string(tavrin_platform::unicode::trim(reply.text())), reply.usage};
}

Task<Result<Summary, std::string>> generate_summary(std::shared_ptr<provider::Provider> provider, std::vector<AgentMessage> chunk,
                                       CompactionSettings settings, std::optional<std::string> previous_summary,
                                       std::optional<std::string> custom_instructions,
                                       request::RequestOptions options, CancellationToken cancel) {
  // The presence of an earlier summary decides, not its content, and it must be tested before the
  // value is moved into summarize below.
  std::string instructions(previous_summary ? kUpdateInstructions : kInitialInstructions);
  if (custom_instructions) {
    // A focus made up of blanks only is ignored instead of leaving an empty heading in the
    // request.
    auto focus = tavrin_platform::unicode::trim(*custom_instructions);
    if (!focus.empty()) instructions += "\n\nAdditional focus: " + std::string(focus);
  }
  std::string text = serialize_conversation(chunk);
  const std::uint64_t limit = output_limit(settings.reserve_tokens, 8);
  co_return co_await summarize(std::move(provider), std::move(text), std::move(previous_summary),
                               std::move(instructions), limit, std::move(options), std::move(cancel));
}

Task<Result<std::optional<CompactionResult>, std::string>> compact(std::shared_ptr<provider::Provider> provider,
                                                      std::vector<AgentMessage> messages,
                                                      CompactionSettings settings,
                                                      std::optional<std::string> previous_summary,
                                                      std::optional<std::string> custom_instructions,
                                                      request::RequestOptions options, CancellationToken cancel) {
  using Out = Result<std::optional<CompactionResult>, std::string>;
  if (messages.empty()) co_return Out(std::nullopt);
  // The spans below view `messages`, which was taken by value and so lives in the coroutine frame
  // across every co_await.
  const std::span<const AgentMessage> all(messages);

  CompactionResult result;
  result.tokens_before = estimate::estimate_context_tokens(all).tokens;
  const CutPoint cut = find_cut_point(all, settings.keep_recent_tokens);
  result.first_kept_index = cut.first_kept_index;
  // History ends where the split turn begins, if there is one. With user messages at 0 and 2 and a
  // cut at assistant entry 5, history is 0 to 1, the turn prefix is 2 to 4, and entry 5 onwards is
  // kept.
  const std::size_t history_end = cut.turn_start_index.value_or(cut.first_kept_index);
  // With a split turn starting at index 0 the history is empty too, but its prefix still needs a
  // summary, so that case goes on.
  if (!cut.turn_start_index && history_end == 0) co_return Out(std::nullopt);

  FileOperations files;
  const auto history = all.first(history_end);
  extract_file_operations(history, files);

  // Carried through unchanged when the history is empty. Otherwise the first chunk updates it, and
  // each later chunk updates the result of the one before.
  std::optional<std::string> summary = std::move(previous_summary);
  if (!history.empty()) {
    for (auto chunk : chunk_by_tokens(history, settings.chunk_tokens)) {
      std::vector<AgentMessage> entries(chunk.begin(), chunk.end());
      // Provider, focus and options are copied because later requests need them again. The
      // moved-from `summary` is refilled after success, and a failure returns before it is read.
      auto part = co_await generate_summary(provider, std::move(entries), settings, std::move(summary),
                                            custom_instructions, options, cancel);
      if (!part) co_return Err(std::move(part).error());
      add_usage(result.usage, part->usage);
      summary = std::move(part->text);
    }
  }
  result.summary = summary ? std::move(*summary) : std::string("No prior history.");

  if (cut.turn_start_index) {
    const auto prefix = all.subspan(*cut.turn_start_index, cut.first_kept_index - *cut.turn_start_index);
    // Goes into the same sets as the history, so a file read there and edited here is listed as
    // modified only.
    extract_file_operations(prefix, files);
    if (!prefix.empty()) {
      std::string text = serialize_conversation(prefix);
      std::string instructions(kSplitTurnInstructions);
      // This request gets half of the reserve, against eight tenths for a history chunk: 8192
      // tokens for a reserve of 16384. The owner's extra focus is not passed on to it.
      const std::uint64_t limit = output_limit(settings.reserve_tokens, 5);
      auto turn = co_await summarize(provider, std::move(text), std::nullopt, std::move(instructions), limit, options,
                                     cancel);
      if (!turn) co_return Err(std::move(turn).error());
      add_usage(result.usage, turn->usage);
      result.summary += "\n\n---\n\n**Turn Context (split turn):**\n\n" + turn->text;
    }
  }

  // Appended after the last request, so the model neither sees nor rewrites the lists of this run.
  result.summary += format_file_operations(files);
  co_return Out(std::optional<CompactionResult>(std::move(result)));
}

// The "summary" key is what summary_as_llm looks up, so both must change together.
AgentMessage summary_message(std::string summary, std::uint64_t tokens_before) {
  Json data = Json::object();
  data["summary"] = std::move(summary);
  data["tokens_before"] = tokens_before;
  return AgentMessage(types::CustomMessage{"compaction", std::move(data), now_ms()});
}

types::LlmMessage summary_as_llm(const Json& data, std::uint64_t timestamp) {
  std::string text(kSummaryIntro);
  // The type checks let data of another shape yield the introduction alone instead of a JSON
  // exception.
  if (data.is_object()) {
    auto it = data.find("summary");
    if (it != data.end() && it->is_string()) text += it->get_ref<const std::string&>();
  }
  types::UserMessage message;
  message.content.push_back(types::ContentPart::text(std::move(text)));
  message.timestamp = timestamp;
  return types::LlmMessage(std::move(message));
}

}  // namespace tavrin_agent::compaction
