/*
 * Turns a retry or thinking event into JSON. Each struct's spec lists its keys in output order,
 * and to_text() wraps the active struct together with the name that name() derives from the
 * variant's position. to_value() parses that same text, so the two forms agree.
 */
#include "cli/events.hpp"

namespace tavrin::events {

namespace rec = tavrin_platform::record;

const rec::Spec<JobRetry>& JobRetry::record_spec() {
  static const auto spec = rec::Spec<JobRetry>::record("JobRetry")
                               .required("chat_id", &JobRetry::chat_id)
                               .required("bot_id", &JobRetry::bot_id)
                               .required("attempt", &JobRetry::attempt)
                               .required("max_attempts", &JobRetry::max_attempts)
                               .required("delay_ms", &JobRetry::delay_ms)
                               .required("error", &JobRetry::error);
  return spec;
}

const rec::Spec<JobThinking>& JobThinking::record_spec() {
  static const auto spec = rec::Spec<JobThinking>::record("JobThinking")
                               .required("chat_id", &JobThinking::chat_id)
                               .required("bot_id", &JobThinking::bot_id);
  return spec;
}

// Index 0 is JobRetry and everything else reads as thinking, so reordering the variant or adding
// an alternative means changing this line.
std::string Event::name() const { return value.index() == 0 ? "job.retry" : "job.thinking"; }

std::string Event::to_text() const {
  rec::Writer w;
  w.begin_object();
  w.key("event");
  w.string(name());
  w.key("data");
  std::visit([&](const auto& data) { rec::Codec<std::decay_t<decltype(data)>>::write(w, data); }, value);
  w.end_object();
  return w.take();
}

tavrin_platform::Json Event::to_value() const { return tavrin_platform::parse_json(to_text()); }

}  // namespace tavrin::events
