// Taking in the blobs the relay holds for this identity: the first quiet
// sync of a fresh Device and the normal pull that follows it.
//
// Each page moves `last_seq` (or the first sync's listing mark) to the
// largest seq it holds, and a page that does not move it ends the loop, so
// a relay that lists old or unordered blobs cannot keep a pull going for
// ever. The quiet flag is cleared on every way out.
#pragma once

#include <cstdint>
#include <string>

#include "cli/config/key_files.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}  // namespace tavrin::app

namespace tavrin::sync {

// The kinds each phase lists, comma-separated as the relay takes them. The
// first sync leaves chats to their groups' own pages.
extern const std::string kFirstSyncKinds;
extern const std::string kPullKinds;
// A normal page of this many blobs or more is applied quietly and followed
// by one snapshot.
inline constexpr std::size_t kQuietPage = 20;
// The slots of a chat's first group page, and the messages after which the
// first sync fetches no older pages.
inline constexpr std::uint64_t kFirstSyncHistory = 400;

enum class FirstSync {
  done,            // everything taken in; `last_seq` is the relay's head
  empty,           // the relay held nothing; `last_seq` stays 0
  no_group_pages,  // the relay has no group pages; `last_seq` stays 0
};

// One pull of a sync pass: the first quiet sync when nothing was taken in
// yet, then the normal pull. Throws relay::RelayError, which ends the
// session.
tavrin_platform::Task<void> pull(app::App& app, std::string relay, std::string token,
                                 tavrin_platform::CancellationToken cancel = {});

// The normal pull: pages after `last_seq` until one is empty or does not
// move it. Throws relay::RelayError.
tavrin_platform::Task<void> pull_blobs(app::App& app, keys::MachineFile machine, std::string relay, std::string token,
                                       tavrin_platform::CancellationToken cancel = {});

// Every non-chat blob, then the newest history of each chat, with the
// App's quiet flag already set by the caller. Throws relay::RelayError.
tavrin_platform::Task<FirstSync> first_sync_quietly(app::App& app, keys::MachineFile machine, std::string relay,
                                                    std::string token, tavrin_platform::CancellationToken cancel = {});

}  // namespace tavrin::sync
