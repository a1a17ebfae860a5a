/*
 * Reads bot templates from JSON, checks them and writes them back. One spec per type drives both
 * directions through the Codec specializations at the end, while BotTemplate::parse adds the
 * checks on content that a spec does not express. Code that decodes through the codec alone gets a
 * template without those checks.
 */
#include "cli/marketplace/bot_template.hpp"

#include "cli/plugin_store/manifest.hpp"
#include "cli/model/schedule.hpp"
#include "platform/unicode.hpp"

namespace tavrin::marketplace {

namespace rec = tavrin_platform::record;
namespace uni = tavrin_platform::unicode;
using rec::Emit;
using rec::Spec;
using tavrin_platform::Error;

std::string default_symbol() { return "sparkles"; }
std::string default_accent() { return "indigo"; }

namespace {

// Built on first use and deliberately never freed, so it stays usable during static destruction at
// exit.
const Spec<RoutineTemplate>& routine_spec() {
  static const auto& spec = *new auto(Spec<RoutineTemplate>::record("RoutineTemplate")
                               .required("name", &RoutineTemplate::name)
                               .required("schedule", &RoutineTemplate::schedule)
                               .required("prompt", &RoutineTemplate::prompt));
  return spec;
}

}  // namespace

namespace {
// Fields marked WhenNonEmpty or WhenTrue are left out of the output when empty or false. They must
// stay defaulted, not required, or a written template could not be read back.
const Spec<BotTemplate>& bot_spec() {
  static const auto& spec = *new auto(Spec<BotTemplate>::record("BotTemplate")
                               .required("id", &BotTemplate::id)
                               .required("name", &BotTemplate::name)
                               .defaulted("summary", &BotTemplate::summary)
                               .required("description", &BotTemplate::description)
                               .defaulted("symbol_name", &BotTemplate::symbol_name)
                               .defaulted("accent", &BotTemplate::accent)
                               .defaulted("category", &BotTemplate::category, Emit::WhenNonEmpty)
                               .defaulted("featured", &BotTemplate::featured, Emit::WhenTrue)
                               .defaulted("author", &BotTemplate::author, Emit::WhenNonEmpty)
                               .defaulted("plugins", &BotTemplate::plugins, Emit::WhenNonEmpty)
                               .defaulted("routines", &BotTemplate::routines, Emit::WhenNonEmpty)
                               .defaulted("memory", &BotTemplate::memory, Emit::WhenNonEmpty));
  return spec;
}
}  // namespace

// Stops at the first problem and returns it as an Error; only record errors are caught, other
// exceptions pass through.
tavrin_platform::Result<BotTemplate> BotTemplate::parse(const tavrin_platform::Json& value) {
  BotTemplate t;
  try {
    t = rec::from_value<BotTemplate>(value);
  } catch (const rec::Error& e) {
    return Error{"Not a bot template: " + e.message()};
  }
  // Checked first, because the next message prints the id bare while this one quotes it.
  if (!plugins::is_plugin_id(t.id)) {
    return Error{"A bot template id is lowercase letters, digits, and dashes; " + uni::quoted(t.id) + " is not."};
  }
  // Trimming serves the test only: a name of blanks fails, but one with blanks around it is kept
  // as written.
  if (uni::trim(t.name).empty() || uni::trim(t.description).empty()) {
    return Error{"The bot template " + t.id + " needs a name and a description."};
  }
  // A template without routines passes. The messages name the bot, whose name is known by now not
  // to be blank.
  for (const auto& r : t.routines) {
    if (uni::trim(r.name).empty() || uni::trim(r.prompt).empty()) {
      return Error{"A routine of " + t.name + " needs a name and a prompt."};
    }
    // The parsed schedule is dropped and the template keeps the text, so a user of the routine has
    // to parse it again.
    if (const auto parsed = schedule::parse(r.schedule); !parsed) {
      // The escaped bytes are a middle dot in UTF-8, giving "Bot · Routine: reason".
      return Error{t.name + " \xC2\xB7 " + r.name + ": " + parsed.error};
    }
  }
  return t;
}

}  // namespace tavrin::marketplace

namespace tavrin_platform::record {

using tavrin::marketplace::BotTemplate;
using tavrin::marketplace::RoutineTemplate;

// Fills a local value, so a read that throws leaves the caller no half-filled template.
RoutineTemplate Codec<RoutineTemplate>::read(Value& v, const Context& c) {
  RoutineTemplate out;
  tavrin::plugins::read_strict(tavrin::marketplace::routine_spec(), out, v, c);
  return out;
}
void Codec<RoutineTemplate>::write(Writer& w, const RoutineTemplate& x) { tavrin::marketplace::routine_spec().write(w, x); }

BotTemplate Codec<BotTemplate>::read(Value& v, const Context& c) {
  BotTemplate out;
  tavrin::plugins::read_strict(tavrin::marketplace::bot_spec(), out, v, c);
  return out;
}
void Codec<BotTemplate>::write(Writer& w, const BotTemplate& x) { tavrin::marketplace::bot_spec().write(w, x); }

}  // namespace tavrin_platform::record
