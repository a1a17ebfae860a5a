#include "support/fake_relay.hpp"

#include <sodium.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <cstring>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/json.hpp"

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using tavrin_platform::Json;

namespace {

// Largest file body that `put_file_locked` accepts, in bytes. The HTTP parser's limit is set 1 MiB
// higher, so that a slightly larger body still reaches the handler and gets a 413 answer instead
// of a broken connection.
constexpr std::size_t kFileLimit = 104857640;
// In seconds, counted on the relay's shifted clock, so a test can age a nonce by moving the clock.
constexpr std::int64_t kNonceLifetime = 300;

std::string b64url(const unsigned char* data, std::size_t n) {
  // The length from libsodium includes the closing NUL: 3 input bytes need 5 here, and the resize
  // below brings the string back to 4 characters.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decodes base64url with or without padding and gives nullopt for other text. Empty text is valid
// and decodes to an empty string, so callers that need content must check for it themselves.
std::optional<std::string> unb64url(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Room for the decoded bytes plus a small reserve: 3 characters give 3 * 3 / 4 + 3 = 5 bytes of
  // space for 2 decoded ones.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium stops at a foreign character and still reports
  // success. The comparison of `end` with the end of the text is what refuses "YWJj!".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// `n` counts random bytes, not characters: 24 bytes give a text of 32 characters and 32 bytes one
// of 43.
std::string random_b64(std::size_t n) {
  std::vector<unsigned char> buf(n);
  randombytes_buf(buf.data(), n);
  return b64url(buf.data(), n);
}

bool verify_ed25519(const std::string& pubkey_b64, const std::string& sig_b64, const std::string& message) {
  auto pk = unb64url(pubkey_b64);
  auto sig = unb64url(sig_b64);
  // libsodium reads a fixed number of bytes from the key and the signature, so both lengths have
  // to be checked before the call.
  if (!pk || !sig || pk->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(pk->data())) == 0;
}

// Decodes "%2F" to "/" and leaves an incomplete or non-hex escape such as "%4" or "%zz" as it
// stands. A plus becomes a space only when asked for, which query strings need and path segments
// do not.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: for "%41" at index 0, index 2 is the last one allowed.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps empty parts: "a,,b" gives three entries and an empty text gives one empty entry. Callers
// skip the empty ones where they do not count.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Reads a whole decimal number, with a sign if present. Empty text, trailing characters and values
// out of range give nullopt.
std::optional<std::int64_t> parse_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t pos = 0;
  try {
    long long v = std::stoll(s, &pos);
    // std::stoll stops quietly at the first foreign character; for "12x" `pos` is 2 while the size
    // is 3, so the text is refused.
    if (pos != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    // std::stoll throws when there is no number or it does not fit; callers turn the nullopt into
    // a 400 answer.
    return std::nullopt;
  }
}

// A throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost, both in PEM.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

std::string pem_of_cert(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of_key(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and the TLS context can load it without
  // a password.
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds and signs one certificate; a null `issuer` makes it self-signed. The caller owns the
// result and must free it. For a server certificate the authority must be made first, as its name
// and key identifier are read here.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool is_ca, long serial) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, which leaves room for a clock that is slightly behind, until 30 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  // The key must be set before the extensions, because the subject key identifier is a hash of it.
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension builder the certificates it reads values from: "hash" uses the subject's
  // key and "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the extension is freed here. One that cannot be built is left
  // out without an error.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (is_ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    // Clients compare the host they connect to with these names, so both the loopback address and
    // "localhost" are listed.
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_authority_key_identifier, "keyid");
  }
  // Signing comes last, since the signature covers every field and extension set above.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

// The authority's private key is freed at the end and not returned, so a later certificate cannot
// be signed by the same authority.
TestCertificates make_certificates() {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* srv_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!ca_key || !srv_key) throw std::runtime_error("fake relay: key generation failed");
  // The authority signs itself with its own key; the server certificate below is signed with that
  // key and names the authority as issuer.
  X509* ca = make_cert(ca_key, ca_key, nullptr, "Tavrin Test CA", true, 1);
  X509* srv = make_cert(srv_key, ca_key, ca, "127.0.0.1", false, 2);
  TestCertificates out{pem_of_cert(ca), pem_of_cert(srv), pem_of_key(srv_key)};
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srv_key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct FakeRelay::Impl : std::enable_shared_from_this<FakeRelay::Impl> {
  // A revoked machine keeps its record. That is how later requests get 410, revoked, instead of
  // being treated as coming from an unknown machine.
  struct MachineRec {
    std::string identity;
    std::string box_pubkey;
    std::int64_t created_at = 0;
    std::int64_t last_seen = 0;
    bool revoked = false;
  };
  // Everything stored for one identity. `blobs`, `blob_ids`, `slots` and `places` describe the
  // same blobs from different sides, so a change to one must be carried through to the others;
  // `store_blob_locked` and `remove_blob` do this.
  struct IdentityRec {
    std::string content_pubkey;
    std::vector<Blob> blobs;  // in seq order
    // The ids in `blobs`, so that an upload of a new id does not scan them.
    std::unordered_set<std::string> blob_ids;
    std::map<std::string, std::string> files;
    std::map<std::string, std::optional<std::string>> file_groups;
    // slot key (group + "\n" + slot) -> blob ids held (first kept, latest)
    std::map<std::string, std::vector<std::string>> slots;
    // group -> slot key -> place
    std::map<std::string, std::map<std::string, std::int64_t>> places;
    // Grows by one for each new slot in a group and is not handed back when a slot goes away, so
    // places keep the order in which slots first appeared.
    std::int64_t next_place = 1;
    // The relay-wide number of this identity's latest upload, blob or file. It can jump, because
    // other identities draw from the same counter.
    std::int64_t last_seq = 0;
  };
  struct TokenRec {
    std::string machine;
    std::int64_t expires_at = 0;
  };
  // A nonce is bound to the machine that asked for it and cannot be used by another one.
  struct Challenge {
    std::string machine;
    std::int64_t expires_at = 0;
  };
  struct Forced {
    int status;
    std::string body;
    std::string content_type;
  };
  // A failure for requests whose method matches and whose path starts with `path_prefix`. `after`
  // matching requests pass first, then `count` fail, and the rule is removed.
  struct ForcedOn {
    std::string method;
    std::string path_prefix;
    int status;
    int count;
    int after;
  };
  // One open sync socket: sends are posted to its strand.
  struct Socket {
    // The functions only post work to the connection's strand, so they may be called from other
    // threads and with `mu` held.
    std::string machine;
    std::string identity;
    std::function<void(std::string)> send;
    std::function<void()> drop;
    std::function<void()> ping;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  // A text frame to deliver once the lock is released.
  struct Notice {
    // The shared pointer keeps the socket object alive when the connection ends between collecting
    // the notice and sending it.
    std::shared_ptr<Socket> socket;
    std::string text;
  };

  Options options;
  TestCertificates certs;

  // Guards the records and settings below, except the atomics. The certificates, TLS context and
  // port are set in `start` before the worker threads exist.
  mutable std::mutex mu;
  std::vector<Request> requests;
  std::map<std::string, IdentityRec> identities;
  std::map<std::string, MachineRec> machines;
  std::map<std::string, TokenRec> tokens;
  std::map<std::string, Challenge> challenges;
  std::map<std::string, Mailbox> mailboxes;
  std::map<std::string, PushToken> push_tokens;
  std::vector<Push> pushes;
  std::map<std::uint64_t, std::shared_ptr<Socket>> sockets;
  std::uint64_t next_socket = 1;
  // One counter for all identities, raised by each stored blob and each file uploaded over HTTP.
  std::int64_t seq = 0;
  // Seconds added to the system clock by `now_locked`; negative values move the relay into the
  // past.
  std::int64_t clock_offset = 0;
  std::int64_t token_lifetime = 3600;
  // With this off, the real expiry is sent. With it on, `expires_text` is sent as raw JSON, or the
  // field is left out when there is no text.
  bool override_expires = false;
  std::optional<std::string> expires_text;
  std::deque<Forced> forced;
  std::vector<ForcedOn> forced_on;
  std::optional<std::chrono::milliseconds> ping_interval;
  // Atomic because the WebSocket control callback counts without taking `mu`; the same holds for
  // `pings`.
  std::atomic<std::size_t> pongs{0};
  int malformed = 0;
  // Bytes to write in place of the next HTTP answer; used once.
  std::optional<std::string> raw;
  std::chrono::milliseconds delay{0};
  std::function<void(const Request&)> request_hook;
  std::string protocol = "1";
  std::optional<std::size_t> list_page_size;
  bool list_reversed = false;
  bool list_ignores_since = false;
  bool group_pages_missing = false;
  std::optional<std::int64_t> list_seq;
  std::optional<std::size_t> group_page_size;
  SocketMode socket_mode = SocketMode::normal;
  std::optional<int> refuse_status;
  std::atomic<std::size_t> pings{0};

  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  // Declared after `io`, which it is built on, and therefore destroyed before it.
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  std::int64_t now_locked() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           clock_offset;
  }

  // Sets up everything the connections read before any worker thread runs. Throws when libsodium
  // or the key generation fails, and the socket calls throw on their own errors.
  void start() {
    // A result of 1 means the library was already initialised, which is fine; only a negative
    // result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("fake relay: libsodium failed to start");
    if (options.tls) {
      certs = make_certificates();
      ssl.emplace(asio::ssl::context::tls_server);
      ssl->use_certificate_chain(asio::buffer(certs.server_cert_pem));
      ssl->use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so several relays can run at once. The chosen one
    // is read back after binding.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The accept loop is queued before the threads start, because `io.run` returns at once when
    // there is no work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    // A thread count of 0 is raised to 1, since otherwise no connection would be served.
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i) threads.emplace_back([this] { io.run(); });
  }

  void stop() {
    asio::post(io, [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
    // Makes the workers return without waiting for open connections; their suspended coroutines
    // are destroyed later, together with the io_context.
    io.stop();
    // Joined before `mu` is taken: a worker may be waiting for that mutex, and holding it here
    // would block both.
    for (auto& t : threads) t.join();
    threads.clear();
    // The sockets' send functions hold timers of the io_context; they go
    // before it does.
    std::lock_guard lk(mu);
    sockets.clear();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      beast::error_code ec;
      // Each accepted socket gets its own strand, so the coroutines and posted functions of one
      // connection do not run at the same time even with several worker threads.
      tcp::socket sock = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A closed acceptor ends the loop; another error, such as a connection lost before it was
        // accepted, only skips that one.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      auto ex = sock.get_executor();
      if (ssl) {
        asio::co_spawn(ex, serve_tls(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(ex, serve(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *ssl);
    beast::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A client that rejects the certificate ends here, before any request is read, so nothing is
    // added to `requests`.
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  // Turns a parsed request into the form tests look at. The path stays percent-encoded, while
  // query names and values are decoded.
  static Request to_record(const http::request<http::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // A view into `r.target`, which must therefore not change while the view is in use.
    std::string_view target = r.target;
    auto q = target.find('?');
    // Without a "?" the position is npos and substr takes the whole target.
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      for (auto& part : split(target.substr(q + 1), '&')) {
        if (part.empty()) continue;
        auto eq = part.find('=');
        // "a=1&b" gives "1" for `a` and an empty value for `b`. If a name is repeated, the last
        // value stays.
        r.query[percent_decode(part.substr(0, eq), true)] =
            eq == std::string::npos ? "" : percent_decode(std::string_view(part).substr(eq + 1), true);
      }
    }
    for (auto& f : req) {
      std::string name(f.name_string());
      // Header names are case-insensitive, so they are stored in lower case and the handlers look
      // them up that way.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    return r;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    while (true) {
      // A parser handles one message, so each turn of the loop needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kFileLimit + 1024 * 1024);
      parser.header_limit(64 * 1024);
      beast::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      Request rec = to_record(req);

      std::optional<std::string> raw_bytes;
      std::chrono::milliseconds wait{0};
      std::function<void(const Request&)> hook;
      {
        std::lock_guard lk(mu);
        // Taking the bytes and clearing them in one step under the lock makes sure that a single
        // request gets them.
        raw_bytes = std::exchange(raw, std::nullopt);
        wait = delay;
        hook = request_hook;
      }
      // Called on the copy and without the lock, so a hook may use the relay's public methods,
      // which lock `mu` themselves. It runs before the request is handled or recorded.
      if (hook) hook(rec);
      if (wait.count() > 0) {
        // A timer suspends only this connection; a sleeping thread would hold up other connections
        // as well.
        asio::steady_timer t(co_await asio::this_coro::executor, wait);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (raw_bytes) {
        // Recorded with status 0, because the raw bytes need not contain a status at all. The
        // request is not handled, so it changes nothing in the relay.
        record(rec, 0);
        co_await asio::async_write(stream, asio::buffer(*raw_bytes), asio::redirect_error(asio::use_awaitable, ec));
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream).socket().close(ec);
        co_return;
      }

      if (websocket::is_upgrade(req) && rec.path == "/v1/sync") {
        // The stream moves into the socket coroutine, so this loop cannot go on with it. An
        // upgrade request for another path is handled as a normal request.
        co_await serve_socket(std::move(stream), std::move(req), std::move(rec));
        co_return;
      }

      std::vector<Notice> notices;
      Reply reply;
      {
        std::lock_guard lk(mu);
        reply = handle_locked(rec, notices);
        rec.status = reply.status;
        // Recorded under the same lock as the change and before the answer is written, so a client
        // that has its answer will also find the request in `requests()`.
        requests.push_back(rec);
      }
      // Other machines may hear of a change before the client that made it gets its answer.
      deliver(notices);

      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "fake-relay");
      // A 204 answer has no body, so it gets no content type either.
      if (reply.status != 204) {
        res.set(http::field::content_type, reply.content_type);
        res.body() = std::move(reply.body);
      }
      res.keep_alive(req.keep_alive());
      // Sets the length header from the body, so it must follow the last change to the body.
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      // A failed write or a client that asked to close ends the connection; otherwise the loop
      // waits for its next request.
      if (ec || !res.keep_alive()) {
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  void record(Request rec, int status) {
    rec.status = status;
    std::lock_guard lk(mu);
    requests.push_back(std::move(rec));
  }

  void deliver(std::vector<Notice>& notices) {
    for (auto& n : notices) n.socket->send(n.text);
  }

  // Notices for the open sockets of an identity's machines, except one.
  void notify_locked(const std::string& identity, const std::string& except_machine, const std::string& text,
                     std::vector<Notice>& out) {
    for (auto& [id, s] : sockets)
      if (s->identity == identity && s->machine != except_machine) out.push_back({s, text});
  }

  // ---- the WebSocket ----

  template <class Stream>
  asio::awaitable<void> serve_socket(Stream stream, http::request<http::string_body> req, Request rec) {
    // The same checks as for any request, before the upgrade is accepted.
    Reply refusal;
    // Set by `authorize_locked`; it names the owner of this socket for the notices and for the
    // online state.
    std::string machine;
    std::string identity;
    SocketMode mode;
    {
      std::lock_guard lk(mu);
      std::vector<Notice> unused;
      // The first reason found decides the answer: a queued failure, then the protocol, then the
      // token, and `refuse_status` last. A bad token therefore gets 401 even while sockets are
      // refused.
      if (!forced.empty()) {
        auto f = forced.front();
        forced.pop_front();
        refusal = {f.status, f.body, f.content_type};
      } else if (auto r = check_protocol_locked(rec)) {
        refusal = *r;
      } else if (auto r = authorize_locked(rec, machine)) {
        refusal = *r;
      } else if (refuse_status) {
        refusal = {*refuse_status, R"({"error":"refused"})", "application/json"};
      } else {
        // 101 marks that the upgrade may go ahead; other values are written below as a plain HTTP
        // answer.
        refusal.status = 101;
        identity = machines[machine].identity;
      }
      // Read once, so a later change of the mode does not affect this socket.
      mode = socket_mode;
      rec.status = refusal.status;
      requests.push_back(rec);
    }
    beast::error_code ec;
    if (refusal.status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(refusal.status), req.version()};
      res.set(http::field::content_type, refusal.content_type);
      res.body() = refusal.body;
      // A refused upgrade ends the connection, as the HTTP loop was already left.
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }

    // Shared by the reading loop and the writer coroutine, so the stream lives until both are done
    // with it.
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    // The WebSocket layer has its own timeouts, set on the next line, and the timer of the TCP
    // stream must not run beside them.
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Runs while a read is in progress. It only counts, as Beast answers a ping by itself.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) pings.fetch_add(1);
      if (kind == websocket::frame_type::pong) pongs.fetch_add(1);
    });
    co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    auto ex = co_await asio::this_coro::executor;
    if (mode == SocketMode::drop) {
      // Closed after the upgrade succeeded but before the socket is listed, so the machine does
      // not appear online and no notice goes out.
      beast::get_lowest_layer(*ws).socket().close(ec);
      co_return;
    }

    // Outgoing frames queue here and a writer on this strand sends them.
    struct Outbox {
      std::deque<std::string> frames;
      std::size_t pings = 0;
      bool closed = false;
      // Used as a signal rather than a clock: it is set to a time that does not come, and `cancel`
      // wakes whoever waits. All access is on the strand, so the fields need no lock.
      asio::steady_timer wake;
      explicit Outbox(asio::any_io_executor e) : wake(e, asio::steady_timer::time_point::max()) {}
    };
    auto outbox = std::make_shared<Outbox>(ex);
    auto sock = std::make_shared<Socket>();
    sock->machine = machine;
    sock->identity = identity;
    bool silent = mode == SocketMode::silent;
    // A WebSocket allows one write at a time, so frames are not written here but queued for the
    // writer. In silent mode they are dropped.
    sock->send = [ex, outbox, silent](std::string text) {
      if (silent) return;
      asio::post(ex, [outbox, text = std::move(text)]() mutable {
        outbox->frames.push_back(std::move(text));
        outbox->wake.cancel();
      });
    };
    sock->ping = [ex, outbox, silent] {
      if (silent) return;
      asio::post(ex, [outbox] {
        ++outbox->pings;
        outbox->wake.cancel();
      });
    };
    // A weak pointer, so that an entry in `sockets` does not keep the stream alive after its
    // coroutines have ended.
    std::weak_ptr<websocket::stream<Stream>> weak_ws = ws;
    sock->drop = [ex, outbox, weak_ws] {
      asio::post(ex, [outbox, weak_ws] {
        outbox->closed = true;
        outbox->wake.cancel();
        // Closing the TCP socket, without a close frame, makes the pending read fail. That ends
        // the reading loop and leads to the clean-up below; a silent socket is ended by the flag
        // instead.
        if (auto w = weak_ws.lock()) {
          beast::error_code e;
          beast::get_lowest_layer(*w).socket().close(e);
        }
      });
    };

    std::uint64_t sid;
    std::optional<std::chrono::milliseconds> every;
    {
      std::vector<Notice> notices;
      {
        std::lock_guard lk(mu);
        // Copied once per connection, so a new interval applies to sockets opened afterwards.
        every = ping_interval;
        sid = next_socket++;
        // From here on the machine counts as online and can receive notices.
        sockets[sid] = sock;
        machines[machine].last_seen = now_locked();
        // Tells the other machines of the identity that the list has changed, because this one is
        // now online.
        notify_locked(identity, machine, R"({"type":"machines"})", notices);
      }
      deliver(notices);
    }

    if (silent) {
      // Neither reads (so pings go unanswered) nor writes until dropped.
      while (!outbox->closed) {
        co_await outbox->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      asio::co_spawn(
          ex,
          [ws, outbox]() -> asio::awaitable<void> {
            beast::error_code e;
            // Sends waiting pings first and then frames in the order they were queued. It waits
            // only when both are empty, and nothing on this strand can run between that check and
            // the wait, so a wake-up is not lost.
            while (!outbox->closed) {
              if (outbox->pings > 0) {
                --outbox->pings;
                co_await ws->async_ping({}, asio::redirect_error(asio::use_awaitable, e));
                if (e) break;
                continue;
              }
              if (outbox->frames.empty()) {
                outbox->wake.expires_at(asio::steady_timer::time_point::max());
                co_await outbox->wake.async_wait(asio::redirect_error(asio::use_awaitable, e));
                // The wait ends with an error when cancelled, which is the normal wake-up, so the
                // result is ignored and the queue is looked at again.
                continue;
              }
              // Moved into a local variable because the write refers to these bytes until it
              // completes.
              std::string text = std::move(outbox->frames.front());
              outbox->frames.pop_front();
              ws->text(true);
              co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, e));
              if (e) break;
            }
          },
          asio::detached);
      if (every) {
        asio::co_spawn(
            ex,
            [outbox, period = *every, sock]() -> asio::awaitable<void> {
              asio::steady_timer timer(co_await asio::this_coro::executor);
              while (!outbox->closed) {
                timer.expires_after(period);
                beast::error_code e;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, e));
                // Checked again after the wait, as the socket may have closed meanwhile. This
                // coroutine therefore ends up to one period after the socket.
                if (outbox->closed) break;
                sock->ping();
              }
            },
            asio::detached);
      }
      beast::flat_buffer buf;
      while (true) {
        // Messages from clients are thrown away, but the read has to go on: it handles ping, pong
        // and close frames and notices a lost connection.
        co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buf.consume(buf.size());
      }
      // Lets the writer, which may be asleep, see the flag and leave, giving up its hold on the
      // stream.
      outbox->closed = true;
      outbox->wake.cancel();
    }

    std::vector<Notice> notices;
    {
      std::lock_guard lk(mu);
      sockets.erase(sid);
      // The check keeps operator[] from creating an empty machine record.
      if (machines.count(machine)) machines[machine].last_seen = now_locked();
      // The other machines are told again, now because this one went offline.
      notify_locked(identity, machine, R"({"type":"machines"})", notices);
    }
    deliver(notices);
  }

  // ---- request handling (under the lock) ----

  static Reply error(int status, const std::string& message) {
    return {status, tavrin_platform::to_compact(Json{{"error", message}}), "application/json"};
  }
  static Reply ok(const Json& j) { return {200, tavrin_platform::to_compact(j), "application/json"}; }
  static Reply no_content() { return {204, "", ""}; }

  std::optional<Reply> check_protocol_locked(const Request& rq) const {
    auto it = rq.headers.find("tavrin-protocol");
    // The value must match exactly and a missing header counts as a mismatch. This applies to each
    // endpoint, the health check included.
    if (it == rq.headers.end() || it->second != protocol) return error(426, "this relay needs a newer client");
    return std::nullopt;
  }

  // Checks the bearer token; sets `machine` on success.
  std::optional<Reply> authorize_locked(const Request& rq, std::string& machine) {
    auto it = rq.headers.find("authorization");
    if (it == rq.headers.end() || it->second.rfind("Bearer ", 0) != 0) return error(401, "missing token");
    // Skips the 7 characters of "Bearer ".
    auto tok = tokens.find(it->second.substr(7));
    if (tok == tokens.end()) return error(401, "unknown token");
    auto m = machines.find(tok->second.machine);
    // Tested before the expiry, so a revoked machine with an old token hears 410 and not that it
    // should sign in again.
    if (m == machines.end() || m->second.revoked) return error(410, "this machine was revoked");
    if (now_locked() >= tok->second.expires_at) return error(401, "token expired");
    machine = tok->second.machine;
    // Each accepted request counts as a sign of life, not just an open socket.
    m->second.last_seen = now_locked();
    return std::nullopt;
  }

  // The form a client receives. Group, slot and uploader are left out, and a blob for everyone
  // carries an explicit null as recipient.
  static Json blob_json(const Blob& b) {
    Json j{{"id", b.id}, {"kind", b.kind}, {"seq", b.seq}, {"ciphertext", b.ciphertext}, {"created_at", b.created_at}};
    j["recipient_machine_pubkey"] = b.recipient ? Json(*b.recipient) : Json(nullptr);
    return j;
  }

  // Gives nullopt for a body that is not a JSON object, so handlers can report a missing body and
  // a wrong one in the same way.
  static std::optional<Json> json_object(const Request& rq) {
    Json j = tavrin_platform::try_parse_json(rq.body);
    if (!j.is_object()) return std::nullopt;
    return j;
  }

  static bool has_string(const Json& j, const char* key) { return j.contains(key) && j[key].is_string(); }

  Reply handle_locked(const Request& rq, std::vector<Notice>& notices) {
    // Queued failures come before everything else, even the protocol check, and leave the relay's
    // data untouched.
    if (!forced.empty()) {
      auto f = forced.front();
      forced.pop_front();
      return {f.status, f.body, f.content_type};
    }
    for (auto it = forced_on.begin(); it != forced_on.end(); ++it) {
      if (it->method != rq.method || rq.path.rfind(it->path_prefix, 0) != 0) continue;
      // With `after` 1 and `count` 2 the first match passes, the next two fail and the rule is
      // gone. A request that is let through does not try later rules.
      if (it->after > 0) {
        --it->after;
        break;
      }
      // Copied first, because erasing the rule would leave the iterator invalid.
      const int status = it->status;
      if (--it->count <= 0) forced_on.erase(it);
      return error(status, "forced failure");
    }
    if (auto r = check_protocol_locked(rq)) return *r;
    Reply reply = route_locked(rq, notices);
    // The request has already taken effect; only its answer is spoiled. A client that tries again
    // therefore repeats a change that was made.
    if (malformed > 0) {
      --malformed;
      reply.body = "<html>this is not json";
      reply.content_type = "text/html";
      // A 204 answer would be sent without its body, so the status changes to let the bad text
      // through.
      if (reply.status == 204) reply.status = 200;
    }
    return reply;
  }

  Reply route_locked(const Request& rq, std::vector<Notice>& notices) {
    // Each segment is decoded on its own, so an encoded "/" stays inside it.
    if (rq.path.rfind("/v1/", 0) != 0) return error(404, "not found");
    std::vector<std::string> seg;
    // "/v1/groups/a%2Fb/blobs" gives "groups", "a/b" and "blobs". A plus sign is kept, as it has
    // no special meaning in a path.
    for (auto& s : split(std::string_view(rq.path).substr(4), '/')) seg.push_back(percent_decode(s, false));
    const std::string& m = rq.method;
    // Compares the method, the number of segments and each segment; "*" accepts any text in its
    // place, even an empty one.
    auto is = [&](const char* method, std::initializer_list<const char*> parts) {
      if (m != method || seg.size() != parts.size()) return false;
      std::size_t i = 0;
      for (auto* p : parts) {
        if (std::string_view(p) != "*" && seg[i] != p) return false;
        ++i;
      }
      return true;
    };

    // The endpoints in this group need no token: they serve machines that have none yet.
    if (is("GET", {"health"})) return ok(Json{{"ok", true}});
    if (is("POST", {"auth", "challenge"})) return challenge_locked(rq);
    if (is("POST", {"auth", "verify"})) return verify_locked(rq);
    if (is("POST", {"identities"})) return register_locked(rq);
    if (is("POST", {"pair", "*", "request"})) return pair_post_request_locked(rq, seg[1]);
    if (is("GET", {"pair", "*", "reply"})) return pair_get_reply_locked(seg[1]);

    std::string machine;
    // Lists the endpoints that need a token, so that an unknown path gets 404 and not 401. A new
    // endpoint must be added here as well as below, and the final part of the method relies on the
    // push request being the one case left.
    bool known = is("GET", {"blobs"}) || is("PUT", {"blobs"}) || is("DELETE", {"blobs", "*"}) ||
                 is("GET", {"groups", "*", "blobs"}) || is("DELETE", {"groups", "*"}) || is("GET", {"machines"}) ||
                 is("DELETE", {"machines", "*"}) || is("DELETE", {"identity"}) || is("PUT", {"files", "*"}) ||
                 is("GET", {"files", "*"}) || is("POST", {"pair"}) || is("GET", {"pair", "*", "request"}) ||
                 is("POST", {"pair", "*", "reply"}) || is("DELETE", {"pair", "*"}) || is("PUT", {"push", "token"}) ||
                 is("DELETE", {"push", "token"}) || is("POST", {"push"});
    if (!known) return error(404, "not found");
    if (auto r = authorize_locked(rq, machine)) return *r;
    const std::string identity = machines[machine].identity;
    // The reference stays valid while this method runs, because a std::map does not move its
    // entries.
    auto& idr = identities[identity];

    if (is("GET", {"blobs"})) return list_blobs_locked(rq, machine, idr);
    if (is("PUT", {"blobs"})) return put_blob_locked(rq, machine, identity, idr, notices);
    if (is("DELETE", {"blobs", "*"})) {
      if (!remove_blob(idr, seg[1])) return error(404, "no such blob");
      return no_content();
    }
    if (is("GET", {"groups", "*", "blobs"})) return group_page_locked(rq, seg[1], idr);
    if (is("DELETE", {"groups", "*"})) {
      delete_group(idr, seg[1]);
      return no_content();
    }
    if (is("GET", {"machines"})) return machines_locked(identity);
    if (is("DELETE", {"machines", "*"})) {
      auto it = machines.find(seg[1]);
      // A machine of another identity looks the same as one that does not exist, and so does one
      // that is already revoked.
      if (it == machines.end() || it->second.identity != identity || it->second.revoked)
        return error(404, "no such machine");
      revoke_locked(seg[1], notices);
      return no_content();
    }
    // Revokes the machines and then clears the stored data. The machine records stay, so the old
    // machines get 410; content key and places start afresh.
    if (is("DELETE", {"identity"})) {
      for (auto& [pk, rec] : machines)
        if (rec.identity == identity && !rec.revoked) revoke_locked(pk, notices);
      idr = IdentityRec{};
      return no_content();
    }
    if (is("PUT", {"files", "*"})) return put_file_locked(rq, machine, identity, seg[1], idr, notices);
    if (is("GET", {"files", "*"})) {
      auto it = idr.files.find(seg[1]);
      if (it == idr.files.end()) return error(404, "no such file");
      // The stored bytes are returned as they are, without a JSON wrapper.
      return {200, it->second, "application/octet-stream"};
    }
    // Opens a mailbox for adding a machine. The new machine posts one request to it using the
    // nonce, a machine of this identity reads that and posts one reply, and the new machine
    // fetches the reply once.
    if (is("POST", {"pair"})) {
      std::string nonce = random_b64(24);
      mailboxes[nonce] = Mailbox{identity, std::nullopt, std::nullopt, false};
      return ok(Json{{"nonce", nonce}});
    }
    if (is("GET", {"pair", "*", "request"})) {
      auto it = mailboxes.find(seg[1]);
      if (it == mailboxes.end() || it->second.identity != identity) return error(404, "no such pairing");
      // Null means that no request has come yet, so the client can poll. Reading does not use the
      // request up.
      return ok(Json{{"ciphertext", it->second.request ? Json(*it->second.request) : Json(nullptr)}});
    }
    if (is("POST", {"pair", "*", "reply"})) {
      auto it = mailboxes.find(seg[1]);
      if (it == mailboxes.end() || it->second.identity != identity) return error(404, "no such pairing");
      auto body = json_object(rq);
      if (!body || !has_string(*body, "ciphertext") || !unb64url((*body)["ciphertext"].get<std::string>()))
        return error(400, "ciphertext must be base64url");
      // The first reply stands; a second one must not replace what the new machine may already
      // have fetched.
      if (it->second.reply) return error(409, "this pairing was already answered");
      it->second.reply = (*body)["ciphertext"].get<std::string>();
      return no_content();
    }
    if (is("DELETE", {"pair", "*"})) {
      auto it = mailboxes.find(seg[1]);
      if (it == mailboxes.end() || it->second.identity != identity) return error(404, "no such pairing");
      mailboxes.erase(it);
      return no_content();
    }
    if (is("PUT", {"push", "token"})) {
      auto body = json_object(rq);
      // `environment` has to be present even when it is null, so leaving it out is an error.
      if (!body || !has_string(*body, "platform") || !has_string(*body, "token") || !body->contains("environment") ||
          !((*body)["environment"].is_null() || (*body)["environment"].is_string()))
        return error(400, "platform, token and environment are required");
      PushToken t{(*body)["platform"].get<std::string>(), (*body)["token"].get<std::string>(), std::nullopt};
      if ((*body)["environment"].is_string()) t.environment = (*body)["environment"].get<std::string>();
      // One token per machine; a later one replaces it.
      push_tokens[machine] = t;
      return no_content();
    }
    if (is("DELETE", {"push", "token"})) {
      push_tokens.erase(machine);
      return no_content();
    }
    // POST /v1/push
    auto body = json_object(rq);
    if (!body || !has_string(*body, "ciphertext") || !unb64url((*body)["ciphertext"].get<std::string>()))
      return error(400, "ciphertext must be base64url");
    int queued = 0;
    // Counts the push tokens of the identity's other machines that are not revoked. With three
    // such machines, all with tokens, a push from one of them gives 2.
    for (auto& [pk, t] : push_tokens) {
      auto mi = machines.find(pk);
      if (pk != machine && mi != machines.end() && mi->second.identity == identity && !mi->second.revoked) ++queued;
    }
    // Nothing is sent anywhere; the push is kept for the test to look at.
    pushes.push_back(Push{machine, (*body)["ciphertext"].get<std::string>(), queued});
    return ok(Json{{"queued", queued}});
  }

  Reply challenge_locked(const Request& rq) {
    auto body = json_object(rq);
    if (!body || !has_string(*body, "machine_pubkey")) return error(400, "machine_pubkey is required");
    std::string pk = (*body)["machine_pubkey"].get<std::string>();
    auto it = machines.find(pk);
    // 404 tells a machine that it still has to register, while 410 tells it that registering will
    // not help.
    if (it == machines.end()) return error(404, "unknown machine");
    if (it->second.revoked) return error(410, "this machine was revoked");
    std::string nonce = random_b64(32);
    // Earlier nonces of the same machine stay valid, so several sign-ins can be under way at once.
    challenges[nonce] = Challenge{pk, now_locked() + kNonceLifetime};
    return ok(Json{{"nonce", nonce}});
  }

  // Exchanges a signed nonce for a token. The machine must have asked for the nonce itself and
  // signed it with the key it is known by.
  Reply verify_locked(const Request& rq) {
    auto body = json_object(rq);
    if (!body || !has_string(*body, "machine_pubkey") || !has_string(*body, "nonce") ||
        !has_string(*body, "signature"))
      return error(400, "machine_pubkey, nonce and signature are required");
    std::string pk = (*body)["machine_pubkey"].get<std::string>();
    std::string nonce = (*body)["nonce"].get<std::string>();
    auto ch = challenges.find(nonce);
    if (ch == challenges.end()) return error(401, "unknown or used nonce");
    Challenge c = ch->second;
    challenges.erase(ch);  // single use, whatever the outcome
    // A nonce issued at 1000 works through 1299 and fails at 1300.
    if (c.machine != pk || now_locked() >= c.expires_at) return error(401, "unknown or used nonce");
    // The signature covers the nonce as the text that was sent, not the bytes it decodes to.
    if (!verify_ed25519(pk, (*body)["signature"].get<std::string>(), nonce)) return error(401, "bad signature");
    auto m = machines.find(pk);
    if (m == machines.end()) return error(404, "unknown machine");
    if (m->second.revoked) return error(410, "this machine was revoked");
    std::string token = random_b64(32);
    std::int64_t exp = now_locked() + token_lifetime;
    tokens[token] = TokenRec{pk, exp};
    m->second.last_seen = now_locked();
    // Put together by hand so that a test can place any text after "expires_at", such as a string
    // or a broken number, which a JSON builder would not allow.
    std::string out = "{\"token\":" + Json(token).dump();
    if (!override_expires)
      out += ",\"expires_at\":" + std::to_string(exp);
    else if (expires_text)
      out += ",\"expires_at\":" + *expires_text;
    out += "}";
    return {200, out, "application/json"};
  }

  // Adds a machine to an identity, creating the identity if needed. The payload carries the
  // identity's public key and must be signed with the matching private key. Registering the same
  // machine again updates it.
  Reply register_locked(const Request& rq) {
    auto body = json_object(rq);
    if (!body || !has_string(*body, "payload") || !has_string(*body, "signature"))
      return error(400, "payload and signature are required");
    auto payload = unb64url((*body)["payload"].get<std::string>());
    if (!payload) return error(400, "payload must be base64url");
    Json p = tavrin_platform::try_parse_json(*payload);
    // Besides the types, the number of fields is checked: with the four names present and a size
    // of 4 there can be no extra one, and the same goes for the two inside `machine`.
    if (!p.is_object() || !has_string(p, "content_pubkey") || !has_string(p, "identity_pubkey") ||
        !p.contains("machine") || !p["machine"].is_object() || !has_string(p["machine"], "box_pubkey") ||
        !has_string(p["machine"], "machine_pubkey") || !p.contains("ts") || !p["ts"].is_number_integer() ||
        p.size() != 4 || p["machine"].size() != 2)
      return error(400, "malformed registration payload");
    // The signature covers these exact bytes, so they must be the one
    // compact, sorted form.
    if (tavrin_platform::to_compact(p) != *payload) return error(400, "registration payload is not canonical");
    std::string ipk = p["identity_pubkey"].get<std::string>();
    // The signature is checked over the decoded payload, not over the base64url text that carried
    // it.
    if (!verify_ed25519(ipk, (*body)["signature"].get<std::string>(), *payload)) return error(401, "bad signature");
    std::string mpk = p["machine"]["machine_pubkey"].get<std::string>();
    // A machine key belongs to one identity, and registering again does not undo a revocation.
    auto existing = machines.find(mpk);
    if (existing != machines.end() && existing->second.identity != ipk)
      return error(409, "this machine belongs to another identity");
    if (existing != machines.end() && existing->second.revoked) return error(410, "this machine was revoked");
    auto& idr = identities[ipk];
    // The first machine sets the content key; a different one sent later is ignored.
    if (idr.content_pubkey.empty()) idr.content_pubkey = p["content_pubkey"].get<std::string>();
    auto& rec = machines[mpk];
    // Zero marks a record that was just created, so a repeated registration keeps the original
    // time.
    if (rec.created_at == 0) rec.created_at = now_locked();
    rec.identity = ipk;
    rec.box_pubkey = p["machine"]["box_pubkey"].get<std::string>();
    rec.last_seen = now_locked();
    return ok(Json{{"ok", true}});
  }

  // Gives the blobs after `since` that this machine may see, oldest first. Blobs addressed to
  // another machine are left out.
  Reply list_blobs_locked(const Request& rq, const std::string& machine, IdentityRec& idr) {
    std::int64_t since = 0;
    if (auto it = rq.query.find("since"); it != rq.query.end()) {
      auto v = parse_int(it->second);
      if (!v) return error(400, "since must be a number");
      since = *v;
    }
    // The client's own value is kept for the `seq` in the answer, even when the filter below is
    // told to ignore it.
    const std::int64_t asked = since;
    if (list_ignores_since) since = 0;
    std::set<std::string> kinds;
    if (auto it = rq.query.find("kinds"); it != rq.query.end())
      for (auto& k : split(it->second, ','))
        if (!k.empty()) kinds.insert(k);
    Json list = Json::array();
    for (auto& b : idr.blobs) {
      // `since` itself is excluded: with blobs 3, 5 and 8, a value of 5 gives only 8.
      if (b.seq <= since) continue;
      if (!kinds.empty() && !kinds.count(b.kind)) continue;
      if (b.recipient && *b.recipient != machine) continue;
      // Checked after the filters, so a page holds that many blobs the client really receives.
      if (list_page_size && list.size() >= *list_page_size) break;
      list.push_back(blob_json(b));
    }
    // Turns the finished page around, so the blobs are the same ones and only their order differs.
    if (list_reversed) std::reverse(list.begin(), list.end());
    // Normally the identity's latest number, but not less than the client asked from. It also
    // covers blobs that were filtered out or did not fit on the page.
    return ok(Json{{"blobs", list}, {"seq", list_seq.value_or(std::max(asked, idr.last_seq))}});
  }

  // Joins group and slot into one key: group "g" and slot "s" give "g", a line break and "s".
  // Without a group the first part is empty.
  static std::string slot_key(const std::optional<std::string>& group, const std::string& slot) {
    return group.value_or("") + "\n" + slot;
  }

  // Removes a blob from all the indexes and gives false for an unknown id. When its slot becomes
  // empty, the slot's place in the group goes too.
  bool remove_blob(IdentityRec& idr, const std::string& id) {
    if (!idr.blob_ids.erase(id)) return false;
    auto it = std::find_if(idr.blobs.begin(), idr.blobs.end(), [&](const Blob& b) { return b.id == id; });
    if (it == idr.blobs.end()) return false;
    // Copied because group and slot are still needed after the entry is erased.
    Blob b = *it;
    idr.blobs.erase(it);
    // A blob without a slot gets a key of its own made from its id, so it shares its slot with no
    // other blob. `store_blob_locked` must build the key in the same way.
    std::string key = b.slot ? slot_key(b.group, *b.slot) : slot_key(b.group, "\x01" + b.id);
    auto s = idr.slots.find(key);
    if (s != idr.slots.end()) {
      std::erase(s->second, id);
      if (s->second.empty()) {
        idr.slots.erase(s);
        if (b.group) idr.places[*b.group].erase(key);
      }
    }
    return true;
  }

  void delete_group(IdentityRec& idr, const std::string& group) {
    // The ids are collected first, because `remove_blob` changes the list that is being searched.
    std::vector<std::string> ids;
    for (auto& b : idr.blobs)
      if (b.group == group) ids.push_back(b.id);
    for (auto& id : ids) remove_blob(idr, id);
    idr.places.erase(group);
    for (auto it = idr.file_groups.begin(); it != idr.file_groups.end();) {
      if (it->second == group) {
        // The file goes first, as its id is read from the entry that the next line erases.
        idr.files.erase(it->first);
        it = idr.file_groups.erase(it);
      } else {
        ++it;
      }
    }
  }

  Reply put_blob_locked(const Request& rq, const std::string& machine, const std::string& identity, IdentityRec& idr,
                        std::vector<Notice>& notices) {
    auto body = json_object(rq);
    if (!body || !has_string(*body, "ciphertext") || !has_string(*body, "id") || !has_string(*body, "kind"))
      return error(400, "ciphertext, id and kind are required");
    const Json& j = *body;
    if (!j.contains("recipient_machine_pubkey") ||
        !(j["recipient_machine_pubkey"].is_null() || j["recipient_machine_pubkey"].is_string()))
      return error(400, "recipient_machine_pubkey must be a text or null");
    // `keep_first` only has a meaning within a slot, so having one without the other is refused.
    if (j.contains("slot") != j.contains("keep_first")) return error(400, "slot and keep_first go together");
    if ((j.contains("slot") && !j["slot"].is_string()) || (j.contains("keep_first") && !j["keep_first"].is_boolean()) ||
        (j.contains("group") && !j["group"].is_string()))
      return error(400, "slot, keep_first or group has the wrong type");
    // The content is checked for its encoding alone; the relay stores it without reading it.
    if (!unb64url(j["ciphertext"].get<std::string>())) return error(400, "ciphertext must be base64url");

    Blob b;
    b.id = j["id"].get<std::string>();
    b.kind = j["kind"].get<std::string>();
    if (j["recipient_machine_pubkey"].is_string()) b.recipient = j["recipient_machine_pubkey"].get<std::string>();
    b.ciphertext = j["ciphertext"].get<std::string>();
    if (j.contains("group")) b.group = j["group"].get<std::string>();
    if (j.contains("slot")) b.slot = j["slot"].get<std::string>();
    b.keep_first = j.value("keep_first", false);
    // Taken from the token and not from the body; this machine gets no notice of its own upload.
    b.uploader = machine;
    b.created_at = now_locked();
    store_blob_locked(identity, idr, std::move(b), notices);
    return ok(Json{{"seq", idr.last_seq}});
  }

  // Stores a blob and decides what else its slot keeps. A normal blob replaces everything in the
  // slot; with `keep_first` the oldest one stays and the new one takes the place of the latest.
  void store_blob_locked(const std::string& identity, IdentityRec& idr, Blob b, std::vector<Notice>& notices) {
    remove_blob(idr, b.id);  // an upload again of the same id replaces it
    // Rising numbers and appending at the end keep `blobs` in order, which listing relies on.
    b.seq = ++seq;
    idr.last_seq = b.seq;
    std::string key = b.slot ? slot_key(b.group, *b.slot) : slot_key(b.group, "\x01" + b.id);
    auto& held = idr.slots[key];
    std::vector<std::string> drop;
    if (b.keep_first && !held.empty()) {
      // A slot holding a and b that receives c drops b and ends with a and c. A slot holding only
      // a drops nothing.
      drop.assign(held.begin() + 1, held.end());
    } else {
      // A copy, since `held` shrinks while the loop goes through the ids.
      drop = held;
    }
    for (auto& id : drop) {
      std::erase(held, id);
      // Erased here rather than with `remove_blob`, which would delete an emptied slot, leaving
      // `held` without its target and costing the slot its place.
      auto it = std::find_if(idr.blobs.begin(), idr.blobs.end(), [&](const Blob& x) { return x.id == id; });
      if (it != idr.blobs.end()) idr.blobs.erase(it);
      idr.blob_ids.erase(id);
    }
    held.push_back(b.id);
    if (b.group) {
      auto& pl = idr.places[*b.group];
      // A slot that is already known keeps its place, so a replaced blob stays where it was in the
      // group's order.
      if (!pl.count(key)) pl[key] = idr.next_place++;
    }
    // Saved before the blob is moved away.
    std::string uploader = b.uploader;
    idr.blob_ids.insert(b.id);
    idr.blobs.push_back(std::move(b));
    notify_locked(identity, uploader, R"({"type":"blobs"})", notices);
  }

  // Pages through a group from its end. Each page holds the latest slots below `before`, in rising
  // order, so a client passes the lowest place it has to get the page before that.
  Reply group_page_locked(const Request& rq, const std::string& group, IdentityRec& idr) {
    if (group_pages_missing) return error(404, "not found");
    std::int64_t limit = 100;
    std::optional<std::int64_t> before;
    if (auto it = rq.query.find("limit"); it != rq.query.end()) {
      auto v = parse_int(it->second);
      if (!v || *v < 0) return error(400, "limit must be a number");
      limit = *v;
    }
    if (auto it = rq.query.find("before"); it != rq.query.end()) {
      before = parse_int(it->second);
      if (!before) return error(400, "before must be a number");
    }
    std::vector<std::pair<std::int64_t, std::string>> eligible;  // place, slot key
    for (auto& [key, place] : idr.places[group])
      if (!before || place < *before) eligible.emplace_back(place, key);
    std::sort(eligible.begin(), eligible.end());
    // With places 1 to 5 and a limit of 2, `from` is 3 and the page holds places 4 and 5. Asking
    // again with `before` 4 gives 2 and 3, with more to come.
    std::size_t take = std::min<std::size_t>(eligible.size(), static_cast<std::size_t>(limit));
    if (group_page_size) take = std::min(take, *group_page_size);
    std::size_t from = eligible.size() - take;
    // The keys point into the ids of the stored blobs, which do not change while the lock is held.
    // This avoids searching the whole list for each blob.
    std::unordered_map<std::string_view, const Blob*> by_id;
    by_id.reserve(idr.blobs.size());
    for (const auto& b : idr.blobs) by_id.emplace(b.id, &b);
    Json slots = Json::array();
    for (std::size_t i = from; i < eligible.size(); ++i) {
      Json blobs = Json::array();
      for (auto& id : idr.slots[eligible[i].second]) {
        if (auto it = by_id.find(id); it != by_id.end()) blobs.push_back(blob_json(*it->second));
      }
      slots.push_back(Json{{"place", eligible[i].first}, {"blobs", blobs}});
    }
    // More slots exist exactly when some eligible ones were cut off at the front.
    return ok(Json{{"slots", slots}, {"has_more", from > 0}});
  }

  Reply machines_locked(const std::string& identity) {
    Json list = Json::array();
    std::set<std::string> online;
    // A machine with several sockets counts once, and it is online as long as one of them is
    // listed.
    for (auto& [id, s] : sockets) online.insert(s->machine);
    for (auto& [pk, rec] : machines) {
      if (rec.identity != identity || rec.revoked) continue;
      list.push_back(Json{{"machine_pubkey", pk},
                          {"box_pubkey", rec.box_pubkey},
                          {"last_seen", rec.last_seen},
                          {"created_at", rec.created_at},
                          {"online", online.count(pk) > 0}});
    }
    // `now` comes from the same shifted clock as the times in the list, so a client can compare
    // them without using its own clock.
    return ok(Json{{"machines", list}, {"now", now_locked()}});
  }

  // The tokens are left in place: a request with one of them still finds the machine and gets 410.
  // The sockets are closed and the other machines are told.
  void revoke_locked(const std::string& machine, std::vector<Notice>& notices) {
    auto& rec = machines[machine];
    rec.revoked = true;
    push_tokens.erase(machine);
    for (auto& [id, s] : sockets)
      if (s->machine == machine) s->drop();
    notify_locked(rec.identity, machine, R"({"type":"machines"})", notices);
  }

  Reply put_file_locked(const Request& rq, const std::string& machine, const std::string& identity,
                        const std::string& id, IdentityRec& idr, std::vector<Notice>& notices) {
    auto ct = rq.headers.find("content-type");
    if (ct == rq.headers.end() || ct->second != "application/octet-stream")
      return error(415, "files are application/octet-stream");
    // A body of exactly the limit is accepted.
    if (rq.body.size() > kFileLimit) return error(413, "file too large");
    std::optional<std::string> group;
    if (auto it = rq.query.find("group"); it != rq.query.end()) group = it->second;
    idr.files[id] = rq.body;
    // Stored even without a group, so that a file uploaded again without one leaves its old group
    // and is not deleted with it.
    idr.file_groups[id] = group;
    // Files share the counter with blobs. If a blob got 7, the next file gets 8, and a listing
    // then reports 8 although it contains no such blob.
    idr.last_seq = ++seq;
    notify_locked(identity, machine, R"({"type":"blobs"})", notices);
    return ok(Json{{"seq", idr.last_seq}});
  }

  // Needs no token, as the new machine has none yet; knowing the nonce is what lets it in.
  Reply pair_post_request_locked(const Request& rq, const std::string& nonce) {
    auto it = mailboxes.find(nonce);
    if (it == mailboxes.end()) return error(404, "no such pairing");
    auto body = json_object(rq);
    if (!body || !has_string(*body, "ciphertext") || !unb64url((*body)["ciphertext"].get<std::string>()))
      return error(400, "ciphertext must be base64url");
    // One request per code, so a second machine using the same code is turned away.
    if (it->second.request) return error(409, "this pairing code was already used");
    it->second.request = (*body)["ciphertext"].get<std::string>();
    return no_content();
  }

  Reply pair_get_reply_locked(const std::string& nonce) {
    auto it = mailboxes.find(nonce);
    if (it == mailboxes.end()) return error(404, "no such pairing");
    if (it->second.reply_taken) return error(409, "this pairing code was already used");
    // Waiting does not use up the reply, so the new machine can ask until it gets one.
    if (!it->second.reply) return ok(Json{{"ciphertext", nullptr}});
    it->second.reply_taken = true;
    return ok(Json{{"ciphertext", *it->second.reply}});
  }
};

// ---------------------------------------------------------------------------

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

// The server is ready when the constructor returns: the port is bound and listening, so `url` can
// be used at once.
FakeRelay::FakeRelay(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->start();
}

// Waits for the worker threads, so a hook that is still running delays the destructor until it
// returns.
FakeRelay::~FakeRelay() { impl_->stop(); }

// Uses the address rather than "localhost", which could resolve to an address the relay does not
// listen on.
std::string FakeRelay::url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::uint16_t FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::ca_pem() const { return impl_->certs.ca_pem; }

// Returns a copy, so the test can go through it while new requests arrive.
std::vector<FakeRelay::Request> FakeRelay::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

// Both must match exactly. The path is compared as it was sent, still encoded and without the
// query.
std::vector<FakeRelay::Request> FakeRelay::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FakeRelay::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

// Replaces the earlier offset instead of adding to it. Nonces, tokens and recorded times all
// follow this clock.
void FakeRelay::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->clock_offset = offset.count();
}

std::int64_t FakeRelay::now() const {
  std::lock_guard lk(impl_->mu);
  return impl_->now_locked();
}

// Applies to tokens handed out later; existing ones keep their expiry.
void FakeRelay::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lk(impl_->mu);
  impl_->token_lifetime = lifetime.count();
}

// Text is sent as it is, so a JSON string needs its own quotes. Passing nullopt leaves the field
// out of the answer. The token's real expiry does not change.
void FakeRelay::set_verify_expires_at(std::optional<std::string> json_text) {
  std::lock_guard lk(impl_->mu);
  impl_->override_expires = true;
  impl_->expires_text = std::move(json_text);
}

void FakeRelay::clear_verify_expires_at_override() {
  std::lock_guard lk(impl_->mu);
  impl_->override_expires = false;
  impl_->expires_text.reset();
}

void FakeRelay::expire_tokens() {
  std::lock_guard lk(impl_->mu);
  // One second in the past, so the next request with such a token gets 401. Tokens issued
  // afterwards work normally.
  for (auto& [t, rec] : impl_->tokens) rec.expires_at = impl_->now_locked() - 1;
}

// Skips the challenge and signature. A revoked machine gets a token too, but requests with it are
// answered 410.
std::string FakeRelay::issue_token(const std::string& machine_pubkey) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->machines.count(machine_pubkey)) throw std::invalid_argument("fake relay: unknown machine");
  std::string token = random_b64(32);
  impl_->tokens[token] = Impl::TokenRec{machine_pubkey, impl_->now_locked() + impl_->token_lifetime};
  return token;
}

