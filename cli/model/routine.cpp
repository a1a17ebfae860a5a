/*
 * Maps the Routine record's fields and works out when a routine is next due. The due time is never
 * stored: each call parses the schedule text again and counts from the stored times.
 */
#include "cli/model/routine.hpp"

#include <cmath>

#include "cli/model/schedule.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;

const rec::Spec<Routine>& Routine::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Routine>::record("Routine")
                               .required("id", &Routine::id)
                               .required("bot_id", &Routine::bot_id)
                               .required("name", &Routine::name)
                               .required("prompt", &Routine::prompt)
                               .required("schedule", &Routine::schedule)
                               .required("is_enabled", &Routine::is_enabled)
                               .required("enabled_at", &Routine::enabled_at)
                               .optional("last_run_at", &Routine::last_run_at)
                               .optional("last_outcome", &Routine::last_outcome)
                               .optional("paused_reason", &Routine::paused_reason)
                               .required("created_at", &Routine::created_at));
  return spec;
}

std::optional<std::int64_t> Routine::next_run_at() const {
  if (!is_enabled) return std::nullopt;
  auto parsed = schedule::parse(schedule);
  if (!parsed.schedule) return std::nullopt;
  // A routine that has never run counts from 0, so enabled_at decides the base.
  const double last = last_run_at.value_or(0.0);
  double base;
  // std::max would return a NaN held in its first argument, so NaN is sorted out before the
  // comparison.
  if (std::isnan(last)) {
    base = enabled_at;
  } else if (std::isnan(enabled_at)) {
    base = last;
  } else {
    // Last run at 1000, enabled again at 5000, "every 30m": the base is 5000 and the next run
    // 6800.
    base = std::max(last, enabled_at);
  }
  return parsed.schedule->next_after(schedule::saturating_seconds(base));
}

}  // namespace tavrin::model
