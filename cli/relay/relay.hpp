// The process's one client of the relay server: its HTTP settings, the
// sign-in by challenge and signature with the cached bearer token, the
// registration of machines under an identity, every endpoint of the relay
// API and the opening of the sync socket.
//
// Every failure is thrown as a `RelayError`, whose status callers branch on
// and whose message is shown to the user unchanged. No operation retries.
// Bearer tokens, signatures and payloads never reach a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/model/keys.hpp"
#include "cli/relay/replies.hpp"
#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/task.hpp"

namespace tavrin::relay {

using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

// One queued blob to upload: the fields of an outbox item the relay sees.
struct UploadItem {
  std::string id;
  std::string kind;  // one of model::blob_kind; a file goes to the file endpoint, raw
  std::optional<std::string> recipient;
  std::string ciphertext;  // the envelope bytes
  std::optional<std::string> slot;
  bool keep_first = false;
  std::optional<std::string> group;
};

// The sync socket's address for a relay base URL (https gives wss, anything
// else ws).
std::string sync_url(const std::string& relay);

// A path parameter written as one path segment: every byte outside the
// unreserved set is percent-encoded (a no-op for ids the program makes), so
// that no value can reach another endpoint.
std::string path_segment(std::string_view value);

// The sync socket's TLS client configuration, built once per process.
struct TlsConfig;
std::shared_ptr<const TlsConfig> tls();

// An open sync socket. Pings from the relay are answered while reading.
class SyncSocket {
 public:
  struct Impl;
  explicit SyncSocket(std::unique_ptr<Impl> impl);
  SyncSocket(SyncSocket&&) noexcept;
  SyncSocket& operator=(SyncSocket&&) noexcept;
  ~SyncSocket();

  // The next text frame; none when the relay closed the socket or the
  // stream ended. Binary and control frames are skipped. Throws RelayError
  // (socket_error).
  Task<std::optional<std::string>> read_text(CancellationToken token = {});
  Task<void> ping(CancellationToken token = {});
  // Sends a close frame; errors are ignored.
  Task<void> close();
  // Called for every frame that arrives while reading, control frames
  // (pings, pongs, close) included, so a relay that only pings is not
  // taken for a silent one. Set it before the first read.
  void on_frame(std::function<void()> fn);
  // Closes the connection at once; a pending read ends with an error. Call
  // it where the socket's operations run.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

// Uploads sent one after another (see tavrin_platform::http::Sequence):
// each is handed over before the one ahead of it is answered and goes out
// the moment the relay took that one, so the relay gets them in the order
// pushed and a refused or failed one stops those behind it unsent.
class Uploads {
 public:
  // Queues `item` behind those pushed before. Throws RelayError when the
  // request cannot be built, Cancelled once the token fired.
  void push(UploadItem item);
  // Pushed uploads whose answers were not taken yet.
  std::size_t size() const { return sequence_.size(); }
  // The answer to the oldest upload not taken yet: the relay's seq (0 when
  // the reply carries none); none when it was not sent because one before
  // it was not taken (it is the caller's to send again). Throws as
  // put_blob does (RelayError, or Cancelled once the token fired).
  Task<std::optional<std::int64_t>> next();

 private:
  friend class RelayClient;
  Uploads(std::shared_ptr<tavrin_platform::http::Client> client, std::string relay, std::string token,
          CancellationToken cancel);

  std::shared_ptr<tavrin_platform::http::Client> client_;  // kept for the pushes
  std::string relay_;
  std::string token_;
  CancellationToken cancel_;
  tavrin_platform::http::Sequence sequence_;
};

class RelayClient {
 public:
  using HttpClient = std::shared_ptr<tavrin_platform::http::Client>;

  struct Options {
    // Extra certificate authorities (PEM file) for HTTPS and WSS, e.g. a test
    // authority. Empty means none.
    std::string extra_ca_file;
    // Unix seconds; the system clock when unset.
    std::function<std::int64_t()> clock;
  };

  RelayClient();
  explicit RelayClient(Options options);

  // A new HTTP client with the relay settings; throws the client's build
  // error.
  HttpClient http_client() const;
  HttpClient http() const;
  void reset_connections();
  void forget_token();

