// The HTTP client every outbound request of the program goes through
// (model providers, the relay, sign-in servers, MCP servers, the
// marketplace).
//
// One worker thread per client drives all of that client's transfers
// through libcurl's multi interface, so a request costs no thread of its
// own. Tasks on any runtime thread send requests and read bodies; they
// suspend without blocking while the worker moves bytes.
//
// A response is handed over as soon as its status line and headers are in;
// the body follows as a stream of chunks. Each transfer buffers only a
// bounded amount of body: when the reader falls behind, the transfer is
// paused (and TCP pushes back on the server) until the reader catches up.
//
// Safety rules enforced here, whatever the caller passes: only http and
// https URLs; TLS peers are always verified (system CA store, plus an
// optional extra CA file per client); redirects are followed only when the
// request asks; header names and values that could split the request (CR,
// LF, NUL, or a name that is not an HTTP token) are refused before anything
// is sent; request headers and bodies are never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::http {

// Header lists keep their order and may repeat a name (a repeated name is
// sent, or was received, once per entry).
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The first value of `name` in `headers`, compared without regard to case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// "403 Forbidden": the status number, a blank and its standard reason phrase.
std::string status_line(int status);

// What went wrong, for callers that decide on retries or wording. A
// response with an error status is not a failure of the client: it arrives
// as a normal `Response`.
enum class ErrorKind {
  InvalidRequest,  // refused before sending (bad URL, scheme, method or header)
  Connect,         // the host could not be resolved or reached
  Tls,             // the TLS handshake or certificate verification failed
  Network,         // the connection failed after it was set up
  Timeout,         // the connect or the whole-exchange time-out fired
  Cancelled,       // the request's token fired, or the client shut down
  BodyTooLarge,    // `read_all` met more bytes than its limit
  NotSent,         // a request of a Sequence whose predecessor did not succeed
};

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  // `cause` is the innermost reason alone ("Connection refused"), for
  // callers that word the failure themselves.
  HttpError(ErrorKind kind, const std::string& message, std::string cause)
      : std::runtime_error(message), kind_(kind), cause_(std::move(cause)) {}
  ErrorKind kind() const { return kind_; }
  // The innermost reason; the whole message when the error has no deeper
  // cause of its own.
  std::string cause() const { return cause_.empty() ? std::string(what()) : cause_; }
  // True for failures of the transport (worth a retry by a caller that
  // retries), false for refusals, cancellation and the body limit.
  bool is_transport() const {
    return kind_ == ErrorKind::Connect || kind_ == ErrorKind::Tls || kind_ == ErrorKind::Network ||
           kind_ == ErrorKind::Timeout;
  }

 private:
  ErrorKind kind_;
  std::string cause_;
};

using Duration = std::chrono::milliseconds;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent after the client's default headers; a name given here replaces a
  // default header of the same name (compared without regard to case).
  Headers headers;
  std::string body;
  // Limits for connecting, and for the whole exchange from the start until
  // the body has been read completely (so it also bounds a streamed body
  // and a slow reader). Unset means the client's default.
  std::optional<Duration> connect_timeout;
  std::optional<Duration> timeout;
  // How many redirects to follow; 0 (the default) hands a 3xx response to
  // the caller like any other.
  unsigned max_redirects = 0;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

namespace detail {
struct Transfer;
}

// A response whose status and headers have arrived; its body is read with
// `next_chunk` or `read_all`. Dropping it aborts whatever is left of the
// transfer. Move-only; not for concurrent use by two tasks.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }
  // The URL that answered (differs from the request's after a redirect).
  const std::string& url() const { return url_; }

  // The next piece of the body as it arrived from the network; nullopt at
  // its end. Throws HttpError when the transfer fails, times out or is
  // cancelled (chunks that arrived before a network failure are returned
  // first; cancellation drops them).
  Task<std::optional<std::string>> next_chunk();

  // The rest of the body. Throws HttpError(BodyTooLarge) as soon as more
  // than `limit` bytes are seen (or announced by Content-Length), and
  // aborts the transfer.
  Task<std::string> read_all(std::size_t limit);

  // Stops the transfer now; later reads throw HttpError(Cancelled).
  void abort();

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Transfer> t, int status, Headers headers, std::string url);

  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
  std::string url_;
};

