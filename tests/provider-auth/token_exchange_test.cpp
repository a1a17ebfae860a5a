/*
 * Checks how both sign-ins read token claims, encode forms, judge endpoints and turn token answers
 * into tokens or error texts. The network tests script an answer on a test HTTP server, run a
 * refresh or an exchange through a small helper, and compare the result, in some tests also the
 * request the server recorded. The helpers block until the coroutine is done, so the answer has to
 * be scripted before they are called. Table tests start a new server for each case, which keeps
 * recorded requests and scripts apart.
 */
#include <gtest/gtest.h>

#include "platform/url_encoding.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "provider-auth/token_exchange.hpp"
#include "support/async.hpp"
#include "support/jwt.hpp"
#include "support/run_value.hpp"
#include "support/test_http_server.hpp"

namespace {

namespace http = tavrin_platform::http;
namespace tx = tavrin_provider_auth::token_exchange;
namespace grok = tavrin_provider_auth::grok;
namespace chatgpt = tavrin_provider_auth::chatgpt;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;
using tavrin_test::base64url;
using tavrin_test::make_jwt;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

// The claims are the text between the first dot and the next one, or the end, decoded as unpadded
// base64url and parsed as JSON. What stands in the header or after the second dot makes no
// difference to the result. The JSON need not be an object: an array or a string is returned as it
// is. In "h.e" a single character carries 6 bits, too few for one byte.
TEST(JwtClaims, Table) {
  const Json claims{{"sub", "u1"}, {"email", "a@b"}};
  const std::string payload = base64url(tavrin_platform::to_compact(claims));
  struct Case {
    std::string token;
    // Empty means that no claims could be read, which is a normal outcome and not an exception.
    std::optional<Json> want;
  };
  const std::vector<Case> cases = {
      {"h." + payload, claims},                 // one dot
      {"h." + payload + ".sig", claims},        // three segments
      {"h." + payload + ".s.t", claims},        // more segments
      {"." + payload, claims},                  // empty header
      {payload, std::nullopt},                  // no dot
      {"h.", std::nullopt},                     // empty segment is not JSON
      {"h..sig", std::nullopt},
      {"h." + base64url("{\"a\":1}x") , std::nullopt},  // not JSON
      {"h." + base64url("[1,2]"), Json::array({1, 2})},
      {"h." + base64url("\"s\"") + ".x", Json("s")},
      {"h.eyJhIjoxfQ==", std::nullopt},         // padding is refused
      {"h.eyJhIjoxfQ", Json{{"a", 1}}},
      {"h.eyJhIjoxfQ+", std::nullopt},          // standard alphabet is refused
      {"h.e", std::nullopt},                    // impossible length
  };
  // One table serves both providers, so their parsers have to agree on each case.
  for (const auto& c : cases) {
    EXPECT_EQ(grok::jwt_claims(c.token), c.want) << c.token;
    EXPECT_EQ(chatgpt::jwt_claims(c.token), c.want) << c.token;
  }
}

TEST(TokenExchange, FormEncodingAndStatusLine) {
  // A space becomes %20 and a literal plus %2B, so a form reader cannot confuse the two. Letters,
  // "~", "-", "." and "_" pass unchanged, and non-ASCII text is encoded byte by byte: the two
  // bytes of "é" give %C3%A9.
  EXPECT_EQ(tavrin_platform::url::percent_encode("a b/c~d-e.f_g+h=i&\n\xc3\xa9"), "a%20b%2Fc~d-e.f_g%2Bh%3Di%26%0A%C3%A9");
  EXPECT_EQ(tavrin_platform::url::form_body({{"grant_type", "refresh_token"}, {"refresh_token", "x+y/z="}, {"client_id", "c"}}),
            "grant_type=refresh_token&refresh_token=x%2By%2Fz%3D&client_id=c");
  EXPECT_EQ(http::status_line(403), "403 Forbidden");
  EXPECT_EQ(http::status_line(400), "400 Bad Request");
  EXPECT_EQ(http::status_line(502), "502 Bad Gateway");
}

TEST(TokenExchange, HttpsUnlessLoopback) {
  for (const char* ok : {"https://issuer.test/oauth2/token", "http://127.0.0.1:9/t", "http://127.8.0.1/t",
                         "http://localhost:80/t", "http://[::1]:8/t", "HTTPS://issuer.test/t"}) {
    EXPECT_FALSE(tx::insecure_endpoint(ok)) << ok;
  }
  for (const char* bad : {"http://issuer.test/t", "http://128.0.0.1/t", "http://127.0.0.1.evil.test/t",
                          "http://localhost.evil.test/t", "http://10.0.0.1/t", "HTTP://issuer.test/t"}) {
    EXPECT_TRUE(tx::insecure_endpoint(bad)) << bad;
  }
}

template <class T>
T run(Task<T> t) {
  return tavrin_test::run_value(std::move(t));
}

// Sends a GET to the server and reads its answer as a Grok sign-in's code
// exchange does (no fallback refresh token).
Result<grok::GrokTokens> read_sign_in_answer(TestHttpServer& server) {
  http::Client client;
  // The coroutine reaches server and client through the captures of a temporary closure. That
  // closure lives until the end of the full expression, and run returns after the task has
  // finished, so the references stay valid throughout.
  return run([&]() -> Task<Result<grok::GrokTokens>> {
    http::Request req;
    req.url = server.url("/token");
    auto send = client.send(std::move(req));
    http::Response response = co_await std::move(send);
    // nullopt stands for "no earlier refresh token", which makes one in the answer mandatory.
    auto read = grok::tokens_from_response(std::move(response), std::nullopt);
    co_return co_await std::move(read);
  }());
}

Result<grok::GrokTokens> grok_refresh(TestHttpServer& server, std::string refresh_token = "old-refresh") {
  http::Client client;
  // The added slash checks the trimming in Endpoints::at on the refresh path too. The client is a
  // local, which is fine because run waits for the refresh to end.
  return run(grok::refresh(client, grok::Endpoints::at(server.base_url() + "/"), std::move(refresh_token)));
}

Result<chatgpt::ChatGptTokens> chatgpt_refresh(TestHttpServer& server, std::string refresh_token = "old-refresh") {
  http::Client client;
  return run(chatgpt::refresh(client, chatgpt::Endpoints::at(server.base_url()), std::move(refresh_token)));
}

TEST(GrokRefresh, SendsTheFormAndReadsTheAnswer) {
  TestHttpServer server;
  // Subject and email are in the access token, so they can be read without an ID token.
  const std::string access = make_jwt({{"sub", "acct-1"}, {"email", "me@x.test"}});
  server.on("/oauth2/token",
            ScriptedResponse::json(200, Json{{"access_token", access}, {"refresh_token", "new-refresh"},
                                             {"expires_in", 1000}, {"token_type", "Bearer"}}
                                            .dump()));
  const std::uint64_t before = tx::unix_now();
  // The space, plus, slash and equals sign in the token each need escaping, which the body
  // comparison below verifies.
  auto r = grok_refresh(server, "old r+/=");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->access_token, access);
  EXPECT_EQ(r->refresh_token, "new-refresh");
  EXPECT_FALSE(r->id_token);
  EXPECT_EQ(r->account_id, "acct-1");
  EXPECT_EQ(r->email, "me@x.test");
  EXPECT_GE(r->expires_at, before + 1000);
  EXPECT_LE(r->expires_at, tx::unix_now() + 1000);

