/*
 * Drives an agent run as a chain of coroutines on one strand. run_agent_loop_continue checks the
 * context, then run_loop repeats turns: it adds pending messages, streams a reply, runs the
 * reply's tool calls and appends their results for the next request. The context is what the model
 * will see, while new_messages collects what this run added and is returned at the end. Tool
 * failures become error results that the model can read, and failing hooks fall back to defaults,
 * but an operation_aborted error unwinds the whole run.
 */
#include "agent/agent_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "agent/schema.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"

namespace tavrin_agent::agent_loop {

using provider::AssistantAccumulator;
using provider::AssistantEvent;
using tool::ToolResult;
using types::StopReason;
namespace ev = types::agent_event;

namespace {

constexpr std::string_view kLogTarget = "tavrin_agent::agent_loop";

// Asio reports an abandoned coroutine as operation_aborted. Catch blocks that turn errors into
// warnings or results must test for it first and rethrow, or the run would carry on after its
// owner dropped it.
bool is_abandonment(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// Runs an owner callback; a hook that throws counts as giving its default
// answer, so the run goes on (abandoning the run still unwinds it).
template <class T>
Task<T> guarded(Task<T> task, std::string_view hook, const T* fallback = nullptr) {
  try {
    co_return co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (is_abandonment(e)) throw;
    tavrin_platform::log::warn(kLogTarget, "loop hook failed", {{"hook", std::string(hook)}, {"error", e.what()}});
  } catch (const std::exception& e) {
    tavrin_platform::log::warn(kLogTarget, "loop hook failed", {{"hook", std::string(hook)}, {"error", e.what()}});
  }
  // Without a fallback the default answer is a value-initialized T: false for a bool, nullopt for
  // an optional, an empty vector for messages. The fallback is read only here, after the hook has
  // failed, so it must outlive the await.
  co_return fallback ? *fallback : T{};
}

// convert_to_llm is a plain call and not a Task, so it can't go through guarded and has its own
// catch. On failure the same span goes through the standard conversion, so a request can still be
// built.
std::vector<types::LlmMessage> convert(LoopHooks& hooks, std::span<const AgentMessage> msgs) {
  try {
    return hooks.convert_to_llm(msgs);
  } catch (const std::exception& e) {
    tavrin_platform::log::warn(kLogTarget, "loop hook failed", {{"hook", "convert_to_llm"}, {"error", e.what()}});
    return types::to_llm_messages(msgs.data(), msgs.size());
  }
}

}  // namespace

// The trailing return covers values outside the enum; a new enumerator needs its own case or it
// will yield an empty text.
std::string_view to_string(LoopError e) {
  switch (e) {
    case LoopError::NoMessages: return "Cannot continue: no messages in context";
    case LoopError::LastIsAssistant: return "Cannot continue from message role: assistant";
  }
  return "";
}

// The lock stays held through the channel send, so a full channel also holds back other callers.
// An abandonment thrown by the sink leaves before the channel send, while other sink failures
// still let the event reach the channel.
Task<void> Emitter::send(AgentEvent event) const {
  // Calls running together take turns: a sink never sees two events at
  // once, and each event is through the sink and the channel before the
  // next starts.
  auto turn = co_await order_->lock();
  if (sink_) {
    try {
      co_await sink_->on_event(event);
    } catch (const std::exception& e) {
      const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
      if (system && is_abandonment(*system)) throw;
      // A failing sink reports nothing to the loop, which goes on.
      tavrin_platform::log::warn(kLogTarget, "event sink failed", {{"error", e.what()}});
    }
  }
  co_await events_.send(std::move(event));
}

// ------------------------------------------------------------ tool calls

ToolResult error_result(std::string text) {
  ToolResult r = ToolResult::text(std::move(text));
  // Sets details to an empty object explicitly, so readers of an error result find an object
  // there.
  r.details = Json::object();
  return r;
}

// Brings the argument forms to one shape before any tool sees them. Null becomes {}, an object
// passes unchanged, and the string "{\"a\":1}" is parsed into an object. The string "[1]" parses
// but is no object, so it fails with the original text in the message, as does text that isn't
// JSON.
Result<Json, std::string> validate_arguments(const Json& arguments) {
  if (arguments.is_null()) return Json::object();
  if (arguments.is_object()) return arguments;
  if (arguments.is_string()) {
    const auto& text = arguments.get_ref<const std::string&>();
    Json parsed = tavrin_platform::try_parse_json(text);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    return Err("Tool arguments are not a JSON object: " + text);
  }
  return Err("Tool arguments are not a JSON object: " + tavrin_platform::to_compact(arguments));
}

// The run may end on tool results only when every call in the batch asks for it. With two calls of
// which one sets terminate, the answer is false and the model gets another turn. An empty batch is
// false too, since the loop alone would read it as all agreeing.
bool should_terminate(const std::vector<FinalizedCall>& calls) {
  if (calls.empty()) return false;
  for (const auto& c : calls)
    if (!c.result.terminate) return false;
  return true;
}

// The message carries the time of this call, not the time the tool finished; in a parallel batch
// these can lie well apart.
ToolResultMessage tool_result_message(const FinalizedCall& call) {
  return ToolResultMessage{call.tool_call_id, call.tool_name, call.result.content, call.result.details,
                           call.is_error,     now_ms()};
}

namespace {

// The first tool with a matching name wins and null entries are skipped. The returned pointer
// reaches into context.tools, so it holds only while that vector is unchanged.
const std::shared_ptr<tool::Tool>* find_tool(const AgentContext& context, const std::string& name) {
  for (const auto& t : context.tools)
    if (t && t->name() == name) return &t;
  return nullptr;
}

struct Prepared {
  Json args;
  std::shared_ptr<tool::Tool> tool;
};
// Either ready to run, or the call's (error) result without running it.
using PrepareOutcome = std::variant<Prepared, ToolResult>;

// Takes a call through its gates in order: tool lookup, object check, the tool's own preparation,
// schema validation, then the before_tool_call hook. The first gate that fails ends the call with
// an error result for the model, and the tool isn't executed. The hook comes last so that it
// judges the arguments in their validated form.
Task<PrepareOutcome> prepare_tool_call(const AgentContext& context, const AssistantMessage& reply,
                                       const ToolCall& call, const AgentLoopConfig& config,
                                       const CancellationToken& cancel) {
  const auto* found = find_tool(context, call.name);
  if (!found) co_return error_result(fmt::format("Tool {} not found", call.name));
  const auto& tool = *found;
  auto object = validate_arguments(call.arguments);
  if (!object) co_return error_result(std::move(object).error());
  // Starts as an error because the assignment happens inside the try; either the tool's answer or
  // the caught exception replaces it.
  Result<Json, tool::ToolError> prepared = Err(tool::ToolError{});
  try {
    prepared = tool->prepare_arguments(std::move(object).value());
  } catch (const std::exception& e) {
    prepared = Err(tool::ToolError{e.what()});
  }
  if (!prepared) co_return error_result(std::move(prepared).error().message);
  auto validated = schema::validate_tool_arguments(call.name, tool->parameters(), prepared.value());
  if (!validated) co_return error_result(std::move(validated).error());
  Json args = std::move(validated).value();

  BeforeToolCallContext ctx{reply, call, args, context, cancel};
  auto answer = co_await guarded(config.hooks->before_tool_call(ctx), "before_tool_call");
  if (answer) {
    // Cancellation is tested before the hook's verdict, so a call that is both cancelled and
    // blocked reports "Operation aborted" and doesn't carry the block's terminate flag.
    if (cancel.is_cancelled()) co_return error_result("Operation aborted");
    if (answer->block) {
      ToolResult r = error_result(answer->reason.value_or("Tool execution was blocked"));
      r.terminate = answer->terminate;
      co_return r;
    }
    // ctx refers to args, so the replacement waits until the hook has returned.
    if (answer->args) args = std::move(*answer->args);
  }
  // Catches a cancellation that came while the hook ran but gave no answer.
  if (cancel.is_cancelled()) co_return error_result("Operation aborted");
  // Copies the shared_ptr, so the tool stays alive through its execution independently of the
  // context's list.
  co_return Prepared{std::move(args), tool};
}

struct Executed {
  ToolResult result;
  bool is_error = false;
};

// Runs the tool and a relay side by side, so progress reaches the emitter while the tool is still
// working. Errors returned or thrown by the tool come back as an error result; only abandonment
// escapes.
Task<Executed> execute_prepared(const std::shared_ptr<tool::Tool>& tool, const ToolCall& call, const Json& args,
                                const Emitter& emitter, const CancellationToken& cancel) {
  // Progress results, then one empty entry once the tool has completed,
  // so that every update sent before completion is relayed first.
  // Not a structured binding: the lambdas below capture both ends, which
  // not every compiler allows for a binding.
  auto channel = tavrin_platform::unbounded_channel<std::optional<ToolResult>>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  // The callback owns a copy of the sender. The tool may keep that callback after it returns, so
  // the channel closing can't be relied on to end the relay.
  tool::OnUpdate on_update = [tx = tx](ToolResult partial) { tx.try_send(std::optional<ToolResult>(std::move(partial))); };

  Executed out;
  auto run = [&]() -> Task<void> {
    try {
      auto r = co_await tool->execute(call.id, args, cancel, on_update);
      if (r)
        out = Executed{std::move(r).value(), false};
      else
        out = Executed{error_result(std::move(r).error().message), true};
    } catch (const boost::system::system_error& e) {
      if (is_abandonment(e)) throw;
      out = Executed{error_result(e.what()), true};
    } catch (const std::exception& e) {
      out = Executed{error_result(e.what()), true};
    }
    // The empty entry is the relay's end mark. It is queued behind the earlier updates, and
    // without it the relay could wait forever on a channel that on_update still holds open.
    tx.try_send(std::nullopt);
    tx.reset();
  };
  auto relay = [&]() -> Task<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item || !*item) break;  // channel gone, or the tool completed
      {
      // Reports the arguments as the model sent them, not the prepared ones, so a call's start,
      // update and end events agree.
      AgentEvent event_ = ev::ToolExecutionUpdate{call.id, call.name, call.arguments, std::move(**item)};
      co_await emitter.send(std::move(event_));
    }
    }
  };
  // Waiting for both sides matters: the lambdas hold references to locals of this frame, and out
  // is complete only once run has finished.
  co_await tavrin_platform::all_of(run(), relay());
  co_return out;
}

