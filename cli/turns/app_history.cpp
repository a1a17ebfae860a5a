/*
 * Backs the recall tool with the live App: chat lists come from its state, message texts from its
 * store. The shared pointer held by the history keeps the App alive for as long as a tool uses it.
 */
#include "cli/turns/app_history.hpp"

#include <algorithm>

#include "cli/app/app.hpp"
#include "cli/app/names.hpp"
#include "cli/turns/memory_tools.hpp"

namespace tavrin::turns {

namespace {

class AppChatHistory final : public ChatHistory {
 public:
  explicit AppChatHistory(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

  std::vector<model::ChatMeta> member_chats(const std::string& bot_id) const override {
    // The matches are copied out, so the result stays valid after the access to the state ends.
    return app_->with_state([&](app::State& s) {
      std::vector<model::ChatMeta> out;
      for (const auto& c : s.chats) {
        if (std::find(c.bot_ids.begin(), c.bot_ids.end(), bot_id) != c.bot_ids.end()) out.push_back(c.meta());
      }
      return out;
    });
  }

  std::string chat_source(const model::ChatMeta& meta) const override {
    model::Chat chat;
    // Assigning through the base sets only the ChatMeta part; the other members of the Chat keep
    // their initial values.
    static_cast<model::ChatMeta&>(chat) = meta;
    return app::chat_source(chat);
  }

  std::string name_of(const std::string& bot_id) const override { return app::name_of(bot_id); }

  std::vector<model::Message> text_messages(const std::string& chat_id, std::optional<std::int64_t> since,
                                            std::optional<std::int64_t> until) const override {
    return app_->store().text_messages(chat_id, since, until);
  }

 private:
  std::shared_ptr<app::App> app_;
};

}  // namespace

std::shared_ptr<const ChatHistory> app_chat_history(std::shared_ptr<app::App> app) {
  return std::make_shared<AppChatHistory>(std::move(app));
}

std::vector<std::shared_ptr<Tool>> turn_memory_tools(std::shared_ptr<app::App> app, const memory::MemoryStore& store,
                                                     const model::Bot& bot, const model::Chat& chat) {
  auto tools = memory_tools(store, app::chat_source(chat));
  // Appended last to keep the order the header promises.
  tools.push_back(std::make_shared<Recall>(store, bot, app_chat_history(std::move(app))));
  return tools;
}

}  // namespace tavrin::turns