  // A single request shows that this refresh asked the token endpoint once and did not turn to
  // userinfo.
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/oauth2/token");
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.header("accept"), "application/json");
  EXPECT_EQ(req.body, "grant_type=refresh_token&refresh_token=old%20r%2B%2F%3D&client_id=" +
                          std::string(grok::kClientId));
}

// A refresh tolerates gaps in the answer. A missing or empty refresh_token keeps the one that was
// sent, and even an empty access_token is accepted as long as it is a string.
TEST(GrokRefresh, SuccessAnswers) {
  const std::string id = make_jwt({{"sub", "from-id"}, {"email", "id@x"}});
  const std::string access = make_jwt({{"sub", "from-access"}});
  struct Case {
    const char* what;
    Json answer;
    std::string refresh;
    // Seconds expected to be added to the current time. expires_in counts if it is a non-negative
    // integer; a fraction, a string or a negative number gives the default of 21600. Zero is a
    // valid value and is not replaced, so such a token expires at once.
    std::uint64_t lifetime;
    // Claims of the ID token take precedence over those of the access token. An unreadable ID
    // token such as "junk" is still returned as received, while the account comes from the access
    // token. A non-string one is treated as absent.
    std::optional<std::string> account, email, id_token;
  };
  const std::vector<Case> cases = {
      {"no refresh_token keeps the sent one", {{"access_token", "plain"}}, "old-refresh", 21600, {}, {}, {}},
      {"empty refresh_token keeps the sent one", {{"access_token", ""}, {"refresh_token", ""}, {"expires_in", 5}},
       "old-refresh", 5, {}, {}, {}},
      {"fractional expires_in", {{"access_token", "a"}, {"expires_in", 3600.5}}, "old-refresh", 21600, {}, {}, {}},
      {"string expires_in", {{"access_token", "a"}, {"expires_in", "3600"}}, "old-refresh", 21600, {}, {}, {}},
      {"negative expires_in", {{"access_token", "a"}, {"expires_in", -1}}, "old-refresh", 21600, {}, {}, {}},
      {"zero expires_in", {{"access_token", "a"}, {"expires_in", 0}}, "old-refresh", 0, {}, {}, {}},
      {"id token claims win", {{"access_token", access}, {"id_token", id}, {"refresh_token", "n"}}, "n", 21600,
       "from-id", "id@x", id},
      {"unreadable id token falls back to the access token", {{"access_token", access}, {"id_token", "junk"}},
       "old-refresh", 21600, "from-access", {}, "junk"},
      {"non-string id token is none", {{"access_token", "a"}, {"id_token", 5}}, "old-refresh", 21600, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer server;
    server.on("/oauth2/token", ScriptedResponse::json(200, c.answer.dump()));
    const std::uint64_t before = tx::unix_now();
    auto r = grok_refresh(server);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->refresh_token, c.refresh);
    // The clock may advance during the refresh, hence a range: with expires_in 5, a reading of 100
    // before and 101 after, 105 and 106 both pass.
    EXPECT_GE(r->expires_at, before + c.lifetime);
    EXPECT_LE(r->expires_at, tx::unix_now() + c.lifetime);
    EXPECT_EQ(r->account_id, c.account);
    EXPECT_EQ(r->email, c.email);
    EXPECT_EQ(r->id_token, c.id_token);
  }
}

