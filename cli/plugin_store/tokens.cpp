/*
 * Turns stored sign-in records into credentials a connection can use, and writes renewed ones
 * back. A device record yields a bearer, exchanged at the token endpoint when it is close to
 * expiry; the caller receives the renewed record and has to store it. A browser record is loaded
 * into an authorization state, whose later renewals persist_refreshed compares with the stored
 * tokens and saves. Both restoring paths work on their own copy of the record, so the plugin store
 * is not held while they wait on the network.
 */
#include "cli/plugin_store/tokens.hpp"

#include "cli/config/config.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugin_store/sign_in_record.hpp"
#include "cli/plugin_store/operations.hpp"
#include "platform/mcp/oauth.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin::plugins::mcp {

namespace http = tavrin_platform::http;
namespace pmcp = tavrin_platform::mcp;
namespace exchange = tavrin_provider_auth::token_exchange;
using tavrin_platform::make_error;

namespace {

// The pointer leads into the given JSON value, so that value must outlive it and stay unchanged
// while it is used. A missing key and a value that is not a string both give null.
const std::string* token_text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Returns whatever stands under "tokens", even if it is not an object; callers test the type
// themselves.
const Json* tokens_of(const Json& record) {
  if (!record.is_object()) return nullptr;
  auto it = record.find("tokens");
  return it == record.end() ? nullptr : &*it;
}

std::string expired_text(const std::string& plugin_name) { return "The " + plugin_name + " sign-in expired. Sign in again."; }

std::string refresh_failed(const std::string& plugin_name, const std::string& why) {
  return plugin_name + " could not refresh its sign-in: " + why;
}

std::optional<Json> stored_record(StoreHost& app, const std::string& plugin_id, const std::string& server_name) {
  // The store is held for this one lookup and let go on return. The caller gets its own copy of
  // the record, so it can suspend afterwards without blocking other users of the store.
  auto locked = app.plugin_store();
  return locked.store.secret(plugin_id, "oauth:" + server_name);
}

}  // namespace

Task<Result<DeviceRefresh>> refresh_device_bearer(StoreHost& app, std::string plugin_id, std::string server_name,
                                                  std::string plugin_name, std::string token_endpoint,
                                                  std::string server_url, Json record, tavrin_platform::CancellationToken token) {
  (void)plugin_id;
  (void)server_name;
  const Json* stored_tokens = tokens_of(record);
  const std::string* access = stored_tokens ? token_text_at(*stored_tokens, "access_token") : nullptr;
  if (!access) co_return make_error("The saved sign-in has no access token");
  const auto expires_at = token_expires_at(record);
  // A record without a usable expiry is taken as it is, since nothing tells when to renew it. With
  // an expiry of 4600 and the window of 300, the token is used unchanged up to 4299 and renewed
  // from 4300 on.
  if (!expires_at || *expires_at > config::now_secs() + kRenewWindowSecs)
    co_return DeviceRefresh{DeviceBearer{*access, expires_at}, std::nullopt};

  // The client id and refresh token are needed for a renewal alone, so a record lacking them still
  // works until its access token comes near its expiry.
  const std::string* client_id = token_text_at(record, "client_id");
  if (!client_id) co_return make_error("The saved sign-in has no client id");
  const std::string* refresh = token_text_at(*stored_tokens, "refresh_token");
  if (!refresh || refresh->empty()) co_return make_error(expired_text(plugin_name));

  // The refresh token goes only where a token may go: https, or this
  // machine when the MCP server is on it as well.
  if (auto why = pmcp::refused_location(token_endpoint, server_url))
    co_return make_error(refresh_failed(plugin_name, "the token endpoint is refused: " + *why));

  auto client = app.http_client();
  std::vector<exchange::FormField> fields = {
      {"client_id", *client_id}, {"grant_type", "refresh_token"}, {"refresh_token", *refresh}};
  auto sending = exchange::post_form(*client, token_endpoint, std::move(fields), /*accept_json=*/true, token);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return make_error(refresh_failed(plugin_name, sent.message()));
  http::Response response = std::move(*sent);
  std::string body;
  try {
    auto reading = response.read_all(exchange::kMaxAnswerBytes);
    body = co_await std::move(reading);
  } catch (const http::HttpError& e) {
    // A read that broke off because the caller cancelled must end the task as cancelled. Reporting
    // it as an unreadable answer would show the user an error for their own cancellation.
    if (e.kind() == http::ErrorKind::Cancelled && token.is_cancelled()) throw tavrin_platform::Cancelled();
    co_return make_error(plugin_name + " sent an unreadable token refresh response: " + e.what());
  }
  // The body is parsed before the status is judged, because a refusal carries its reason in the
  // body. An unparseable body is therefore reported as unreadable whatever the status.
  auto answer = parse_token_response(body);
  if (!answer) co_return make_error(plugin_name + " sent an unreadable token refresh response.");
  const int status = response.status();
  const std::string* new_access = token_text_at(*answer, "access_token");
  // A success status alone is not enough: an answer of 200 that carries an error and no access
  // token is handled as a refusal. The message prefers error_description, then error, then a fixed
  // text.
  if (status < 200 || status > 299 || !new_access) {
    const std::string* error = token_text_at(*answer, "error");
    if (error && *error == "bad_refresh_token") co_return make_error(expired_text(plugin_name));
    const std::string* description = token_text_at(*answer, "error_description");
    co_return make_error(refresh_failed(plugin_name, description ? *description
                                                     : error     ? *error
                                                                 : std::string("the refresh was refused")));
  }

  if (!record.is_object()) co_return make_error("The saved sign-in is unreadable");
  if (!stored_tokens->is_object()) co_return make_error("The saved sign-in tokens are unreadable");
  Json merged = *stored_tokens;
  merged["access_token"] = *new_access;
  // These fields keep their stored value when the answer leaves them out or sends null. A server
  // that does not rotate refresh tokens may omit the field, and losing the old one would make the
  // next renewal impossible.
  for (const char* key : {"token_type", "refresh_token", "scope"}) {
    auto it = answer->find(key);
    if (it != answer->end() && !it->is_null()) merged[key] = *it;
  }
  // Lifetimes are dropped when the answer lacks them. An old expires_in of 3600 combined with the
  // new signed_in_at would claim an expiry the server never gave.
  for (const char* key : {"expires_in", "refresh_token_expires_in"}) {
    auto it = answer->find(key);
    if (it != answer->end() && !it->is_null())
      merged[key] = *it;
    else
      merged.erase(key);
  }
  Json renewed = record;
  renewed["tokens"] = std::move(merged);
  // The sign-in time moves together with the new tokens, because token_expires_at adds expires_in
  // to it. It has to be set before the bearer's expiry is computed from the renewed record.
  renewed["signed_in_at"] = config::now_secs();
  DeviceBearer bearer{*new_access, token_expires_at(renewed)};
  co_return DeviceRefresh{std::move(bearer), std::move(renewed)};
}

