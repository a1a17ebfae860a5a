// Fakes for running whole conversations: a provider that plays back
// scripted events, a sink that records every event, and small tools.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_loop.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "support/async.hpp"

namespace tavrin_agent_test {

using namespace tavrin_agent;
using provider::AssistantEvent;
using E = provider::AssistantEvent;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

// One step of a scripted reply.
struct Step {
  enum Kind { Send, WaitForCancel, Sleep } kind = Send;
  AssistantEvent event;
  std::chrono::milliseconds delay{0};
};
inline Step send(AssistantEvent e) { return Step{Step::Send, std::move(e), {}}; }
inline Step wait_for_cancel() { return Step{Step::WaitForCancel, {}, {}}; }
inline Step sleep_ms(int ms) { return Step{Step::Sleep, {}, std::chrono::milliseconds(ms)}; }
using Script = std::vector<Step>;

inline Script text_reply(const std::string& text) {
  return {send(E::Start{}), send(E::TextStart{0}), send(E::TextDelta{0, text}), send(E::TextEnd{0}),
          send(E::Done{types::Usage{}, types::StopReason::Stop})};
}

struct CallSpec {
  std::string id, name, args;
};
inline Script tool_reply(const std::vector<CallSpec>& calls, types::StopReason stop = types::StopReason::ToolUse) {
  Script s{send(E::Start{})};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    s.push_back(send(E::ToolCallStart{i, calls[i].id, calls[i].name}));
    s.push_back(send(E::ToolCallDelta{i, calls[i].args}));
    s.push_back(send(E::ToolCallEnd{i}));
  }
  s.push_back(send(E::Done{types::Usage{}, stop}));
  return s;
}

// Plays back one script per stream call, from a task of its own, the way
// real clients do; a cancelled token ends a reply with "Request aborted".
class ScriptedProvider : public provider::Provider {
 public:
  explicit ScriptedProvider(std::vector<Script> scripts, std::string id = "scripted")
      : scripts_(scripts.begin(), scripts.end()), id_(std::move(id)) {}
  ~ScriptedProvider() override { tavrin_test::end_tasks(replies_); }

  std::string provider_id() const override { return id_; }
  std::string model_id() const override { return "model-1"; }
  bool supports_images() const override { return true; }

  Task<provider::AssistantStream> stream(provider::ModelRequest request, CancellationToken cancel) override {
    Script script;
    {
      std::lock_guard g(mu_);
      requests_.push_back(std::move(request));
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script = {send(AssistantEvent::error("no scripted reply left"))};
      }
    }
    auto [tx, rx] = tavrin_platform::channel<AssistantEvent>(provider::kStreamCapacity);
    auto ex = co_await boost::asio::this_coro::executor;
    replies_.spawn(ex, play(std::move(script), std::move(tx), cancel), "scripted reply");
    co_return provider::channel_stream(std::move(rx));
  }

  std::vector<provider::ModelRequest> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  static Task<void> play(Script script, tavrin_platform::Sender<AssistantEvent> tx, CancellationToken cancel) {
    for (auto& step : script) {
      if (cancel.is_cancelled()) break;
      if (step.kind == Step::WaitForCancel) {
        co_await cancel.cancelled();
        break;
      }
      if (step.kind == Step::Sleep) {
        if (!co_await tavrin_platform::sleep_for(step.delay, cancel)) break;
        continue;
      }
      if (!co_await tx.send(std::move(step.event))) co_return;
    }
    if (cancel.is_cancelled()) co_await tx.send(AssistantEvent::aborted());
  }

  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<provider::ModelRequest> requests_;
  std::string id_;
  tavrin_platform::TaskGroup replies_{"scripted provider"};
};

class RecordingSink : public agent_loop::EventSink {
 public:
  std::function<void(const types::AgentEvent&)> on_each;
  Task<void> on_event(const types::AgentEvent& e) override {
    {
      std::lock_guard g(mu_);
      events_.push_back(e);
    }
    if (on_each) on_each(e);
    co_return;
  }
  std::vector<types::AgentEvent> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // Kind names, with the message role or tool call id where that helps.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string n(types::kind_name(e));
      auto role = [](const types::AgentMessage& m) {
        switch (m.value.index()) {
          case 0: return ":user";
          case 1: return ":assistant";
          case 2: return ":tool";
          default: return ":custom";
        }
      };
      if (auto* s = e.get_if<types::AgentEvent::MessageStart>()) n += role(s->message);
      if (auto* s = e.get_if<types::AgentEvent::MessageEnd>()) n += role(s->message);
      if (auto* s = e.get_if<types::AgentEvent::ToolExecutionStart>()) n += ":" + s->tool_call_id;
      if (auto* s = e.get_if<types::AgentEvent::ToolExecutionUpdate>()) n += ":" + s->tool_call_id;
      if (auto* s = e.get_if<types::AgentEvent::ToolExecutionEnd>()) n += ":" + s->tool_call_id;
      out.push_back(std::move(n));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<types::AgentEvent> events_;
};

// A tool driven by a function; the schema takes an object with any fields.
class FnTool : public tool::Tool {
 public:
  using Fn = std::function<Task<tool::ToolOutcome>(Json, CancellationToken, tool::OnUpdate)>;
  FnTool(std::string name, Fn fn, Json schema = Json{{"type", "object"}},
         std::optional<tool::ExecutionMode> mode = std::nullopt)
      : name_(std::move(name)), fn_(std::move(fn)), schema_(std::move(schema)), mode_(mode) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "A test tool."; }
  Json parameters() const override { return schema_; }
  std::optional<tool::ExecutionMode> execution_mode() const override { return mode_; }
  Task<tool::ToolOutcome> execute(std::string, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override {
    {
      std::lock_guard g(mu_);
      seen_args_.push_back(args);
    }
    co_return co_await fn_(std::move(args), std::move(cancel), std::move(on_update));
  }
  std::vector<Json> seen_args() const {
    std::lock_guard g(mu_);
    return seen_args_;
  }

 private:
  std::string name_;
  Fn fn_;
  Json schema_;
  std::optional<tool::ExecutionMode> mode_;
  mutable std::mutex mu_;
  mutable std::vector<Json> seen_args_;
};

inline std::shared_ptr<FnTool> echo_tool(std::string name = "echo") {
  return std::make_shared<FnTool>(name, [name](Json args, CancellationToken, tool::OnUpdate) -> Task<tool::ToolOutcome> {
    co_return tool::ToolResult::text(name + " " + tavrin_platform::to_compact(args));
  });
}

}  // namespace tavrin_agent_test
