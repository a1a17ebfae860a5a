#include "cli/turns/later_services.hpp"

#include "cli/app/app.hpp"
#include "cli/config.hpp"

namespace tavrin::plugins::mcp {
TurnToolsOut turn_tools(app::App&, const std::string&, const review::Trigger&, const model::Bot&, bool) {
  return {std::make_shared<TurnTools>(), {}};
}
}  // namespace tavrin::plugins::mcp


namespace tavrin::push {
void send(app::App&, const model::Chat&, const model::Bot&, const std::string&, const std::optional<std::string>&) {}
void permission(app::App&, const model::Message&) {}
}  // namespace tavrin::push

namespace tavrin::files {

tavrin_platform::Task<tavrin_platform::Result<void>> ensure_local(std::shared_ptr<app::App> app,
                                                                  model::Attachment attachment,
                                                                  tavrin_platform::CancellationToken) {
  if (is_local(*app, attachment.id)) co_return tavrin_platform::Result<void>{};
  co_return tavrin_platform::Error{"The file is not on this Device"};
}

tavrin_platform::Task<void> prefetch(std::shared_ptr<app::App>, model::Attachment, tavrin_platform::CancellationToken) {
  co_return;
}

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

namespace tavrin::routines {
void started(model::Routine& routine) { routine.last_run_at = config::now_secs(); }
}  // namespace tavrin::routines

namespace tavrin::shell {

std::shared_ptr<TurnSessions> TurnSessions::create(std::shared_ptr<app::App>, std::string, std::string) {
  return std::make_shared<TurnSessions>();
}

void TurnSessions::insert(const std::string&, std::shared_ptr<tavrin_agent::tools::bash_session::BashSession> s) {
  std::lock_guard g(mu_);
  by_id_[s->id()] = std::move(s);
}

std::shared_ptr<tavrin_agent::tools::bash_session::BashSession> TurnSessions::get(const std::string& session_id) {
  std::lock_guard g(mu_);
  auto it = by_id_.find(session_id);
  return it == by_id_.end() ? nullptr : it->second;
}

void TurnSessions::remove(const std::string& session_id) {
  std::lock_guard g(mu_);
  by_id_.erase(session_id);
}

}  // namespace tavrin::shell

namespace tavrin::turns {
tavrin_agent::tools::ToolSet memory_tools(const memory::MemoryStore&, const model::Chat&) { return {}; }
tavrin_agent::tools::ToolSet later_tools(std::shared_ptr<app::App>, const model::Chat&, const model::Bot&,
                                         const model::Job&, const memory::MemoryStore&, bool) {
  return {};
}
}  // namespace tavrin::turns
