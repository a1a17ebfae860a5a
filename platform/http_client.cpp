#include "platform/http_client.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/curl_library.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/tls_start.hpp"
#include "platform/wait.hpp"

namespace tavrin_platform::http {

namespace {

constexpr std::string_view kLogTarget = "tavrin_platform::http";
constexpr const char* kAborted = "Request aborted";
constexpr const char* kShutDown = "The HTTP client was shut down before the request finished";
constexpr const char* kNotSent = "The request was not sent: the one before it in its sequence did not succeed.";
// Finished transfers' handles kept for reuse; more run at once only in a
// burst, and those are let go.
constexpr std::size_t kSpareHandles = 8;

using SteadyClock = std::chrono::steady_clock;
namespace wait = tavrin_platform::detail;

// Readers woken while the worker is inside one round of libcurl (the
// callbacks and the finished transfers) are handed their wakes when the
// round is over: a small response then wakes its reader once, with its
// head, body and end already in, instead of once per piece. Null on every
// other thread, and outside a round, where wakes go out at once.
thread_local std::vector<wait::Wake>* round_wakes = nullptr;

// One round of the worker; its wakes go out when it ends, however it ends.
struct Round {
  std::vector<wait::Wake> woken;
  Round() { round_wakes = &woken; }
  ~Round() {
    round_wakes = nullptr;
    wait::complete_all(std::move(woken));
  }
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;
};

void hand_out(std::vector<wait::Wake> wake) {
  if (!round_wakes) {
    wait::complete_all(std::move(wake));
    return;
  }
  for (auto& w : wake) round_wakes->push_back(std::move(w));
}


bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters: what a method or a header name may consist
// of. Anything else (':' and white space above all) would let a name
// rewrite the request line or smuggle a second header.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) && c != 0) continue;
    return false;
  }
  return true;
}

std::string describe(Duration d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

void validate_header(const Header& h) {
  if (!is_token(h.first))
    throw HttpError(ErrorKind::InvalidRequest, "The request has an invalid header name; it was not sent.");
  for (char c : h.second) {
    if (c == '\r' || c == '\n' || c == '\0')
      throw HttpError(ErrorKind::InvalidRequest,
                      fmt::format("The header {} contains a line break or NUL character; the request was not sent.",
                                  h.first));
  }
}

// An URL checked and put in normal form by libcurl's parser, with the
// parts the client needs.
struct ParsedUrl {
  std::string url;
  std::string scheme;
  std::string authority;  // host[:port], for messages (never the path or query, which may hold secrets)
};

// libcurl, loaded on first use. Without it nothing can be sent: the
// request is refused with the loader's reason (not worth a retry).
const curl::Functions& loaded_library() {
  try {
    return curl::library();
  } catch (const curl::LibraryMissing& e) {
    throw HttpError(ErrorKind::InvalidRequest, fmt::format("{}; the request was not sent.", e.what()));
  }
}

ParsedUrl parse_url(const std::string& url, const std::string* base = nullptr) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f)
      throw HttpError(ErrorKind::InvalidRequest,
                      "The URL contains white space or control characters; the request was not sent.");
  }
  const curl::Functions& lib = loaded_library();
  curl::Url u;
  if (!u.valid()) throw HttpError(ErrorKind::InvalidRequest, "Out of memory while parsing the URL.");
  if (base && u.set(*base) != CURLUE_OK)
    throw HttpError(ErrorKind::InvalidRequest, "The URL is not valid; the request was not sent.");
  auto rc = u.set(url, CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    throw HttpError(ErrorKind::InvalidRequest,
                    fmt::format("The URL is not valid ({}); the request was not sent.", lib.url_strerror(rc)));
  ParsedUrl p;
  p.scheme = u.get(CURLUPART_SCHEME).value_or("");
  for (auto& c : p.scheme) c = text::ascii_lower(c);
  if (p.scheme != "http" && p.scheme != "https")
    throw HttpError(ErrorKind::InvalidRequest,
                    fmt::format("Only http and https URLs are supported, not {}.", p.scheme.empty() ? "this one" : p.scheme));
  auto host = u.get(CURLUPART_HOST).value_or("");
  if (host.empty()) throw HttpError(ErrorKind::InvalidRequest, "The URL has no host; the request was not sent.");
  auto port = u.get(CURLUPART_PORT).value_or("");
  p.authority = port.empty() ? host : host + ":" + port;
  p.url = u.get(CURLUPART_URL).value_or("");
  return p;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.first, name); });
}

