// "chats.send" and "chats.stop".
#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/files/attachments.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/app/names.hpp"
#include "cli/runtime/remote_jobs.hpp"
#include "cli/shell/sessions.hpp"
#include "platform/record.hpp"

namespace tavrin::api {

tavrin_platform::Task<Outcome> chats_send(app::App& app, std::string, Json params) {
  app::prime_names(app);
  // The files are copied in before anything else is read; those stored
  // before a failure stay.
  std::vector<files::OutgoingFile> outgoing;
  if (auto it = params.find("attachments"); it != params.end()) {
    try {
      // The list converts as a whole: with two good entries and one malformed, none is attached,
      // and the message goes on without files and without an error.
      outgoing = tavrin_platform::record::from_value<std::vector<files::OutgoingFile>>(*it);
    } catch (const tavrin_platform::record::Error&) {
      outgoing.clear();
    }
  }
  std::vector<model::Attachment> attachments;
  for (const auto& file : outgoing) {
    // Files are stored in the order given, and the first failure answers before send_user_message
    // is reached, so no message goes out with part of its files.
    auto stored = files::store(app.config().home, file);
    if (!stored) co_return stored.error();
    attachments.push_back(std::move(*stored));
  }
  std::string text;
  if (auto it = params.find("text"); it != params.end() && it->is_string()) text = it->get<std::string>();
  std::vector<std::string> mentions;
  if (auto it = params.find("mentions"); it != params.end() && it->is_array()) {
    // Entries that are not strings are skipped one by one, so ["b1", 3] gives just "b1".
    for (const auto& m : *it)
      if (m.is_string()) mentions.push_back(m.get<std::string>());
  }
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  auto message_id = opt_string(params, "message_id");
  // The send gets shared ownership of the App, which requires that the App is held by a
  // shared_ptr, as App::load returns it.
  auto sent = runtime::send_user_message(app.shared_from_this(), *chat_id, text, message_id, std::move(attachments),
                                           std::move(mentions));
  if (!sent) co_return sent.error();
  Json out = Json::object();
  out["message"] = tavrin_platform::record::to_value(*sent);
  co_return out;
}

tavrin_platform::Task<Outcome> chats_stop(app::App& app, std::string, Json params) {
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  // Command sessions and jobs are kept apart, so stopping a chat takes both calls. Neither outcome
  // is examined, and the reply is null even when nothing was running.
  shell::sessions(app).stop_chat(*chat_id);
  runtime::cancel_chat(app, *chat_id);
  co_return Json(nullptr);
}

}  // namespace tavrin::api
