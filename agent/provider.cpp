/*
 * Folds the streamed events of a model reply into one assistant message and carries a request from
 * opening to finished reply. `complete` creates an accumulator, has `open_stream` start the
 * provider's stream, then passes events to `apply` until Done, Error or the end of the stream. Raw
 * tool arguments gather in a map keyed by part index, apart from the message, and are parsed when
 * their call ends or, at the latest, in `finish`. `finish` moves the message out of the
 * accumulator, so it must be the last call.
 */
#include "agent/provider.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent/json.hpp"

namespace tavrin_agent::provider {

using types::AssistantPart;
using types::StopReason;

tavrin_platform::OrderedJson ToolSpec::to_json() const {
  tavrin_platform::OrderedJson j = tavrin_platform::OrderedJson::object();
  j["name"] = name;
  j["description"] = description;
  j["parameters"] = tavrin_platform::to_ordered(parameters);
  return j;
}

AssistantAccumulator::AssistantAccumulator(std::string provider, std::string model)
    : message_(types::AssistantMessage::empty(std::move(provider), std::move(model))) {}

namespace {

// Null when the index is past the end or the part is of another kind, so callers drop a mismatched
// delta. The pointer is into the vector and holds only until the vector grows.
template <class PartT>
PartT* part_at(std::vector<AssistantPart>& parts, std::size_t index) {
  if (index >= parts.size()) return nullptr;
  return parts[index].get_if<PartT>();
}

// Appends an empty part of kind PartT when `index` lies beyond the parts.
template <class PartT>
void open_if_beyond(std::vector<AssistantPart>& parts, std::size_t index) {
  // Adds one part at the end, whatever the index, so indices must arrive without gaps: with two
  // parts present, index 2 opens the third part, but index 5 would open it too and a lookup of 5
  // would still find nothing.
  if (index >= parts.size()) parts.emplace_back(PartT{});
}

}  // namespace

void AssistantAccumulator::apply(const AssistantEvent& event) {
  auto& parts = message_.parts;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::TextStart>) {
          open_if_beyond<AssistantPart::Text>(parts, e.index);
        } else if constexpr (std::is_same_v<E, event::ThinkingStart>) {
          open_if_beyond<AssistantPart::Thinking>(parts, e.index);
        } else if constexpr (std::is_same_v<E, event::TextDelta>) {
          // A delta whose start event never came still gets a part to land in.
          open_if_beyond<AssistantPart::Text>(parts, e.index);
          if (auto* p = part_at<AssistantPart::Text>(parts, e.index)) p->text.append(e.delta);
        } else if constexpr (std::is_same_v<E, event::ThinkingDelta>) {
          open_if_beyond<AssistantPart::Thinking>(parts, e.index);
          if (auto* p = part_at<AssistantPart::Thinking>(parts, e.index)) p->text.append(e.delta);
        } else if constexpr (std::is_same_v<E, event::ThinkingSignature>) {
          open_if_beyond<AssistantPart::Thinking>(parts, e.index);
          if (auto* p = part_at<AssistantPart::Thinking>(parts, e.index)) p->signature = e.signature;
        } else if constexpr (std::is_same_v<E, event::ToolCallStart>) {
          // The arguments are an empty object until the call ends, which keeps the message usable
          // while they stream in.
          if (e.index >= parts.size()) parts.emplace_back(types::ToolCall{e.id, e.name, Json::object()});
          // Creates the entry even if no delta follows, and a repeated start discards text
          // gathered earlier for this index.
          pending_arguments_[e.index].clear();
        } else if constexpr (std::is_same_v<E, event::ToolCallDelta>) {
          pending_arguments_[e.index] += e.delta;
        } else if constexpr (std::is_same_v<E, event::ToolCallEnd>) {
          finish_tool_call(e.index);
        } else if constexpr (std::is_same_v<E, event::ProviderBlock>) {
          if (e.index >= parts.size()) {
            parts.emplace_back(AssistantPart::ProviderBlock{e.block});
          } else {
            parts[e.index] = AssistantPart::ProviderBlock{e.block};
          }
        } else if constexpr (std::is_same_v<E, event::Done>) {
          message_.usage = e.usage;
          message_.stop_reason = e.stop_reason;
          done_ = true;
        } else if constexpr (std::is_same_v<E, event::Error>) {
          message_.stop_reason = e.kind == event::ErrorKind::Aborted ? StopReason::Aborted : StopReason::Error;
          message_.error_message = e.message;
          done_ = true;
        }
        // Start, TextEnd, ThinkingEnd and the server-tool events change nothing.
      },
      event.value);
}

void AssistantAccumulator::finish_tool_call(std::size_t index) {
  auto it = pending_arguments_.find(index);
  // A second end for the same call stops here and leaves the arguments already parsed untouched.
  if (it == pending_arguments_.end()) return;
  // The text is moved out first because erasing the entry destroys it.
  std::string text = std::move(it->second);
  pending_arguments_.erase(it);
  if (auto* call = part_at<types::ToolCall>(message_.parts, index)) {
    call->arguments = json::parse_streaming_json(text);
  }
}

types::AssistantMessage AssistantAccumulator::finish(bool aborted) && {
  while (!pending_arguments_.empty()) finish_tool_call(pending_arguments_.begin()->first);
  // Without a Done or Error event the stop reason is settled here: a fired token makes it Aborted,
  // anything else an Error.
  if (!done_) {
    if (aborted) {
      message_.stop_reason = StopReason::Aborted;
      message_.error_message = "Request aborted";
    } else {
      message_.stop_reason = StopReason::Error;
      message_.error_message = "Provider stream ended before completion";
    }
  }
  // Only a plain Stop is changed, so a reply with tool calls that ended in Error or Aborted keeps
  // that reason.
  if (message_.stop_reason == StopReason::Stop && !message_.tool_calls().empty())
    message_.stop_reason = StopReason::ToolUse;
  return std::move(message_);
}

Task<std::optional<AssistantStream>> open_stream(Provider& provider, ModelRequest request, CancellationToken cancel,
                                                 AssistantAccumulator& acc) {
  try {
    co_return co_await provider.stream(std::move(request), cancel);
  } catch (const boost::system::system_error& e) {
    // An aborted operation means the task itself is being abandoned, so it unwinds and is not
    // recorded as a failed reply.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    acc.apply(AssistantEvent::error(e.what()));
  } catch (const std::exception& e) {
    acc.apply(AssistantEvent::error(e.what()));
  }
  co_return std::nullopt;
}

Task<types::AssistantMessage> complete(Provider& provider, ModelRequest request, CancellationToken cancel) {
  AssistantAccumulator acc(provider.provider_id(), provider.model_id());
  std::optional<AssistantStream> stream = co_await open_stream(provider, std::move(request), cancel, acc);
  // Providers end their stream with an aborted error when the token fires,
  // so waiting for the next event cannot outlast a cancellation.
  while (stream && !acc.done()) {
    auto next = co_await stream->next();
    // The producer is gone; if it sent no Done or Error, `finish` supplies the stop reason.
    if (!next) break;
    acc.apply(*next);
  }
  stream.reset();
  co_return std::move(acc).finish(cancel.is_cancelled());
}

}  // namespace tavrin_agent::provider
