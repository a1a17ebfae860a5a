#include "provider-auth/token_exchange.hpp"

#include <chrono>
#include <limits>
#include <memory>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/curl_library.hpp"

namespace tavrin_provider_auth::token_exchange {

namespace http = tavrin_platform::http;
using tavrin_platform::Json;
using tavrin_platform::make_error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

// A renewal that hangs would hold up every reply waiting for the tokens.
constexpr auto kExchangeTimeout = std::chrono::seconds(60);

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_ipv4_loopback(std::string_view host) {
  // Four decimal parts of at most three digits, the first 127.
  int parts = 0;
  std::size_t i = 0;
  unsigned first = 0;
  while (i <= host.size()) {
    std::size_t j = i;
    unsigned value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) {
      value = value * 10 + static_cast<unsigned>(host[j] - '0');
      ++j;
    }
    if (j == i || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_body(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(key);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

std::string status_line(int status) {
  namespace bh = boost::beast::http;
  const auto st = bh::int_to_status(static_cast<unsigned>(status));
  const std::string_view phrase =
      st == bh::status::unknown ? std::string_view("<unknown status code>") : std::string_view(bh::obsolete_reason(st));
  return fmt::format("{} {}", status, phrase);
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return seconds > max - now ? max : now + seconds;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return is_ipv4_loopback(host);
}

std::optional<std::string> insecure_endpoint(std::string_view url) {
  tavrin_platform::curl::Url u;
  if (u.set(std::string(url)) != CURLUE_OK) return std::nullopt;
  const auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme || *scheme != "http") return std::nullopt;
  const auto host = u.get(CURLUPART_HOST);
  if (host && is_loopback_host(*host)) return std::nullopt;
  return std::string("the token endpoint does not use https");
}

Task<Result<http::Response>> post_form(http::Client& client, std::string url, std::vector<FormField> fields,
                                       bool accept_json, tavrin_platform::CancellationToken cancel) {
  if (auto why = insecure_endpoint(url)) co_return make_error(std::move(*why));
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.header("Content-Type", "application/x-www-form-urlencoded");
  if (accept_json) request.header("Accept", "application/json");
  request.body = form_body(fields);
  request.timeout = kExchangeTimeout;
  std::optional<std::string> failure;
  try {
    auto send = client.send(std::move(request), cancel);
    http::Response response = co_await std::move(send);
    co_return std::move(response);
  } catch (const http::HttpError& e) {
    failure = e.what();
  }
  co_return make_error(std::move(*failure));
}

Task<Result<http::Response>> send_refresh(http::Client& client, std::string url, std::string refresh_token,
                                          std::string_view client_id, bool accept_json,
                                          tavrin_platform::CancellationToken cancel) {
  std::vector<FormField> form{
      {"grant_type", "refresh_token"},
      {"refresh_token", std::move(refresh_token)},
      {"client_id", std::string(client_id)},
  };
  auto post = post_form(client, std::move(url), std::move(form), accept_json, std::move(cancel));
  auto sent = co_await std::move(post);
  if (!sent.ok()) co_return make_error(fmt::format("Token refresh failed: {}", sent.message()));
  co_return std::move(sent);
}

std::optional<Json> jwt_claims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view segment = token.substr(dot + 1);
  segment = segment.substr(0, segment.find('.'));
  if (segment.empty()) return std::nullopt;
  std::string bytes(segment.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), segment.data(), segment.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != segment.data() + segment.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  Json claims = tavrin_platform::try_parse_json(bytes);
  if (claims.is_discarded()) return std::nullopt;
  return claims;
}

std::optional<Json> answer_claims(const std::optional<std::string>& id_token, std::string_view access_token) {
  if (id_token) {
    if (auto claims = jwt_claims(*id_token)) return claims;
  }
  return jwt_claims(access_token);
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> expires_in(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("expires_in");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string rejection_description(const Json& answer) {
  if (auto d = string_member(answer, "error_description")) return *d;
  if (auto e = string_member(answer, "error")) return *e;
  return "Token request rejected";
}

}  // namespace tavrin_provider_auth::token_exchange