Task<Result<std::shared_ptr<pmcp::AuthState>>> restore_manager(StoreHost& app, std::string server_url, Json record,
                                                               tavrin_platform::CancellationToken token) {
  const std::string* client_id = token_text_at(record, "client_id");
  if (!client_id) co_return make_error("The saved sign-in has no client id");
  const Json* tokens = tokens_of(record);
  if (!tokens || !tokens->is_object()) co_return make_error("The saved sign-in is unreadable: the tokens are not an object");
  // Both fields are checked before the state is created, so a damaged record fails with a clear
  // message and without network traffic.
  for (const char* key : {"access_token", "token_type"})
    if (!token_text_at(*tokens, key))
      co_return make_error(std::string("The saved sign-in is unreadable: missing field `") + key + "`");
  std::shared_ptr<pmcp::AuthState> state;
  try {
    auto creating = pmcp::AuthState::create(app.mcp_pool().http(), server_url, std::nullopt, token);
    state = co_await std::move(creating);
    state->set_credentials(*client_id, *tokens);
  } catch (const pmcp::AuthError& e) {
    co_return make_error(std::string("Restoring the sign-in: ") + e.what());
  }
  if (!state) co_return make_error("Restoring the sign-in");
  co_return state;
}

Task<void> persist_refreshed(StoreHost& app, std::string plugin_id, std::string server_name,
                             std::shared_ptr<pmcp::AuthState> auth) {
  if (!auth) co_return;
  const pmcp::Credentials credentials = auth->credentials();
  if (!credentials.tokens) co_return;
  const auto stored = stored_record(app, plugin_id, server_name);
  const Json* stored_tokens = stored ? tokens_of(*stored) : nullptr;
  // Equal tokens mean there was no renewal since the last store, so the record and its
  // signed_in_at stay untouched. Rewriting it would move the sign-in time forward without a new
  // token and so overstate the expiry.
  if (stored_tokens && *stored_tokens == *credentials.tokens) co_return;
  Json record = {{"client_id", credentials.client_id},
                 {"tokens", *credentials.tokens},
                 {"signed_in_at", config::now_secs()}};
  (void)set_oauth(app, plugin_id, server_name, std::move(record));
  co_return;
}

}  // namespace tavrin::plugins::mcp
