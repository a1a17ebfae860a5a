#include "cli/ws/request.hpp"

namespace tavrin::ws {

namespace record = tavrin_platform::record;

const record::Spec<Request>& Request::record_spec() {
  static const auto spec = record::Spec<Request>::record("Request")
                               .required("id", &Request::id)
                               .required("method", &Request::method)
                               .optional("params", &Request::params)
                               .no_array_form();
  return spec;
}

tavrin_platform::Result<Request> parse_request(std::string_view text) {
  std::string problem;
  if (auto request = record::try_from_text<Request>(text, &problem)) return std::move(*request);
  return tavrin_platform::make_error(std::move(problem));
}

std::string reply_text(const Json& id, const Outcome& outcome) {
  record::Writer w;
  w.begin_object();
  if (outcome.ok()) {
    w.key("id");
    w.json(id);
    w.key("result");
    w.json(*outcome);
  } else {
    w.key("error");
    w.begin_object();
    w.key("message");
    w.string(outcome.message());
    w.end_object();
    w.key("id");
    w.json(id);
  }
  w.end_object();
  return w.take();
}

std::string bad_request_text(std::string_view problem) {
  return reply_text(Json(nullptr), tavrin_platform::make_error("bad request: " + std::string(problem)));
}

std::string snapshot_text(const Json& snapshot) {
  record::Writer w;
  w.begin_object();
  w.key("event");
  w.string("snapshot");
  w.key("data");
  w.json(snapshot);
  w.end_object();
  return w.take();
}

}  // namespace tavrin::ws
