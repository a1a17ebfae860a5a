// What OAuth servers answer, over any body: the metadata documents, the
// registration and token answers of an MCP server's sign-in, a challenge
// header, a callback, and the token answers of the providers' browser
// sign-ins. The first byte picks the answer's status.
#include "fuzz_support.hpp"
#include "platform/mcp/oauth.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "provider-auth/token_exchange.hpp"
#include "provider-auth/token_renewal.hpp"

namespace mcp = tavrin_platform::mcp;
namespace tx = tavrin_provider_auth::token_exchange;
using tavrin_platform::Json;

// The one body goes to every reader in turn, whatever format each expects. Where a result is
// dropped, the check is only that the call returns: an exception that leaves this function ends
// the run as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no status byte; past this point data[0] exists and size - 1 cannot wrap. A
  // single byte gives an empty body.
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 204, 299, 300, 400, 401, 403, 404, 500};
  // The remainder keeps the index within the ten entries: byte 13 gives index 3, status 299.
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const auto body = tavrin_fuzz::text_of(data + 1, size - 1);

  (void)mcp::read_auth_server_metadata(body);
  (void)mcp::read_resource_metadata(body);
  (void)mcp::parse_challenge(body);
  (void)mcp::read_callback(body);
  // Only AuthError counts as a refusal, and it must carry a message; any other exception type
  // escapes.
  try {
    (void)mcp::read_registration_answer(status, body);
  } catch (const mcp::AuthError& e) {
    tavrin_fuzz::refused(e);
  }
  // The try sits inside the loop, so a refusal as Exchange still lets the same answer be read as
  // Refresh.
  for (auto kind : {mcp::AuthError::Kind::Exchange, mcp::AuthError::Kind::Refresh}) {
    try {
      const Json tokens = mcp::read_token_answer(status, body, kind);
      tavrin_fuzz::require(tokens.is_object() && tokens["access_token"].is_string() && tokens["token_type"].is_string(),
                           "accepted tokens hold a text access token and token type");
    } catch (const mcp::AuthError& e) {
      tavrin_fuzz::refused(e);
    }
  }

  (void)tavrin_provider_auth::tokens_from_answer<tavrin_provider_auth::chatgpt::Provider>(status, body, std::nullopt);
  (void)tavrin_provider_auth::tokens_from_answer<tavrin_provider_auth::grok::Provider>(status, body,
                                                                                      std::string("fallback"));
  (void)tavrin_provider_auth::grok::parse_head(body);
  (void)tavrin_provider_auth::grok::respond(body, "state");
  (void)tavrin_provider_auth::chatgpt::respond(body, "state");
  const auto claims = tx::jwt_claims(body);
  const Json answer = tavrin_platform::try_parse_json(body);
  // These readers take a parsed value, so a body that is not JSON skips them.
  if (!answer.is_discarded()) {
    (void)tx::expires_in(answer);
    (void)tx::rejection_description(answer);
    (void)tx::answer_claims(tx::string_member(answer, "id_token"), tx::string_member(answer, "access_token").value_or(""));
  }
  return 0;
}