Task<FinalizedCall> finalize_executed(const AgentContext& context, const AssistantMessage& reply,
                                      const ToolCall& call, const Json& args, const AgentLoopConfig& config,
                                      Executed executed) {
  // ctx refers into executed, which is why the hook's changes are applied after it returns. An
  // absent field keeps the tool's value: an answer with only is_error = false turns a failure into
  // a success and leaves its content alone.
  AfterToolCallContext ctx{reply, call, args, executed.result, executed.is_error, context};
  auto answer = co_await guarded(config.hooks->after_tool_call(ctx), "after_tool_call");
  if (answer) {
    if (answer->content) executed.result.content = std::move(*answer->content);
    if (answer->details) executed.result.details = std::move(*answer->details);
    if (answer->is_error) executed.is_error = *answer->is_error;
    if (answer->terminate) executed.result.terminate = *answer->terminate;
  }
  co_return FinalizedCall{call.id, call.name, call.arguments, std::move(executed.result), executed.is_error};
}

// For calls that end without running a tool to completion, so the outcome is marked as an error.
FinalizedCall immediate(const ToolCall& call, ToolResult result) {
  return FinalizedCall{call.id, call.name, call.arguments, std::move(result), true};
}

Task<void> emit_tool_execution_end(const FinalizedCall& call, const Emitter& emitter) {
  {
      AgentEvent event_ = ev::ToolExecutionEnd{call.tool_call_id, call.tool_name, call.result, call.is_error};
      co_await emitter.send(std::move(event_));
    }
}

