/*
 * Rewrites a conversation for one target model in two passes. The first turns each input message
 * into exactly one message, so an index in the second pass is also the input position. Id rewrites
 * made in a reply are collected in a list that tool results look up, so a call has to come before
 * its result. The second pass drops failed replies and inserts error results for calls left
 * unanswered.
 */
#include "agent/transform.hpp"

#include <algorithm>

namespace tavrin_agent::transform {

using namespace types;

std::vector<ContentPart> replace_images(const std::vector<ContentPart>& parts, std::string_view placeholder) {
  std::vector<ContentPart> out;
  out.reserve(parts.size());
  bool last_is_placeholder = false;
  for (const auto& p : parts) {
    if (const auto* t = p.get_if<ContentText>()) {
      // A different text resets the flag, so image, image, "x", image becomes placeholder, "x",
      // placeholder.
      last_is_placeholder = t->text == placeholder;
      out.push_back(p);
    } else if (!last_is_placeholder) {
      out.push_back(ContentPart::text(std::string(placeholder)));
      last_is_placeholder = true;
    }
  }
  return out;
}

namespace {

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

using IdMap = std::vector<std::pair<std::string, std::string>>;

AssistantMessage rebuild_assistant(const AssistantMessage& m, const TransformTarget& target, IdMap& ids) {
  const bool same = m.provider == target.provider && m.model == target.model;
  AssistantMessage out = m;
  out.parts.clear();
  for (const auto& part : m.parts) {
    if (part.is<TextPart>()) {
      out.parts.push_back(part);
    } else if (const auto* th = part.get_if<ThinkingPart>()) {
      // For the same provider and model, a signature keeps the part even when its text is blank;
      // without one, blank thinking is dropped.
      if (same && th->signature && !th->signature->empty()) {
        out.parts.push_back(part);
      } else if (is_blank(th->text.view())) {
        // nothing worth keeping
      } else if (same) {
        out.parts.push_back(part);
      } else {
        out.parts.push_back(TextPart{th->text});
      }
    } else if (const auto* call = part.get_if<ToolCall>()) {
      ToolCall copy = *call;
      if (!same && target.normalize_tool_call_id) {
        std::string id = target.normalize_tool_call_id(call->id);
        // Only real changes are recorded; a result whose id is not in the list keeps it.
        if (id != call->id) {
          ids.emplace_back(call->id, id);
          copy.id = std::move(id);
        }
      }
      out.parts.push_back(std::move(copy));
    } else if (same) {
      out.parts.push_back(part);  // provider block, only for its own client
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, LlmMessage>> transform_messages_with_origins(const std::vector<LlmMessage>& messages,
                                                                              const TransformTarget& target) {
  // Pass 1: one message per input message.
  std::vector<LlmMessage> first;
  first.reserve(messages.size());
  IdMap ids;
  for (const auto& msg : messages) {
    if (const auto* u = msg.get_if<UserMessage>()) {
      UserMessage copy = *u;
      if (!target.supports_images) copy.content = replace_images(u->content, kUserImagePlaceholder);
      first.emplace_back(std::move(copy));
    } else if (const auto* a = msg.get_if<AssistantMessage>()) {
      first.emplace_back(rebuild_assistant(*a, target, ids));
    } else {
      ToolResultMessage copy = msg.get<ToolResultMessage>();
      if (!target.supports_images) copy.content = replace_images(copy.content, kToolImagePlaceholder);
      for (const auto& [old_id, new_id] : ids) {
        if (old_id == copy.tool_call_id) {
          copy.tool_call_id = new_id;
          break;
        }
      }
      first.emplace_back(std::move(copy));
    }
  }

  // Pass 2: leave out failed replies and answer every unanswered call.
  std::vector<std::pair<std::size_t, LlmMessage>> out;
  out.reserve(first.size());
  std::vector<std::pair<std::string, std::string>> pending;  // id, name
  std::vector<std::string> seen;
  // Closes the open reply: a pending call whose id is not in seen gets an error result. With calls
  // a and b and only a answered, the result for b goes right after that of a and takes its origin.
  // Clearing both lists keeps one reply's ids from counting for the next.
  const auto settle = [&] {
    for (const auto& [id, name] : pending) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      ToolResultMessage r;
      r.tool_call_id = id;
      r.tool_name = name;
      r.content.push_back(ContentPart::text(std::string(kMissingResultText)));
      r.details = nullptr;
      r.is_error = true;
      r.timestamp = now_ms();
      // A call becomes pending only when its reply also goes into out, so out has an entry by the
      // time this runs.
      const std::size_t origin = out.empty() ? 0 : out.back().first;
      out.emplace_back(origin, LlmMessage(std::move(r)));
    }
    pending.clear();
    seen.clear();
  };
  for (std::size_t i = 0; i < first.size(); ++i) {
    auto& msg = first[i];
    if (msg.is<UserMessage>()) {
      settle();
      out.emplace_back(i, std::move(msg));
    } else if (auto* a = msg.get_if<AssistantMessage>()) {
      settle();
      // Placed after settle and before the calls are queued: the earlier reply still gets its
      // missing results, and the dropped one gets none inserted.
      if (a->stop_reason == StopReason::Error || a->stop_reason == StopReason::Aborted) continue;
      // Has to come before the move below, because the pointers reach into msg.
      for (const auto* call : a->tool_calls()) pending.emplace_back(call->id, call->name);
      out.emplace_back(i, std::move(msg));
    } else {
      seen.push_back(msg.get<ToolResultMessage>().tool_call_id);
      out.emplace_back(i, std::move(msg));
    }
  }
  // The conversation may end with calls still open and no later message to settle them.
  settle();
  return out;
}

std::vector<LlmMessage> transform_messages(const std::vector<LlmMessage>& messages, const TransformTarget& target) {
  auto with = transform_messages_with_origins(messages, target);
  std::vector<LlmMessage> out;
  out.reserve(with.size());
  for (auto& [origin, msg] : with) out.push_back(std::move(msg));
  return out;
}

}  // namespace tavrin_agent::transform