// The system's CA bundle as libcurl would load it, so that an extra CA can
// be added to it rather than replace it.
std::string system_ca_bundle() {
  const curl::Functions& lib = curl::library();
  std::string path;
  if (CURL* e = lib.easy_init()) {
    char* p = nullptr;
    if (lib.easy_getinfo(e, CURLINFO_CAINFO, &p) == CURLE_OK && p) path = p;
    lib.easy_cleanup(e);
  }
  if (path.empty()) path = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

namespace detail {

struct Core;

// One exchange in flight. The worker thread owns `easy` and everything
// libcurl points into; the fields under `mu` are shared with the task that
// reads the response.
struct Transfer {
  std::shared_ptr<Core> core;
  std::string method;
  std::string authority;
  std::string url;
  Duration connect_timeout{0};
  Duration timeout{0};  // as the caller set it, for messages (zero: none)
  bool https = false;
  // The body bytes buffered before the network is paused; read and lifted
  // (see Sequence::next) under `mu` once submitted.
  std::size_t capacity = 0;

  // Worker-only once submitted.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // Shared with the request, which keeps it for a redirect: a large upload
  // is held once, not once more per attempt.
  std::shared_ptr<const std::string> body;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  wait::WaitQueue waiters;  // the one task waiting for the head or a chunk
  int status = 0;
  Headers headers;
  bool head_ready = false;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;          // the write callback asked libcurl to pause
  bool resume_queued = false;   // a resume is on its way to the worker
  bool finished = false;        // no more body will arrive
  bool aborted = false;         // cancelled, dropped or shut down
  // The worker has let go of the handle (the transfer finished, or never
  // started): an abort then has nothing to stop and need not wake it.
  bool released = false;
  std::optional<HttpError> error;

  CancellationToken::Registration cancel_registration;

  // A request of a Sequence (worker-only once submitted): the one it waits
  // for, until the worker has looked at it; the one waiting for this one;
  // and how this one ended, for the one after it.
  enum class Outcome { pending, passed, failed };
  std::shared_ptr<Transfer> after;
  std::shared_ptr<Transfer> next;
  Outcome outcome = Outcome::pending;
  // In the multi handle, not finished yet (guarded by the core's mutex):
  // the worker is bound to wake for it, so a request queued behind it
  // need not wake the worker.
  bool in_flight = false;

  ~Transfer() {
    if (easy) curl::library().easy_cleanup(easy);
    if (header_list) curl::library().slist_free_all(header_list);
  }
};

// The worker: one thread that alone calls into the multi handle and the
// easy handles added to it. Other threads talk to it through commands.
struct Core : std::enable_shared_from_this<Core> {
  enum class Op { Add, Abort, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  const curl::Functions& lib = curl::library();
  CURLM* multi = nullptr;
  std::string ca_blob;  // system CAs plus the extra CA file, when one is set
  std::mutex mu;
  std::vector<Command> commands;
  bool stopping = false;
  // Handles of finished transfers, reset for the next requests: a handle
  // allocates its transfer buffers once instead of once per request.
  std::vector<CURL*> spare;
  std::thread thread;
  // Worker-only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live;
  // A request of a sequence was started in this round: libcurl is driven
  // again before the worker sleeps, so that it goes out at once.
  bool started_in_round = false;

  Core() {
    multi = lib.multi_init();
    if (!multi) throw HttpError(ErrorKind::Network, "The HTTP client could not be started.");
  }
  ~Core() {
    for (CURL* e : spare) lib.easy_cleanup(e);
    if (multi) lib.multi_cleanup(multi);
  }

  // A handle in its default state, kept from an earlier request or new.
  CURL* take_handle() {
    {
      std::lock_guard g(mu);
      if (!spare.empty()) {
        CURL* e = spare.back();
        spare.pop_back();
        return e;
      }
    }
    return lib.easy_init();
  }

  // Takes the handle of a transfer that ended well and is in no multi
  // handle any more; its options go back to their defaults before it is
  // kept (the connection stays in the multi handle's cache either way).
  void give_back(CURL* e) {
    lib.easy_reset(e);
    {
      std::lock_guard g(mu);
      if (!stopping && spare.size() < kSpareHandles) {
        spare.push_back(e);
        return;
      }
    }
    lib.easy_cleanup(e);
  }

  // False when the worker has stopped (the command is dropped).
  bool post(Op op, std::shared_ptr<Transfer> t) {
    bool wake = true;
    {
      std::lock_guard g(mu);
      if (stopping) return false;
      // A request behind one still in flight waits for that one's end,
      // which wakes the worker anyway; it looks at its commands then.
      if (op == Op::Add && t->after && t->after->in_flight) wake = false;
      commands.push_back({op, std::move(t)});
    }
    if (wake) lib.multi_wakeup(multi);
    return true;
  }

  void set_in_flight(Transfer& t, bool in_flight) {
    std::lock_guard g(mu);
    t.in_flight = in_flight;
  }

  // The worker keeps the core alive: the last client can be dropped by a
  // completion the worker itself runs, and then it cannot be joined.
  // False when the process is ending (shutdown_all ran): none starts.
  bool start();

  void stop() {
    {
      std::lock_guard g(mu);
      if (stopping) return;
      stopping = true;
    }
    lib.multi_wakeup(multi);
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the worker ends its loop on its own and lets go of the core
    } else {
      thread.join();
    }
  }

  void run();
  void add(const std::shared_ptr<Transfer>& t);
  void begin(const std::shared_ptr<Transfer>& t);
  void settle(Transfer& t, Transfer::Outcome outcome);
  void skip(const std::shared_ptr<Transfer>& t);
  void remove(const std::shared_ptr<Transfer>& t);
  void resume(const std::shared_ptr<Transfer>& t);
  void finish(CURL* easy, CURLcode code);
};

// Every started worker, so the end of the process can stop those whose
// clients are still held by unfinished tasks.
struct Workers {
  std::mutex mu;
  std::vector<std::weak_ptr<Core>> cores;
  bool closed = false;  // the process is ending: no worker starts any more
};
Workers& workers() {
  // Never destroyed: clients may be dropped while statics are torn down.
  static Workers* w = new Workers();
  return *w;
}

bool Core::start() {
  {
    auto& w = workers();
    std::lock_guard g(w.mu);
    if (w.closed) return false;
    std::erase_if(w.cores, [](const std::weak_ptr<Core>& c) { return c.expired(); });
    w.cores.push_back(weak_from_this());
  }
  thread = std::thread([self = shared_from_this()] { self->run(); });
  return true;
}

// Ends a transfer with `error` now, waking its reader at once; the worker
// detaches the handle afterwards. Whatever was buffered is dropped.
void abort_transfer(const std::shared_ptr<Transfer>& t, const HttpError& error) {
  std::vector<wait::Wake> wake;
  bool release = false;
  {
    std::lock_guard g(t->mu);
    if (t->aborted) return;
    // A body that was read to its end has nothing left to abort.
    bool drained = t->finished && t->chunks.empty() && !t->error;
    t->aborted = true;
    if (!drained) t->error = error;
    t->chunks.clear();
    t->buffered = 0;
    t->finished = true;
    wake = t->waiters.take_all();
    release = !t->released;
  }
  wait::complete_all(std::move(wake));
  if (release) t->core->post(Core::Op::Abort, t);
}

// Under `t.mu`: whether the caller is to post the resume of a paused
// transfer. One resume is on its way at a time; the worker clears both
// flags when it resumes.
bool claim_resume(Transfer& t) {
  if (!t.paused || t.resume_queued) return false;
  t.resume_queued = true;
  return true;
}

// Lets the rest of a transfer's body in without the buffer bound, resuming
// the transfer if the bound had paused it.
void unbound_body(const std::shared_ptr<Transfer>& t) {
  bool resume = false;
  {
    std::lock_guard g(t->mu);
    if (t->finished) return;
    t->capacity = std::numeric_limits<std::size_t>::max();
    resume = claim_resume(*t);
  }
  if (resume) t->core->post(Core::Op::Resume, t);
}

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line = trim_line(std::string_view(data, n));
  std::vector<wait::Wake> wake;
  {
    std::lock_guard g(t->mu);
    if (t->aborted) return 0;
    if (t->head_ready) return n;  // trailers after a chunked body: not used
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim (1xx) response came before, or
      // this is the first one.
      t->headers.clear();
      auto sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status);
      }
      t->status = status;
      return n;
    }
    if (line.empty()) {
      if (t->status >= 200) {
        t->head_ready = true;
        wake = t->waiters.take_all();
      } else {
        t->headers.clear();  // the end of an interim response
      }
    } else if ((data[0] == ' ' || data[0] == '\t') && !t->headers.empty()) {
      // An obsolete folded continuation of the previous header.
      t->headers.back().second += ' ';
      t->headers.back().second += line;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trim_line(line.substr(0, colon))), std::string(trim_line(line.substr(colon + 1))));
    }
  }
  hand_out(std::move(wake));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::vector<wait::Wake> wake;
  {
    std::lock_guard g(t->mu);
    if (t->aborted) return 0;  // makes libcurl stop the transfer
    if (t->buffered >= t->capacity) {
      // The reader is behind: libcurl keeps this data, stops reading the
      // socket, and hands the data over again when resumed.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->head_ready) {
      // Some servers send a body without a blank line we could see (not
      // expected with HTTP/1.1 or 2, but never lose the head).
      t->head_ready = true;
    }
    t->chunks.emplace_back(data, n);
    t->buffered += n;
    wake = t->waiters.take_all();
  }
  hand_out(std::move(wake));
  return n;
}