// A tool result arrives whole, so its start and end events carry the same message with no updates
// between them.
Task<void> emit_tool_result_message(const ToolResultMessage& message, const Emitter& emitter) {
  {
      AgentEvent event_ = ev::MessageStart{AgentMessage(message)};
      co_await emitter.send(std::move(event_));
    }
  {
      AgentEvent event_ = ev::MessageEnd{AgentMessage(message)};
      co_await emitter.send(std::move(event_));
    }
}

// Takes each call from start event to result message before touching the next, so a later call's
// hook and tool run after the earlier call's effects.
Task<ToolCallsOutcome> execute_sequential(const AgentContext& context, const AssistantMessage& reply,
                                          const std::vector<ToolCall>& calls, const AgentLoopConfig& config,
                                          const Emitter& emitter, const CancellationToken& cancel) {
  ToolCallsOutcome out;
  for (const auto& call : calls) {
    {
      AgentEvent event_ = ev::ToolExecutionStart{call.id, call.name, call.arguments};
      co_await emitter.send(std::move(event_));
    }
    auto prepared = co_await prepare_tool_call(context, reply, call, config, cancel);
    FinalizedCall done;
    if (auto* p = std::get_if<Prepared>(&prepared)) {
      auto executed = co_await execute_prepared(p->tool, call, p->args, emitter, cancel);
      done = co_await finalize_executed(context, reply, call, p->args, config, std::move(executed));
    } else {
      done = immediate(call, std::move(std::get<ToolResult>(prepared)));
    }
    co_await emit_tool_execution_end(done, emitter);
    auto message = tool_result_message(done);
    co_await emit_tool_result_message(message, emitter);
    out.messages.push_back(std::move(message));
    out.calls.push_back(std::move(done));
    // Tested after the result has been reported and stored, so the call in progress keeps its
    // outcome and the loop then takes up no further call.
    if (cancel.is_cancelled()) break;
  }
  co_return out;
}

