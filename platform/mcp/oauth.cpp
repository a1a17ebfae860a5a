/*
 * Finds out which authorization server guards an MCP server, then obtains, stores and renews the
 * tokens for it. discover tries the challenge, the well-known places and finally fixed endpoints,
 * and its result becomes an AuthState's discovery_, which the methods here only read. A login runs
 * authorization_url, then complete, which spends the pending state and stores the tokens that
 * bearer hands out. Discovery requests and the POSTs to the registration and token endpoints first
 * pass refused_location, since those URLs come from remote documents. mu_ guards the client,
 * tokens, clock and pending login and is not held across a co_await; renew_lock_ is held across a
 * whole renewal and is taken before mu_.
 */
#include "platform/mcp/oauth.hpp"


#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/curl_library.hpp"
#include "platform/host.hpp"
#include "platform/http_client.hpp"
#include "platform/pkce.hpp"
#include "platform/unicode.hpp"
#include "platform/url_encoding.hpp"

namespace tavrin_platform::mcp {

namespace {

// Passed to read_all as the limit for discovery documents, registration answers and token answers
// alike.
constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
constexpr std::string_view kDiscoveryRevision = "2024-11-05";

struct Url {
  std::string scheme, host, port, path;
  // Scheme, host and port without the path; the colon appears only when a port is set, so an empty
  // port gives no dangling ":".
  std::string origin() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }
  // The path without leading and trailing slashes.
  std::string trimmed_path() const {
    std::string_view p(path);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
  }
};

// Lets libcurl split the text, then accepts only http and https with a host. A part that is absent
// becomes an empty string, and any other scheme gives none, which callers treat as a refused or
// unusable location.
std::optional<Url> parse_url(std::string_view text) {
  curl::Url h;
  if (h.set(std::string(text)) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) { return h.get(which).value_or(""); };
  Url u{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH)};
  if ((u.scheme == "http" || u.scheme == "https") && !u.host.empty()) return u;
  return std::nullopt;
}

// Private, link-local and unspecified addresses, written as IP literals.
bool is_internal_host(std::string_view host) {
  if (host::is_loopback_host(host)) return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  const std::string h(host);
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
      d < 256) {
    return a == 0 || a == 10 || (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168) ||
           (a == 169 && b == 254) || (a == 100 && b >= 64 && b < 128);
  }
  // An IPv6 literal is expected in its brackets, which are cut off before the prefix tests.
  // Lowercasing comes first because the prefixes are written in lower case. fe8, fe9, fea and feb
  // together cover the link-local block fe80::/10.
  if (h.size() > 2 && h.front() == '[') {
    std::string v6 = h.substr(1, h.size() - 2);
    for (auto& ch : v6) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return v6 == "::" || v6.rfind("fc", 0) == 0 || v6.rfind("fd", 0) == 0 || v6.rfind("fe8", 0) == 0 ||
           v6.rfind("fe9", 0) == 0 || v6.rfind("fea", 0) == 0 || v6.rfind("feb", 0) == 0 ||
           v6.rfind("::ffff:", 0) == 0;
  }
  return false;
}

