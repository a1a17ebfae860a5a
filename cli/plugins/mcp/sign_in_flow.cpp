/*
 * Runs a plugin's OAuth sign-in from request to stored credentials, by device code or through the
 * browser. A request comes from an answered card or from a direct call; both go through prepare,
 * which checks and copies what is needed into a Plan, and then start, which spawns sign_in_task.
 * The caller gets its reply at once, while the outcome shows up later in the plugin's status note
 * and, if there is one, on the card. A card moves from "pending" to "denied" or "allowed", and
 * from "allowed" to "connected" or "failed".
 */
#include "cli/plugins/mcp/sign_in_flow.hpp"

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/app/app.hpp"
#include "cli/plugins/mcp/browser_sign_in.hpp"
#include "cli/plugins/mcp/device_sign_in.hpp"
#include "cli/plugins/mcp/sign_in_clock.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/push/notify.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::plugins::mcp {

using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

constexpr std::string_view kSignInTarget = "tavrin::plugins::mcp";

// Everything one sign-in task needs, copied out of the store.
struct Plan {
  std::string plugin_id;
  std::string server_name;
  std::string name;
  std::string url;
  std::vector<std::string> scopes;
  // The device authorization endpoint, then the token endpoint. Set only when the hint has a
  // client id, which run_sign_in relies on when it dereferences that id.
  std::optional<std::pair<std::string, std::string>> device_endpoints;
  ClientHint hint;
  // Absent when the sign-in was started without a card; the outcome then goes to the status note
  // alone.
  std::optional<CardRef> card;
  // Handed to the caller as text; answer_sign_in also reads its first words to tell the two ways
  // of signing in apart.
  std::string reply;
};

// One answer at a time looks at a card and moves it on, so a card starts
// at most one sign-in.
std::mutex answer_mu;

std::optional<std::string> device_name(app::App& app) {
  const auto me = app.this_device_id();
  if (!me) return std::nullopt;
  const auto device = app.device(*me);
  if (!device) return std::nullopt;
  return device->name;
}

// Checks everything that can refuse a sign-in before it notes "connecting", so an error from here
// leaves the plugin's status as it was. What the store holds is copied into the Plan, which
// outlives the store access.
Result<Plan> prepare(app::App& app, const std::string& plugin_id, const std::string& server,
                     std::optional<CardRef> card) {
  auto found = app.with_plugins([&](const Store& store) -> Result<Plan> {
    const Installed* entry = store.get(plugin_id);
    if (!entry) return Error{"Unknown plugin"};
    const auto it = entry->manifest.servers.find(server);
    if (it == entry->manifest.servers.end()) return Error{entry->manifest.name + " has no server " + server};
    const HttpServer* http = it->second.http();
    // Stays null for a server that is not HTTP, has no auth or uses another kind of auth; all
    // three get the same error.
    const OauthAuth* oauth = http && http->auth ? http->auth->oauth() : nullptr;
    if (!oauth) return Error{server + " does not sign in with OAuth."};
    Plan plan;
    plan.plugin_id = plugin_id;
    plan.server_name = server;
    plan.name = entry->manifest.name;
    plan.url = http->url;
    plan.scopes = oauth->scopes;
    plan.hint = ClientHint::from(*oauth, store.values(plugin_id));
    if (oauth->device_authorization_endpoint && oauth->token_endpoint && plan.hint.client_id)
      plan.device_endpoints.emplace(*oauth->device_authorization_endpoint, *oauth->token_endpoint);
    return plan;
  });
  if (!found) return found.error();
  // Tested before the status note, and start depends on it, as it dereferences the executor
  // without a test of its own.
  if (!runtime::job_executor()) return Error{"Signing in cannot start: this Runner is not serving"};
  Plan plan = std::move(*found);
  plan.card = std::move(card);
  const bool device = plan.device_endpoints.has_value();
  note(app, plugin_id,
       StatusOverride{"connecting", device ? "Getting a sign-in code…" : "Finish signing in in the browser"});
  plan.reply = device ? fmt::format("Getting a {} sign-in code.", plan.name)
                      : fmt::format("Opened the {} sign-in page in the browser on this Runner.", plan.name);
  return plan;
}

// Borrows the plan by reference across its awaits; sign_in_task owns it in its own frame and
// awaits this to the end.
Task<Result<Json>> run_sign_in(std::shared_ptr<app::App> app, const Plan& plan) {
  if (plan.device_endpoints) {
    co_return co_await device_sign_in(*app, plan.plugin_id, plan.server_name, plan.device_endpoints->first,
                                      plan.device_endpoints->second, plan.url, plan.scopes, plan.name,
                                      *plan.hint.client_id, plan.card);
  }
  BrowserSignInOptions options;
  options.clock = sign_in_clock(*app);
  co_return co_await sign_in(*app, plan.url, plan.scopes, plan.name, plan.hint, std::move(options));
}