// Works in three passes: prepare the calls one by one, run the ready ones together, then publish
// result messages in call order. If the first of two calls takes five seconds and the second one,
// the end events come second then first, but the messages still come first then second.
Task<ToolCallsOutcome> execute_parallel(const AgentContext& context, const AssistantMessage& reply,
                                        const std::vector<ToolCall>& calls, const AgentLoopConfig& config,
                                        const Emitter& emitter, const CancellationToken& cancel) {
  // After preparation exactly one of pending and done is set, and by the last pass done is set in
  // every slot. The call pointer reaches into calls, which must outlive the slots.
  struct Slot {
    const ToolCall* call;
    std::optional<Prepared> pending;
    std::optional<FinalizedCall> done;
  };
  std::vector<Slot> slots;
  for (const auto& call : calls) {
    {
      AgentEvent event_ = ev::ToolExecutionStart{call.id, call.name, call.arguments};
      co_await emitter.send(std::move(event_));
    }
    auto prepared = co_await prepare_tool_call(context, reply, call, config, cancel);
    Slot slot{&call, std::nullopt, std::nullopt};
    if (auto* p = std::get_if<Prepared>(&prepared)) {
      slot.pending = std::move(*p);
    } else {
      slot.done = immediate(call, std::move(std::get<ToolResult>(prepared)));
      co_await emit_tool_execution_end(*slot.done, emitter);
    }
    slots.push_back(std::move(slot));
    // Stops preparing further calls; those already pending still go through run_slot, which gives
    // each a result.
    if (cancel.is_cancelled()) break;
  }

  // The running calls take turns on one strand: they overlap where a tool
  // waits, but never run loop code (events, hooks) at the same time.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto run_slot = [&](Slot& slot) -> Task<void> {
    const ToolCall& call = *slot.call;
    // A call may wait its turn on the strand while the run is cancelled, so the token is read
    // again before the tool starts. The slot still gets a result, which the last pass
    // dereferences.
    if (cancel.is_cancelled()) {
      slot.done = immediate(call, error_result("Operation aborted"));
    } else {
      auto executed = co_await execute_prepared(slot.pending->tool, call, slot.pending->args, emitter, cancel);
      slot.done = co_await finalize_executed(context, reply, call, slot.pending->args, config, std::move(executed));
    }
    co_await emit_tool_execution_end(*slot.done, emitter);
  };
  using Op = decltype(boost::asio::co_spawn(strand, std::declval<Task<void>>(), boost::asio::deferred));
  // Deferred operations don't start when created, but when the group launches them. From here on
  // slots must not grow, because the coroutines hold references to its elements.
  std::vector<Op> ops;
  for (auto& slot : slots)
    if (slot.pending) ops.push_back(boost::asio::co_spawn(strand, run_slot(slot), boost::asio::deferred));
  if (!ops.empty()) {
    // Waits for every operation, even if one fails, so none is left running with references to
    // this frame's locals.
    auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    // Tool and hook failures were already turned into results, so an exception here, such as
    // abandonment, must end the run and not be swallowed.
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }

  ToolCallsOutcome out;
  for (auto& slot : slots) {
    auto message = tool_result_message(*slot.done);
    co_await emit_tool_result_message(message, emitter);
    out.messages.push_back(std::move(message));
    out.calls.push_back(std::move(*slot.done));
  }
  co_return out;
}

}  // namespace

