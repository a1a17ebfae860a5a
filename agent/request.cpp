/*
 * Turns the options of one request into checked headers and a key before sending, and into a
 * filtered header map for the hooks once a response head has arrived. Hooks are optional: without
 * them the fallback key is used and nothing is reported. Bad header text comes back as an error
 * value, and no partial list is returned.
 */
#include "agent/request.hpp"

#include <fmt/format.h>

namespace tavrin_agent::request {

RequestOptions RequestOptions::with_session_id(std::string id) && {
  session_id = std::move(id);
  return std::move(*this);
}

RequestOptions RequestOptions::with_session_id(std::string id) const& {
  RequestOptions copy = *this;
  copy.session_id = std::move(id);
  return copy;
}

bool is_safe_header_text(std::string_view s) {
  // The explicit length 3 keeps the NUL in the searched set; a plain C string would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<HeaderList, std::string> RequestOptions::request_headers() const {
  HeaderList out;
  if (session_id) {
    if (!is_safe_header_text(*session_id))
      return Err(std::string("The session id contains a line break or NUL byte."));
    out.emplace_back("x-session-affinity", *session_id);
  }
  for (const auto& [name, value] : headers) {
    if (name.empty() || !is_safe_header_text(name))
      return Err(fmt::format("The header name \"{}\" is not valid.", name));
    if (!is_safe_header_text(value))
      return Err(fmt::format("The value of header {} contains a line break or NUL byte.", name));
    out.emplace_back(name, value);
  }
  return out;
}

tavrin_platform::Task<std::string> RequestOptions::api_key(std::string fallback) const {
  if (!hooks) co_return fallback;
  // This copy keeps the hooks object alive while its coroutine is suspended.
  auto hooks_copy = hooks;
  auto key = co_await hooks_copy->api_key();
  if (key) co_return std::move(*key);
  co_return fallback;
}

std::map<std::string, std::string> response_header_map(const HeaderList& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    bool visible = true;
    for (unsigned char c : value) {
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
        visible = false;
        break;
      }
    }
    // A skipped value does not erase an earlier one: "ok" followed by a non-ASCII repeat leaves
    // "ok".
    if (!visible) continue;
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[std::move(lower)] = value;
  }
  return out;
}

void RequestOptions::report(std::uint16_t status, const HeaderList& headers) const {
  if (!hooks) return;
  ResponseInfo info{response_header_map(headers), status};
  hooks->on_response(info);
}

}  // namespace tavrin_agent::request