HttpError error_for(Transfer& t, CURLcode code) {
  const curl::Functions& lib = curl::library();
  std::string detail = t.errbuf[0] ? std::string(trim_line(t.errbuf)) : std::string(lib.easy_strerror(code));
  long os_errno = 0;
  lib.easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      lib.easy_getinfo(t.easy, t.https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && (t.timeout.count() == 0 || t.connect_timeout < t.timeout))
        return HttpError(ErrorKind::Timeout,
                         fmt::format("Connecting to {} timed out after {}.", t.authority, describe(t.connect_timeout)),
                         fmt::format("timed out after {}", describe(t.connect_timeout)));
      return HttpError(ErrorKind::Timeout,
                       fmt::format("The request to {} timed out after {}.", t.authority, describe(t.timeout)),
                       fmt::format("timed out after {}", describe(t.timeout)));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError(ErrorKind::Connect, fmt::format("Could not resolve the host of {}: {}.", t.authority, detail),
                       detail);
    case CURLE_COULDNT_CONNECT: {
      const std::string cause = os_errno ? std::strerror(static_cast<int>(os_errno)) : detail;
      return HttpError(ErrorKind::Connect, fmt::format("Could not connect to {}: {}.", t.authority, cause), cause);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError(ErrorKind::Tls, fmt::format("The secure connection to {} failed: {}.", t.authority, detail),
                       detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError(ErrorKind::InvalidRequest,
                       fmt::format("The request to {} is not valid: {}.", t.authority, detail), detail);
    default:
      return HttpError(ErrorKind::Network, fmt::format("The connection to {} failed: {}.", t.authority, detail),
                       detail);
  }
}

}  // namespace

