/*
 * Gives a bot made from a template its routines and its first message. setup_plugins() turns
 * plugin ids into the descriptions that welcome() takes; welcome() creates the routines, gathers
 * everything in a TemplateSetup and passes it to runtime::greet_new_bot(). The routines come
 * before the greeting because the setup lists those that were really created.
 */
#include "cli/marketplace/welcome.hpp"

#include "cli/app/app.hpp"
#include "cli/routines/operations.hpp"
#include "cli/runtime/jobs.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::marketplace {

namespace log = tavrin_platform::log;

std::vector<model::SetupPlugin> setup_plugins(const Index& index, const BotTemplate& bot_template) {
  std::vector<model::SetupPlugin> out;
  for (const auto& id : bot_template.plugins) {
    if (const auto* manifest = index.plugin(id)) {
      out.push_back(model::SetupPlugin{manifest->id, manifest->name, manifest->description});
    }
  }
  return out;
}

void welcome(std::shared_ptr<app::App> app, const model::Bot& bot, const std::string& chat_id,
             const BotTemplate& bot_template, std::vector<model::SetupPlugin> plugins,
             const std::optional<std::string>& greeting) {
  model::TemplateSetup setup;
  setup.template_name = bot_template.name;
  setup.plugins = std::move(plugins);
  setup.memory = bot_template.memory;
  for (const auto& r : bot_template.routines) {
    // Paused until the user (or the bot, once it has asked) turns it on.
    auto created = routines::create(*app, bot.id, r.name, r.schedule, r.prompt, false);
    if (!created) {
      log::warn("tavrin::marketplace", "adding a template's routine",
                {{"error", created.message()}, {"routine", r.name}});
      continue;
    }
    // The name comes from the created routine, not from the template, so the setup refers to what
    // the store returned.
    setup.routines.push_back(created->name);
  }
  // Trimming only decides whether there is a greeting; the text itself is sent untrimmed.
  const bool given = greeting && !tavrin_platform::unicode::trim(*greeting).empty();
  const std::string text = given ? *greeting : "Hi " + bot.name + ", introduce yourself.";
  runtime::greet_new_bot(std::move(app), chat_id, bot.id, text, std::move(setup));
}

}  // namespace tavrin::marketplace
