#include "cli/app/services.hpp"

#include "cli/app/app.hpp"
#include "cli/crypto.hpp"

namespace tavrin::shell {
void Sessions::call_ended(app::App& app, const std::string& chat_id, const std::string&, const std::string& card_id,
                          bool is_error, const std::string& text, const std::string& summary) {
  auto card = app.message(chat_id, card_id);
  if (!card) return;
  if (auto* tool = std::get_if<model::Body::Tool>(&card->body.value)) {
    tool->summary = summary;
    tool->detail = text;
    tool->result = text;
    tool->is_error = is_error;
    tool->is_running = false;
    if (tool->run) tool->run->state = is_error ? "failed" : "done";
  }
  card->state = model::MessageState::complete();
  app.upsert_message(std::move(*card), true);
}
}  // namespace tavrin::shell

namespace tavrin::sync {
tavrin_platform::Task<void> run(std::shared_ptr<app::App>) { co_return; }
}  // namespace tavrin::sync

namespace tavrin::routines {
tavrin_platform::Task<void> run(std::shared_ptr<app::App>) { co_return; }
}  // namespace tavrin::routines

namespace tavrin::files {

std::optional<std::filesystem::path> local_path(const std::filesystem::path& home, const std::string& id) {
  if (!app::is_safe_attachment_id(id)) return std::nullopt;
  return home / "files" / id;
}

bool is_local(app::App& app, const std::string& id) {
  auto path = local_path(app.config().home, id);
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

tavrin_platform::Result<void> push_blob(app::App& app, const model::Attachment& attachment,
                                        const std::optional<std::string>& chat_id) {
  auto key = app.dek();
  if (!key) return tavrin_platform::Error{"This Device has no account key"};
  auto path = local_path(app.config().home, attachment.id);
  if (!path) return tavrin_platform::Error{"Not an attachment id: " + attachment.id};
  auto bytes = config::read_file(*path);
  if (!bytes) return tavrin_platform::Error{"Cannot read " + path->string()};
  auto ct = crypto::encrypt(*key, "file", *bytes);
  if (!ct) return ct.error();
  app.push_file_blob(attachment.id, chat_id, std::move(*ct));
  return {};
}

}  // namespace tavrin::files
