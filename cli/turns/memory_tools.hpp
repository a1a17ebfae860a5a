// The memory tools of a bot's turn: "memory_update" edits MEMORY.md,
// "memory_log" writes to the daily log and "recall" searches the memory
// files and the bot's chats by words and by time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tool.hpp"
#include "cli/memory/store.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/message.hpp"

namespace re2 {
class RE2;
}

namespace tavrin::turns {

using tavrin_agent::tool::Tool;
using tavrin_agent::tool::ToolOutcome;
using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

// The current time in whole Unix seconds.
using UnixClock = std::function<std::int64_t()>;
UnixClock system_clock();

// What recall reads of the application: the chats the bot is in, their
// names and messages. The application state provides it for a turn.
class ChatHistory {
 public:
  virtual ~ChatHistory() = default;
  // Copies of every chat whose member bots include `bot_id`, in the
  // state's order (taken under the state's lock, held only for the copy).
  virtual std::vector<model::ChatMeta> member_chats(const std::string& bot_id) const = 0;
  // The phrase that names the chat for prompts and tools.
  virtual std::string chat_source(const model::ChatMeta& chat) const = 0;
  // A bot's name, or its id when the name is not known.
  virtual std::string name_of(const std::string& bot_id) const = 0;
  // The chat's complete text messages created within the inclusive bounds,
  // in chat order. Throws when the store cannot be read.
  virtual std::vector<model::Message> text_messages(const std::string& chat_id, std::optional<std::int64_t> since,
                                                    std::optional<std::int64_t> until) const = 0;
};

// A memory tool: each call runs to its end on the calling task, without
// progress and without watching the cancellation token.
class MemoryTool : public tavrin_agent::tool::InstantTool {
 protected:
  MemoryTool(memory::MemoryStore store, UnixClock clock) : store_(std::move(store)), clock_(std::move(clock)) {}
  memory::MemoryStore store_;
  UnixClock clock_;
};

class MemoryUpdate : public MemoryTool {
 public:
  MemoryUpdate(memory::MemoryStore store, std::string source, UnixClock clock = system_clock())
      : MemoryTool(std::move(store), std::move(clock)), source_(std::move(source)) {}
  std::string name() const override { return "memory_update"; }
  std::string description() const override;
  Json parameters() const override;
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  ToolOutcome run(const Json& args) const override;

 private:
  std::string source_;  // the phrase that names the chat
};

class MemoryLog : public MemoryTool {
 public:
  MemoryLog(memory::MemoryStore store, std::string source, UnixClock clock = system_clock())
      : MemoryTool(std::move(store), std::move(clock)), source_(std::move(source)) {}
  std::string name() const override { return "memory_log"; }
  std::string description() const override;
  Json parameters() const override;
  ToolOutcome run(const Json& args) const override;

 private:
  std::string source_;
};

class Recall : public MemoryTool {
 public:
  Recall(memory::MemoryStore store, model::Bot bot, std::shared_ptr<const ChatHistory> chats,
         UnixClock clock = system_clock())
      : MemoryTool(std::move(store), std::move(clock)), bot_(std::move(bot)), chats_(std::move(chats)) {}
  std::string name() const override { return "recall"; }
  std::string description() const override;
  Json parameters() const override;
  ToolOutcome run(const Json& args) const override;

 private:
  model::Bot bot_;
  std::shared_ptr<const ChatHistory> chats_;  // none: memory files only
};

// "memory_update" and "memory_log", in this order, for a turn in the chat
// named by `chat` (its phrase).
std::vector<std::shared_ptr<Tool>> memory_tools(const memory::MemoryStore& store, const std::string& chat,
                                                UnixClock clock = system_clock());

// The hits of the bot's chats: every text message of a member chat that the
// pattern matches (all without one) within the bounds; system messages are
// left out and a chat whose messages cannot be read gives none.
std::vector<memory::Hit> chat_hits(const ChatHistory& chats, const model::Bot& bot, const re2::RE2* pattern,
                                   std::optional<std::int64_t> since, std::optional<std::int64_t> until);

}  // namespace tavrin::turns