TEST(GrokRefresh, FailureTexts) {
  // Starts with a full stop because it is appended directly to the error text.
  const std::string sub = ". Grok sign-in needs a SuperGrok or X Premium+ subscription.";
  struct Case {
    ScriptedResponse answer;
    std::string want;
  };
  // A 403 gets the subscription hint whatever its body says. At 400 and 401 the hint follows the
  // descriptions "account not eligible" and "needs a subscription", but not an error field reading
  // "Not Eligible". The text prefers a string error_description, then error, then a general
  // wording. A 200 without a string access_token is a failure as well, and so is a 200 that isn't
  // JSON.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(403, R"({"error":"access_denied"})"), "403 Forbidden: access_denied" + sub},
      {ScriptedResponse::json(403, "{}"), "403 Forbidden: Token request rejected" + sub},
      {ScriptedResponse::json(400, R"({"error":"x","error_description":"account not eligible"})"),
       "400 Bad Request: account not eligible" + sub},
      {ScriptedResponse::json(401, R"({"error_description":"needs a subscription"})"),
       "401 Unauthorized: needs a subscription" + sub},
      {ScriptedResponse::json(400, R"({"error":"Not Eligible"})"), "400 Bad Request: Not Eligible"},
      {ScriptedResponse::json(400, R"({"error":"invalid_grant","error_description":5})"),
       "400 Bad Request: invalid_grant"},
      {ScriptedResponse::text(400, "<html>bad</html>", "text/html"), "400 Bad Request: Token request rejected"},
      {ScriptedResponse::json(200, R"({"refresh_token":"r"})"), "Token response has no access_token"},
      {ScriptedResponse::json(200, R"({"access_token":7})"), "Token response has no access_token"},
      {ScriptedResponse::text(200, "not json"), "Token response has no access_token"},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    server.on("/oauth2/token", c.answer);
    auto r = grok_refresh(server);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.want);
  }
}

