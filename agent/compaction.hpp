// Compaction of a long conversation: where to cut it so that the newest
// part stays verbatim, the older part in summariser-sized chunks and as
// plain text, the files its tool calls touched, and the model-written
// summary that replaces it. The owner decides when to compact and stores
// the result; nothing here keeps state or changes the conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.hpp"
#include "agent/request.hpp"
#include "agent/types.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::compaction {

using tavrin_platform::CancellationToken;
using tavrin_platform::Err;
using tavrin_platform::Result;
using tavrin_platform::Task;

struct CutPoint {
  std::size_t first_kept_index = 0;
  // Set when the cut falls inside a turn: the user message that began it.
  std::optional<std::size_t> turn_start_index;
  friend bool operator==(const CutPoint&, const CutPoint&) = default;
};

struct FileOperations {
  std::set<std::string> read;
  std::set<std::string> modified;
  friend bool operator==(const FileOperations&, const FileOperations&) = default;
};

// The cut that keeps at least `keep` estimated tokens of the newest
// entries; never between a tool call and its results.
CutPoint find_cut_point(std::span<const types::AgentMessage> messages, std::uint64_t keep);

// Consecutive runs of about `budget` estimated tokens each, together
// covering `messages` in order. A run starts only at an entry that is not
// a tool result, so one can exceed the budget. No entries or a budget of 0
// give one run holding everything.
std::vector<std::span<const types::AgentMessage>> chunk_by_tokens(std::span<const types::AgentMessage> messages,
                                                                  std::uint64_t budget);

// The entries as plain text for a summariser.
std::string serialize_conversation(std::span<const types::AgentMessage> messages);

// Adds the paths that "read", "write" and "edit" calls of the entries took.
void extract_file_operations(std::span<const types::AgentMessage> messages, FileOperations& ops);

// "## Files Read" (paths read but not modified) and "## Files Modified"
// sections to append to a summary; empty when no file was touched.
std::string format_file_operations(const FileOperations& ops);

// The summariser's fixed texts.
extern const std::string_view kSummarizerPrompt;
extern const std::string_view kInitialInstructions;
extern const std::string_view kUpdateInstructions;
extern const std::string_view kSplitTurnInstructions;

struct CompactionSettings {
  std::uint64_t reserve_tokens = 16384;
  std::uint64_t keep_recent_tokens = 20000;
  std::uint64_t chunk_tokens = 0;  // 0: the whole history in one request
  bool enabled = true;             // for the owner; `compact` ignores it
  friend bool operator==(const CompactionSettings&, const CompactionSettings&) = default;
};

struct CompactionResult {
  std::string summary;
  std::size_t first_kept_index = 0;
  std::uint64_t tokens_before = 0;
  types::Usage usage;  // summed over every summariser call
  friend bool operator==(const CompactionResult&, const CompactionResult&) = default;
};

struct Summary {
  std::string text;
  types::Usage usage;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// One summariser call over `conversation` (already plain text), updating
// `previous_summary` when given. Fails with "Summarization failed: {}",
// the cancellation message or "Summarization aborted".
Task<Result<Summary, std::string>> summarize(std::shared_ptr<provider::Provider> provider, std::string conversation,
                                std::optional<std::string> previous_summary, std::string instructions,
                                std::uint64_t max_tokens, request::RequestOptions options,
                                CancellationToken cancel);

// Summarises one chunk: initial instructions without a previous summary,
// update instructions with one, plus the owner's extra focus when given.
Task<Result<Summary, std::string>> generate_summary(std::shared_ptr<provider::Provider> provider,
                                       std::vector<types::AgentMessage> chunk, CompactionSettings settings,
                                       std::optional<std::string> previous_summary,
                                       std::optional<std::string> custom_instructions,
                                       request::RequestOptions options, CancellationToken cancel);

// Summarises everything before the cut (in chunks, then the cut turn's
// prefix on its own). nullopt when there is nothing to summarise.
Task<Result<std::optional<CompactionResult>, std::string>> compact(std::shared_ptr<provider::Provider> provider,
                                                      std::vector<types::AgentMessage> messages,
                                                      CompactionSettings settings,
                                                      std::optional<std::string> previous_summary,
                                                      std::optional<std::string> custom_instructions,
                                                      request::RequestOptions options, CancellationToken cancel);

// The conversation entry that stands for the summarised part: Custom of
// kind "compaction" with {"summary", "tokens_before"}, stamped now.
types::AgentMessage summary_message(std::string summary, std::uint64_t tokens_before);

// What a model sees of a summary entry, from the entry's data: a user
// message introducing the summary (empty when the data holds none).
types::LlmMessage summary_as_llm(const Json& data, std::uint64_t timestamp);

}  // namespace tavrin_agent::compaction
