/*
 * Applies the agent loop's events to the stored chat while a turn runs. TurnSink passes each event
 * under its mutex to TurnState::handle, which routes text to streaming_pass and end_reply and tool
 * events to the card methods. `reply`, `parts_done` and `published` follow the assistant message
 * being streamed and start over with the next one, while `cards` links call ids to stored messages
 * until finish. The reply, failure and tool records build up over the whole turn. finish must come
 * last, as it closes cards still running.
 */
#include "cli/turns/turn_state.hpp"

#include <algorithm>

#include "cli/app/app.hpp"
#include "cli/shell/sessions.hpp"
#include "cli/turns/text.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/record.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace uni = tavrin_platform::unicode;
namespace types = tavrin_agent::types;
using tavrin_agent::provider::AssistantEvent;

namespace {

// Views into the message's text parts: a streamed reply is looked at after
// every delta, so its text is not copied to be looked at.
std::vector<std::string_view> text_parts(const types::AssistantMessage& m) {
  // The views are valid only while the message and its parts stay unchanged, so they must not be
  // kept past the event.
  std::vector<std::string_view> out;
  for (const auto& p : m.parts) {
    if (const auto* t = p.get_if<types::TextPart>()) out.push_back(t->text.view());
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(uni::trim(s)); }

model::ReplyUsage reply_usage(const types::Usage& u) {
  return {u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_write_tokens, u.total_tokens, u.cost.total};
}

}  // namespace

// The ids are read from the member `job`, since job_in has been moved from. Members initialise in
// declaration order, so `job` has to be declared before chat_id and bot_id.
TurnState::TurnState(std::shared_ptr<app::App> app_in, model::Job job_in, std::string model_in,
                     std::shared_ptr<plugins::mcp::TurnTools> tools, std::uint64_t window)
    : job(std::move(job_in)),
      chat_id(job.chat_id),
      bot_id(job.bot_id),
      model(std::move(model_in)),
      stream_mark(Clock::now()),
      app(std::move(app_in)),
      turn_tools(std::move(tools)),
      context_window(window) {}

model::Message TurnState::fresh_reply() const {
  return model::Message::create(chat_id, model::Author::bot(bot_id), model::Body::text(""));
}

// Hands out the message already shown while streaming, so that the final text replaces it under
// the same id, or a new one when nothing was streamed. Clearing `reply` gives the next text part a
// message of its own.
model::Message TurnState::take_reply() {
  if (reply) {
    auto m = std::move(*reply);
    reply.reset();
    return m;
  }
  return fresh_reply();
}

void TurnState::handle(types::AgentEvent event) {
  using E = types::AgentEvent;
  if (auto* r = event.get_if<E::RetryNotice>()) {
    app->set_job_activity(job.id, model::JobActivity{model::JobActivity::Retry{r->attempt, r->max_attempts,
                                                                               r->delay_ms, r->error}});
  } else if (auto* s = event.get_if<E::MessageStart>()) {
    // Starts of other message kinds leave the streaming state alone.
    if (s->message.is<types::AssistantMessage>()) {
      reply.reset();
      parts_done = 0;
      published = 0;
      stream_mark = now();
    }
  } else if (auto* u = event.get_if<E::MessageUpdate>()) {
    if (u->event.is<AssistantEvent::ThinkingStart>()) {
      app->set_job_activity(job.id, model::JobActivity{model::JobActivity::Thinking{}});
    } else if (const auto* st = u->event.get_if<AssistantEvent::ServerToolStart>()) {
      open_server_card(*st);
    } else if (const auto* en = u->event.get_if<AssistantEvent::ServerToolEnd>()) {
      close_server_card(*en);
    } else if (const auto* a = u->message.get_if<types::AssistantMessage>()) {
      streaming_pass(*a);
    }
  } else if (auto* e = event.get_if<E::MessageEnd>()) {
    if (const auto* a = e->message.get_if<types::AssistantMessage>()) {
      end_reply(*a);
    } else if (const auto* c = e->message.get_if<types::CustomMessage>(); c && c->kind == "tavrin_steering") {
      // The steering message carries the stored chat message as its data, and it is claimed only
      // when the loop reports its end. Data that does not parse is logged and the turn goes on.
      try {
        auto m = tavrin_platform::record::from_value<model::Message>(c->data);
        (void)app->claim_steering_message(m.chat_id, m.id);
      } catch (const std::exception& e) {
        tavrin_platform::log::warn("tavrin::turns", "claiming a steering message", {{"error", e.what()}});
      }
    }
  } else if (auto* ts = event.get_if<E::ToolExecutionStart>()) {
    open_card(ts->tool_call_id, ts->tool_name, ts->args);
  } else if (auto* te = event.get_if<E::ToolExecutionEnd>()) {
    close_card(te->tool_call_id, te->tool_name, te->result, te->is_error);
  }
}

void TurnState::streaming_pass(const types::AssistantMessage& message) {
  const std::string text = message.text();
  const std::string_view whole = uni::trim(text);
  // Text that may still turn out to be PASS is held back: "", "P" and "PAS" wait, while "PAST"
  // goes on. The test is case-sensitive; other spellings are caught by is_pass when the message is
  // completed.
  if (whole.size() <= 4 && std::string_view("PASS").substr(0, whole.size()) == whole) return;
  const auto parts = text_parts(message);
  if (parts.empty()) return;
  const std::size_t last = parts.size() - 1;
  // A part is finished once another follows it, and each becomes a message of its own. The first
  // may take over the streamed message. `published` is an offset within one part, so it restarts
  // at 0.
  while (parts_done < last) {
    complete(take_reply(), parts[parts_done]);
    ++parts_done;
    published = 0;
  }
  const auto b = chunk_boundary(parts[last], published, now() - stream_mark);
  if (!b) return;
  auto m = take_reply();
  m.state = model::MessageState::streaming();
  // The reply is kept for its id and creation time, copied before it gets
  // the published text: every later use gives it a body of its own, so the
  // text goes to the store without a copy.
  reply = m;
  // The body is the whole part up to the boundary, not just the new piece. `published` counts
  // bytes of the untrimmed part, so it can exceed the length of the stored text.
  m.body = model::Body::text(std::string(uni::trim_end(parts[last].substr(0, *b))));
  app->upsert_message(std::move(m), true);
  published = *b;
  stream_mark = now();
}

void TurnState::complete(model::Message message, std::string_view text) {
  auto t = trimmed(text);
  // Blank text and a pass store nothing and leave `replied` unset, which is how a turn can end as
  // kPass.
  if (t.empty() || is_pass(t)) return;
  message.created_at = model::now_seconds();
  message.body = model::Body::text(t);
  message.state = model::MessageState::complete();
  app->upsert_message(std::move(message), true);
  replied = true;
  last_reply = std::move(t);
}

void TurnState::end_reply(const types::AssistantMessage& message) {
  using SR = types::StopReason;
  const auto& u = message.usage;
  // Usage is recorded for replies that stopped in the ordinary ways, and only if some token count
  // is not zero, so an empty report is not recorded.
  if ((message.stop_reason == SR::Stop || message.stop_reason == SR::Length || message.stop_reason == SR::ToolUse) &&
      (u.total_tokens || u.input_tokens || u.output_tokens || u.cache_read_tokens || u.cache_write_tokens)) {
    app->record_usage(chat_id, model, reply_usage(u), context_window);
  }
  const auto parts = text_parts(message);
  if (message.stop_reason == SR::Error) {
    fail_reply(message, parts);
    return;
  }
  // Tested on the whole message, since the letters of a pass may be spread over several parts.
  if (is_pass(message.text())) {
    reply.reset();
    return;
  }
  // Parts completed while streaming are not stored twice: with three parts and parts_done at 2,
  // only index 2 is left. The min covers a final message with fewer parts than were streamed.
  for (std::size_t i = std::min(parts_done, parts.size()); i < parts.size(); ++i) complete(take_reply(), parts[i]);
  reply.reset();
  parts_done = parts.size();
}

void TurnState::fail_reply(const types::AssistantMessage& message, const std::vector<std::string_view>& parts) {
  // The last part is held back to become the failed message. Writing `i + 1 <` instead of
  // subtracting from the size keeps an empty list from wrapping around.
  for (std::size_t i = parts_done; i + 1 < parts.size(); ++i) complete(take_reply(), parts[i]);
  const std::string err = message.error_message.value_or("The provider returned an error");
  error = err;
  auto m = take_reply();
  m.created_at = model::now_seconds();
  std::string shown = parts.empty() ? std::string() : trimmed(parts.back());
  // Text that did arrive stays visible and the error goes into the state; without text, the error
  // is the body too.
  m.body = model::Body::text(shown.empty() ? err : shown);
  m.state = model::MessageState::failed(err);
  app->upsert_message(std::move(m), true);
  failed = true;
  parts_done = parts.size();
}

void TurnState::open_card(const std::string& call_id, const std::string& name, const Json& args) {
  // Each name is listed once, in order of first use, for the daily log line.
  if (std::find(used_tools.begin(), used_tools.end(), name) == used_tools.end()) used_tools.push_back(name);
  model::Body::Tool tool;
  tool.name = name;
  if (auto plugin = turn_tools ? turn_tools->plugin_name(name) : std::nullopt) {
    tool.summary = "Using " + *plugin + "…";
  } else {
    tool.summary = "Running " + tool_label(name) + "…";
  }
  // A byte of the arguments that is not UTF-8 shows as U+FFFD, not as a
  // card without its detail.
  tool.detail = tavrin_platform::to_pretty(args);
  tool.is_running = true;
  tool.call_id = call_id;
  tool.arguments = args;
  std::optional<std::string> waited;
  // Gives a pointer into `args`, or null when the key is absent or the arguments are not an
  // object.
  const auto arg = [&](const char* key) -> const Json* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  if (name == "bash") {
    if (const auto* d = arg("description"); d && d->is_string()) tool.description = first_line(d->get<std::string>(), 80);
    model::CommandRun run;
    if (const auto* c = arg("command"); c && c->is_string()) {
      // The command is capped at 8000 characters here, while tool.arguments keeps it whole.
      run.command = std::string(uni::take_chars(c->get<std::string>(), 8000));
    }
    run.state = "running";
    tool.run = std::move(run);
  } else if (name == "message_bot") {
    if (const auto* b = arg("bot_id"); b && b->is_string()) {
      auto t = trimmed(b->get<std::string>());
      if (!t.empty()) tool.target_bot_id = std::move(t);
    }
  } else if (name == "bash_output") {
    // Only a positive wait on a named session counts as waiting; with wait_seconds 0 or absent,
    // bot_waits is not called.
    if (const auto* w = arg("wait_seconds"); w && w->is_number() && w->get<double>() > 0) {
      if (const auto* s = arg("session_id"); s && s->is_string()) waited = trimmed(s->get<std::string>());
    }
  }
  auto card = model::Message::create(chat_id, model::Author::bot(bot_id), model::Body{std::move(tool)});
  card.state = model::MessageState::streaming();
  if (name == "bash") shell::sessions(*app).begin(chat_id, bot_id, call_id, card.id);
  if (waited) shell::sessions(*app).bot_waits(*app, chat_id, bot_id, *waited);
  // The id is copied because the card is moved into start_tool on the next line.
  const auto card_id = card.id;
  start_tool(*app, std::move(card));
  cards.emplace_back(call_id, card_id);
}

void TurnState::start_tool(app::App& a, model::Message card) {
  a.upsert_message(card, false);
  a.push_chat_op(model::ChatBlob{model::ChatBlob::Upsert{card.for_app()}});
}

// Entries stay in the list after their card closes; should a call id occur twice, the first card
// is found.
std::optional<std::string> TurnState::card_of(const std::string& call_id) const {
  for (const auto& [call, card] : cards) {
    if (call == call_id) return card;
  }
  return std::nullopt;
}

void TurnState::close_card(const std::string& call_id, const std::string& name,
                           const tavrin_agent::tool::ToolResult& result, bool is_error) {
  const auto card_id = card_of(call_id);
  if (!card_id) return;
  const Json* message = nullptr;
  const Json* summary_value = nullptr;
  if (result.details.is_object()) {
    if (auto it = result.details.find("message"); it != result.details.end() && it->is_string()) message = &*it;
    if (auto it = result.details.find("summary"); it != result.details.end() && it->is_string()) summary_value = &*it;
  }
  // A string under "message" in the details takes the place of the result's own text, on the card
  // and in the stored result.
  const std::string text = message ? message->get<std::string>() : result.text_content();
  std::string summary;
  // Failure comes first, then the tool's own summary, then the first line of the text. A success
  // without a summary whose text is "ok\nmore" is labelled "ok".
  if (is_error) {
    summary = tool_label(name) + " failed";
  } else if (summary_value) {
    summary = summary_value->get<std::string>();
  } else if (auto line = first_line(text, 80)) {
    summary = *line;
  } else {
    summary = tool_label(name) + " finished";
  }
  // Shared by both paths below, so a bash card is filled in like the others. It captures locals by
  // reference and must not be kept after close_card returns.
  const auto close = [&](model::Message& card) {
    if (auto* tool = std::get_if<model::Body::Tool>(&card.body.value)) {
      tool->summary = summary;
      tool->detail = text;
      tool->result = text;
      tool->is_error = is_error;
      tool->is_running = false;
    }
    card.state = model::MessageState::complete();
  };
  if (name == "bash") {
    shell::sessions(*app).call_ended(*app, chat_id, call_id, *card_id, is_error, text, close);
    return;
  }
  // The stored card is read again rather than remembered from opening, so changes made to it
  // meanwhile are kept.
  auto card = app->message(chat_id, *card_id);
  if (!card) return;
  close(*card);
  app->upsert_message(std::move(*card), true);
}

// Unlike open_card, this does not add the name to used_tools, so a server tool does not appear in
// the daily log line through this path.
void TurnState::open_server_card(const AssistantEvent::ServerToolStart& ev) {
  model::Body::Tool tool;
  tool.name = ev.name;
  tool.summary = std::string(ev.name == "web_fetch" ? "Reading the web" : "Searching the web") + "…";
  tool.detail = ev.input;
  tool.arguments = Json{{"detail", ev.input}};
  tool.is_running = true;
  tool.call_id = ev.id;
  auto card = model::Message::create(chat_id, model::Author::bot(bot_id), model::Body{std::move(tool)});
  card.state = model::MessageState::streaming();
  const auto card_id = card.id;
  start_tool(*app, std::move(card));
  cards.emplace_back(ev.id, card_id);
}

void TurnState::close_server_card(const AssistantEvent::ServerToolEnd& ev) {
  const auto card_id = card_of(ev.id);
  if (!card_id) return;
  auto card = app->message(chat_id, *card_id);
  if (!card) return;
  if (auto* tool = std::get_if<model::Body::Tool>(&card->body.value)) {
    // Name and input are taken again from the end event and replace what the start event gave.
    tool->name = ev.name;
    tool->summary = ev.summary;
    tool->detail = ev.input;
    tool->arguments = Json{{"detail", ev.input}};
    tool->result = ev.summary;
    tool->is_running = false;
  }
  card->state = model::MessageState::complete();
  app->upsert_message(std::move(*card), true);
}

void TurnState::finish() {
  reply.reset();
  // The list is taken over first, so a second call finds no cards to stop.
  auto open = std::move(cards);
  cards.clear();
  for (const auto& [call_id, card_id] : open) {
    auto card = app->message(chat_id, card_id);
    if (!card) continue;
    auto* tool = std::get_if<model::Body::Tool>(&card->body.value);
    // Cards that ended normally are still listed, and this check leaves their summary alone.
    if (!tool || !tool->is_running) continue;
    tool->is_running = false;
    tool->summary = "Stopped";
    // Read before the card is moved away, as `tool` points into it.
    const bool bash = tool->name == "bash";
    card->state = model::MessageState::complete();
    app->upsert_message(std::move(*card), true);
    if (bash) shell::sessions(*app).abandon_call(*app, chat_id, call_id, card_id);
  }
  // Runs even when no card was open, and after the abandoned calls have been reported.
  shell::sessions(*app).hand_over(*app, chat_id, bot_id);
}

tavrin_platform::Task<void> TurnSink::on_event(const tavrin_agent::types::AgentEvent& event) {
  {
    // The lock has a block of its own and is released before co_return, so it is not held across a
    // suspension.
    std::lock_guard g(mu_);
    state_->handle(event);
  }
  co_return;
}

}  // namespace tavrin::turns
