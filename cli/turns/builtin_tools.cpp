/*
 * Assembles the tool set of a turn by binding each tool to the shared application state and, where
 * it needs them, to the chat and the calling bot. The function only constructs the tools; they act
 * when the model calls them.
 */
#include "cli/turns/builtin_tools.hpp"

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/routines/tool.hpp"
#include "cli/turns/bot_tools.hpp"
#include "cli/turns/plugin_tools.hpp"
#include "cli/turns/teammate_tools.hpp"



namespace tavrin::turns {
tavrin_agent::tools::ToolSet builtin_tools(std::shared_ptr<app::App> app, const model::Chat& chat,
                                         const model::Bot& bot, const model::Job& job, const memory::MemoryStore&,
                                         bool from_routine) {
  tavrin_agent::tools::ToolSet tools;
  tools.push_back(std::make_shared<ListTeammates>(app, chat.id));
  tools.push_back(std::make_shared<MessageBot>(app, chat.id, bot, job.hops));
  tools.push_back(std::make_shared<CreateBot>(app, chat.id, bot));
  tools.push_back(std::make_shared<EditBot>(app, bot));
  tools.push_back(std::make_shared<Routines>(bot, app));
  tools.push_back(std::make_shared<SearchPlugins>(app));
  // Only the install tool is told whether the turn came from a routine.
  tools.push_back(std::make_shared<InstallPlugin>(app, chat.id, bot, from_routine));
  tools.push_back(std::make_shared<ConnectPlugin>(app, chat.id, bot));
  return tools;
}
}  // namespace tavrin::turns