// Unlike a registration, this overwrites what is there: it can move a machine to another identity,
// resets its times and lifts a revocation.
void FakeRelay::add_machine(const std::string& identity_pubkey, const std::string& content_pubkey,
                            const std::string& machine_pubkey, const std::string& box_pubkey) {
  std::lock_guard lk(impl_->mu);
  auto& idr = impl_->identities[identity_pubkey];
  if (idr.content_pubkey.empty()) idr.content_pubkey = content_pubkey;
  auto& rec = impl_->machines[machine_pubkey];
  rec.identity = identity_pubkey;
  rec.box_pubkey = box_pubkey;
  rec.created_at = rec.last_seen = impl_->now_locked();
  rec.revoked = false;
}

// Also true for a revoked machine, as its record stays.
bool FakeRelay::has_machine(const std::string& machine_pubkey) const {
  std::lock_guard lk(impl_->mu);
  return impl_->machines.count(machine_pubkey) > 0;
}

std::optional<std::string> FakeRelay::identity_of(const std::string& machine_pubkey) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->machines.find(machine_pubkey);
  if (it == impl_->machines.end()) return std::nullopt;
  return it->second.identity;
}

std::optional<std::string> FakeRelay::content_pubkey(const std::string& identity_pubkey) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->identities.find(identity_pubkey);
  if (it == impl_->identities.end()) return std::nullopt;
  return it->second.content_pubkey;
}

