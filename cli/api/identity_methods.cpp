// "identity.create", "identity.restore", "pair.start", "pair.accept",
// "pair.status", "pair.cancel" and "pair.abort".
#include <boost/asio/this_coro.hpp>

#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/identity/identity.hpp"
#include "cli/identity/pairing.hpp"

namespace tavrin::api {

namespace {
// Keeps the key in the answer with an explicit null instead of leaving it out.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

// Runs without suspending. The device id is read after create() has succeeded, so the answer
// reflects the state it left behind; the phrase is handed back in the same reply.
tavrin_platform::Task<Outcome> identity_create(app::App& app, std::string, Json params) {
  auto phrase = identity::create(app, opt_string(params, "device_name"));
  if (!phrase) co_return phrase.error();
  Json out = Json::object();
  out["phrase"] = *phrase;
  out["device_id"] = text_or_null(app.this_device_id());
  co_return out;
}

// The phrase is required, the device name is not: an empty or non-string name reads as absent. On
// success the result of restore() serves only as a check, and the id in the answer comes from the
// App afterwards.
tavrin_platform::Task<Outcome> identity_restore(app::App& app, std::string, Json params) {
  auto phrase = string(params, "phrase");
  if (!phrase) co_return phrase.error();
  auto restored = co_await identity::restore(app, std::move(*phrase), opt_string(params, "device_name"));
  if (!restored) co_return restored.error();
  Json out = Json::object();
  out["device_id"] = text_or_null(app.this_device_id());
  co_return out;
}

// The answer's two strings serve different methods: "nonce" is what "pair.status" and
// "pair.cancel" ask for, "pairing_string" is what "pair.accept" takes.
tavrin_platform::Task<Outcome> pair_start(app::App& app, std::string, Json) {
  auto started = co_await pairing::start(app.shared_from_this());
  if (!started) co_return started.error();
  Json out = Json::object();
  out["nonce"] = started->nonce;
  out["pairing_string"] = started->pairing_string;
  co_return out;
}

// The JSON that accept() produces is the whole answer, with nothing added here.
tavrin_platform::Task<Outcome> pair_accept(app::App& app, std::string, Json params) {
  auto text = string(params, "pairing_string");
  if (!text) co_return text.error();
  auto joined = co_await pairing::accept(app, std::move(*text), opt_string(params, "device_name"));
  if (!joined) co_return joined.error();
  co_return std::move(*joined);
}

tavrin_platform::Task<Outcome> pair_status(app::App& app, std::string, Json params) {
  auto nonce = string(params, "nonce");
  if (!nonce) co_return nonce.error();
  co_return pairing::status(app, *nonce);
}

tavrin_platform::Task<Outcome> pair_cancel(app::App& app, std::string, Json params) {
  auto nonce = string(params, "nonce");
  if (!nonce) co_return nonce.error();
  // cancel() is a plain call, not awaited, so it is handed this coroutine's executor along with
  // shared ownership of the App. The null answer reports no outcome of the cancellation.
  const tavrin_platform::Executor ex = co_await boost::asio::this_coro::executor;
  pairing::cancel(app.shared_from_this(), *nonce, ex);
  co_return Json(nullptr);
}

// Needs no nonce, unlike "pair.cancel": abort() gets only the App. The answer is null in every
// case.
tavrin_platform::Task<Outcome> pair_abort(app::App& app, std::string, Json) {
  pairing::abort(app);
  co_return Json(nullptr);
}

}  // namespace tavrin::api
