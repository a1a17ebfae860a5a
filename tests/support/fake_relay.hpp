// An in-memory relay server on an ephemeral loopback port, for tests that
// need a real peer: sign-in by challenge with real Ed25519 checks,
// identities and machines, numbered blobs with slots and groups, files,
// pairing mailboxes, push, presence and the sync WebSocket. It records
// every request and can be told to misbehave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_test {

class FakeRelay {
 public:
  struct Options {
    // Serve HTTPS and WSS with a certificate signed by a throw-away
    // certificate authority (see ca_pem).
    bool tls = false;
    // Threads serving connections.
    unsigned threads = 2;
  };

  // One request as the relay received it.
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // percent-decoded path without the query
    std::map<std::string, std::string> query;    // percent-decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int status = 0;  // the status the relay answered with
  };

  // A stored blob (files appear with kind "file").
  struct Blob {
    std::string id;
    std::string kind;
    std::optional<std::string> recipient;
    std::int64_t seq = 0;
    std::string ciphertext;  // base64url, as uploaded
    std::int64_t created_at = 0;
    std::optional<std::string> group;
    std::optional<std::string> slot;
    bool keep_first = false;
    std::string uploader;  // machine public key
  };

  struct Mailbox {
    std::string identity;
    std::optional<std::string> request;  // base64url
    std::optional<std::string> reply;    // base64url
    bool reply_taken = false;
  };

  struct PushToken {
    std::string platform;
    std::string token;
    std::optional<std::string> environment;
  };

  struct Push {
    std::string machine;     // the sender
    std::string ciphertext;  // base64url
    int queued = 0;
  };

  // What a sync socket does once it is open.
  enum class SocketMode {
    normal,  // sends events and answers pings
    silent,  // accepts the upgrade, then neither reads nor writes (no pongs)
    drop,    // accepts the upgrade, then closes the connection at once
  };

  FakeRelay();
  explicit FakeRelay(Options options);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "http://127.0.0.1:{port}" (or https).
  std::string url() const;
  std::uint16_t port() const;
  // The PEM certificate of the authority that signed the server
  // certificate (TLS only, else empty).
  std::string ca_pem() const;

  // ---- recording ----
  std::vector<Request> requests() const;
  // The requests whose method and path match exactly.
  std::vector<Request> requests(const std::string& method, const std::string& path) const;
  void clear_requests();

  // ---- clock and tokens ----
  // The relay's clock: real time plus this offset (tokens, created_at,
  // "now" of the machine list).
  void set_clock_offset(std::chrono::seconds offset);
  std::int64_t now() const;
  // Lifetime of tokens issued from now on (default 3600 seconds).
  void set_token_lifetime(std::chrono::seconds lifetime);
  // The "expires_at" written in verify replies: the real expiry when
  // unset; a replacement JSON text (e.g. "1.5e9", "null") or none to leave
  // the member out.
  void set_verify_expires_at(std::optional<std::string> json_text);
  void clear_verify_expires_at_override();
  // Makes every issued token expired (401 from now on).
  void expire_tokens();
  // Issues a token for a registered machine without a challenge.
  std::string issue_token(const std::string& machine_pubkey);

  // ---- identities and machines ----
  // Registers a machine without a signed payload (test seeding).
  void add_machine(const std::string& identity_pubkey, const std::string& content_pubkey,
                   const std::string& machine_pubkey, const std::string& box_pubkey);
  bool has_machine(const std::string& machine_pubkey) const;
  // The identity a machine is registered under, if any.
  std::optional<std::string> identity_of(const std::string& machine_pubkey) const;
  std::optional<std::string> content_pubkey(const std::string& identity_pubkey) const;
  // Revokes a machine (its tokens answer 410 from now on).
  void revoke(const std::string& machine_pubkey);
  bool is_revoked(const std::string& machine_pubkey) const;
  bool is_online(const std::string& machine_pubkey) const;

  // ---- stored data ----
  std::vector<Blob> blobs(const std::string& identity_pubkey) const;
  std::optional<std::string> file(const std::string& identity_pubkey, const std::string& id) const;
  // Stores a blob as if its uploader had put it (id, kind, recipient,
  // ciphertext, group, slot, keep_first and uploader are taken from
  // `blob`), without a request; gives its seq.
  std::int64_t seed_blob(const std::string& identity_pubkey, Blob blob);
  // Stores a file directly (e.g. one above the download limit).
  void put_file(const std::string& identity_pubkey, const std::string& id, std::string bytes);
  std::optional<Mailbox> mailbox(const std::string& nonce) const;
  std::optional<PushToken> push_token(const std::string& machine_pubkey) const;
  std::vector<Push> pushes() const;
  std::int64_t last_seq() const;

  // ---- faults ----
  // The next `count` requests are answered with `status` and `body`
  // (default {"error":"forced failure"}) instead of being handled.
  void fail_next(int status, int count = 1, std::optional<std::string> body = std::nullopt,
                 std::string content_type = "application/json");
  // The next `count` requests are handled but their reply body is
  // replaced by text that is not JSON.
  void malform_next(int count = 1);
  // The next request gets these bytes written verbatim on its connection,
  // which is then closed (for replies no well-behaved server sends).
  void raw_next(std::string bytes);
  // Of the requests with this method whose path starts with `path_prefix`,
  // the first `after` are handled and the `count` that follow are answered
  // with `status` (fail_next ones go first).
  void fail_matching(std::string method, std::string path_prefix, int status, int count = 1, int after = 0);
  // Every request waits this long before it is answered.
  void set_delay(std::chrono::milliseconds delay);
  // Called with every request as it arrives, before it is handled (on a
  // thread of the relay; null: none), for a test that acts at a given point
  // of a run of requests.
  void on_request(std::function<void(const Request&)> hook);
  // The required value of the "tavrin-protocol" header (default "1").
  void set_protocol(std::string value);

  // ---- listings and group pages ----
  // At most this many blobs per blob listing (none: all of them).
  void set_list_page_size(std::optional<std::size_t> size);
  // Each listed page comes newest first instead of in seq order.
  void set_list_reversed(bool reversed);
  // Listings answer as if `since` were 0, so the same page comes again.
  void set_list_ignores_since(bool ignores);
  // Listings carry this "seq" instead of the relay's newest (none: the
  // newest), as when blobs arrive while a Device reads.
  void set_list_seq(std::optional<std::int64_t> seq);
  // At most this many slots per group page, whatever the limit asked.
  void set_group_page_size(std::optional<std::size_t> size);
  // Every group page is answered 404 while set.
  void set_group_pages_missing(bool missing);

  // ---- sync sockets ----
  void set_socket_mode(SocketMode mode);
  // Upgrades are refused with this status while set.
  void refuse_sockets(std::optional<int> status);
  // Closes every open sync socket abruptly (no close frame).
  void drop_sockets();
  // Sends a text frame to every open sync socket of the machine.
  void send_to_machine(const std::string& machine_pubkey, const std::string& text);
  std::size_t open_sockets() const;
  // Pings answered on sync sockets so far.
  std::size_t pings_received() const;
  // Sync sockets opened from now on send a Ping at this interval (none
  // when unset, the default).
  void set_ping_interval(std::optional<std::chrono::milliseconds> interval);
  // Sends one Ping on every open sync socket now.
  void ping_sockets();
  // Pongs received on sync sockets so far.
  std::size_t pongs_received() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin_test
