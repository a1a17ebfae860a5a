/*
 * Serves requests pulled from the relay on the Runner. `serve` starts `serve_now` as a separate
 * task; that checks the request, has `answer` do the work, seals the outcome to the asker's key
 * and pushes it, then deletes the request's blob. The checks form one chain in which the first
 * failure wins, and only its last branch does work. `answer` hands each verb to the memory, shell
 * or plugin code and reports failure as an `Error`, which becomes the response's error text.
 */
#include "cli/requests/serve.hpp"

#include <optional>
#include <utility>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/message.hpp"
#include "cli/requests/runner_requests.hpp"
#include "cli/model/body_keys.hpp"
#include "cli/requests/local_bot.hpp"
#include "cli/requests/taken_in.hpp"
#include "cli/shell/command_requests.hpp"
#include "cli/relay_io/consumed.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::requests {

namespace log = tavrin_platform::log;
using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

constexpr const char* kServeTarget = "tavrin::requests";

// Verbs whose late arrival could act on a command or question that has
// changed since the user asked.
bool bound_in_time(const std::string& verb) {
  return verb == "bash.stdin" || verb == "bash.stop" || verb == "permission.answer";
}

}  // namespace

Task<Result<Json>> answer(app::App& app, std::string verb, Json body) {
  if (verb == "memory.read") {
    const auto bot_id = body_string(body, "bot_id");
    if (!bot_id) co_return Error{"missing bot_id"};
    co_return memory_read(app, *bot_id);
  }
  if (verb == "memory.write") {
    const auto text = body_string(body, "text");
    if (!text) co_return Error{"missing text"};
    const auto bot_id = body_string(body, "bot_id");
    if (!bot_id) co_return Error{"missing bot_id"};
    // A missing "expected_hash" is passed on as no value, not as an error, unlike the two keys
    // above.
    co_return memory_write(app, *bot_id, *text, body_string(body, "expected_hash"));
  }
  if (verb == "bash.stdin" || verb == "bash.stop") co_return co_await shell::serve(app, std::move(verb), std::move(body));
  if (verb == "permission.answer" || verb.starts_with("plugins."))
    co_return plugins::serve_request(app, verb, body);
  co_return Error{"Unknown request " + verb};
}

Task<void> serve_now(std::shared_ptr<app::App> app, model::Request request, std::string blob_id) {
  // The id is the request's own claim, so it is looked up among the Devices known here; the answer
  // is sealed to the key found there, not to one from the request.
  const auto asker = app->device(request.requested_by);
  const double now = model::now_seconds();
  const double bound = static_cast<double>(kStaleAfter.count());
  // `take` runs first and records the id even when a later check refuses the request, so a second
  // copy of a refused request ends in this branch.
  if (!served_requests(*app).take(request.id)) {
    log::warn(kServeTarget, "dropping a request that was served already", {{"verb", request.verb}});
  } else if (!asker || asker->box_pubkey.empty()) {
    log::warn(kServeTarget, "a request from a Device this Runner does not know", {{"verb", request.verb}});
  } else if (bound_in_time(request.verb) && request.created_at < now - bound) {
    log::warn(kServeTarget, "refusing a request that waited too long", {{"verb", request.verb}});
  } else if (bound_in_time(request.verb) && request.created_at > now + bound) {
    // A stamp from a clock that runs ahead (or a sender that lies) would
    // otherwise stay fresh for good.
    log::warn(kServeTarget, "refusing a request stamped in the future", {{"verb", request.verb}});
  } else {
    auto done = co_await answer(*app, request.verb, std::move(request.body));
    model::Response response;
    response.request_id = request.id;
    if (done) {
      response.body = std::move(*done);
    } else {
      // The body stays null beside an error; `ask` looks at the error first and does not return
      // the body then.
      response.body = nullptr;
      response.error = done.message();
    }
    auto sealed = crypto::seal_json(asker->box_pubkey, response);
    // The work is already done at this point, so a sealing failure is only logged; the asker gets
    // no response and waits until its own limit.
    if (!sealed) {
      log::warn(kServeTarget, "sealing a response", {{"error", sealed.message()}});
    } else {
      app->push_blob(model::blob_kind::kResponse, asker->id, std::move(*sealed));
    }
  }
  co_await sync::delete_remote_blob(*app, std::move(blob_id));
}

void serve(std::shared_ptr<app::App> app, model::Request request, std::string blob_id, tavrin_platform::Executor ex) {
  // The task list is reached before `app` is moved into the coroutine, whose own shared pointer
  // then keeps the App alive while it runs.
  auto& tasks = app->tasks();
  tasks.spawn(ex, serve_now(std::move(app), std::move(request), std::move(blob_id)), "serving a request");
}

}  // namespace tavrin::requests
