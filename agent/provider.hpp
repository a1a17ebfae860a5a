// The interface every model client implements, the request it is given,
// the events of a streamed reply and the accumulator that folds them into
// an assistant message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/models.hpp"
#include "agent/request.hpp"
#include "agent/types.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::provider {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

// A tool's declaration sent to a model.
struct ToolSpec {
  std::string name;
  std::string description;
  Json parameters;
  // {"name","description","parameters"} in that order.
  tavrin_platform::OrderedJson to_json() const;
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

struct ModelRequest {
  std::string system_prompt;
  std::vector<types::LlmMessage> messages;
  std::vector<ToolSpec> tools;
  std::vector<std::uint64_t> cache_points;
  std::optional<std::uint64_t> max_tokens;
  request::RequestOptions options;
};

// One step of a streamed reply; parts are addressed by their index in the
// reply's parts.
namespace event {
struct Start {
  friend bool operator==(const Start&, const Start&) = default;
};
struct TextStart {
  std::size_t index = 0;
  friend bool operator==(const TextStart&, const TextStart&) = default;
};
struct TextDelta {
  std::size_t index = 0;
  std::string delta;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct TextEnd {
  std::size_t index = 0;
  friend bool operator==(const TextEnd&, const TextEnd&) = default;
};
struct ThinkingStart {
  std::size_t index = 0;
  friend bool operator==(const ThinkingStart&, const ThinkingStart&) = default;
};
struct ThinkingDelta {
  std::size_t index = 0;
  std::string delta;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct ThinkingEnd {
  std::size_t index = 0;
  friend bool operator==(const ThinkingEnd&, const ThinkingEnd&) = default;
};
struct ThinkingSignature {
  std::size_t index = 0;
  std::string signature;
  friend bool operator==(const ThinkingSignature&, const ThinkingSignature&) = default;
};
struct ToolCallStart {
  std::size_t index = 0;
  std::string id;
  std::string name;
  friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
};
struct ToolCallDelta {
  std::size_t index = 0;
  std::string delta;  // raw JSON text
  friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};
struct ToolCallEnd {
  std::size_t index = 0;
  friend bool operator==(const ToolCallEnd&, const ToolCallEnd&) = default;
};
// A tool the provider runs itself; display only, no part.
struct ServerToolStart {
  std::string id;
  std::string name;
  std::string input;
  friend bool operator==(const ServerToolStart&, const ServerToolStart&) = default;
};
struct ServerToolEnd {
  std::string id;
  std::string name;
  std::string input;
  std::string summary;
  friend bool operator==(const ServerToolEnd&, const ServerToolEnd&) = default;
};
struct ProviderBlock {
  std::size_t index = 0;
  Json block;
  friend bool operator==(const ProviderBlock&, const ProviderBlock&) = default;
};
struct Done {
  types::Usage usage;
  types::StopReason stop_reason = types::StopReason::Stop;
  friend bool operator==(const Done&, const Done&) = default;
};
enum class ErrorKind : std::uint8_t { Error = 0, Aborted = 1 };
struct Error {
  ErrorKind kind = ErrorKind::Error;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace event

struct AssistantEvent
    : types::OneOf<event::Start, event::TextStart, event::TextDelta, event::TextEnd, event::ThinkingStart,
                   event::ThinkingDelta, event::ThinkingEnd, event::ThinkingSignature, event::ToolCallStart,
                   event::ToolCallDelta, event::ToolCallEnd, event::ServerToolStart, event::ServerToolEnd,
                   event::ProviderBlock, event::Done, event::Error> {
  using Start = event::Start;
  using TextStart = event::TextStart;
  using TextDelta = event::TextDelta;
  using TextEnd = event::TextEnd;
  using ThinkingStart = event::ThinkingStart;
  using ThinkingDelta = event::ThinkingDelta;
  using ThinkingEnd = event::ThinkingEnd;
  using ThinkingSignature = event::ThinkingSignature;
  using ToolCallStart = event::ToolCallStart;
  using ToolCallDelta = event::ToolCallDelta;
  using ToolCallEnd = event::ToolCallEnd;
  using ServerToolStart = event::ServerToolStart;
  using ServerToolEnd = event::ServerToolEnd;
  using ProviderBlock = event::ProviderBlock;
  using Done = event::Done;
  using Error = event::Error;
  using ErrorKind = event::ErrorKind;
  using OneOf::OneOf;

  static AssistantEvent error(std::string message) { return Error{ErrorKind::Error, std::move(message)}; }
  static AssistantEvent aborted(std::string message = "Request aborted") {
    return Error{ErrorKind::Aborted, std::move(message)};
  }
};

// Capacity of the channel between a client's stream task and its reader.
inline constexpr std::size_t kStreamCapacity = 64;

// The event stream of one reply: awaits events one by one; ends when the
// producing task has dropped its sender.
class AssistantStream {
 public:
  AssistantStream() = default;
  explicit AssistantStream(tavrin_platform::Receiver<AssistantEvent> rx) : rx_(std::move(rx)) {}
  Task<std::optional<AssistantEvent>> next() { return rx_.recv(); }

 private:
  tavrin_platform::Receiver<AssistantEvent> rx_;
};

inline AssistantStream channel_stream(tavrin_platform::Receiver<AssistantEvent> rx) {
  return AssistantStream(std::move(rx));
}

// A model client. Shared by reference count and usable from any thread.
// `stream` never fails: every failure is one Error event ending the stream.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string provider_id() const = 0;
  virtual std::string model_id() const = 0;
  virtual bool supports_images() const = 0;
  virtual const models::ModelInfo* model_info() const { return nullptr; }
  virtual Task<AssistantStream> stream(ModelRequest request, CancellationToken cancel) = 0;
};

// Folds the events of one reply into an assistant message that is whole
// and usable at every moment.
class AssistantAccumulator {
 public:
  AssistantAccumulator(std::string provider, std::string model);

  void apply(const AssistantEvent& event);
  // The reply so far (cheap: text parts share their bytes).
  types::AssistantMessage message() const { return message_; }
  const types::AssistantMessage& peek() const { return message_; }
  bool done() const { return done_; }
  // Parses leftover tool arguments and settles the stop reason; `aborted`
  // tells whether the caller's token had fired.
  types::AssistantMessage finish(bool aborted) &&;

 private:
  void finish_tool_call(std::size_t index);

  types::AssistantMessage message_;
  std::map<std::size_t, std::string> pending_arguments_;
  bool done_ = false;
};

// Opens the stream of one request. A failure to open it is applied to
// `acc` as an error event and gives no stream; an abandoned task unwinds
// instead.
Task<std::optional<AssistantStream>> open_stream(Provider& provider, ModelRequest request, CancellationToken cancel,
                                                 AssistantAccumulator& acc);

// Streams one request to its end and returns the whole reply, for callers
// that do not show a reply while it streams. A failure to start is an
// Error reply; an abandoned task unwinds instead.
Task<types::AssistantMessage> complete(Provider& provider, ModelRequest request, CancellationToken cancel);

}  // namespace tavrin_agent::provider
