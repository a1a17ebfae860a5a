/*
 * Ties the JSON keys of the job records to their struct members for the platform's record layer,
 * and maps an outcome word to an index. Each record_spec() builds its table on the first call and
 * returns that same object afterwards. The records nest through their member types: a Job may
 * carry a TemplateSetup, which holds SetupPlugin entries.
 */
#include "cli/model/job.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;

const rec::Spec<SetupPlugin>& SetupPlugin::record_spec() {
  // The table lives on the heap behind a static reference: it is built once, even if threads race
  // on the first call, and no destructor runs at exit, so code running during static destruction
  // can still use it.
  static const auto& spec = *new auto(rec::Spec<SetupPlugin>::record("SetupPlugin")
                               .required("id", &SetupPlugin::id)
                               .required("name", &SetupPlugin::name)
                               .defaulted("description", &SetupPlugin::description));
  return spec;
}

const rec::Spec<TemplateSetup>& TemplateSetup::record_spec() {
  // "template" is a C++ keyword, so the member has another name than its key. Renaming the member
  // leaves the JSON alone; changing the string does not.
  static const auto& spec = *new auto(rec::Spec<TemplateSetup>::record("TemplateSetup")
                               .required("template", &TemplateSetup::template_name)
                               .defaulted("plugins", &TemplateSetup::plugins)
                               .defaulted("routines", &TemplateSetup::routines)
                               .defaulted("memory", &TemplateSetup::memory));
  return spec;
}

const rec::Spec<Job>& Job::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Job>::record("Job")
                               .required("id", &Job::id)
                               .required("chat_id", &Job::chat_id)
                               .required("bot_id", &Job::bot_id)
                               .required("kind", &Job::kind)
                               .required("trigger_message_id", &Job::trigger_message_id)
                               .optional("routine_id", &Job::routine_id)
                               .required("requested_by", &Job::requested_by)
                               .optional("from_bot_id", &Job::from_bot_id)
                               .defaulted("hops", &Job::hops)
                               .defaulted("round", &Job::round)
                               .defaulted("is_winding_down", &Job::is_winding_down)
                               .optional("setup", &Job::setup)
                               .required("created_at", &Job::created_at));
  return spec;
}

const rec::Spec<JobResult>& JobResult::record_spec() {
  static const auto& spec = *new auto(rec::Spec<JobResult>::record("JobResult")
                               .required("job_id", &JobResult::job_id)
                               .required("chat_id", &JobResult::chat_id)
                               .required("bot_id", &JobResult::bot_id)
                               .required("outcome", &JobResult::outcome));
  return spec;
}

const rec::Spec<JobCancel>& JobCancel::record_spec() {
  static const auto& spec = *new auto(rec::Spec<JobCancel>::record("JobCancel").required("job_id", &JobCancel::job_id));
  return spec;
}

// The match is exact and case-sensitive: "sent" gives 0, but "Sent" gives 2.
int outcome_index(const std::string& word) {
  if (word == "sent") return 0;
  if (word == "pass") return 1;
  return 2;
}

}  // namespace tavrin::model