void Core::run() {
  for (;;) {
    std::vector<Command> batch;
    {
      std::lock_guard g(mu);
      if (stopping) break;
      batch.swap(commands);
    }
    for (auto& c : batch) {
      switch (c.op) {
        case Op::Add: add(c.transfer); break;
        case Op::Abort: remove(c.transfer); break;
        case Op::Resume: resume(c.transfer); break;
      }
    }
    {
      Round round;
      int running = 0;
      lib.multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = lib.multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
      }
    }
    if (std::exchange(started_in_round, false)) continue;
    {
      // Commands queued without a wake while the round ran.
      std::lock_guard g(mu);
      if (!commands.empty()) continue;
    }
    // Sleeps until a socket is ready, a libcurl timer is due or a command
    // wakes us; the cap only bounds the damage of a missed wake-up.
    lib.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  // Shutting down: fail what is in flight and what was still queued.
  std::vector<Command> rest;
  {
    std::lock_guard g(mu);
    rest.swap(commands);
  }
  HttpError down(ErrorKind::Cancelled, kShutDown);
  for (auto& c : rest)
    if (c.op == Op::Add) live.emplace(c.transfer->easy, c.transfer);
  auto fail = [&](Transfer& t) {
    std::vector<wait::Wake> wake;
    {
      std::lock_guard g(t.mu);
      if (!t.finished) {
        t.aborted = true;
        t.error = down;
        t.finished = true;
        t.chunks.clear();
        t.buffered = 0;
      }
      wake = t.waiters.take_all();
    }
    wait::complete_all(std::move(wake));
  };
  for (auto& [easy, t] : live) {
    lib.multi_remove_handle(multi, easy);
    fail(*t);
    t->after.reset();
    // The requests of a sequence still waiting behind this one.
    for (auto n = std::move(t->next); n; n = std::move(n->next)) fail(*n);
  }
  live.clear();
}

void Core::add(const std::shared_ptr<Transfer>& t) {
  if (auto before = std::move(t->after)) {
    // Behind another request of its sequence: it starts when that one
    // ends well, and never when it does not.
    if (before->outcome == Transfer::Outcome::pending) {
      before->next = t;
      return;
    }
    if (before->outcome == Transfer::Outcome::failed) {
      skip(t);
      return;
    }
  }
  begin(t);
}