// Cuts at whichever of "?" or "#" comes first; when neither occurs, cut is npos and substr returns
// the whole text.
std::string strip_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// The size test keeps a lone "/" from becoming an empty string.
std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are dropped rather than failing the document.
std::vector<std::string> text_list(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Keeps "not listed" apart from "listed as nothing". check_metadata skips its test on none, but an
// empty list, which a value of the wrong type also yields, makes it throw.
std::optional<std::vector<std::string>> optional_list(const Json& doc, const char* key) {
  if (!doc.contains(key)) return std::nullopt;
  return text_list(doc, key);
}

std::optional<std::string> text_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Fetched {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// State shared by one discovery. It lives in discover's coroutine frame and is passed by reference
// through the helpers, so client must outlive the run. seen also holds locations that were
// refused, whereas out.fetched lists only those for which a request was built.
struct DiscoveryRun {
  http::Client& client;
  std::string server_url;
  Url server;
  CancellationToken token;
  Discovery out;
  std::set<std::string> seen;
};

// One discovery GET; none when the location was fetched already or is refused.
Task<std::optional<Fetched>> fetch(DiscoveryRun& run, std::string location) {
  // Recording the location before anything else is what ends a chain of documents or challenges
  // that point back at each other: the second visit returns none.
  if (!run.seen.insert(location).second) co_return std::nullopt;
  // A refused location is skipped silently so that discovery can go on with the next candidate.
  if (refused_location(location, run.server_url)) co_return std::nullopt;
  run.out.fetched.push_back(location);
  http::Request request;
  request.url = location;
  request.header("MCP-Protocol-Version", std::string(kDiscoveryRevision));
  request.header("Accept", "application/json");
  try {
    auto sending = run.client.send(std::move(request), run.token);
    http::Response response = co_await std::move(sending);
    Fetched f;
    f.status = response.status();
    f.headers = response.headers();
    auto reading = response.read_all(kMaxDocumentBytes);
    f.body = co_await std::move(reading);
    co_return f;
  } catch (const http::HttpError& e) {
    // Cancellation leaves as Cancelled so callers can tell it from a failure. Any other transport
    // error ends the whole discovery, unlike an unwelcome status, which the callers of fetch judge
    // and step over.
    if (e.kind() == http::ErrorKind::Cancelled) throw Cancelled();
    throw AuthError(AuthError::Kind::Metadata,
                    fmt::format("OAuth metadata discovery failed for {}\n  Caused by: {}", location, e.what()));
  }
}

// The authorization-server metadata locations of a URL, in order.
std::vector<std::string> metadata_locations(const Url& u) {
  const std::string p = u.trimmed_path();
  const std::string o = u.origin();
  if (p.empty()) return {o + "/.well-known/oauth-authorization-server", o + "/.well-known/openid-configuration"};
  return {o + "/.well-known/oauth-authorization-server/" + p, o + "/.well-known/openid-configuration/" + p,
          o + "/" + p + "/.well-known/openid-configuration", o + "/.well-known/oauth-authorization-server"};
}

// Stores the first readable metadata in run.out and stops there. False means that no location
// worked, or that as_url does not parse; run.out.metadata is then unchanged.
Task<bool> try_authorization_server(DiscoveryRun& run, const std::string& as_url) {
  auto u = parse_url(as_url);
  if (!u) co_return false;
  for (const auto& location : metadata_locations(*u)) {
    auto f = co_await fetch(run, location);
    // None here also covers a location already tried for another server of this run, so it is not
    // requested twice.
    if (!f || f->status != 200) continue;
    if (auto m = read_auth_server_metadata(f->body)) {
      run.out.metadata = std::move(*m);
      co_return true;
    }
  }
  co_return false;
}

// The difference between Skipped and Found matters to discover: after Found it stops guessing
// further places for a resource document, after Skipped it goes on.
enum class Prm { Skipped, Found, Usable };

// A protected-resource metadata document: Usable (and the authorization
// server found), Found (a valid document whose servers gave nothing), or
// Skipped. A 401 that points elsewhere is followed once.
Task<Prm> try_resource_metadata(DiscoveryRun& run, std::string location) {
  auto f = co_await fetch(run, location);
  if (!f) co_return Prm::Skipped;
  if (f->status == 401) {
    auto pointer = http::find_header(f->headers, "www-authenticate");
    auto c = parse_challenge(pointer.value_or(""));
    // The new location goes through fetch again, so it is checked against refused_location and
    // seen like the first one.
    if (c.resource_metadata) co_return co_await try_resource_metadata(run, *c.resource_metadata);
    co_return Prm::Skipped;
  }
  if (f->status != 200) co_return Prm::Skipped;
  auto doc = read_resource_metadata(f->body);
  if (!doc) co_return Prm::Skipped;
  // The document must speak for this server: its resource is the server's
  // URL or a part of it on the same origin.
  const std::string mine = without_trailing_slash(strip_query(run.server_url));
  // Trailing slashes are removed on both sides so that ".../mcp" and ".../mcp/" count as the same
  // resource.
  const std::string theirs = without_trailing_slash(doc->resource);
  // The added "/" makes the prefix end at a path segment: resource /a covers server /a/b but not
  // /ab. The origin test then requires the resource to be a full URL itself, not merely a leading
  // piece of the server's text.
  const bool ours = mine == theirs || (mine.rfind(theirs + "/", 0) == 0 && parse_url(theirs) &&
                                       parse_url(theirs)->origin() == run.server.origin());
  if (!ours) co_return Prm::Skipped;
  // Set before the servers are tried, so the resource and its scopes remain in the result even
  // when this ends as Found. The text is kept exactly as the document wrote it, because it is sent
  // back later as the "resource" parameter.
  run.out.resource = doc->resource;
  run.out.resource_scopes = std::move(doc->scopes_supported);
  for (const auto& as : doc->authorization_servers) {
    if (co_await try_authorization_server(run, as)) co_return Prm::Usable;
  }
  co_return Prm::Found;
}

// Id and secret are percent-encoded separately before the colon joins them, since the receiver of
// Basic credentials splits at the first colon.
std::string basic_credentials(const std::string& id, const std::string& secret) {
  return "Basic " + base64(url::percent_encode(id) + ":" + url::percent_encode(secret));
}

// Seconds since the epoch with their fraction; a system clock set before the epoch reads as 0.
double system_now() {
  using namespace std::chrono;
  auto t = duration<double>(system_clock::now().time_since_epoch()).count();
  return t < 0 ? 0 : t;
}

}  // namespace

// JSON is tried first and returned whatever its type, so read_token_answer still has to check for
// an object. Only a body that is not JSON falls through to the form reading, which needs valid
// UTF-8 and at least one "=".
std::optional<Json> parse_token_body(std::string_view body) {
  Json doc = try_parse_json(body);
  if (!doc.is_discarded()) return doc;
  if (!unicode::is_valid_utf8(body) || body.find('=') == std::string_view::npos) return std::nullopt;
  Json form = Json::object();
  bool any = false;
  for (auto [k, v] : url::split_query(body)) {
    // Empty pairs, as left by "a=1&&b=2", do not count as fields; a body made of nothing else
    // gives none.
    if (k.empty() && v.empty()) continue;
    any = true;
    form[url::urldecode(k)] = url::urldecode(v);
  }
  if (!any) return std::nullopt;
  // Form values are all text, but store_tokens only accepts a number for expires_in. "3600" and
  // "+3600" both become 3600; a value with other characters or more than 20 digits stays text.
  for (const char* key : {"expires_in", "refresh_token_expires_in"}) {
    auto it = form.find(key);
    if (it == form.end()) continue;
    std::string_view v = it->get_ref<const std::string&>();
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.size() > 20 || v.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t n = 0;
    bool fits = true;
    for (char c : v) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying whether n * 10 + d still fits. For 18446744073709551615 the last
      // step compares 1844674407370955161 with an equal limit and passes; with a final 6 the limit
      // drops to 1844674407370955160 and fits turns false. The wrapped n is then discarded, as
      // fits is not set back to true.
      if (n > (UINT64_MAX - d) / 10) fits = false;
      n = n * 10 + d;
    }
    // v views the string inside *it, so this assignment has to come after the last use of v.
    if (fits) *it = n;
  }
  return form;
}