// One tool marked Sequential puts the whole batch in order: of three calls with one such tool, all
// three run one after another. Names that match no tool have no say, as those calls just end in an
// error.
Task<ToolCallsOutcome> execute_tool_calls(const AgentContext& context, const AssistantMessage& reply,
                                          const AgentLoopConfig& config, const Emitter& emitter,
                                          const CancellationToken& cancel) {
  std::vector<ToolCall> calls;
  // Copies the calls into a local vector that outlives the awaits below and gives the parallel
  // slots stable addresses.
  for (const auto* c : reply.tool_calls()) calls.push_back(*c);
  bool sequential = !config.parallel_tools;
  for (const auto& call : calls) {
    if (const auto* t = find_tool(context, call.name)) {
      if ((*t)->execution_mode() == tool::ExecutionMode::Sequential) sequential = true;
    }
  }
  if (sequential) co_return co_await execute_sequential(context, reply, calls, config, emitter, cancel);
  co_return co_await execute_parallel(context, reply, calls, config, emitter, cancel);
}

// Refuses all calls of a cut-off reply, even those that look complete, and runs neither tools nor
// tool hooks. The usual events and messages are still produced, so each call is answered and the
// model is told to send it again.
Task<std::vector<ToolResultMessage>> fail_truncated_tool_calls(const AssistantMessage& reply,
                                                               const Emitter& emitter) {
  std::vector<ToolResultMessage> out;
  for (const auto* call : reply.tool_calls()) {
    {
      AgentEvent event_ = ev::ToolExecutionStart{call->id, call->name, call->arguments};
      co_await emitter.send(std::move(event_));
    }
    auto done = immediate(*call, error_result(fmt::format(
                                     "Tool call \"{}\" was not executed: the response hit the output token limit, "
                                     "so its arguments may be truncated. Re-issue the tool call with complete "
                                     "arguments.",
                                     call->name)));
    co_await emit_tool_execution_end(done, emitter);
    auto message = tool_result_message(done);
    co_await emit_tool_result_message(message, emitter);
    out.push_back(std::move(message));
  }
  co_return out;
}

// ------------------------------------------------------------ the loop