void Core::begin(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard g(t->mu);
    if (t->aborted) {  // cancelled before it reached the worker
      settle(*t, Transfer::Outcome::failed);
      return;
    }
  }
  if (lib.multi_add_handle(multi, t->easy) != CURLM_OK) {
    std::vector<wait::Wake> wake;
    {
      std::lock_guard g(t->mu);
      t->error = HttpError(ErrorKind::Network, "The HTTP client could not start the request.");
      t->finished = true;
      t->released = true;
      wake = t->waiters.take_all();
    }
    wait::complete_all(std::move(wake));
    settle(*t, Transfer::Outcome::failed);
    return;
  }
  live.emplace(t->easy, t);
  set_in_flight(*t, true);
}

// Records how `t` ended (once) and starts or skips the request of its
// sequence that waits for it.
void Core::settle(Transfer& t, Transfer::Outcome outcome) {
  if (t.outcome != Transfer::Outcome::pending) return;
  t.outcome = outcome;
  auto follower = std::move(t.next);
  if (!follower) return;
  if (outcome == Transfer::Outcome::passed) {
    begin(follower);
    started_in_round = true;
  } else {
    skip(follower);
  }
}

// Fails a request of a sequence without sending it, and those behind it.
void Core::skip(const std::shared_ptr<Transfer>& t) {
  std::vector<wait::Wake> wake;
  {
    std::lock_guard g(t->mu);
    if (!t->finished) {
      t->error = HttpError(ErrorKind::NotSent, kNotSent);
      t->finished = true;
    }
    t->released = true;
    wake = t->waiters.take_all();
  }
  hand_out(std::move(wake));
  settle(*t, Transfer::Outcome::failed);
}

void Core::remove(const std::shared_ptr<Transfer>& t) {
  auto it = live.find(t->easy);
  if (it != live.end()) {
    set_in_flight(*t, false);
    lib.multi_remove_handle(multi, t->easy);
    live.erase(it);
    lib.easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  settle(*t, Transfer::Outcome::failed);
}

void Core::resume(const std::shared_ptr<Transfer>& t) {
  if (!live.contains(t->easy)) return;
  {
    std::lock_guard g(t->mu);
    t->paused = false;
    t->resume_queued = false;
    if (t->aborted) return;
  }
  // May call on_body at once with the data held back; no lock is held.
  lib.easy_pause(t->easy, CURLPAUSE_CONT);
}

void Core::finish(CURL* easy, CURLcode code) {
  auto it = live.find(easy);
  if (it == live.end()) return;
  auto t = it->second;
  live.erase(it);
  set_in_flight(*t, false);
  std::optional<HttpError> failure;
  if (code != CURLE_OK) failure = error_for(*t, code);
  lib.multi_remove_handle(multi, easy);
  // Only a handle whose exchange ran to its end is kept: one stopped
  // midway may still hold paused data or state of that exchange.
  if (code == CURLE_OK)
    give_back(easy);
  else
    lib.easy_cleanup(easy);
  t->easy = nullptr;
  std::vector<wait::Wake> wake;
  int status = 0;
  bool passed = false;
  {
    std::lock_guard g(t->mu);
    status = t->status;
    t->released = true;
    if (!t->aborted) {
      if (failure) {
        t->error = failure;
      } else if (!t->head_ready) {
        t->error = HttpError(ErrorKind::Network,
                             fmt::format("The server at {} closed the connection without a response.", t->authority));
      }
      t->finished = true;
      passed = !t->error && status >= 200 && status <= 299;
    }
    wake = t->waiters.take_all();
  }
  hand_out(std::move(wake));
  settle(*t, passed ? Transfer::Outcome::passed : Transfer::Outcome::failed);
  // Method, host and outcome only: headers, bodies and the path's query
  // may carry credentials.
  if (log::enabled(log::Level::Debug, kLogTarget))
    log::debug(kLogTarget, "request finished",
               {{"method", t->method},
                {"host", t->authority},
                {"status", std::to_string(status)},
                {"error", failure ? failure->what() : ""}});
}

}  // namespace detail

// ---------------------------------------------------------------- Response

Response::Response(std::shared_ptr<detail::Transfer> t, int status, Headers headers, std::string url)
    : transfer_(std::move(t)), status_(status), headers_(std::move(headers)), url_(std::move(url)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    abort();
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    url_ = std::move(o.url_);
  }
  return *this;
}

Response::~Response() { abort(); }

void Response::abort() {
  if (transfer_) detail::abort_transfer(transfer_, HttpError(ErrorKind::Cancelled, kAborted));
}

