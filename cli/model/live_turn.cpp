/*
 * Describes live turns and the machine blob to the record layer. A MachineBlob contains a Device
 * and a list of LiveTurn values, and each turn may carry a JobActivity, a tagged union of Thinking
 * and Retry. The tables are built on first use and kept for the life of the process.
 */
#include "cli/model/live_turn.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;

const rec::Spec<JobActivity::Thinking>& JobActivity::Thinking::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Thinking>::variant("JobActivity::Thinking"));
  return spec;
}
const rec::Spec<JobActivity::Retry>& JobActivity::Retry::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Retry>::variant("JobActivity::Retry")
                               .required("attempt", &Retry::attempt)
                               .required("max_attempts", &Retry::max_attempts)
                               .required("delay_ms", &Retry::delay_ms)
                               .required("error", &Retry::error));
  return spec;
}
const rec::Union<JobActivity>& JobActivity::record_spec() {
  // Building the union calls the record_spec() of each alternative, so those tables exist first.
  // An alternative must not call back into this function while it is being built: re-entering a
  // static's initialisation is undefined behaviour.
  static const auto& u = *new auto(rec::Union<JobActivity>("JobActivity", "kind")
                            .alternative("thinking", Thinking::record_spec())
                            .alternative("retry", Retry::record_spec()));
  return u;
}

const rec::Spec<LiveTurn>& LiveTurn::record_spec() {
  static const auto& spec = *new auto(rec::Spec<LiveTurn>::record("LiveTurn")
                               .required("job_id", &LiveTurn::job_id)
                               .required("chat_id", &LiveTurn::chat_id)
                               .required("bot_id", &LiveTurn::bot_id)
                               .optional("routine_id", &LiveTurn::routine_id)
                               .optional("activity", &LiveTurn::activity));
  return spec;
}

const rec::Spec<MachineBlob>& MachineBlob::record_spec() {
  // Of the fields here, turns alone is registered with Emit::WhenNonEmpty.
  static const auto& spec = *new auto(rec::Spec<MachineBlob>::record("MachineBlob")
                               .required("device", &MachineBlob::device)
                               .defaulted("turns", &MachineBlob::turns, rec::Emit::WhenNonEmpty));
  return spec;
}

}  // namespace tavrin::model
