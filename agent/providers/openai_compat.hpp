// Model client for endpoints that speak the OpenAI chat-completions
// protocol with streaming: one POST to "{base}/chat/completions", answered
// with server-sent events of JSON chunks that become assistant events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/providers/streaming.hpp"
#include "agent/types.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/sse.hpp"

namespace tavrin_agent::providers::openai_compat {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

class OpenAiCompatProvider : public provider::Provider {
 public:
  // Trailing "/" of `base_url` are removed.
  OpenAiCompatProvider(std::string provider_id, std::string base_url, std::string api_key, std::string model);

  std::string provider_id_;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::shared_ptr<tavrin_platform::http::Client> client;
  std::uint64_t max_retry_delay_ms = 60000;
  const models::ModelInfo* model_info_ = nullptr;
  std::uint32_t max_retries = 2;
  bool supports_images_ = true;
  std::optional<types::ThinkingLevel> thinking;

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model; }
  bool supports_images() const override { return supports_images_; }
  const models::ModelInfo* model_info() const override { return model_info_; }
  Task<provider::AssistantStream> stream(provider::ModelRequest request, CancellationToken cancel) override;

  // The JSON body for `request`.
  Json body(const provider::ModelRequest& request) const;
};

// {"type":"image_url","image_url":{"url":"data:{mime};base64,{data}"}}
Json image_part(std::string_view data, std::string_view mime_type);

// Turns the chunks of one reply into events; part indices are given in the
// order parts open.
class StreamState {
 public:
  // Reads one event of the body: the "[DONE]" marker, or a chunk of JSON
  // (repaired when it does not parse as sent, passed over when even that
  // fails). A chunk with an "error" member fails the reply.
  StreamStep read(const tavrin_platform::sse::SseEvent& event);
  // The events that end the reply once the body has ended: the parts still
  // open closed, then Done (usage priced with `info` when given); or the
  // Error of a body cut short, with neither a finish reason nor the end
  // marker; none after a failure, whose Error was read already.
  std::vector<provider::AssistantEvent> finish(const models::ModelInfo* info);

  void close_text();
  void close_thinking();
  void close_tool_calls();
  void apply_chunk(const Json& chunk);

  std::optional<std::size_t> text;
  std::optional<std::size_t> thinking;
  types::Usage usage;
  std::map<std::uint64_t, std::size_t> tool_parts;
  std::vector<std::size_t> open_tool_calls;
  std::size_t next_index = 0;
  std::optional<types::StopReason> stop_reason;
  // Whether the "[DONE]" marker arrived.
  bool done_marker = false;
  bool failed = false;

 private:
  void send(provider::AssistantEvent e) { out_.push_back(std::move(e)); }
  // The events made since the last read.
  std::vector<provider::AssistantEvent> out_;
};

}  // namespace tavrin_agent::providers::openai_compat
