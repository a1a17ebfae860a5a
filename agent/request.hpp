// Per-request options every provider client shares: the session id, a time
// limit, extra headers, metadata and the owner's hooks (API key, request
// body, response headers). No I/O of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::request {

using Json = tavrin_platform::Json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using tavrin_platform::Err;
using tavrin_platform::Result;

struct ResponseInfo {
  std::map<std::string, std::string> headers;  // lower-case names
  std::uint16_t status = 0;
};

// Owner callbacks; must be usable from any thread.
class RequestHooks {
 public:
  virtual ~RequestHooks() = default;
  // A value replaces the client's configured API key.
  virtual tavrin_platform::Task<std::optional<std::string>> api_key() { co_return std::nullopt; }
  // Sees (and may change) the finished JSON body before it is sent.
  virtual void on_request(Json& body) { (void)body; }
  // Sees the head of a successful response.
  virtual void on_response(const ResponseInfo& info) { (void)info; }
};

struct RequestOptions {
  std::optional<std::string> session_id;
  std::optional<std::chrono::nanoseconds> timeout;
  std::map<std::string, std::string> headers;
  std::map<std::string, Json> metadata;
  std::shared_ptr<RequestHooks> hooks;  // shared, never copied

  RequestOptions with_session_id(std::string id) &&;
  RequestOptions with_session_id(std::string id) const&;

  // The headers these options add to a request, in order: the session id
  // as "x-session-affinity", then every extra header in key order. Fails
  // when a name or value holds CR, LF or NUL, which would let a value
  // smuggle in further headers.
  Result<HeaderList, std::string> request_headers() const;

  // The key to send: the hook's answer when it gives one (an empty text
  // included), else `fallback`.
  tavrin_platform::Task<std::string> api_key(std::string fallback) const;

  // Hands the response head to the hook (nothing without hooks). `headers`
  // are the response's (name, value) pairs in the order the HTTP layer
  // holds them.
  void report(std::uint16_t status, const HeaderList& headers) const;

  friend bool operator==(const RequestOptions&, const RequestOptions&) = default;
};

// The header map `report` hands over: lower-case names, only values made
// of tabs and visible ASCII or blanks, the last value of a repeated name.
std::map<std::string, std::string> response_header_map(const HeaderList& headers);

// True when `s` has no CR, LF or NUL byte.
bool is_safe_header_text(std::string_view s);

}  // namespace tavrin_agent::request