std::optional<AuthServerMetadata> read_auth_server_metadata(std::string_view body) {
  Json doc = try_parse_json(body);
  if (!doc.is_object()) return std::nullopt;
  auto authorize = text_of(doc, "authorization_endpoint");
  auto token = text_of(doc, "token_endpoint");
  if (!authorize || !token) return std::nullopt;
  AuthServerMetadata m;
  // A missing issuer becomes the empty string, which complete takes as "nothing to compare with".
  m.issuer = text_of(doc, "issuer").value_or("");
  m.authorization_endpoint = *authorize;
  m.token_endpoint = *token;
  m.registration_endpoint = text_of(doc, "registration_endpoint");
  m.scopes_supported = text_list(doc, "scopes_supported");
  m.token_endpoint_auth_methods_supported = text_list(doc, "token_endpoint_auth_methods_supported");
  m.response_types_supported = optional_list(doc, "response_types_supported");
  m.code_challenge_methods_supported = optional_list(doc, "code_challenge_methods_supported");
  auto iss = doc.find("authorization_response_iss_parameter_supported");
  // Only a JSON true counts; a text such as "true" leaves the flag off.
  m.iss_parameter_supported = iss != doc.end() && iss->is_boolean() && iss->get<bool>();
  return m;
}

std::optional<ResourceMetadata> read_resource_metadata(std::string_view body) {
  Json doc = try_parse_json(body);
  if (!doc.is_object()) return std::nullopt;
  auto resource = text_of(doc, "resource");
  if (!resource) return std::nullopt;
  return ResourceMetadata{std::move(*resource), text_list(doc, "scopes_supported"),
                          text_list(doc, "authorization_servers")};
}

// The status is judged before the content, so a client id in an error answer is ignored. An empty
// client id is treated like a missing one.
Registration read_registration_answer(int status, std::string_view body) {
  auto fail = [](const std::string& why) { return AuthError(AuthError::Kind::Registration, "Registration failed: " + why); };
  Json answer = try_parse_json(body);
  if (status < 200 || status > 299) throw fail("the server answered " + http::status_line(status));
  auto id = answer.is_object() ? text_of(answer, "client_id") : std::nullopt;
  if (!id || id->empty()) throw fail("the answer names no client id");
  return Registration{std::move(*id), text_of(answer, "client_secret")};
}

