// Group chats answer in rounds: the chat's bots take turns, responders
// first, so that each can react to what the others said, until a round in
// which nobody posted, at most four rounds. One run per user message holds
// the chat's lock through all its rounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/model/bot.hpp"
#include "cli/model/job.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::runtime {

inline constexpr std::uint32_t kLastRound = 4;

// The chat's bots with the responders first, each group in the chat's order.
std::vector<model::Bot> turn_order(std::vector<model::Bot> bots, const std::vector<std::string>& responders);

// Registers a run under a new "room-" id and starts it in a task of its own.
void start_room(std::shared_ptr<app::App> app, const std::string& chat_id, const std::string& trigger_message_id,
                std::vector<model::Bot> members);

// The run's body: the rounds under the chat's lock; finishes the run's job.
tavrin_platform::Task<void> run_room(std::shared_ptr<app::App> app, std::string chat_id,
                                     std::string trigger_message_id, std::vector<model::Bot> members,
                                     std::string run_id, tavrin_platform::CancellationToken cancel);

// One member's turn, here or on its Runner, under a child of the run's token.
tavrin_platform::Task<int> run_member_turn(std::shared_ptr<app::App> app, model::Job job,
                                           tavrin_platform::CancellationToken cancel);

}  // namespace tavrin::runtime