Task<std::optional<std::string>> Response::next_chunk() {
  auto t = transfer_;
  if (!t) throw HttpError(ErrorKind::Cancelled, kAborted);
  for (;;) {
    std::optional<std::string> chunk;
    std::optional<HttpError> failure;
    bool at_end = false;
    bool resume = false;
    {
      std::lock_guard g(t->mu);
      if (!t->chunks.empty()) {
        chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->buffered -= chunk->size();
        // Resume once half the buffer is free, not at every chunk, so a
        // slow reader does not pause and resume the transfer per chunk.
        if (t->buffered <= t->capacity / 2) resume = detail::claim_resume(*t);
      } else if (t->finished) {
        if (t->error)
          failure = t->error;
        else
          at_end = true;
      }
    }
    if (resume) t->core->post(detail::Core::Op::Resume, t);
    if (chunk) co_return chunk;
    if (failure) throw *failure;
    if (at_end) co_return std::nullopt;
    co_await wait::park(t, t->mu, t->waiters, [&] { return !t->chunks.empty() || t->finished; });
  }
}

Task<std::string> Response::read_all(std::size_t limit) {
  auto too_large = [&] {
    abort();
    return HttpError(ErrorKind::BodyTooLarge,
                     fmt::format("The response body is larger than the limit of {} bytes.", limit));
  };
  std::string out;
  if (auto len = header("content-length")) {
    // A length that is not a number reserves nothing (the chunks are
    // counted anyway); one beyond 64 bits is beyond any limit.
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
    if (ec == std::errc::result_out_of_range || n > limit) throw too_large();
    out.reserve(n);
  }
  while (auto chunk = co_await next_chunk()) {
    if (out.size() + chunk->size() > limit) throw too_large();
    out += *chunk;
  }
  co_return out;
}

// ---------------------------------------------------------------- Client

// The worker (and libcurl with it) starts with the first request, not with
// the client: a process builds its clients at start-up and may never send
// anything (an idle daemon), and loading libcurl is not free.
struct Client::Impl {
  ClientOptions options;
  std::string extra_ca;  // the extra CA file's text, when one is set
  std::mutex mu;
  std::shared_ptr<detail::Core> core;
  bool stopped = false;

  // The running worker, started on first use (libcurl is loaded by then:
  // the request's URL was read with it); null once stopped.
  std::shared_ptr<detail::Core> running() {
    std::lock_guard g(mu);
    if (stopped) return nullptr;
    if (!core) {
      auto fresh = std::make_shared<detail::Core>();
      if (!extra_ca.empty()) fresh->ca_blob = system_ca_bundle() + "\n" + extra_ca;
      if (!fresh->start()) {
        stopped = true;
        return nullptr;
      }
      core = std::move(fresh);
    }
    return core;
  }

  void stop() {
    std::shared_ptr<detail::Core> c;
    {
      std::lock_guard g(mu);
      stopped = true;
      c = core;
    }
    if (c) c->stop();
  }
};

namespace {
// Never destroyed: a start begun by a process that ends before any client
// waited for it leaves its thread to the exit.
struct TlsStart {
  std::once_flag begun;
  std::once_flag joined;
  std::thread thread;
};
TlsStart& tls_start() {
  static TlsStart& start = *new TlsStart;
  return start;
}
}  // namespace

