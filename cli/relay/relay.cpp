/*
 * Turns each relay operation into an HTTP request and its reply into typed values, and opens the
 * WebSocket used for syncing. Most endpoints run through `call_tree`, which builds the request,
 * hands it to `send` and lets `check_tree` turn a bad status into a `RelayError`; file downloads
 * and uploads build their own requests. Endpoints take the bearer token as an argument, so a
 * caller first gets one from `token`, which signs in through `authenticate` when the cached one is
 * missing or nearly expired. The cached token and the HTTP client are shared state, each under its
 * own mutex, and neither mutex is held across a suspension. `sync_socket` doesn't use the HTTP
 * client: it resolves, connects and handshakes by itself under one time limit.
 */
#include "cli/relay/relay.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <limits>
#include <map>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cli/model/blob_kind.hpp"
#include "platform/log.hpp"
#include "platform/version.hpp"

namespace tavrin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rec = tavrin_platform::record;
namespace http = tavrin_platform::http;
using asio::ip::tcp;

namespace {

// Goes with `kOsName` into the user agent, which the HTTP client and the socket handshake build in
// the same form: "tavrin/", the version, then the system in parentheses.
constexpr const char* kVersion = TAVRIN_VERSION;
#if defined(__APPLE__)
constexpr const char* kOsName = "macos";
#elif defined(_WIN32)
constexpr const char* kOsName = "windows";
#else
constexpr const char* kOsName = "linux";
#endif

// The HTTP client's general timeout. Requests that carry a file's bytes set `kFileTimeout` on
// themselves instead, ten minutes rather than one.
constexpr auto kDefaultTimeout = std::chrono::seconds(60);
constexpr auto kFileTimeout = std::chrono::seconds(600);
// Covers the whole opening of the sync socket: name lookup, TCP, TLS and the WebSocket upgrade
// together, not each step.
constexpr auto kSocketConnectLimit = std::chrono::seconds(20);
// Replies other than file downloads are small JSON documents.
constexpr std::size_t kReplyLimit = 32 * 1024 * 1024;
// The largest download `get_file` reads: 100 MiB plus 40 bytes, 104857640 in all. A longer body
// ends in a `RelayError` that names the size limit.
constexpr std::size_t kFileLimit = 104857600 + 40;

// The code and its reason phrase, e.g. "503 Service Unavailable".
std::string status_text(int status) {
  // Beast answers "<unknown-status>" for a code it has no phrase for, so such a status is given as
  // its bare number: 599 becomes "599".
  auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

// Percent-encodes a query value byte by byte, so a UTF-8 character becomes several escapes. A
// comma is 0x2C: the high half gives '2' and the low half 'C', so "a,b" becomes "a%2Cb". Dots stay
// as they are, since dot segments have a meaning only in a path.
std::string query_encode(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned: a negative char would be out of range for `isalnum` and would give a
  // negative index into `hex`.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Whether a token that expires at `expires_at` is still used at `now`: more
// than 60 seconds are left.
bool still_fresh(std::int64_t now, std::int64_t expires_at) {
  // With `now` at 1000 the limit is 1060, so a token expiring at 1060 is refused and one expiring
  // at 1061 is used. If the addition overflows, the token counts as stale and the caller signs in
  // again.
  std::int64_t limit;
  if (__builtin_add_overflow(now, 60, &limit)) return false;
  return limit < expires_at;
}

std::string json_body(const Json& j) { return tavrin_platform::to_compact(j); }

// The body shared by the pairing posts and `push`: raw bytes can't stand in a JSON string, so they
// travel as base64.
Json ciphertext_body(std::string_view bytes) {
  Json j = Json::object();
  j["ciphertext"] = keys::b64(bytes);
  return j;
}

}  // namespace

// ---- free helpers ----

std::string sync_url(const std::string& relay) {
  auto pos = relay.find("://");
  if (pos == std::string::npos) return "ws://" + relay + "/v1/sync";
  std::string scheme = relay.substr(0, pos);
  std::string rest = relay.substr(pos + 3);
  return (scheme == "https" ? "wss://" : "ws://") + rest + "/v1/sync";
}

// A slash in the value can't start a new segment: "a/b" becomes "a%2Fb". A value of dots alone is
// encoded whole, so ".." becomes "%2E%2E", but the dot in "a.b" is kept. An empty value stays
// empty.
std::string path_segment(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  // "." and ".." would be taken as dot segments; their dots are encoded.
  bool only_dots = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Callers first turn a cancellation by their own token into `Cancelled`, so what arrives here is a
// failure to report to the user.
RelayError from_http_error(const http::HttpError& e) {
  // The HTTP client's errors carry no status; their sentence names the
  // host, so only the innermost cause is kept.
  return RelayError("relay unreachable: " + e.cause());
}

// A refused upgrade carries an HTTP status, kept so that callers can branch on it: 401 gives "sync
// socket refused (401 Unauthorized)" with status 401. Other failures have no status, only the
// error code's message.
RelayError socket_error(const beast::error_code& ec, std::optional<int> refused_status) {
  if (refused_status) return RelayError("sync socket refused (" + status_text(*refused_status) + ")",
                                        static_cast<std::uint16_t>(*refused_status));
  return RelayError("sync socket: " + ec.message());
}

// ---- TLS for the sync socket ----

struct TlsConfig {
  asio::ssl::context context{asio::ssl::context::tls_client};
};

namespace {
// The Mozilla-derived bundle of publicly trusted roots as Debian's
// ca-certificates package ships it.
constexpr const char* kRootBundle = "/etc/ssl/certs/ca-certificates.crt";

// Builds a context that accepts TLS 1.2 or later and checks the peer's certificate chain. An extra
// authority is added to the root bundle and doesn't replace it. The host name isn't checked here,
// because the context is shared between connections; `open_socket` sets that check on each stream.
std::shared_ptr<TlsConfig> build_tls(const std::string& extra_ca_file) {
  auto cfg = std::make_shared<TlsConfig>();
  auto& ctx = cfg->context;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx.load_verify_file(kRootBundle, ec);
  if (!extra_ca_file.empty()) ctx.load_verify_file(extra_ca_file, ec);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return cfg;
}
}  // namespace

std::shared_ptr<const TlsConfig> tls() {
  // The static is initialised once even when threads race for it. The pointer is never deleted, so
  // the configuration also outlives the destruction of other statics at exit.
  static const std::shared_ptr<const TlsConfig>& config = *new std::shared_ptr<const TlsConfig>(build_tls(""));
  return config;
}

// ---- the sync socket ----

struct SyncSocket::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  // Declared ahead of the streams, so it is destroyed after them.
  std::shared_ptr<const TlsConfig> tls;  // kept alive for the secure stream
  // Exactly one of `plain` and `secure` is set once `open_socket` has finished; the methods test
  // `secure` and otherwise dereference `plain` unchecked.
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;
  std::function<void()> on_frame;

  // Runs `f` on whichever stream is open. Both calls must return the same type, because the return
  // type is deduced from the two of them.
  template <class F>
  auto with(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }
};

// Defined here with the moves and the destructor because `Impl` is incomplete in the header, and
// `unique_ptr` needs the full type to delete it. A move hands over the pointer and leaves the
// `Impl` at its address, which the callback set in `on_frame` relies on.
SyncSocket::SyncSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SyncSocket::SyncSocket(SyncSocket&&) noexcept = default;
SyncSocket& SyncSocket::operator=(SyncSocket&&) noexcept = default;
SyncSocket::~SyncSocket() = default;

namespace {
template <class Ws>
Task<std::optional<std::string>> read_text_on(Ws& ws, const std::function<void()>& on_frame,
                                              CancellationToken token) {
  // While the read is pending, a cancelled token aborts it at the TCP layer. The registration
  // lasts as long as this coroutine, so it can't touch the stream after the read is over.
  auto reg = token.on_cancel([&ws] { beast::get_lowest_layer(ws).cancel(); });
  while (true) {
    // A fresh buffer for each message: `async_read` appends, so the bytes of a skipped binary
    // message would otherwise stand in front of the next text.
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before `ec`, because a cancelled read also ends with an error and would otherwise be
    // reported as a socket failure.
    if (token.is_cancelled()) throw tavrin_platform::Cancelled();
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw socket_error(ec, std::nullopt);
    // Reached for text and binary messages. Control frames are handled inside `async_read` and
    // reach `on_frame` through the control callback instead.
    if (on_frame) on_frame();
    if (ws.got_text()) co_return beast::buffers_to_string(buf.data());
  }
}

template <class Ws>
Task<void> ping_on(Ws& ws, CancellationToken token) {
  auto reg = token.on_cancel([&ws] { beast::get_lowest_layer(ws).cancel(); });
  beast::error_code ec;
  // Completes when the ping is written, not when the pong arrives. The pong is noticed only by a
  // read, which passes it to the control callback.
  co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
  if (token.is_cancelled()) throw tavrin_platform::Cancelled();
  if (ec) throw socket_error(ec, std::nullopt);
}

template <class Ws>
Task<void> close_on(Ws& ws) {
  beast::error_code ec;
  // `async_close` sends the close frame and then waits for the peer's, discarding messages that
  // arrive in between. The error goes into `ec` and is dropped, as the socket is finished either
  // way.
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace

Task<std::optional<std::string>> SyncSocket::read_text(CancellationToken token) {
  if (impl_->secure) co_return co_await read_text_on(*impl_->secure, impl_->on_frame, token);
  co_return co_await read_text_on(*impl_->plain, impl_->on_frame, token);
}

void SyncSocket::on_frame(std::function<void()> fn) {
  impl_->on_frame = std::move(fn);
  impl_->with([this](auto& ws) {
    // Captures the `Impl` rather than this `SyncSocket`, which may be moved afterwards. The
    // function is looked up at each call, so a later `on_frame` takes effect for control frames
    // and messages alike.
    ws.control_callback([impl = impl_.get()](websocket::frame_type, beast::string_view) {
      if (impl->on_frame) impl->on_frame();
    });
  });
}

void SyncSocket::abort() {
  impl_->with([](auto& ws) {
    beast::error_code ec;
    // Closes the TCP socket below TLS and WebSocket, so neither a close frame nor a TLS shutdown
    // is sent. `close` is the orderly way.
    beast::get_lowest_layer(ws).socket().close(ec);
  });
}

Task<void> SyncSocket::ping(CancellationToken token) {
  if (impl_->secure) co_return co_await ping_on(*impl_->secure, token);
  co_await ping_on(*impl_->plain, token);
}

Task<void> SyncSocket::close() {
  if (impl_->secure) co_return co_await close_on(*impl_->secure);
  co_await close_on(*impl_->plain);
}

namespace {

// The pieces of a socket URL. `host` is the bare name for the lookup, SNI and the certificate
// check, without port or brackets; `host_header` keeps the port for the upgrade request.
struct SocketAddress {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

SocketAddress parse_socket_url(const std::string& url) {
  SocketAddress a;
  auto pos = url.find("://");
  a.secure = url.substr(0, pos) == "wss";
  std::string rest = url.substr(pos + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  a.host_header = authority;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // An IPv6 literal has colons of its own, so its port is looked for only after the bracket. In
  // "[a::b]:81" the bracket closes at index 5: the host is the four characters from index 1,
  // "a::b", and the port starts at index 7, "81".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    a.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      a.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  } else {
    a.host = authority;
  }
  // Also covers an authority that ends in a bare colon, whose port is empty.
  if (a.port.empty()) a.port = a.secure ? "443" : "80";
  return a;
}

// Refuses control characters, which can't stand in a header line: a CR or LF would end it early.
// Tab is allowed, and so are bytes from 0x80 up. An empty value passes.
bool valid_header_value(const std::string& v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Performs the WebSocket upgrade on a stream that is already connected and, for wss, already
// through TLS. A refusal is also stored in `refused`.
template <class Ws>
Task<void> handshake(Ws& ws, const SocketAddress& addr, const std::string& token, std::optional<int>& refused) {
  // Beast calls the decorator while it builds the upgrade request, so it must be set before the
  // handshake. The token is captured by value because the stream keeps the decorator.
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    req.set("tavrin-protocol", "1");
    req.set(beast::http::field::user_agent, std::string("tavrin/") + kVersion + " (" + kOsName + ")");
  }));
  websocket::response_type res;
  beast::error_code ec;
  co_await ws.async_handshake(res, addr.host_header, addr.target, asio::redirect_error(asio::use_awaitable, ec));
  // The server answered with an ordinary HTTP response instead of switching protocols. Its status
  // is in `res`, which is why the overload that fills a response is used.
  if (ec == websocket::error::upgrade_declined) {
    refused = static_cast<int>(res.result_int());
    throw socket_error(ec, refused);
  }
  if (ec) throw socket_error(ec, std::nullopt);
}

// Opens the socket in a fixed order: lookup, TCP, TLS for wss, then the upgrade. The parameters
// are taken by value so that they live in the coroutine's frame across every suspension.
Task<SyncSocket> open_socket(SocketAddress addr, std::string token, std::shared_ptr<const TlsConfig> tls_cfg,
                             CancellationToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  beast::error_code ec;
  auto results =
      co_await resolver.async_resolve(addr.host, addr.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw socket_error(ec, std::nullopt);
  auto impl = std::make_unique<SyncSocket::Impl>();
  std::optional<int> refused;
  if (addr.secure) {
    impl->tls = tls_cfg;
    // Asio's stream takes a mutable context though the configuration is shared as const. What
    // differs between connections, the SNI name and the verify callback, is set on the stream and
    // leaves the context unchanged.
    impl->secure = std::make_unique<SyncSocket::Impl::Secure>(ex, const_cast<asio::ssl::context&>(tls_cfg->context));
    auto& ws = *impl->secure;
    // Covers the connect and both handshakes. `ws` refers to the heap object owned by `impl`, and
    // the registration ends with this block, before `impl` is moved into the result.
    auto reg = cancel.on_cancel([&ws] { beast::get_lowest_layer(ws).cancel(); });
    co_await beast::get_lowest_layer(ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw socket_error(ec, std::nullopt);
    auto& ssl = ws.next_layer();
    // SNI for names; the certificate must match the host either way.
    boost::system::error_code ip_ec;
    // Parsed only to tell a literal address from a name: when it succeeds, `ip_ec` stays clear and
    // SNI is left out, since that extension carries DNS names only.
    asio::ip::make_address(addr.host, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(ssl.native_handle(), addr.host.c_str());
    // Must be set before the handshake, during which the certificate is checked. Without it, a
    // valid certificate for another host would be accepted.
    ssl.set_verify_callback(asio::ssl::host_name_verification(addr.host));
    co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw socket_error(ec, std::nullopt);
    co_await handshake(ws, addr, token, refused);
    // A sync socket may be quiet for long stretches between frames, so the TCP stream's own timer
    // is turned off.
    beast::get_lowest_layer(ws).expires_never();
  } else {
    impl->plain = std::make_unique<SyncSocket::Impl::Plain>(ex);
    auto& ws = *impl->plain;
    auto reg = cancel.on_cancel([&ws] { beast::get_lowest_layer(ws).cancel(); });
    co_await beast::get_lowest_layer(ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw socket_error(ec, std::nullopt);
    co_await handshake(ws, addr, token, refused);
    beast::get_lowest_layer(ws).expires_never();
  }
  // A cancel that came too late to break any step still counts: the open connection is destroyed
  // with `impl` instead of being returned.
  if (cancel.is_cancelled()) throw tavrin_platform::Cancelled();
  co_return SyncSocket(std::move(impl));
}

}  // namespace

// ---- the client ----

RelayClient::RelayClient() : RelayClient(Options{}) {}

// `http_client` reads `options_`, so the options must be in place first. An error from building
// the client leaves the constructor, so a `RelayClient` that exists has a client.
RelayClient::RelayClient(Options options) : options_(std::move(options)) { client_ = http_client(); }

// Unix seconds, the unit of the relay's `expires_at`. The injected clock drives token expiry, the
// fallback times and the timestamp that gets signed.
std::int64_t RelayClient::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RelayClient::HttpClient RelayClient::http_client() const {
  http::ClientOptions o;
  o.default_headers = {{"tavrin-protocol", "1"},
                       {"User-Agent", std::string("tavrin/") + kVersion + " (" + kOsName + ")"}};
  o.timeout = kDefaultTimeout;
  o.extra_ca_file = options_.extra_ca_file;
  return std::make_shared<http::Client>(std::move(o));
}

// Hands out a shared pointer, so a request that started on this client keeps it alive even when
// `reset_connections` swaps in another.
RelayClient::HttpClient RelayClient::http() const {
  std::lock_guard lk(client_mu_);
  return client_;
}

void RelayClient::reset_connections() {
  // The new client is built before the lock is taken, so other calls aren't held up. If the build
  // fails, a warning is logged and the old client stays in use.
  HttpClient fresh;
  try {
    fresh = http_client();
  } catch (const std::exception& e) {
    tavrin_platform::log::warn("tavrin::relay", "building the relay client", {{"error", e.what()}});
    return;
  }
  std::lock_guard lk(client_mu_);
  client_ = std::move(fresh);
}

void RelayClient::forget_token() {
  std::lock_guard lk(token_mu_);
  cached_token_.reset();
}

// Sends on the client that is current at this moment and holds it until the response is back. A
// reply with an error status is not an error here; `check_tree` judges it.
Task<http::Response> RelayClient::send(http::Request request, CancellationToken cancel) {
  auto client = http();
  try {
    co_return co_await client->send(std::move(request), cancel);
  } catch (const http::HttpError& e) {
    // Both conditions are needed: only a cancellation asked for through the caller's token becomes
    // `Cancelled`, and any other is reported as a relay failure.
    if (e.kind() == http::ErrorKind::Cancelled && cancel.is_cancelled()) throw tavrin_platform::Cancelled();
    throw from_http_error(e);
  }
}

Task<rec::Value> RelayClient::check_tree(http::Response& response) {
  // A 204 has no body, so the null value is returned without reading.
  if (response.status() == 204) co_return rec::Value{};
  std::string text;
  try {
    text = co_await response.read_all(kReplyLimit);
  } catch (const http::HttpError&) {
    // A body that can't be read counts as empty, so an error status is still reported with its
    // number.
    text.clear();
  }
  rec::Value parsed = parse_reply(text);
  if (response.status() < 200 || response.status() > 299) {
    const rec::Value err = take_member(parsed, "error");
    auto status = static_cast<std::uint16_t>(response.status());
    // The relay's own sentence is used alone when "error" is a string. Otherwise the message is
    // built from the status and the raw body, such as "502 Bad Gateway: " followed by the text.
    if (err.type == rec::Value::Type::String) throw RelayError(err.string, status);
    throw RelayError(status_text(response.status()) + ": " + text, status);
  }
  co_return parsed;
}

Task<Json> RelayClient::check(http::Response& response) {
  rec::Value tree = co_await check_tree(response);
  co_return rec::to_json(std::move(tree));
}

// The arguments are references held across suspensions, so they must live until the task is done;
// awaiting the call in the same expression, as the endpoints here do, is enough. Without a token
// no Authorization header is sent, and without a body no content type.
Task<rec::Value> RelayClient::call_tree(const std::string& method, const std::string& relay, const std::string& path,
                                        const std::optional<std::string>& token, const std::optional<Json>& body,
                                        CancellationToken cancel) {
  http::Request req;
  req.method = method;
  req.url = relay + "/v1/" + path;
  if (token) req.header("Authorization", "Bearer " + *token);
  if (body) {
    req.header("Content-Type", "application/json");
    req.body = json_body(*body);
  }
  // Kept in a local because `check_tree` takes the response by reference and reads its body while
  // suspended.
  auto res = co_await send(std::move(req), cancel);
  co_return co_await check_tree(res);
}

Task<Json> RelayClient::call(const std::string& method, const std::string& relay, const std::string& path,
                             const std::optional<std::string>& token, const std::optional<Json>& body,
                             CancellationToken cancel) {
  rec::Value tree = co_await call_tree(method, relay, path, token, body, cancel);
  co_return rec::to_json(std::move(tree));
}

Task<std::string> RelayClient::token(const std::string& relay, const keys::Machine& machine,
                                     CancellationToken cancel) {
  {
    // The braces release the lock before `authenticate` suspends. Callers that find the token
    // stale at the same time may therefore each sign in, and the last one to finish fills the
    // cache.
    std::lock_guard lk(token_mu_);
    // The relay's expires_at may lie anywhere in the 64-bit range, so the
    // 60 seconds are added to the clock reading, with an overflow check.
    if (cached_token_ && still_fresh(now(), cached_token_->second)) co_return cached_token_->first;
  }
  co_return co_await authenticate(relay, machine, cancel);
}

// Signs in with two calls: the relay gives a nonce for the machine's public key, and the signature
// over that nonce's text is exchanged for a token. It goes to the relay even if a fresh token is
// cached, and replaces the cached one on success.
Task<std::string> RelayClient::authenticate(const std::string& relay, const keys::Machine& machine,
                                            CancellationToken cancel) {
  Json challenge_body = Json::object();
  challenge_body["machine_pubkey"] = machine.pubkey();
  Json challenge = co_await call("POST", relay, "auth/challenge", std::nullopt, challenge_body, cancel);
  const Json& nonce = member(challenge, "nonce");
  if (!nonce.is_string()) throw RelayError("no nonce");
  const std::string nonce_text = nonce.get<std::string>();
  Json verify_body = Json::object();
  verify_body["machine_pubkey"] = machine.pubkey();
  verify_body["nonce"] = nonce_text;
  verify_body["signature"] = machine.sign(nonce_text);
  Json verify = co_await call("POST", relay, "auth/verify", std::nullopt, verify_body, cancel);
  const Json& tok = member(verify, "token");
  if (!tok.is_string()) throw RelayError("no token");
  auto expires = as_int64(member(verify, "expires_at"));
  // Without a readable expiry the token is taken to last ten minutes from now. Given the 60 second
  // margin in `still_fresh`, `token` hands it out for the first 539 seconds and signs in again
  // from second 540.
  std::int64_t expires_at = expires ? *expires : now() + 600;
  std::string token_text = tok.get<std::string>();
  {
    std::lock_guard lk(token_mu_);
    cached_token_ = std::make_pair(token_text, expires_at);
  }
  co_return token_text;
}

Task<void> RelayClient::register_machine(const std::string& relay, const keys::Identity& identity,
                                         const std::string& machine_pubkey, const std::string& box_pubkey,
                                         CancellationToken cancel) {
  // The relay checks the signature over exactly these bytes: compact, keys
  // in sorted order.
  Json payload = Json::object();
  payload["content_pubkey"] = identity.box_pubkey();
  payload["identity_pubkey"] = identity.pubkey();
  payload["machine"]["box_pubkey"] = box_pubkey;
  payload["machine"]["machine_pubkey"] = machine_pubkey;
  payload["ts"] = now();
  // Serialised once, then both encoded and signed, so the signature covers the very bytes that are
  // sent.
  std::string bytes = json_body(payload);
  Json body = Json::object();
  body["payload"] = keys::b64(bytes);
  body["signature"] = identity.sign(bytes);
  co_await call("POST", relay, "identities", std::nullopt, body, cancel);
}

Task<void> RelayClient::health(const std::string& relay, CancellationToken cancel) {
  // Any status from 200 to 299 counts as healthy and the reply is ignored; everything else throws.
  co_await call("GET", relay, "health", std::nullopt, std::nullopt, cancel);
}

Task<std::pair<std::vector<BlobIn>, std::int64_t>> RelayClient::list_blobs(const std::string& relay,
                                                                           const std::string& token,
                                                                           std::int64_t since,
                                                                           const std::string& kinds,
                                                                           CancellationToken cancel) {
  rec::Value tree = co_await call_tree(
      "GET", relay, "blobs?since=" + std::to_string(since) + "&kinds=" + query_encode(kinds), token, std::nullopt,
      cancel);
  // The list is read from the tree before the next line moves the tree away, so these two steps
  // can't be swapped.
  auto blobs = read_list<BlobIn>(take_member(tree, "blobs"));
  const Json reply = rec::to_json(std::move(tree));
  auto seq = as_int64(member(reply, "seq"));
  // Without a readable "seq" the caller gets its own `since` back, so its position in the stream
  // doesn't move.
  co_return std::make_pair(blobs.value_or(std::vector<BlobIn>{}), seq.value_or(since));
}

// Fetches one page of a group's slots. `before` is added to the query only when given.
Task<std::pair<std::vector<GroupSlot>, bool>> RelayClient::group_page(const std::string& relay,
                                                                      const std::string& token,
                                                                      const std::string& group, std::uint64_t limit,
                                                                      std::optional<std::int64_t> before,
                                                                      CancellationToken cancel) {
  std::string path = "groups/" + path_segment(group) + "/blobs?limit=" + std::to_string(limit);
  if (before) path += "&before=" + std::to_string(*before);
  rec::Value tree = co_await call_tree("GET", relay, path, token, std::nullopt, cancel);
  std::string error;
  auto slots = read_list<GroupSlot>(take_member(tree, "slots"), &error);
  // A page that can't be read is an error here, unlike in `list_blobs`, where an unreadable list
  // comes back empty.
  if (!slots) throw RelayError("group page: " + error);
  const Json reply = rec::to_json(std::move(tree));
  const Json& more = member(reply, "has_more");
  // Only a JSON `true` means more pages; a missing member or another type ends the paging.
  co_return std::make_pair(std::move(*slots), more.is_boolean() && more.get<bool>());
}

namespace {

// The request that uploads `item`: a file's bytes raw to the file
// endpoint, any other blob as JSON.
http::Request upload_request(const std::string& relay, const std::string& token, UploadItem item) {
  http::Request req;
  req.method = "PUT";
  if (item.kind == model::blob_kind::kFile) {
    req.url = relay + "/v1/files/" + path_segment(item.id);
    if (item.group) req.url += "?group=" + query_encode(*item.group);
    req.header("Authorization", "Bearer " + token);
    req.header("Content-Type", "application/octet-stream");
    req.body = std::move(item.ciphertext);  // a file may be large: sent, not copied
    req.timeout = kFileTimeout;
    return req;
  }
  Json body = Json::object();
  body["ciphertext"] = keys::b64(item.ciphertext);
  body["id"] = item.id;
  body["kind"] = item.kind;
  // Sent as null when there is no recipient, while "group" and "slot" are left out altogether.
  // "keep_first" accompanies a slot and is never sent without one.
  body["recipient_machine_pubkey"] = item.recipient ? Json(*item.recipient) : Json(nullptr);
  if (item.group) body["group"] = *item.group;
  if (item.slot) {
    body["slot"] = *item.slot;
    body["keep_first"] = item.keep_first;
  }
  req.url = relay + "/v1/blobs";
  req.header("Authorization", "Bearer " + token);
  req.header("Content-Type", "application/json");
  req.body = json_body(body);
  return req;
}

std::int64_t upload_seq(const Json& reply) { return as_int64(member(reply, "seq")).value_or(0); }

}  // namespace

Task<std::int64_t> RelayClient::put_blob(const std::string& relay, const std::string& token, UploadItem item,
                                         CancellationToken cancel) {
  // A file upload may fail here with the relay unreachable or in `check` with a status; both reach
  // the caller as `RelayError`.
  auto res = co_await send(upload_request(relay, token, std::move(item)), cancel);
  co_return upload_seq(co_await check(res));
}

Uploads RelayClient::uploads(const std::string& relay, const std::string& token, CancellationToken cancel) {
  // The run stays on the client that is current now; a later `reset_connections` doesn't move it
  // to the new one.
  return Uploads(http(), relay, token, std::move(cancel));
}

// Members are initialised in the order they are declared, so `client_` is set before `sequence_`
// refers to it, and `cancel` is copied into `cancel_` before it is moved on. Reordering the
// members would break both.
Uploads::Uploads(std::shared_ptr<http::Client> client, std::string relay, std::string token, CancellationToken cancel)
    : client_(std::move(client)),
      relay_(std::move(relay)),
      token_(std::move(token)),
      cancel_(cancel),
      sequence_(*client_, std::move(cancel)) {}

void Uploads::push(UploadItem item) {
  // Checked first, so that nothing more is queued once the token has fired.
  if (cancel_.is_cancelled()) throw tavrin_platform::Cancelled();
  try {
    sequence_.push(upload_request(relay_, token_, std::move(item)));
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::Cancelled && cancel_.is_cancelled()) throw tavrin_platform::Cancelled();
    throw from_http_error(e);
  }
}

Task<std::optional<std::int64_t>> Uploads::next() {
  // Declared outside the try because the reply's body is read after it; the catch below deals only
  // with getting the response.
  std::optional<http::Response> res;
  try {
    res.emplace(co_await sequence_.next());
  } catch (const http::HttpError& e) {
    // An upload held back because one ahead of it failed is reported as none, not as an error. The
    // failed one itself throws, from here or from `check`.
    if (e.kind() == http::ErrorKind::NotSent) co_return std::nullopt;
    if (e.kind() == http::ErrorKind::Cancelled && cancel_.is_cancelled()) throw tavrin_platform::Cancelled();
    throw from_http_error(e);
  }
  co_return upload_seq(co_await RelayClient::check(*res));
}

Task<void> RelayClient::delete_blob(const std::string& relay, const std::string& token, const std::string& id,
                                    CancellationToken cancel) {
  co_await call("DELETE", relay, "blobs/" + path_segment(id), token, std::nullopt, cancel);
}

// Returns the machines with the relay's time. If the reply gives no readable "now", the local
// clock stands in, and an unreadable list comes back empty.
Task<std::pair<std::vector<MachineIn>, std::int64_t>> RelayClient::machines(const std::string& relay,
                                                                            const std::string& token,
                                                                            CancellationToken cancel) {
  rec::Value tree = co_await call_tree("GET", relay, "machines", token, std::nullopt, cancel);
  auto list = read_list<MachineIn>(take_member(tree, "machines"));
  const Json reply = rec::to_json(std::move(tree));
  auto relay_now = as_int64(member(reply, "now"));
  co_return std::make_pair(list.value_or(std::vector<MachineIn>{}), relay_now ? *relay_now : now());
}

Task<void> RelayClient::revoke_machine(const std::string& relay, const std::string& token,
                                       const std::string& machine_pubkey, CancellationToken cancel) {
  co_await call("DELETE", relay, "machines/" + path_segment(machine_pubkey), token, std::nullopt, cancel);
}

// Downloads a file's raw bytes. A missing file is an ordinary answer, returned as none, while
// other statuses outside 200 to 299 throw.
Task<std::optional<std::string>> RelayClient::get_file(const std::string& relay, const std::string& token,
                                                       const std::string& id, CancellationToken cancel) {
  http::Request req;
  req.method = "GET";
  req.url = relay + "/v1/files/" + path_segment(id);
  req.header("Authorization", "Bearer " + token);
  req.timeout = kFileTimeout;
  auto res = co_await send(std::move(req), cancel);
  if (res.status() == 404) co_return std::nullopt;
  if (res.status() < 200 || res.status() > 299) {
    co_await check(res);  // throws the relay's error
    throw RelayError(status_text(res.status()), static_cast<std::uint16_t>(res.status()));
  }
  // The comparison is with an optional, so a missing header fails it too. The value must match
  // exactly; one with a parameter after it is refused.
  if (res.header("Content-Type") != std::optional<std::string>("application/octet-stream"))
    throw RelayError("Relay returned an invalid attachment content type");
  std::string bytes;
  try {
    bytes = co_await res.read_all(kFileLimit);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::ErrorKind::BodyTooLarge) throw RelayError("Relay attachment exceeds the file size limit");
    if (e.kind() == http::ErrorKind::Cancelled && cancel.is_cancelled()) throw tavrin_platform::Cancelled();
    throw from_http_error(e);
  }
  co_return bytes;
}

// A reply without a string "nonce" gives an empty string and no error.
Task<std::string> RelayClient::pair_create(const std::string& relay, const std::string& token,
                                           CancellationToken cancel) {
  Json reply = co_await call("POST", relay, "pair", token, std::nullopt, cancel);
  const Json& nonce = member(reply, "nonce");
  co_return nonce.is_string() ? nonce.get<std::string>() : std::string();
}

namespace {
// The pairing mailbox's refusals, in the joiner's words.
RelayError pairing_error(const RelayError& e) {
  if (e.status() == 404)
    return RelayError("The other Device stopped waiting on this code. Get a fresh one from it.", 404);
  if (e.status() == 409)
    return RelayError(
        "This code was already used. Each code pairs one Device; get a fresh one from the other Device.", 409);
  return e;
}
}  // namespace

// Sent without a bearer token: the nonce in the path names the mailbox.
Task<void> RelayClient::pair_post_request(const std::string& relay, const std::string& nonce,
                                          std::string_view sealed, CancellationToken cancel) {
  try {
    co_await call("POST", relay, "pair/" + path_segment(nonce) + "/request", std::nullopt, ciphertext_body(sealed),
                  cancel);
  } catch (const RelayError& e) {
    throw pairing_error(e);
  }
}

Task<std::optional<keys::Bytes>> RelayClient::pair_get_reply(const std::string& relay, const std::string& nonce,
                                                             CancellationToken cancel) {
  Json reply;
  try {
    // Also needs no bearer token. Only a `RelayError` is reworded; a `Cancelled` passes the catch
    // untouched.
    reply = co_await call("GET", relay, "pair/" + path_segment(nonce) + "/reply", std::nullopt, std::nullopt, cancel);
  } catch (const RelayError& e) {
    throw pairing_error(e);
  }
  co_return decode_optional(reply);
}

// Unlike the joiner's two calls, this one carries a bearer token, and its errors keep the relay's
// wording.
Task<void> RelayClient::pair_post_reply(const std::string& relay, const std::string& token, const std::string& nonce,
                                        std::string_view sealed, CancellationToken cancel) {
  co_await call("POST", relay, "pair/" + path_segment(nonce) + "/reply", token, ciphertext_body(sealed), cancel);
}

Task<std::uint64_t> RelayClient::push(const std::string& relay, const std::string& token, std::string_view envelope,
                                      CancellationToken cancel) {
  Json reply = co_await call("POST", relay, "push", token, ciphertext_body(envelope), cancel);
  const Json& q = member(reply, "queued");
  // Unsigned is tried first so that counts above the signed range survive. A signed value is
  // accepted when it isn't negative: 3 gives 3, while -1, 2.5 and a missing member give 0.
  if (q.is_number_unsigned()) co_return q.get<std::uint64_t>();
  if (q.is_number_integer() && q.get<std::int64_t>() >= 0) co_return static_cast<std::uint64_t>(q.get<std::int64_t>());
  co_return 0;
}

Task<void> RelayClient::put_push_token(const std::string& relay, const std::string& token,
                                       const std::string& platform, const std::string& push_token,
                                       const std::optional<std::string>& environment, CancellationToken cancel) {
  Json body = Json::object();
  // The key is present even without an environment, with null as its value.
  body["environment"] = environment ? Json(*environment) : Json(nullptr);
  body["platform"] = platform;
  body["token"] = push_token;
  co_await call("PUT", relay, "push/token", token, body, cancel);
}

Task<void> RelayClient::delete_push_token(const std::string& relay, const std::string& token,
                                          CancellationToken cancel) {
  co_await call("DELETE", relay, "push/token", token, std::nullopt, cancel);
}

Task<SyncSocket> RelayClient::sync_socket(const std::string& relay, const std::string& token,
                                          CancellationToken cancel) {
  // The token goes into a header of the upgrade request, so a malformed one is refused before any
  // connection is made.
  if (!valid_header_value(token)) throw RelayError("token is not a header value");
  SocketAddress addr = parse_socket_url(sync_url(relay));
  std::shared_ptr<const TlsConfig> cfg;
  if (addr.secure) {
    if (options_.extra_ca_file.empty()) {
      cfg = tls();
    } else {
      static std::mutex mu;
      static std::map<std::string, std::shared_ptr<const TlsConfig>>& extra = *new std::map<std::string, std::shared_ptr<const TlsConfig>>();
      std::lock_guard lk(mu);
      // One configuration is kept per CA file path and shared by all clients in the process, so
      // the file is read on first use and not again. The lock covers both the lookup and the
      // build, and is released at the end of this block, before anything suspends.
      auto& slot = extra[options_.extra_ca_file];
      if (!slot) slot = build_tls(options_.extra_ca_file);
      cfg = slot;
    }
  }
  // A child token lets the timeout stop the attempt without cancelling the caller's own token.
  auto inner = cancel.child();
  // The race below counts only a normal completion as the winner, so the
  // attempt hands its failure back as a value instead of throwing it.
  auto attempt = [](SocketAddress a, std::string t, std::shared_ptr<const TlsConfig> c,
                    CancellationToken k) -> Task<std::shared_ptr<std::variant<SyncSocket, std::exception_ptr>>> {
    try {
      co_return std::make_shared<std::variant<SyncSocket, std::exception_ptr>>(
          co_await open_socket(std::move(a), std::move(t), std::move(c), std::move(k)));
    } catch (...) {
      co_return std::make_shared<std::variant<SyncSocket, std::exception_ptr>>(std::current_exception());
    }
  };
  auto result = co_await tavrin_platform::with_timeout(kSocketConnectLimit, attempt(addr, token, cfg, inner));
  // No result means the attempt didn't finish in time or the caller cancelled. The attempt is told
  // to stop in both cases, and the caller's token then decides which error is thrown.
  if (!result) {
    inner.cancel();
    if (cancel.is_cancelled()) throw tavrin_platform::Cancelled();
    throw RelayError("the sync socket timed out connecting");
  }
  auto& outcome = **result;
  // The failure that was carried as a value is thrown again here with its original type, so a
  // refused upgrade keeps its status.
  if (auto* e = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*e);
  co_return std::move(std::get<SyncSocket>(outcome));
}

}  // namespace tavrin::relay