// Does the same as a revocation over HTTP, but an unknown machine is ignored without an error.
void FakeRelay::revoke(const std::string& machine_pubkey) {
  std::vector<Impl::Notice> notices;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->machines.count(machine_pubkey)) return;
    impl_->revoke_locked(machine_pubkey, notices);
  }
  impl_->deliver(notices);
}

bool FakeRelay::is_revoked(const std::string& machine_pubkey) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->machines.find(machine_pubkey);
  return it != impl_->machines.end() && it->second.revoked;
}

bool FakeRelay::is_online(const std::string& machine_pubkey) const {
  std::lock_guard lk(impl_->mu);
  for (auto& [id, s] : impl_->sockets)
    if (s->machine == machine_pubkey) return true;
  return false;
}

std::vector<FakeRelay::Blob> FakeRelay::blobs(const std::string& identity_pubkey) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->identities.find(identity_pubkey);
  if (it == impl_->identities.end()) return {};
  return it->second.blobs;
}

std::optional<std::string> FakeRelay::file(const std::string& identity_pubkey, const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->identities.find(identity_pubkey);
  if (it == impl_->identities.end()) return std::nullopt;
  auto f = it->second.files.find(id);
  if (f == it->second.files.end()) return std::nullopt;
  return f->second;
}

// Takes the same path as an upload, so slots, numbering and notices behave alike. No request is
// recorded, and the machine named as uploader in the blob gets no notice.
std::int64_t FakeRelay::seed_blob(const std::string& identity_pubkey, Blob blob) {
  std::vector<Impl::Notice> notices;
  std::int64_t seq = 0;
  {
    std::lock_guard lk(impl_->mu);
    auto& idr = impl_->identities[identity_pubkey];
    blob.created_at = impl_->now_locked();
    impl_->store_blob_locked(identity_pubkey, idr, std::move(blob), notices);
    seq = idr.last_seq;
  }
  impl_->deliver(notices);
  return seq;
}