// Success needs all three: a 2xx status, an object and a text access_token. An error object sent
// with status 200 therefore fails too, and its own words are used for the message.
Json read_token_answer(int status, std::string_view body, AuthError::Kind kind) {
  const char* prefix = kind == AuthError::Kind::Exchange ? "OAuth token exchange failed: " : "OAuth token refresh failed: ";
  Json answer = parse_token_body(body).value_or(Json());
  if (status < 200 || status > 299 || !answer.is_object() || !text_of(answer, "access_token")) {
    // The reason falls back in steps: error_description, then error, then the status line.
    std::string reason = "the server answered " + http::status_line(status);
    if (answer.is_object()) {
      if (auto d = text_of(answer, "error_description"))
        reason = *d;
      else if (auto e = text_of(answer, "error"))
        reason = *e;
    }
    // Gets its own kind so that callers can tell a refresh token the server will not take from a
    // renewal that failed for another cause. The same "invalid_grant" during a code exchange keeps
    // the kind Exchange.
    if (kind == AuthError::Kind::Refresh && answer.is_object() && text_of(answer, "error") == "invalid_grant")
      throw AuthError(AuthError::Kind::RefreshRejected, "OAuth refresh token was rejected: " + reason);
    throw AuthError(kind, prefix + reason);
  }
  if (!answer.contains("token_type") || !answer["token_type"].is_string()) answer["token_type"] = "bearer";
  return answer;
}

Callback read_callback(std::string_view callback) {
  // Text without "?" is taken as the query itself, so "code=x&state=y" reads the same as a full
  // callback URL.
  std::string_view query = callback.find('?') == std::string_view::npos ? callback : url::query_of(callback);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  Callback c;
  // When a name occurs more than once, the last value wins. Names are compared as written; only
  // the values are decoded.
  for (auto [k, v] : url::split_query(query)) {
    if (k == "code") c.code = url::urldecode(v);
    if (k == "state") c.state = url::urldecode(v);
    if (k == "error") c.error = url::urldecode(v);
    if (k == "error_description") c.description = url::urldecode(v);
    if (k == "iss") c.iss = url::urldecode(v);
  }
  return c;
}

// Walks from one "=" to the next and takes the word before it as the name, which steps over the
// scheme word. In `Bearer scope="a b", resource_metadata=X` the first "=" yields "scope" with "a
// b", the second "resource_metadata" with "X". Names are matched without regard to case.
Challenge parse_challenge(std::string_view value) {
  Challenge c;
  std::size_t i = 0;
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  while (i < value.size()) {
    // A parameter is name=value or name="value"; anything else is skipped.
    auto eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    auto start = value.find_last_of(" ,\t", eq);
    // A separator found before i belongs to the previous parameter, for example a space inside its
    // quoted value, so the name then begins at i.
    start = start == std::string_view::npos || start < i ? i : start + 1;
    std::string name = lower(std::string(value.substr(start, eq - start)));
    std::string v;
    std::size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      // Steps over the closing quote. If the quote was never closed, j ends up one past the size,
      // and the loop condition stops there.
      ++j;
    } else {
      while (j < value.size() && value[j] != ',' && value[j] != ' ') v.push_back(value[j++]);
    }
    if (name == "resource_metadata") c.resource_metadata = v;
    if (name == "scope") c.scope = v;
    i = j;
  }
  return c;
}

// Gives the reason as text because register_client and token_request put it into their errors;
// fetch only looks at whether there is one.
std::optional<std::string> refused_location(std::string_view location, std::string_view server_url) {
  auto loc = parse_url(location);
  if (!loc) return std::string("it is not an http or https URL");
  auto server = parse_url(server_url);
  // A server URL that does not parse counts as not local, which is the stricter case.
  const bool server_local = server && host::is_loopback_host(server->host);
  // Must come before is_internal_host, which also answers true for loopback hosts and would refuse
  // a local setup. Returning here is also what lets plain http through between a local server and
  // a local location.
  if (host::is_loopback_host(loc->host)) {
    if (server_local) return std::nullopt;
    return std::string("it is on this machine but the server is not");
  }
  if (is_internal_host(loc->host)) return std::string("it is on an internal address");
  if (loc->scheme != "https") return std::string("it does not use https");
  return std::nullopt;
}