// Takes the App and the plan by value, so both live as long as the task. An error result, a failed
// store and an exception all end up in `failure`, so the note and the card are settled in one
// place whichever way it went.
Task<void> sign_in_task(std::shared_ptr<app::App> app, Plan plan) {
  std::optional<std::string> failure;
  try {
    auto running = run_sign_in(app, plan);
    Result<Json> record = co_await std::move(running);
    if (!record) {
      failure = record.error().message;
    } else if (auto stored = set_oauth(*app, plan.plugin_id, plan.server_name, std::move(*record)); !stored) {
      failure = stored.error().message;
    } else {
      // Reached only once the new record is stored; after a failure the pool is left alone.
      app->mcp_pool().forget(plan.plugin_id);
      // No override any more: this withdraws the "connecting" that prepare noted.
      note(*app, plan.plugin_id, std::nullopt);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    tavrin_platform::log::warn(kSignInTarget, "signing in", {{"plugin", plan.plugin_id}, {"error", *failure}});
    note(*app, plan.plugin_id, StatusOverride{"error", *failure});
  }
  if (!plan.card) co_return;
  if (failure) {
    set_card(*app, plan.card->chat_id, plan.card->message_id, "failed", "Sign-in failed: " + *failure);
  } else {
    set_card(*app, plan.card->chat_id, plan.card->message_id, "connected", fmt::format("Signed in to {}.", plan.name));
  }
}

void start(app::App& app, Plan plan) {
  // The task holds a shared pointer to the App, so the App cannot go away under a running sign-in.
  auto ex = runtime::job_executor();
  app.tasks().spawn(*ex, sign_in_task(app.shared_from_this(), std::move(plan)), "signing in to a plugin");
}

}  // namespace

// An unknown plugin and one without an OAuth server give the same empty answer.
std::optional<std::string> oauth_server(app::App& app, const std::string& plugin_id) {
  return app.with_plugins([&](const Store& store) -> std::optional<std::string> {
    const Installed* entry = store.get(plugin_id);
    if (!entry) return std::nullopt;
    const auto* server = entry->manifest.oauth_server();
    if (!server) return std::nullopt;
    return server->first;
  });
}

Result<model::Message> post_sign_in_card(app::App& app, const std::string& chat_id, const std::string& bot_id,
                                         const std::string& plugin_id) {
  auto status = app.with_plugins([&](const Store& store) -> std::optional<model::PluginStatus> {
    const Installed* entry = store.get(plugin_id);
    if (!entry) return std::nullopt;
    return store.status_of(*entry);
  });
  if (!status) return Error{plugin_id + " is not installed on this Runner"};
  // Called after the first with_plugins has returned, so the two store accesses are not nested.
  if (!oauth_server(app, plugin_id)) return Error{status->name + " has nothing to sign in to."};
  if (status->state == "ready") return Error{status->name + " is already signed in."};
  model::Body::Permission body;
  body.plugin_id = plugin_id;
  body.plugin_name = status->name;
  body.tool = kSignInTool;
  body.summary = fmt::format("Sign in to {}; the browser opens on {}.", status->name,
                             device_name(app).value_or("its Runner"));
  body.arguments = Json(nullptr);
  // The one state answer_sign_in acts on; any other state word closes the card to answers.
  body.decision = "pending";
  auto card = model::Message::create(chat_id, model::Author::bot(bot_id), model::Body{std::move(body)});
  // Stored before the push goes out, so the card is already there when the notification arrives.
  app.upsert_message(card, true);
  push::permission(app, card);
  return card;
}

Result<std::string> connect_oauth_for_card(app::App& app, const std::string& plugin_id, const std::string& server,
                                           std::optional<CardRef> card) {
  auto plan = prepare(app, plugin_id, server, std::move(card));
  if (!plan) return plan.error();
  std::string reply = plan->reply;
  start(app, std::move(*plan));
  return reply;
}

// False means there is no pending sign-in card here, true that the card moved on. An error comes
// before any write to the card, which stays "pending" and can be answered again.
Result<bool> answer_sign_in(app::App& app, const std::string& chat_id, const std::string& message_id,
                            Decision decision) {
  // Held until the new state is written: of two quick answers, the second finds "allowed" or
  // "denied" and returns false.
  std::unique_lock g(answer_mu);
  auto card = app.message(chat_id, message_id);
  if (!card) return false;
  const auto* body = std::get_if<model::Body::Permission>(&card->body.value);
  if (!body || body->tool != kSignInTool || body->decision != "pending") return false;
  // Any decision but these two counts as a refusal.
  if (decision != Decision::Allow && decision != Decision::Always) {
    set_card(app, chat_id, message_id, "denied");
    return true;
  }
  auto server = oauth_server(app, body->plugin_id);
  if (!server) return Error{"Nothing to sign in to"};
  const std::string label = device_name(app).value_or("the Runner");
  auto plan = prepare(app, body->plugin_id, *server, CardRef{chat_id, message_id});
  if (!plan) return plan.error();
  // Tied to the wording in prepare: "Getting a Notes sign-in code." means a device code, "Opened
  // the Notes sign-in page…" the browser. Changing that reply there changes the card's text here.
  const std::string summary = plan->reply.starts_with("Getting a")
                                  ? std::string("Getting a code…")
                                  : fmt::format("Finish signing in in the browser on {}.", label);
  // Written before the task starts, so none of the sign-in's own card
  // updates can be overwritten by it.
  set_card(app, chat_id, message_id, "allowed", summary);
  start(app, std::move(*plan));
  return true;
}

}  // namespace tavrin::plugins::mcp