// Places the file quietly: no number is used, no notice is sent and it belongs to no group.
void FakeRelay::put_file(const std::string& identity_pubkey, const std::string& id, std::string bytes) {
  std::lock_guard lk(impl_->mu);
  auto& idr = impl_->identities[identity_pubkey];
  idr.files[id] = std::move(bytes);
  idr.file_groups[id] = std::nullopt;
}

std::optional<FakeRelay::Mailbox> FakeRelay::mailbox(const std::string& nonce) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->mailboxes.find(nonce);
  if (it == impl_->mailboxes.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeRelay::PushToken> FakeRelay::push_token(const std::string& machine_pubkey) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->push_tokens.find(machine_pubkey);
  if (it == impl_->push_tokens.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeRelay::Push> FakeRelay::pushes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pushes;
}

// The relay-wide counter, which can be higher than the latest number of a given identity.
std::int64_t FakeRelay::last_seq() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seq;
}

// Adds to the queue, so several calls give a sequence of answers. Requests to open a sync socket
// take from it as well.
void FakeRelay::fail_next(int status, int count, std::optional<std::string> body, std::string content_type) {
  std::lock_guard lk(impl_->mu);
  for (int i = 0; i < count; ++i)
    impl_->forced.push_back({status, body.value_or(R"({"error":"forced failure"})"), content_type});
}

