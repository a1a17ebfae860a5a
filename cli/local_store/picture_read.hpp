// Reads of the local store for one picture of every chat: the pages of
// many chats at one moment.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cli/local_store.hpp"

namespace tavrin::local_store {

// LocalStore::newest_texts of each of `chat_ids` in turn into `room`,
// handed to `page(i, room)` as chat i's are read, or `failed(i, error)`
// when they could not be, and the rest go on. All are read in one read
// transaction under the store's lock: the pages show one moment, and no
// read opens and closes a read of its own. Neither callback may use the
// store (its lock is held).
void newest_texts_each(LocalStore& store, const std::vector<std::string>& chat_ids, std::uint64_t limit,
                       StoredTexts& room, const std::function<void(std::size_t, const StoredTexts&)>& page,
                       const std::function<void(std::size_t, const std::exception&)>& failed);

}  // namespace tavrin::local_store
