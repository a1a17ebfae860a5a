/*
 * Describes how message bodies and the records nested in them map to stored keys. Each record_spec
 * builds its description on the first call and returns the same object by reference from then on.
 * Attachment and CommandRun are described as records of their own, while the five structs inside
 * Body are described as variants, which Body::record_spec gathers into one union told apart by the
 * "kind" key. A field added to one of these structs also needs an entry here, or it counts in
 * equality but has no place in the record.
 */
#include "cli/model/body.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;
using rec::Emit;

const rec::Spec<Attachment>& Attachment::record_spec() {
  // The description is allocated once and never freed, so no destructor runs for it at exit and
  // code running during static destruction can still use the reference. C++ makes the first
  // initialisation of a local static thread-safe. The other specs here follow the same pattern.
  static const auto& spec = *new auto(rec::Spec<Attachment>::record("Attachment")
                               .required("id", &Attachment::id)
                               .required("name", &Attachment::name)
                               .required("mime", &Attachment::mime)
                               .required("size", &Attachment::size)
                               .optional("width", &Attachment::width)
                               .optional("height", &Attachment::height));
  return spec;
}

const rec::Spec<CommandRun>& CommandRun::record_spec() {
  // Only state is required; command and handed_over are declared with defaults, and the rest are
  // optional. Code that receives a CommandRun therefore has to cope with a missing session, output
  // or outcome.
  static const auto& spec = *new auto(rec::Spec<CommandRun>::record("CommandRun")
                               .optional("session_id", &CommandRun::session_id)
                               .defaulted("command", &CommandRun::command)
                               .required("state", &CommandRun::state)
                               .optional("prompt", &CommandRun::prompt)
                               .defaulted("handed_over", &CommandRun::handed_over, Emit::WhenTrue)
                               .optional("output", &CommandRun::output)
                               .optional("outcome", &CommandRun::outcome)
                               .optional("device", &CommandRun::device)
                               .optional("reason", &CommandRun::reason)
                               .optional("rule", &CommandRun::rule)
                               .optional("decision", &CommandRun::decision));
  return spec;
}

const rec::Spec<Body::Text>& Body::Text::record_spec() {
  // Both lists are tagged WhenNonEmpty, so a body made by Body::text, which leaves them empty, has
  // nothing but its text to carry besides the kind.
  static const auto& spec = *new auto(rec::Spec<Text>::variant("Body::Text")
                               .required("text", &Text::text)
                               .defaulted("attachments", &Text::attachments, Emit::WhenNonEmpty)
                               .defaulted("mentions", &Text::mentions, Emit::WhenNonEmpty));
  return spec;
}

const rec::Spec<Body::Tool>& Body::Tool::record_spec() {
  // Among the optional fields here, result alone is tagged NullWhenAbsent, which sets a tool
  // without a result apart from one without a description or run. The run field nests a whole
  // CommandRun, so changes to that spec reach tool bodies too.
  static const auto& spec = *new auto(rec::Spec<Tool>::variant("Body::Tool")
                               .required("name", &Tool::name)
                               .required("summary", &Tool::summary)
                               .required("detail", &Tool::detail)
                               .required("is_running", &Tool::is_running)
                               .defaulted("call_id", &Tool::call_id)
                               .defaulted("arguments", &Tool::arguments)
                               .optional("result", &Tool::result, Emit::NullWhenAbsent)
                               .defaulted("is_error", &Tool::is_error)
                               .optional("description", &Tool::description)
                               .optional("target_bot_id", &Tool::target_bot_id)
                               .optional("run", &Tool::run));
  return spec;
}

const rec::Spec<Body::Handoff>& Body::Handoff::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Handoff>::variant("Body::Handoff")
                               .required("from", &Handoff::from)
                               .required("to", &Handoff::to)
                               .required("reason", &Handoff::reason));
  return spec;
}

const rec::Spec<Body::Notice>& Body::Notice::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Notice>::variant("Body::Notice")
                               .required("text", &Notice::text)
                               .optional("routine_id", &Notice::routine_id));
  return spec;
}

const rec::Spec<Body::Permission>& Body::Permission::record_spec() {
  // The command here is a plain optional string, unlike Tool's run, which is a CommandRun record.
  static const auto& spec = *new auto(rec::Spec<Permission>::variant("Body::Permission")
                               .required("plugin_id", &Permission::plugin_id)
                               .required("plugin_name", &Permission::plugin_name)
                               .required("tool", &Permission::tool)
                               .required("summary", &Permission::summary)
                               .defaulted("arguments", &Permission::arguments)
                               .required("decision", &Permission::decision)
                               .optional("reason", &Permission::reason)
                               .optional("rule", &Permission::rule)
                               .optional("command", &Permission::command)
                               .optional("link", &Permission::link)
                               .optional("code", &Permission::code));
  return spec;
}

const rec::Union<Body>& Body::record_spec() {
  // The strings name the alternatives under "kind" and belong to the data format: renaming one
  // would leave bodies written with the old name without a match. A new alternative has to be
  // added both here and to the variant in Body.
  static const auto& u = *new auto(rec::Union<Body>("Body", "kind")
                            .alternative("text", Text::record_spec())
                            .alternative("tool", Tool::record_spec())
                            .alternative("handoff", Handoff::record_spec())
                            .alternative("notice", Notice::record_spec())
                            .alternative("permission", Permission::record_spec()));
  return u;
}

// The braces fill Text by position: the text, then empty attachments and mentions. Reordering the
// fields of Text would change what this line initialises.
Body Body::text(std::string text) { return Body{Text{std::move(text), {}, {}}}; }

}  // namespace tavrin::model