// Works through ever weaker sources: the challenges, the well-known resource documents, the server
// acting as its own authorization server, and fixed endpoints. The first usable metadata ends the
// search. The client is held by reference, so the caller must keep it alive until the task is
// done.
Task<Discovery> discover(http::Client& client, std::string server_url, std::optional<std::string> challenge,
                         CancellationToken token) {
  auto server = parse_url(server_url);
  if (!server) throw AuthError(AuthError::Kind::Metadata, "URL parse error: " + server_url);
  DiscoveryRun run{client, server_url, *server, token, {}, {}};

  // The challenge the caller holds, then the one a plain request earns.
  bool found_document = false;
  for (int step = 0; step < 2; ++step) {
    std::optional<std::string> pointer;
    if (step == 0 && challenge) {
      auto c = parse_challenge(*challenge);
      if (c.scope) run.out.challenge_scope = c.scope;
      pointer = c.resource_metadata;
    }
    if (step == 1) {
      // A plain GET of the server URL, made to provoke a 401 whose challenge may name the resource
      // document. It is skipped without a request when server_url was already fetched or is
      // refused.
      auto probe = co_await fetch(run, server_url);
      if (probe && probe->status == 401) {
        auto c = parse_challenge(http::find_header(probe->headers, "www-authenticate").value_or(""));
        // The scope from the caller's challenge has priority; the probe only fills the gap.
        if (c.scope && !run.out.challenge_scope) run.out.challenge_scope = c.scope;
        pointer = c.resource_metadata;
      }
    }
    if (!pointer) continue;
    auto r = co_await try_resource_metadata(run, *pointer);
    if (r == Prm::Usable) co_return std::move(run.out);
    // Not reset by the second step: one valid document is enough to skip the guessed locations
    // below, even if its servers gave nothing.
    if (r == Prm::Found) found_document = true;
  }

  if (!found_document) {
    const std::string p = server->trimmed_path();
    const std::string o = server->origin();
    const std::string r = o + "/.well-known/oauth-protected-resource";
    std::vector<std::string> locations;
    // For a server path /v1/mcp the order is /.well-known/oauth-protected-resource/v1/mcp, then
    // /v1/mcp/.well-known/oauth-protected-resource, then the root form added next. Without a path
    // only the root form is tried.
    if (!p.empty()) locations = {r + "/" + p, o + "/" + p + "/.well-known/oauth-protected-resource"};
    locations.push_back(r);
    for (const auto& location : locations) {
      auto found = co_await try_resource_metadata(run, location);
      if (found == Prm::Usable) co_return std::move(run.out);
      if (found == Prm::Found) break;
    }
  }

  // Covers servers that publish authorization metadata on their own host; locations already seen
  // in this run are passed over.
  if (co_await try_authorization_server(run, strip_query(server_url))) co_return std::move(run.out);

  const std::string o = server->origin();
  // The fixed endpoints sit at the origin, so a server path /v1/mcp does not appear in them. The
  // issuer stays empty and the optional lists stay none, so the checks in check_metadata and
  // complete that depend on them do not apply.
  run.out.metadata = AuthServerMetadata{};
  run.out.metadata.authorization_endpoint = o + "/authorize";
  run.out.metadata.token_endpoint = o + "/token";
  run.out.metadata.registration_endpoint = o + "/register";
  co_return std::move(run.out);
}

AuthState::AuthState(std::shared_ptr<http::Client> client, std::string server_url, Discovery discovery)
    : client_(std::move(client)), server_url_(std::move(server_url)), discovery_(std::move(discovery)),
      clock_(system_now) {}

// The shared pointer is a parameter of this coroutine and so keeps the client alive while discover
// uses it by reference; it is moved into the state only after discovery has finished.
Task<std::shared_ptr<AuthState>> AuthState::create(std::shared_ptr<http::Client> client, std::string server_url,
                                                   std::optional<std::string> challenge, CancellationToken token) {
  auto finding = discover(*client, server_url, std::move(challenge), token);
  Discovery d = co_await std::move(finding);
  co_return std::make_shared<AuthState>(std::move(client), std::move(server_url), std::move(d));
}

// Expiry is stored as an absolute time of the clock in use when the tokens arrived, so a clock
// with another base should be set before tokens are stored.
void AuthState::set_clock(Clock clock) {
  std::lock_guard g(mu_);
  clock_ = std::move(clock);
}

// Replaces id and secret together; leaving out the secret clears an earlier one. Stored tokens and
// a pending login are not touched.
void AuthState::set_client(std::string client_id, std::optional<std::string> secret) {
  std::lock_guard g(mu_);
  client_id_ = std::move(client_id);
  client_secret_ = std::move(secret);
}

