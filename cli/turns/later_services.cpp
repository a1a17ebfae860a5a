/*
 * Answers push and attachment calls with what is already on this machine, and builds a tool set
 * for a turn. The push functions have no effect, and the file functions transfer nothing: a file
 * is either present or reported as absent. content_parts describes an attachment to the model in
 * words.
 */
#include "cli/turns/later_services.hpp"

#include "cli/app/app.hpp"
#include "cli/config.hpp"
#include "cli/routines/tool.hpp"
#include "cli/turns/bot_tools.hpp"
#include "cli/turns/plugin_tools.hpp"
#include "cli/turns/teammate_tools.hpp"



namespace tavrin::push {
void send(app::App&, const model::Chat&, const model::Bot&, const std::string&, const std::optional<std::string>&) {}
void permission(app::App&, const model::Message&) {}
}  // namespace tavrin::push

namespace tavrin::files {

// Succeeds only for a file that is already local; it neither waits nor fetches, so the
// cancellation token is not used.
tavrin_platform::Task<tavrin_platform::Result<void>> ensure_local(std::shared_ptr<app::App> app,
                                                                  model::Attachment attachment,
                                                                  tavrin_platform::CancellationToken) {
  if (is_local(*app, attachment.id)) co_return tavrin_platform::Result<void>{};
  co_return tavrin_platform::Error{"The file is not on this Device"};
}

tavrin_platform::Task<void> prefetch(std::shared_ptr<app::App>, model::Attachment, tavrin_platform::CancellationToken) {
  co_return;
}

// Yields a single text part whatever the image flag says. A local file a.png reads "[Attached file
// a.png (image/png) at " followed by its path and "]"; without a local copy the path is left out,
// so the model is not pointed to a file that is absent.
std::vector<tavrin_agent::types::ContentPart> content_parts(app::App& app, const model::Attachment& attachment,
                                                            const std::filesystem::path&, bool) {
  std::string text = "[Attached file " + attachment.name + " (" + attachment.mime + ")";
  if (auto path = local_path(app.config().home, attachment.id); path && is_local(app, attachment.id)) {
    text += " at " + path->string();
  }
  text += "]";
  return {tavrin_agent::types::ContentPart::text(std::move(text))};
}

}  // namespace tavrin::files

namespace tavrin::turns {
// The set has no tools for installing or connecting plugins, and the flag at the end of the
// parameters has no influence on it.
tavrin_agent::tools::ToolSet later_tools(std::shared_ptr<app::App> app, const model::Chat& chat,
                                         const model::Bot& bot, const model::Job& job, const memory::MemoryStore&,
                                         bool) {
  tavrin_agent::tools::ToolSet tools;
  tools.push_back(std::make_shared<ListTeammates>(app, chat.id));
  tools.push_back(std::make_shared<MessageBot>(app, chat.id, bot, job.hops));
  tools.push_back(std::make_shared<CreateBot>(app, chat.id, bot));
  tools.push_back(std::make_shared<EditBot>(app, bot));
  tools.push_back(std::make_shared<Routines>(bot, app));
  tools.push_back(std::make_shared<SearchPlugins>(app));
  return tools;
}
}  // namespace tavrin::turns