// Rules are tried in the order they were added, and the first that matches decides.
void FakeRelay::fail_matching(std::string method, std::string path_prefix, int status, int count, int after) {
  std::lock_guard lk(impl_->mu);
  impl_->forced_on.push_back({std::move(method), std::move(path_prefix), status, count, after});
}

void FakeRelay::set_ping_interval(std::optional<std::chrono::milliseconds> interval) {
  std::lock_guard lk(impl_->mu);
  impl_->ping_interval = interval;
}

void FakeRelay::ping_sockets() {
  std::vector<std::shared_ptr<Impl::Socket>> all;
  {
    std::lock_guard lk(impl_->mu);
    // Shared pointers are copied under the lock, so a socket that closes in the meantime does not
    // disturb the loop below.
    for (auto& [id, s] : impl_->sockets) all.push_back(s);
  }
  for (auto& s : all) s->ping();
}

std::size_t FakeRelay::pongs_received() const { return impl_->pongs.load(); }

// Adds to what is still pending, while `raw_next` replaces it.
void FakeRelay::malform_next(int count) {
  std::lock_guard lk(impl_->mu);
  impl_->malformed += count;
}

void FakeRelay::raw_next(std::string bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->raw = std::move(bytes);
}

// Runs on a worker thread, so it has to protect what it shares with the test. An empty function
// switches it off.
void FakeRelay::on_request(std::function<void(const Request&)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->request_hook = std::move(hook);
}