void begin_tls_start() {
  auto& start = tls_start();
  std::call_once(start.begun, [&start] {
    start.thread = std::thread([] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
  });
}

void await_tls_start() {
  begin_tls_start();
  auto& start = tls_start();
  std::call_once(start.joined, [&start] { start.thread.join(); });
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  // The TLS library has started once the first client exists (a start-up
  // may have begun it earlier), as when libcurl was linked and started
  // with it, not with the first request:
  // started later, its clean-up at exit ran before the threads that had
  // made TLS connections were joined (static clients join theirs at exit),
  // and their per-thread random and error state was never freed. It is
  // started as libcurl starts it (with its configuration), on a thread of
  // its own for the per-thread error state its start-up leaves.
  await_tls_start();
  for (const auto& h : options.default_headers) validate_header(h);
  if (options.body_buffer_bytes == 0) options.body_buffer_bytes = 1;
  if (!options.extra_ca_file.empty()) {
    std::ifstream f(options.extra_ca_file, std::ios::binary);
    std::ostringstream extra;
    extra << f.rdbuf();
    if (!f || extra.str().empty())
      throw HttpError(ErrorKind::InvalidRequest,
                      fmt::format("Cannot read the CA file {}.", options.extra_ca_file));
    impl_->extra_ca = extra.str();
  }
  impl_->options = std::move(options);
}

Client::~Client() { impl_->stop(); }

void Client::shutdown() { impl_->stop(); }

void shutdown_all() {
  std::vector<std::shared_ptr<detail::Core>> live;
  {
    auto& w = detail::workers();
    std::lock_guard g(w.mu);
    w.closed = true;
    for (auto& c : w.cores)
      if (auto core = c.lock()) live.push_back(std::move(core));
    w.cores.clear();
  }
  for (auto& core : live) core->stop();
}

Client& Client::shared() {
  // Deliberately never destroyed: tasks may still use it while static
  // objects are torn down at exit.
  static Client* client = new Client();
  return *client;
}

const ClientOptions& Client::options() const { return impl_->options; }

Task<Response> Client::send(Request request, CancellationToken token) {
  const auto& opts = impl_->options;
  auto total = request.timeout.value_or(opts.timeout);
  std::optional<SteadyClock::time_point> deadline;
  if (total.count() > 0) deadline = SteadyClock::now() + total;
  unsigned redirects_left = request.max_redirects;
  auto body = std::make_shared<const std::string>(std::move(request.body));
  request.body.clear();
  for (;;) {
    Response response = co_await send_once(request, body, token, deadline);
    if (redirects_left == 0 || !is_redirect(response.status())) co_return std::move(response);
    auto location = response.header("location");
    if (!location) co_return std::move(response);
    auto from = parse_url(request.url);
    auto to = parse_url(*location, &from.url);
    --redirects_left;
    int status = response.status();
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      body = std::make_shared<const std::string>();
      remove_header(request.headers, "content-type");
      remove_header(request.headers, "content-length");
    }
    // Credentials meant for one origin are not handed to another.
    if (from.scheme != to.scheme || !iequals(from.authority, to.authority)) {
      remove_header(request.headers, "authorization");
      remove_header(request.headers, "proxy-authorization");
      remove_header(request.headers, "cookie");
    }
    request.url = to.url;
  }
}

Task<Response> Client::send_once(const Request& request, std::shared_ptr<const std::string> body,
                                 const CancellationToken& token,
                                 std::optional<SteadyClock::time_point> deadline) {
  co_return co_await head_of(start(request, std::move(body), token, deadline, nullptr));
}

std::shared_ptr<detail::Transfer> Client::start(const Request& request, std::shared_ptr<const std::string> body,
                                                const CancellationToken& token,
                                                std::optional<SteadyClock::time_point> deadline,
                                                std::shared_ptr<detail::Transfer> after) {
  const auto& opts = impl_->options;
  if (!is_token(request.method) || request.method.size() > 32)
    throw HttpError(ErrorKind::InvalidRequest, "The request method is not valid; the request was not sent.");
  auto url = parse_url(request.url);
  Headers headers;
  for (const auto& h : opts.default_headers)
    if (!find_header(request.headers, h.first)) headers.push_back(h);
  for (const auto& h : request.headers) {
    validate_header(h);
    headers.push_back(h);
  }
  if (token.is_cancelled()) throw HttpError(ErrorKind::Cancelled, kAborted);

  auto t = std::make_shared<detail::Transfer>();
  t->method = request.method;
  t->authority = url.authority;
  t->url = url.url;
  t->https = url.scheme == "https";
  t->capacity = opts.body_buffer_bytes;
  t->connect_timeout = request.connect_timeout.value_or(opts.connect_timeout);
  t->timeout = request.timeout.value_or(opts.timeout);
  Duration remaining{0};
  if (deadline) {
    remaining = std::chrono::duration_cast<Duration>(*deadline - SteadyClock::now());
    if (remaining.count() <= 0)
      throw HttpError(ErrorKind::Timeout,
                      fmt::format("The request to {} timed out after {}.", url.authority, describe(t->timeout)));
  }

  t->core = impl_->running();
  if (!t->core) throw HttpError(ErrorKind::Cancelled, kShutDown);
  const curl::Functions& lib = curl::library();
  CURL* e = t->core->take_handle();
  if (!e) throw HttpError(ErrorKind::Network, "The HTTP client could not start the request.");
  t->easy = e;
  lib.easy_setopt(e, CURLOPT_URL, t->url.c_str());
  lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours to decide (see send)
  lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, detail::on_header);
  lib.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, detail::on_body);
  lib.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  lib.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  lib.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t->core->ca_blob.empty()) {
    curl_blob blob{t->core->ca_blob.data(), t->core->ca_blob.size(), CURL_BLOB_NOCOPY};
    lib.easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (t->connect_timeout.count() > 0)
    lib.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->connect_timeout.count()));
  if (remaining.count() > 0) lib.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));

  t->body = std::move(body);
  const auto& m = request.method;
  bool sends_body = !t->body->empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    lib.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    if (m != "GET") lib.easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    lib.easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    if (m != "POST") lib.easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    // libcurl drops a header written "Name:"; "Name;" sends it empty.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // Suppress what libcurl would add on its own: a form content type on
  // every body, and an "Expect: 100-continue" round trip before large ones.
  if (sends_body && !find_header(headers, "content-type")) lines.emplace_back("Content-Type:");
  if (!find_header(headers, "expect")) lines.emplace_back("Expect:");
  for (const auto& line : lines) {
    auto* next = lib.slist_append(t->header_list, line.c_str());
    if (!next) throw HttpError(ErrorKind::Network, "Out of memory while building the request.");
    t->header_list = next;
  }
  lib.easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  t->after = std::move(after);

  t->cancel_registration = token.on_cancel([weak = std::weak_ptr<detail::Transfer>(t)] {
    if (auto t = weak.lock()) detail::abort_transfer(t, HttpError(ErrorKind::Cancelled, kAborted));
  });
  if (!t->core->post(detail::Core::Op::Add, t)) throw HttpError(ErrorKind::Cancelled, kShutDown);
  return t;
}