namespace {

// State of one run. config and emitter are references and must outlive it, while context and
// provider are its own because prepare_next_turn may swap them between turns.
struct Run {
  AgentContext context;
  std::vector<AgentMessage> new_messages;
  const AgentLoopConfig& config;
  const Emitter& emitter;
  CancellationToken cancel;
  std::shared_ptr<provider::Provider> provider;

  Task<AssistantMessage> stream_assistant_response();
  Task<void> run_loop();
};

// Gets one reply from the model and leaves it as the last entry of context.messages. A request
// that fails before producing content may be repeated; provider failures and cancellation come
// back in stop_reason, for run_loop to act on.
Task<AssistantMessage> Run::stream_assistant_response() {
  std::uint32_t retries = 0;
  const retry::RetryPolicy* policy = config.retry && config.retry->enabled ? &*config.retry : nullptr;
  LoopHooks& hooks = *config.hooks;
  for (;;) {
    // The hook works on a copy, so its changes shape this request alone and the stored history
    // stays whole. If it fails, the untransformed history is sent.
    auto msgs = co_await guarded(hooks.transform_context(context.messages, cancel), "transform_context",
                                 &context.messages);
    provider::ModelRequest request;
    request.system_prompt = context.system_prompt;
    request.messages = convert(hooks, msgs);
    for (auto i : context.cache_points) {
      if (i > msgs.size()) continue;
      // Cache points count agent messages, but the request needs a count of converted ones, so the
      // prefix is converted and measured. With a point at 3 and one Custom entry among the first
      // three messages, the default conversion yields 2. Points beyond the transformed list are
      // dropped, since the hook may have shortened it.
      request.cache_points.push_back(convert(hooks, std::span<const AgentMessage>(msgs.data(), i)).size());
    }
    for (const auto& t : context.tools)
      if (t) request.tools.push_back(t->spec());
    request.options = config.request_options;

    AssistantAccumulator acc(provider->provider_id(), provider->model_id());
    bool started = false;
    std::optional<provider::AssistantStream> stream =
        co_await provider::open_stream(*provider, std::move(request), cancel, acc);
    // With no stream the loop is skipped, and the final message is made from what the accumulator
    // holds.
    while (stream && !acc.done()) {
      // Providers end their stream with an aborted error when the token
      // fires, so the plain wait cannot outlast a cancellation.
      auto next = co_await stream->next();
      if (!next) break;
      AssistantEvent event = std::move(*next);
      if (event.is<AssistantEvent::Start>()) {
        // A repeated start would add a second placeholder to the context, so it is ignored.
        if (started) continue;
        started = true;
        // The placeholder makes the unfinished reply visible in the context. Later steps overwrite
        // back(), so nothing else may be appended while the reply streams.
        context.messages.push_back(AgentMessage(acc.message()));
        {
      AgentEvent event_ = ev::MessageStart{AgentMessage(acc.message())};
      co_await emitter.send(std::move(event_));
    }
        continue;
      }
      acc.apply(event);
      // The event that completes the reply isn't sent as an update; its effect shows in the
      // MessageEnd that follows.
      if (acc.done()) break;
      if (started) {
        AgentMessage partial(acc.message());
        context.messages.back() = partial;
        {
      AgentEvent event_ = ev::MessageUpdate{std::move(partial), std::move(event)};
      co_await emitter.send(std::move(event_));
    }
      }
    }
    // Lets go of the stream before a possible retry wait, so it isn't held open through the delay.
    stream.reset();
    AssistantMessage final_msg = std::move(acc).finish(cancel.is_cancelled());

    // A reply with any content is kept, because its parts may already have been shown. The count
    // covers repeats, not requests: max_attempts = 3 allows the first request plus three more.
    if (policy && retries < policy->max_attempts && retry::is_retryable_assistant_error(final_msg) &&
        final_msg.parts.empty() && !cancel.is_cancelled()) {
      ++retries;
      // Takes the failed placeholder out, or the next request would send it to the model as
      // history.
      if (started) context.messages.pop_back();
      const std::uint64_t delay = policy->delay_ms(retries);
      {
        AgentEvent event_ = ev::RetryNotice{final_msg.error_message.value_or(""), delay, retries, policy->max_attempts};
        co_await emitter.send(std::move(event_));
      }
      // Chrono durations hold signed counts; clamp so a huge delay cannot
      // overflow into a negative wait.
      const auto wait = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(delay, std::uint64_t{1} << 50)));
      // A completed wait starts the next request. Otherwise the wait was cut short, and the failed
      // reply is turned into an aborted one.
      if (co_await tavrin_platform::sleep_for(wait, cancel)) continue;
      final_msg.stop_reason = StopReason::Aborted;
      final_msg.error_message = "Request aborted";
      // The placeholder is gone by now, so the reply must be appended below and not written over
      // the last message.
      started = false;
    }