struct ClientOptions {
  // Sent with every request unless the request gives the same name.
  Headers default_headers;
  Duration connect_timeout = std::chrono::seconds(30);
  // Whole-exchange limit of requests that set none; zero means none.
  Duration timeout = Duration::zero();
  // A PEM file of certificate authorities trusted in addition to the
  // system's (a test CA, a company's own CA). Empty means none.
  std::string extra_ca_file;
  // How much body one transfer buffers before it pauses the network.
  std::size_t body_buffer_bytes = 256 * 1024;
};

class Sequence;

class Client {
 public:
  // Starts the client's worker thread. Throws HttpError(InvalidRequest)
  // when a default header is malformed or the extra CA file cannot be read.
  explicit Client(ClientOptions options = {});
  // Stops the worker; transfers still running fail with Cancelled.
  ~Client();
  // The destructor's stop, ahead of time: fails what is in flight, refuses
  // new requests. For owners whose waiting tasks must be woken while their
  // executors still run (other holders may keep the client alive longer).
  void shutdown();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process-wide client (default options); never destroyed, so it may
  // be used until the process ends.
  static Client& shared();

  // Sends `request` and completes once the response's status and headers
  // are in (following redirects when the request allows them). Throws
  // HttpError: InvalidRequest before anything is sent, Cancelled promptly
  // when `token` fires, the transport kinds when the exchange fails. The
  // token keeps governing the body after the response is returned.
  Task<Response> send(Request request, CancellationToken token = {});

  const ClientOptions& options() const;

 private:
  friend class Sequence;
  struct Impl;
  Task<Response> send_once(const Request& request, std::shared_ptr<const std::string> body,
                           const CancellationToken& token,
                           std::optional<std::chrono::steady_clock::time_point> deadline);
  // Builds the transfer of `request` and hands it to the worker, which
  // starts it at once, or once `after` succeeded (see Sequence). Throws as
  // send does before anything is sent.
  std::shared_ptr<detail::Transfer> start(const Request& request, std::shared_ptr<const std::string> body,
                                          const CancellationToken& token,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          std::shared_ptr<detail::Transfer> after);
  // Completes once the transfer's head is in; aborts it when the wait is
  // dropped before.
  static Task<Response> head_of(std::shared_ptr<detail::Transfer> t);
  std::shared_ptr<Impl> impl_;
};

// Requests sent one after another on one client, each handed to its worker
// ahead of time: the worker starts a request the moment the one pushed
// before it has succeeded (a 2xx status with its whole body in), so a run
// of uploads waits for no round of the caller's thread between two of
// them, and the server gets them in the order pushed. A request whose
// predecessor ended any other way (another status, a failure, an abort,
// a NotSent of its own) is never sent: its response throws
// HttpError(NotSent). Redirects are not followed (a 3xx ends the run).
// Responses are taken in the order pushed; dropping the sequence aborts
// those not taken. Not for concurrent use by two tasks.
//
// The request after a response taken but not yet read to its end cannot go
// out before that body is in: asking for the next response therefore lets
// the rest of that body in without the client's buffer bound (it waits for
// its reader in memory) rather than pause it and wait for a read that the
// caller would only make after the next response came.
class Sequence {
 public:
  // `client` must outlive the pushes; `token` governs every request.
  explicit Sequence(Client& client, CancellationToken token = {});
  Sequence(Sequence&&) noexcept;
  Sequence& operator=(Sequence&&) noexcept;
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;
  ~Sequence();

  // Queues `request` behind those pushed before and returns at once.
  // Throws HttpError(InvalidRequest) as Client::send does, and
  // HttpError(Cancelled) once the token fired or the client shut down.
  void push(Request request);
  // Pushed requests whose responses were not taken yet.
  std::size_t size() const { return queued_.size(); }
  // The response of the oldest request not taken yet, once its head is in
  // (throws as Client::send, or NotSent). Requires size() > 0.
  Task<Response> next();

 private:
  void abort_queued();

  Client* client_;
  CancellationToken token_;
  std::deque<std::shared_ptr<detail::Transfer>> queued_;
  // The newest request pushed, which the next one waits for.
  std::shared_ptr<detail::Transfer> last_;
  // The request whose response was taken last: the next one waits for its
  // body, which may still be coming in.
  std::weak_ptr<detail::Transfer> taken_;
};

// Stops every client's worker, including those still held by tasks that
// were never finished (a detached request in flight at exit). Their
// waiting tasks are woken onto their executors, so call it once the
// runtime's threads have stopped and before its context is destroyed: the
// wakes are then dropped with the context instead of landing in freed
// memory. For the end of the process only; the clients refuse requests
// afterwards.
void shutdown_all();

}  // namespace tavrin_platform::http