Task<Response> Client::head_of(std::shared_ptr<detail::Transfer> t) {
  // The transfer is aborted unless a Response takes it over.
  struct AbortUnlessReleased {
    std::shared_ptr<detail::Transfer> t;
    ~AbortUnlessReleased() {
      if (t) detail::abort_transfer(t, HttpError(ErrorKind::Cancelled, kAborted));
    }
  } guard{t};
  for (;;) {
    std::optional<HttpError> failure;
    std::optional<Response> response;
    {
      std::lock_guard g(t->mu);
      if (t->aborted || (!t->head_ready && t->finished)) {
        failure = t->error.value_or(HttpError(ErrorKind::Cancelled, kAborted));
      } else if (t->head_ready) {
        response.emplace(Response(t, t->status, t->headers, t->url));
      }
    }
    if (failure) throw *failure;
    if (response) {
      guard.t.reset();
      co_return std::move(*response);
    }
    co_await wait::park(t, t->mu, t->waiters, [&] { return t->head_ready || t->finished; });
  }
}

}  // namespace tavrin_platform::http

namespace tavrin_platform::http {

std::string status_line(int status) {
  namespace bh = boost::beast::http;
  const auto st = bh::int_to_status(static_cast<unsigned>(status));
  const std::string_view phrase =
      st == bh::status::unknown ? std::string_view("<unknown status code>") : std::string_view(bh::obsolete_reason(st));
  return fmt::format("{} {}", status, phrase);
}

// ---------------------------------------------------------------- Sequence

Sequence::Sequence(Client& client, CancellationToken token) : client_(&client), token_(std::move(token)) {}

Sequence::Sequence(Sequence&& o) noexcept
    : client_(o.client_),
      token_(std::move(o.token_)),
      queued_(std::exchange(o.queued_, {})),
      last_(std::move(o.last_)),
      taken_(std::move(o.taken_)) {}

Sequence& Sequence::operator=(Sequence&& o) noexcept {
  if (this != &o) {
    abort_queued();
    client_ = o.client_;
    token_ = std::move(o.token_);
    queued_ = std::exchange(o.queued_, {});
    last_ = std::move(o.last_);
    taken_ = std::move(o.taken_);
  }
  return *this;
}

Sequence::~Sequence() { abort_queued(); }

void Sequence::abort_queued() {
  for (auto& t : queued_) detail::abort_transfer(t, HttpError(ErrorKind::Cancelled, kAborted));
  queued_.clear();
}

void Sequence::push(Request request) {
  const auto total = request.timeout.value_or(client_->options().timeout);
  std::optional<SteadyClock::time_point> deadline;
  if (total.count() > 0) deadline = SteadyClock::now() + total;
  auto body = std::make_shared<const std::string>(std::move(request.body));
  request.body.clear();
  auto t = client_->start(request, std::move(body), token_, deadline, last_);
  queued_.push_back(t);
  last_ = std::move(t);
}

Task<Response> Sequence::next() {
  if (queued_.empty()) throw HttpError(ErrorKind::InvalidRequest, "No request of the sequence is left to answer.");
  auto t = std::move(queued_.front());
  queued_.pop_front();
  if (auto before = taken_.lock()) detail::unbound_body(before);
  taken_ = t;
  co_return co_await Client::head_of(std::move(t));
}

}  // namespace tavrin_platform::http