    if (started) {
      context.messages.back() = AgentMessage(final_msg);
    } else {
      context.messages.push_back(AgentMessage(final_msg));
      {
      AgentEvent event_ = ev::MessageStart{AgentMessage(final_msg)};
      co_await emitter.send(std::move(event_));
    }
    }
    {
      AgentEvent event_ = ev::MessageEnd{AgentMessage(final_msg)};
      co_await emitter.send(std::move(event_));
    }
    co_return final_msg;
  }
}

// Each pass is one turn. A further turn needs open tool work or pending messages; the follow-up
// hook is asked only once both have run out, and an empty answer ends the run.
Task<void> Run::run_loop() {
  LoopHooks& hooks = *config.hooks;
  auto pending = co_await guarded(hooks.steering_messages(), "steering_messages");
  // Starts true so that the first turn runs even when no steering message waits.
  bool more_tool_work = true;
  std::optional<std::pair<AssistantMessage, std::vector<ToolResultMessage>>> last_turn;
  bool first = true;
  for (;;) {
    if (!more_tool_work && pending.empty()) {
      auto follow = co_await guarded(hooks.follow_up_messages(), "follow_up_messages");
      if (follow.empty()) {
        {
      AgentEvent event_ = ev::AgentEnd{new_messages};
      co_await emitter.send(std::move(event_));
    }
        co_return;
      }
      pending = std::move(follow);
      more_tool_work = true;
    }
    // The caller has already sent the first TurnStart, so only later turns announce themselves
    // here.
    if (!first) {
      if (last_turn) {
        // Moved to a local because the hook's context holds references, which must stay valid for
        // the whole await.
        auto turn = std::move(*last_turn);
        last_turn.reset();
        TurnContext tc{turn.first, turn.second, context, new_messages};
        auto next = co_await guarded(hooks.prepare_next_turn(tc), "prepare_next_turn");
        if (next) {
          // Swapping the context changes what the model sees next, but new_messages still lists
          // everything this run added.
          if (next->context) context = std::move(*next->context);
          if (next->provider) provider = std::move(next->provider);
        }
      }
      // Asks again because messages may have come in while prepare_next_turn ran. Those already
      // pending go first and aren't overwritten.
      if (pending.empty())
        pending = co_await guarded(hooks.steering_messages(), "steering_messages");
      {
      AgentEvent event_ = ev::TurnStart{};
      co_await emitter.send(std::move(event_));
    }
    }
    first = false;

    auto taken = std::move(pending);
    pending.clear();
    for (auto& m : taken) {
      {
      AgentEvent event_ = ev::MessageStart{m};
      co_await emitter.send(std::move(event_));
    }
      {
      AgentEvent event_ = ev::MessageEnd{m};
      co_await emitter.send(std::move(event_));
    }
      // Stored in both lists: the context for the next request, new_messages for the caller.
      context.messages.push_back(m);
      new_messages.push_back(std::move(m));
    }

    AssistantMessage reply = co_await stream_assistant_response();
    new_messages.push_back(AgentMessage(reply));

    // A failed reply stays in the history, but its tool calls aren't run and the end-of-turn hooks
    // aren't asked.
    if (reply.stop_reason == StopReason::Error || reply.stop_reason == StopReason::Aborted) {
      {
      AgentEvent event_ = ev::TurnEnd{reply, {}};
      co_await emitter.send(std::move(event_));
    }
      {
      AgentEvent event_ = ev::AgentEnd{new_messages};
      co_await emitter.send(std::move(event_));
    }
      co_return;
    }

    more_tool_work = false;
    std::vector<ToolResultMessage> tool_results;
    if (!reply.tool_calls().empty()) {
      std::vector<ToolResultMessage> results;
      if (reply.stop_reason == StopReason::Length) {
        results = co_await fail_truncated_tool_calls(reply, emitter);
        // Forces another turn so that the model can send the refused calls again.
        more_tool_work = true;
      } else {
        auto outcome = co_await execute_tool_calls(context, reply, config, emitter, cancel);
        // When all calls ask to terminate, no turn follows on their account, though steering or
        // follow-up messages can still start one.
        more_tool_work = !should_terminate(outcome.calls);
        results = std::move(outcome.messages);
      }
      for (auto& r : results) {
        context.messages.push_back(AgentMessage(r));
        new_messages.push_back(AgentMessage(r));
        tool_results.push_back(std::move(r));
      }
    }

    {
      AgentEvent event_ = ev::TurnEnd{reply, tool_results};
      co_await emitter.send(std::move(event_));
    }
    TurnContext tc{reply, tool_results, context, new_messages};
    // Called after the results are in the context, so the hook sees the finished turn. If it
    // throws, the answer counts as false and the run goes on.
    const bool stop = co_await guarded(hooks.should_stop_after_turn(tc), "should_stop_after_turn");
    // tc refers to reply and tool_results, so they may be moved away only after the hook has
    // returned.
    last_turn.emplace(std::move(reply), std::move(tool_results));
    if (stop) {
      {
      AgentEvent event_ = ev::AgentEnd{new_messages};
      co_await emitter.send(std::move(event_));
    }
      co_return;
    }
    // Picks up messages that came during the turn; any found here keep the loop going even without
    // tool work.
    pending = co_await guarded(hooks.steering_messages(), "steering_messages");
  }
}

}  // namespace

