#include "cli/ws/request.hpp"

#include <algorithm>

#include "platform/unicode.hpp"

namespace tavrin::ws {

namespace record = tavrin_platform::record;

const record::Spec<Request>& Request::record_spec() {
  static const auto& spec = *new auto(record::Spec<Request>::record("Request")
                               .required("id", &Request::id)
                               .required("method", &Request::method)
                               .optional("params", &Request::params)
                               .no_array_form());
  return spec;
}

namespace {

// A JSON value's text without the white space between its tokens.
std::string compact(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < json_text.size()) {
        out.push_back(json_text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

tavrin_platform::Result<Request> parse_request(std::string_view text) {
  try {
    record::Value value = record::parse(text);
    const record::Context context(text);
    Request request = record::Codec<Request>::read(value, context);
    // The reader took exactly one "id"; its text runs from after the key
    // (and the colon) to the end of its value.
    for (const auto& member : value.members) {
      if (member.key != "id") continue;
      std::string_view id = text.substr(member.key_end, member.value.end - member.key_end);
      id.remove_prefix(std::min(id.find(':') + 1, id.size()));
      request.id_text = compact(id);
      break;
    }
    return request;
  } catch (const record::Error& e) {
    return tavrin_platform::make_error(e.what());
  }
}

namespace {

// How much of an error's text a reply carries. A message may quote what
// the request sent (a method name, a value of the wrong type), which can
// be megabytes; what matters is at its start.
constexpr std::size_t kMaxErrorChars = 1024;

std::string error_reply(std::string_view id_text, const std::string& message) {
  record::Writer w;
  const std::string_view kept = tavrin_platform::unicode::take_chars(message, kMaxErrorChars);
  if (kept.size() < message.size()) {
    w.string(std::string(kept) + "\u2026");
  } else {
    w.string(message);
  }
  return "{\"error\":{\"message\":" + w.take() + "},\"id\":" + std::string(id_text) + "}";
}

}  // namespace

std::string reply_text(std::string_view id_text, const Outcome& outcome) {
  // The id goes in as the text it came as; the rest is written as usual.
  if (!outcome.ok()) return error_reply(id_text, outcome.message());
  record::Writer w;
  w.json(*outcome);
  return reply_text(id_text, tavrin_platform::Result<std::string>(w.take()));
}

std::string reply_text(std::string_view id_text, tavrin_platform::Result<std::string> result_text) {
  if (!result_text.ok()) return error_reply(id_text, result_text.message());
  std::string out = std::move(*result_text);
  out.insert(0, "{\"id\":" + std::string(id_text) + ",\"result\":");
  out.push_back('}');
  return out;
}

std::string bad_request_text(std::string_view problem) {
  return error_reply("null", "bad request: " + std::string(problem));
}

std::string snapshot_text(const Json& snapshot) {
  return snapshot_text([&](std::string& out) {
    record::Writer w;
    w.json(snapshot);
    out.append(w.out());
  });
}

std::string snapshot_text(const std::function<void(std::string&)>& append_data) {
  std::string out = "{\"event\":\"snapshot\",\"data\":";
  append_data(out);
  out.push_back('}');
  return out;
}

}  // namespace tavrin::ws