Task<std::string> AuthState::register_client(RegistrationRequest request, CancellationToken token) {
  const auto& endpoint = discovery_.metadata.registration_endpoint;
  auto fail = [](const std::string& why) { return AuthError(AuthError::Kind::Registration, "Registration failed: " + why); };
  if (!endpoint) throw fail("Dynamic client registration not supported");
  // The endpoint was named by a remote document, so it is checked before any request goes to it.
  if (auto why = refused_location(*endpoint, server_url_)) throw fail("the registration endpoint is refused: " + *why);
  // The keys go out in the order registration servers document them.
  OrderedJson form = OrderedJson::object();
  form["client_name"] = request.client_name;
  form["redirect_uris"] = OrderedJson::array({request.redirect_uri});
  form["grant_types"] = OrderedJson::array({"authorization_code", "refresh_token"});
  form["token_endpoint_auth_method"] = "none";
  form["response_types"] = OrderedJson::array({"code"});
  if (!request.scopes.empty()) {
    std::string scope;
    // Joins the scopes with single spaces and none in front: {"a", "b"} becomes "a b".
    for (const auto& s : request.scopes) scope += (scope.empty() ? "" : " ") + s;
    form["scope"] = scope;
  }
  form["application_type"] = request.application_type;
  http::Request r;
  r.method = "POST";
  r.url = *endpoint;
  r.header("Content-Type", "application/json").header("Accept", "application/json");
  r.body = to_compact(form);
  std::string body;
  int status = 0;
  try {
    auto sending = client_->send(std::move(r), token);
    http::Response response = co_await std::move(sending);
    status = response.status();
    auto reading = response.read_all(kMaxDocumentBytes);
    body = co_await std::move(reading);
  } catch (const http::HttpError& e) {
    // Kept apart from the failure below so that a cancelled task does not look like a rejected
    // registration.
    if (e.kind() == http::ErrorKind::Cancelled) throw Cancelled();
    throw fail(e.what());
  }
  Registration registered = read_registration_answer(status, body);
  {
    // The lock is taken only now, after the network waits, and covers both fields so that
    // token_request cannot read a new id with an old secret. A secret is stored if the server
    // issued one, although the request asked for "none".
    std::lock_guard g(mu_);
    client_id_ = registered.client_id;
    client_secret_ = std::move(registered.client_secret);
  }
  co_return registered.client_id;
}

// Metadata that does not list a capability passes; only an explicit list lacking "code" or "S256"
// is refused.
void AuthState::check_metadata() const {
  const auto& m = discovery_.metadata;
  if (m.response_types_supported) {
    bool code = false;
    for (const auto& t : *m.response_types_supported) code = code || t == "code";
    if (!code) throw AuthError(AuthError::Kind::Authorization, "Invalid scope: the server offers no authorization code");
  }
  if (m.code_challenge_methods_supported) {
    bool s256 = false;
    for (const auto& t : *m.code_challenge_methods_supported) s256 = s256 || t == "S256";
    if (!s256)
      throw AuthError(AuthError::Kind::Pkce,
                      "Authorization server does not support the required PKCE code challenge method (S256)");
  }
}

// Runs the checks first, so a server that cannot finish the flow leaves an earlier pending login
// in place. Only the challenge goes into the URL; the verifier stays in pending_ until complete
// sends it.
std::string AuthState::authorization_url(std::string redirect_uri, const std::vector<std::string>& scopes) {
  check_metadata();
  const auto& m = discovery_.metadata;
  auto flow = PkceFlow::create();
  std::string scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  const std::string resource = discovery_.resource.value_or(server_url_);
  std::string client_id;
  {
    std::lock_guard g(mu_);
    client_id = client_id_;
    // Overwrites a login still in progress, whose callback will then fail the state test. The
    // redirect URI is kept because the exchange has to repeat the one used here.
    pending_ = Pending{flow.state, flow.verifier, redirect_uri};
  }
  url::QueryPairs q = {{"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", redirect_uri}};
  if (!scope.empty()) q.emplace_back("scope", scope);
  q.emplace_back("state", flow.state);
  q.emplace_back("code_challenge", flow.challenge);
  q.emplace_back("code_challenge_method", "S256");
  q.emplace_back("resource", resource);
  // An endpoint that already has a query is extended with "&", so "/authorize?tenant=1" keeps its
  // own parameter.
  const char* sep = m.authorization_endpoint.find('?') == std::string::npos ? "?" : "&";
  return m.authorization_endpoint + sep + url::build_query(q);
}

