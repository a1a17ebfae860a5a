// Older chat history that this Device never downloaded, loaded from the
// chat's relay group one page at a time.
#pragma once

#include <cstdint>
#include <string>

#include "cli/config/key_files.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

inline constexpr std::uint64_t kHistoryPageSlots = 100;

// Held while older history of any chat is fetched and stored, so that no
// two such reads run at once; served in the order asked.
extern tavrin_platform::AsyncMutex READING_BACK;

// Stores the page of the chat's group before its history place (newest
// version of each slot, "upsert" messages of this chat only) and moves the
// place back, clearing it at the oldest page. Returns the messages stored,
// 0 without contacting the relay when no place is recorded. Throws
// relay::RelayError (store and key failures carry no status).
tavrin_platform::Task<std::uint64_t> older_messages_from(app::App& app, keys::MachineFile machine,
                                                         std::string chat_id);

// The same for a local API caller: checks the relay and the machine record
// and signs in first. The error's text is only logged by the caller.
tavrin_platform::Task<tavrin_platform::Result<void>> older_messages(app::App& app, std::string chat_id);

}  // namespace tavrin::sync