  Task<std::string> token(const std::string& relay, const keys::Machine& machine, CancellationToken cancel = {});
  Task<std::string> authenticate(const std::string& relay, const keys::Machine& machine,
                                 CancellationToken cancel = {});
  // Registers a machine under the identity (a signed attestation).
  Task<void> register_machine(const std::string& relay, const keys::Identity& identity,
                              const std::string& machine_pubkey, const std::string& box_pubkey,
                              CancellationToken cancel = {});
  // Reads a relay reply: its JSON value (null for 204, an empty or non-JSON
  // body), or RelayError for a status outside 200 to 299.
  static Task<Json> check(tavrin_platform::http::Response& response);
  Task<void> health(const std::string& relay, CancellationToken cancel = {});

  Task<std::pair<std::vector<BlobIn>, std::int64_t>> list_blobs(const std::string& relay, const std::string& token,
                                                                std::int64_t since, const std::string& kinds,
                                                                CancellationToken cancel = {});
  Task<std::pair<std::vector<GroupSlot>, bool>> group_page(const std::string& relay, const std::string& token,
                                                           const std::string& group, std::uint64_t limit,
                                                           std::optional<std::int64_t> before,
                                                           CancellationToken cancel = {});
  Task<std::int64_t> put_blob(const std::string& relay, const std::string& token, UploadItem item,
                              CancellationToken cancel = {});
  // A run of put_blob uploads on one sequence of requests.
  Uploads uploads(const std::string& relay, const std::string& token, CancellationToken cancel = {});
  Task<void> delete_blob(const std::string& relay, const std::string& token, const std::string& id,
                         CancellationToken cancel = {});
  Task<std::pair<std::vector<MachineIn>, std::int64_t>> machines(const std::string& relay, const std::string& token,
                                                                 CancellationToken cancel = {});
  Task<void> revoke_machine(const std::string& relay, const std::string& token, const std::string& machine_pubkey,
                            CancellationToken cancel = {});
  Task<std::optional<std::string>> get_file(const std::string& relay, const std::string& token, const std::string& id,
                                            CancellationToken cancel = {});
  Task<std::string> pair_create(const std::string& relay, const std::string& token, CancellationToken cancel = {});
  Task<void> pair_post_request(const std::string& relay, const std::string& nonce, std::string_view sealed,
                               CancellationToken cancel = {});
  Task<std::optional<keys::Bytes>> pair_get_reply(const std::string& relay, const std::string& nonce,
                                                  CancellationToken cancel = {});
  Task<void> pair_post_reply(const std::string& relay, const std::string& token, const std::string& nonce,
                             std::string_view sealed, CancellationToken cancel = {});
  Task<std::uint64_t> push(const std::string& relay, const std::string& token, std::string_view envelope,
                           CancellationToken cancel = {});
  Task<void> put_push_token(const std::string& relay, const std::string& token, const std::string& platform,
                            const std::string& push_token, const std::optional<std::string>& environment,
                            CancellationToken cancel = {});
  Task<void> delete_push_token(const std::string& relay, const std::string& token, CancellationToken cancel = {});
  Task<SyncSocket> sync_socket(const std::string& relay, const std::string& token, CancellationToken cancel = {});

  // One relay call for the callers that make their own (pairing's polling,
  // group and identity deletion): `path` follows "{relay}/v1/" and must
  // already hold encoded segments; `body` is sent as JSON when given; the
  // reply goes through `check`.
  Task<Json> call(const std::string& method, const std::string& relay, const std::string& path,
                  const std::optional<std::string>& token, const std::optional<Json>& body,
                  CancellationToken cancel = {});

 private:
  std::int64_t now() const;
  // `check` and `call` keeping the reply as sent, for the record readers.
  static Task<tavrin_platform::record::Value> check_tree(tavrin_platform::http::Response& response);
  Task<tavrin_platform::record::Value> call_tree(const std::string& method, const std::string& relay,
                                                 const std::string& path, const std::optional<std::string>& token,
                                                 const std::optional<Json>& body, CancellationToken cancel);
  Task<tavrin_platform::http::Response> send(tavrin_platform::http::Request request, CancellationToken cancel);

  Options options_;
  mutable std::mutex token_mu_;
  std::optional<std::pair<std::string, std::int64_t>> cached_token_;
  mutable std::mutex client_mu_;
  HttpClient client_;
};

// A RelayError from a failed HTTP send or body read.
RelayError from_http_error(const tavrin_platform::http::HttpError& e);

}  // namespace tavrin::relay