Task<Result<std::vector<AgentMessage>, LoopError>> run_agent_loop_continue(AgentContext context,
                                                                           const AgentLoopConfig& config,
                                                                           const EventSender& events,
                                                                           CancellationToken cancel) {
  if (context.messages.empty()) co_return Err(LoopError::NoMessages);
  // The last message must be something the model can answer, such as user input or a tool result.
  // Both checks come before AgentStart, so a refused run sends no events.
  if (context.messages.back().is<types::AssistantMessage>()) co_return Err(LoopError::LastIsAssistant);
  // The whole run, with everything it drives together (a tool beside its
  // progress relay, concurrent calls), lives on one strand: the operators
  // that race or join coroutines keep cancellation state that must not be
  // touched from two threads at once.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  // The lambda captures by reference, which works because this coroutine stays suspended below
  // until body has finished. events and config must live as long.
  auto body = [&]() -> Task<std::vector<AgentMessage>> {
    // One emitter serves the whole run, so its lock orders the events of concurrent calls as well.
    Emitter emitter(events, config.sink);
    Run run{std::move(context), {}, config, emitter, std::move(cancel), config.provider};
    {
      AgentEvent start = ev::AgentStart{};
      co_await emitter.send(std::move(start));
    }
    {
      AgentEvent turn = ev::TurnStart{};
      co_await emitter.send(std::move(turn));
    }
    co_await run.run_loop();
    co_return std::move(run.new_messages);
  };
  co_return co_await boost::asio::co_spawn(strand, body(), boost::asio::use_awaitable);
}

}  // namespace tavrin_agent::agent_loop