// The order of the checks matters: the state is verified before the error, code or issuer is
// looked at, so the texts of a callback that does not belong to this login are not reported. The
// callback is copied into c before the first wait, so the view need not outlive that point.
Task<void> AuthState::complete(std::string_view callback, CancellationToken token) {
  auto fail = [](const std::string& why) {
    return AuthError(AuthError::Kind::Authorization, "OAuth authorization failed: " + why);
  };
  const Callback c = read_callback(callback);
  std::optional<Pending> pending;
  {
    std::lock_guard g(mu_);
    // Done before any check, so even a callback that fails them uses up the login and a new
    // authorization_url call is needed.
    pending.swap(pending_);  // a callback is good for one try only
  }
  if (!c.state) throw fail("Authorization callback missing state");
  if (!pending || *c.state != pending->state)
    throw AuthError(AuthError::Kind::Authorization, "Internal error: Authorization state not found");
  if (c.error) throw fail(c.description ? *c.error + ": " + *c.description : *c.error);
  if (!c.code || c.code->empty()) throw fail("Authorization callback missing code");
  // RFC 9207: the response must come from the server the request went to.
  const std::string& issuer = discovery_.metadata.issuer;
  // Compared only when both sides name an issuer. With the fixed endpoints the issuer is empty and
  // the test is passed over.
  if (c.iss && !issuer.empty() && *c.iss != issuer)
    throw AuthError(AuthError::Kind::Authorization,
                    fmt::format("Authorization server issuer mismatch: expected {}, received {}", issuer, *c.iss));
  // A server that announces the parameter must send it; otherwise dropping iss would be enough to
  // avoid the comparison above.
  if (!c.iss && discovery_.metadata.iss_parameter_supported)
    throw AuthError(AuthError::Kind::Authorization,
                    "Authorization server response missing required issuer: expected " + issuer);
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "authorization_code"},
                                                             {"code", *c.code},
                                                             {"redirect_uri", pending->redirect_uri},
                                                             {"code_verifier", pending->verifier}};
  auto asking = token_request(std::move(fields), AuthError::Kind::Exchange, token);
  Json tokens = co_await std::move(asking);
  store_tokens(std::move(tokens));
}

// Shared by the code exchange and the refresh: the caller supplies the fields of its grant, and
// this adds the client's identity and the resource. kind selects the error prefix and how
// read_token_answer classifies a failure. Nothing is stored here.
Task<Json> AuthState::token_request(std::vector<std::pair<std::string, std::string>> fields, AuthError::Kind kind,
                                    CancellationToken token) {
  const char* prefix = kind == AuthError::Kind::Exchange ? "OAuth token exchange failed: " : "OAuth token refresh failed: ";
  auto fail = [&](const std::string& why) { return AuthError(kind, prefix + why); };
  const std::string& endpoint = discovery_.metadata.token_endpoint;
  if (auto why = refused_location(endpoint, server_url_)) throw fail("the token endpoint is refused: " + *why);
  std::string client_id;
  std::optional<std::string> secret;
  {
    // Copies the pair under the lock, so the request is built from a matching id and secret
    // without holding mu_ during the network wait.
    std::lock_guard g(mu_);
    client_id = client_id_;
    secret = client_secret_;
  }
  const auto& methods = discovery_.metadata.token_endpoint_auth_methods_supported;
  auto listed = [&](std::string_view m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  // Basic is the default. The secret moves to the body only if the server lists client_secret_post
  // and not client_secret_basic; an empty list, or one with both, still means Basic. A client
  // without a secret sends just its id.
  const bool secret_in_body = secret && listed("client_secret_post") && !listed("client_secret_basic");
  fields.emplace_back("client_id", client_id);
  if (secret_in_body) fields.emplace_back("client_secret", *secret);
  // Falls back to the server URL the same way authorization_url does, so both requests name the
  // same resource.
  fields.emplace_back("resource", discovery_.resource.value_or(server_url_));

  http::Request r;
  r.method = "POST";
  r.url = endpoint;
  r.header("Content-Type", "application/x-www-form-urlencoded").header("Accept", "application/json");
  if (secret && !secret_in_body) r.header("Authorization", basic_credentials(client_id, *secret));
  r.body = url::form_body(fields);
  int status = 0;
  std::string body;
  try {
    auto sending = client_->send(std::move(r), token);
    http::Response response = co_await std::move(sending);
    status = response.status();
    auto reading = response.read_all(kMaxDocumentBytes);
    body = co_await std::move(reading);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::Cancelled) throw Cancelled();
    throw fail(e.what());
  }
  co_return read_token_answer(status, body, kind);
}

