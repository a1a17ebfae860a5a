/*
 * Shortens message text and names past moments relative to a `now` that the caller supplies.
 */
#include "cli/turns/labels.hpp"

#include "cli/memory/local_time.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace uni = tavrin_platform::unicode;

std::string excerpt(std::string_view text, std::size_t chars) {
  const std::string collapsed = uni::collapse_white_space(text);
  // The ellipsis comes on top of the limit, so a cut excerpt can be one character longer than
  // `chars`.
  if (uni::count_chars(collapsed) <= chars) return collapsed;
  return std::string(uni::trim_end(uni::take_chars(collapsed, chars))) + "\u2026";
}

std::string when_label(std::int64_t at, std::int64_t now) {
  const memory::LocalTime local = memory::local_time(at);
  // Without a known midnight the full date is used.
  const auto midnight = memory::local_midnight(now);
  if (midnight && at >= *midnight) return "today " + local.time;
  if (midnight && at >= *midnight - 86400) return "yesterday " + local.time;
  return local.date + " " + local.time;
}

}  // namespace tavrin::turns