TEST(GrokRefresh, TransportAndSchemeFailures) {
  // The server is destroyed at the end of the inner block, leaving an address where it no longer
  // listens, so the refresh fails while connecting.
  std::string closed_url;
  {
    TestHttpServer gone;
    closed_url = gone.base_url();
  }
  http::Client client;
  auto r = run(grok::refresh(client, grok::Endpoints::at(closed_url), "secret-refresh"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("Token refresh failed: ", 0), 0u) << r.message();
  // Error texts may be shown or logged, so the refresh token must not appear in them.
  EXPECT_EQ(r.message().find("secret-refresh"), std::string::npos);

  // The host is not loopback, so plain http is turned down with this fixed text and not with a
  // transport error.
  auto plain = run(grok::refresh(client, grok::Endpoints::at("http://issuer.invalid"), "secret-refresh"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.message(), "Token refresh failed: the token endpoint does not use https");

  // An address that cannot be parsed must also come back as a failed Result with the usual prefix.
  auto bad = run(grok::refresh(client, grok::Endpoints::at("not a url"), "secret-refresh"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().rfind("Token refresh failed: ", 0), 0u) << bad.message();
}

TEST(GrokTokensFromResponse, WithoutFallbackNeedsARefreshToken) {
  // A missing and an empty refresh_token are equivalent here; with no fallback, both are errors.
  for (const char* body : {R"({"access_token":"a"})", R"({"access_token":"a","refresh_token":""})"}) {
    TestHttpServer server;
    server.on("/token", ScriptedResponse::json(200, body));
    auto r = read_sign_in_answer(server);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Token response has no refresh_token");
  }
  TestHttpServer server;
  // The body lacks its closing brace and the connection is cut after it. That has to be reported
  // as a failed read: a complete body that merely isn't JSON gives "Token response has no
  // access_token" for Grok.
  ScriptedResponse cut = ScriptedResponse::json(200, R"({"access_token":"a")");
  cut.cut_after_body = true;
  server.on("/token", cut);
  auto r = read_sign_in_answer(server);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("Token response unreadable: ", 0), 0u) << r.message();
}

TEST(ChatGptRefresh, SendsTheFormAndReadsTheAnswer) {
  TestHttpServer server;
  // Both places hold an account id, with different values, to show that the one nested under
  // kAuthClaim wins over the top-level one.
  const std::string id = make_jwt(
      {{"email", "me@x"}, {std::string(chatgpt::kAuthClaim), {{"chatgpt_account_id", "nested"}}},
       {"chatgpt_account_id", "top"}});
  server.on("/oauth/token", ScriptedResponse::json(200, Json{{"access_token", "acc"}, {"refresh_token", "new"},
                                                             {"id_token", id}}
                                                            .dump()));
  const std::uint64_t before = tx::unix_now();
  auto r = chatgpt_refresh(server, "old&r");
  ASSERT_TRUE(r.ok()) << r.message();
  // expires_at is copied from the result, so this line compares the other five fields; the time is
  // checked by the two lines after it. As the answer has no expires_in, they expect the ChatGPT
  // default of 3600 seconds, where Grok uses 21600.
  EXPECT_EQ(*r, (chatgpt::ChatGptTokens{"acc", "new", id, "nested", "me@x", r->expires_at}));
  EXPECT_GE(r->expires_at, before + 3600);
  EXPECT_LE(r->expires_at, tx::unix_now() + 3600);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_NE(req.header("accept"), "application/json");
  EXPECT_EQ(req.body,
            "grant_type=refresh_token&refresh_token=old%26r&client_id=" + std::string(chatgpt::kClientId));
}

// Unlike Grok, ChatGPT requires an account id, and a refresh_token has to be present in the answer
// even on a refresh. An empty one is still accepted, as the first case shows. With no ID token in
// these answers, the account id is looked up in the access token.
TEST(ChatGptRefresh, Answers) {
  const std::string top = make_jwt({{"chatgpt_account_id", "top"}});
  // Has the auth claim but no account id inside it, so the claim's mere presence must not be
  // enough.
  const std::string none = make_jwt({{"email", "e"}, {std::string(chatgpt::kAuthClaim), {{"other", 1}}}});
  struct Case {
    const char* what;
    ScriptedResponse answer;
    std::string want;  // the account id, or the error text
    bool ok;
  };
  // The last case sends "[]", which is valid JSON without any wording and therefore gets the
  // status line with the general text. A body that isn't JSON takes another path, tested below.
  const std::vector<Case> cases = {
      {"top-level account id", ScriptedResponse::json(200, Json{{"access_token", top}, {"refresh_token", ""}}.dump()),
       "top", true},
      {"no account id", ScriptedResponse::json(200, Json{{"access_token", none}, {"refresh_token", "r"}}.dump()),
       "Sign-in token carries no ChatGPT account id", false},
      {"no claims", ScriptedResponse::json(200, R"({"access_token":"plain","refresh_token":"r"})"),
       "Sign-in token carries no ChatGPT account id", false},
      {"no refresh token", ScriptedResponse::json(200, Json{{"access_token", top}}.dump()),
       "Token response has no refresh_token", false},
      {"no access token", ScriptedResponse::json(200, R"({"refresh_token":"r"})"),
       "Token response has no access_token", false},
      {"refused", ScriptedResponse::json(400, R"({"error":"invalid_grant"})"), "400 Bad Request: invalid_grant",
       false},
      {"refused, described", ScriptedResponse::json(403, R"({"error":"x","error_description":"no subscription"})"),
       "403 Forbidden: no subscription", false},
      {"refused, no wording", ScriptedResponse::json(401, "[]"), "401 Unauthorized: Token request rejected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer server;
    server.on("/oauth/token", c.answer);
    auto r = chatgpt_refresh(server);
    // Prints whichever side the Result holds, because reading the tokens of a failed one would be
    // invalid.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->account_id : r.message());
    EXPECT_EQ(r.ok() ? r->account_id : r.message(), c.want);
  }
}

// ChatGPT parses the body before it looks at the status, so HTML gives the same message for 502
// and 200, without the status number. Grok differs: there an HTML answer with 400 still yields the
// status line.
TEST(ChatGptRefresh, BodyThatIsNotJsonIsUnreadableWhateverTheStatus) {
  for (int status : {502, 200}) {
    TestHttpServer server;
    server.on("/oauth/token", ScriptedResponse::text(status, "<html>\"secret-token\"", "text/html"));
    auto r = chatgpt_refresh(server);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind("Token response unreadable: ", 0), 0u) << r.message();
    EXPECT_EQ(r.message().find("502"), std::string::npos);
    // The parse error must not quote the body, since a broken answer may contain tokens.
    EXPECT_EQ(r.message().find("secret"), std::string::npos);
  }
}

}  // namespace