// Takes mu_ itself, so callers must have released it. The refresh token is carried over and the
// expiry computed before tokens is moved into place.
void AuthState::store_tokens(Json tokens) {
  std::lock_guard g(mu_);
  if (tokens_ && !tokens.contains("refresh_token")) {
    // A renewal that names no new refresh token keeps the old one.
    if (auto old = tokens_->find("refresh_token"); old != tokens_->end()) tokens["refresh_token"] = *old;
  }
  // Cleared first so that an answer without a usable lifetime does not inherit the old expiry.
  // Such a token is treated as unexpired until a rejection triggers a renewal.
  expires_at_.reset();
  if (auto e = tokens.find("expires_in"); e != tokens.end() && e->is_number()) {
    double seconds = e->get<double>();
    // A clock reading of 1000 and a lifetime of 3600 give an expiry of 4600; zero, negative and
    // non-finite lifetimes set none.
    if (seconds > 0 && std::isfinite(seconds)) expires_at_ = clock_() + seconds;
  }
  tokens_ = std::move(tokens);
}

// Validates everything before changing anything, so a throw leaves the earlier credentials intact.
void AuthState::set_credentials(std::string client_id, Json tokens) {
  if (!tokens.is_object()) throw AuthError(AuthError::Kind::Credentials, "Client credentials error: the tokens are not an object");
  if (!text_of(tokens, "access_token"))
    throw AuthError(AuthError::Kind::Credentials, "Client credentials error: missing field `access_token`");
  if (!text_of(tokens, "token_type"))
    throw AuthError(AuthError::Kind::Credentials, "Client credentials error: missing field `token_type`");
  {
    std::lock_guard g(mu_);
    client_id_ = std::move(client_id);
    // Without this, store_tokens would copy the previous refresh token into restored tokens that
    // have none. The block then ends to release mu_, which store_tokens locks again.
    tokens_.reset();
  }
  store_tokens(std::move(tokens));
}

// Copies id and tokens under one lock, so the pair belongs together.
Credentials AuthState::credentials() const {
  std::lock_guard g(mu_);
  return Credentials{client_id_, tokens_};
}

std::optional<std::string> AuthState::current_token() const {
  std::lock_guard g(mu_);
  if (!tokens_) return std::nullopt;
  return text_of(*tokens_, "access_token");
}

// The caller must hold mu_. There is no margin: a token counts as expired from the exact second
// on, and without a stored expiry it does not expire.
bool AuthState::expired_locked() const { return expires_at_ && clock_() >= *expires_at_; }

// Does not take renew_lock_; bearer and renew_after_rejection hold it around this call. When the
// request fails, the exception leaves before store_tokens, so the old tokens remain.
Task<void> AuthState::refresh(CancellationToken token) {
  std::optional<std::string> refresh_token;
  {
    std::lock_guard g(mu_);
    if (tokens_) refresh_token = text_of(*tokens_, "refresh_token");
  }
  if (!refresh_token || refresh_token->empty())
    throw AuthError(AuthError::Kind::Refresh, "OAuth token refresh failed: there is no refresh token");
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", *refresh_token}};
  auto asking = token_request(std::move(fields), AuthError::Kind::Refresh, token);
  Json tokens = co_await std::move(asking);
  store_tokens(std::move(tokens));
}

// A token still in date is returned under mu_ alone, without waiting for a running renewal. An
// expired token that has no refresh token makes refresh throw, and that error reaches the caller.
Task<std::string> AuthState::bearer(CancellationToken token) {
  {
    std::lock_guard g(mu_);
    if (!tokens_) throw AuthError(AuthError::Kind::Authorization, "OAuth authorization required");
    if (!expired_locked()) co_return text_of(*tokens_, "access_token").value_or("");
  }
  auto guard = co_await renew_lock_.lock();
  bool still_expired;
  {
    // Looks again after the wait: another task may have renewed the token meanwhile, and a second
    // refresh would be wasted or could present a refresh token that has already been replaced.
    std::lock_guard g(mu_);
    still_expired = expired_locked();
  }
  if (still_expired) co_await refresh(token);
  co_return current_token().value_or("");
}

Task<void> AuthState::renew_after_rejection(std::string rejected, CancellationToken token) {
  auto guard = co_await renew_lock_.lock();
  // If two requests fail with token T1, the first to get the lock renews it to T2; the second then
  // sees T2 instead of T1 and returns. It also returns without a renewal when no tokens are
  // stored.
  if (current_token() != rejected) co_return;  // another request renewed it meanwhile
  co_await refresh(token);
}

}  // namespace tavrin_platform::mcp