// Applies to every later request until it is set back to zero.
void FakeRelay::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = delay;
}

void FakeRelay::set_protocol(std::string value) {
  std::lock_guard lk(impl_->mu);
  impl_->protocol = std::move(value);
}

void FakeRelay::set_list_page_size(std::optional<std::size_t> size) {
  std::lock_guard lk(impl_->mu);
  impl_->list_page_size = size;
}

void FakeRelay::set_list_reversed(bool reversed) {
  std::lock_guard lk(impl_->mu);
  impl_->list_reversed = reversed;
}

void FakeRelay::set_list_ignores_since(bool ignores) {
  std::lock_guard lk(impl_->mu);
  impl_->list_ignores_since = ignores;
}

void FakeRelay::set_list_seq(std::optional<std::int64_t> seq) {
  std::lock_guard lk(impl_->mu);
  impl_->list_seq = seq;
}

void FakeRelay::set_group_page_size(std::optional<std::size_t> size) {
  std::lock_guard lk(impl_->mu);
  impl_->group_page_size = size;
}

void FakeRelay::set_group_pages_missing(bool missing) {
  std::lock_guard lk(impl_->mu);
  impl_->group_pages_missing = missing;
}

// Affects sockets opened from now on; the open ones keep the mode they started with.
void FakeRelay::set_socket_mode(SocketMode mode) {
  std::lock_guard lk(impl_->mu);
  impl_->socket_mode = mode;
}

void FakeRelay::refuse_sockets(std::optional<int> status) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse_status = status;
}

// Only asks the sockets to close. They leave the list when their coroutines end, so `open_sockets`
// may still count them for a moment.
void FakeRelay::drop_sockets() {
  std::vector<std::shared_ptr<Impl::Socket>> all;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, s] : impl_->sockets) all.push_back(s);
  }
  for (auto& s : all) s->drop();
}

// Sends the text as given, so a test can also try a frame that is not valid JSON. Nothing happens
// when the machine has no open socket.
void FakeRelay::send_to_machine(const std::string& machine_pubkey, const std::string& text) {
  std::vector<std::shared_ptr<Impl::Socket>> targets;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, s] : impl_->sockets)
      if (s->machine == machine_pubkey) targets.push_back(s);
  }
  for (auto& s : targets) s->send(text);
}

// Counts sockets in silent mode too, but not those dropped straight after the upgrade.
std::size_t FakeRelay::open_sockets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sockets.size();
}

std::size_t FakeRelay::pings_received() const { return impl_->pings.load(); }

}  // namespace tavrin_test
