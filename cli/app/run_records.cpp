/*
 * Turns each run event into a write of one field, passed as a callback to App::update_routine,
 * whose Result goes back to the caller unchanged. Start and finish are separate writes, so while a
 * run is going its new start time stands beside an earlier run's outcome.
 */
#include "cli/app/run_records.hpp"

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"

namespace tavrin::app {

tavrin_platform::Result<model::Routine> routine_started(App& app, const std::string& routine_id) {
  return routine_started(app, routine_id, config::now_secs());
}

tavrin_platform::Result<model::Routine> routine_started(App& app, const std::string& routine_id, double now) {
  return app.update_routine(routine_id, [now](model::Routine& r) { r.last_run_at = now; });
}

tavrin_platform::Result<model::Routine> routine_finished(App& app, const std::string& routine_id,
                                                         const std::string& outcome) {
  return app.update_routine(routine_id, [&outcome](model::Routine& r) { r.last_outcome = outcome; });
}

std::string outcome_word(int outcome) {
  switch (outcome) {
    case 0:
      return "sent";
    case 1:
      return "pass";
    default:
      return "error";
  }
}

}  // namespace tavrin::app
