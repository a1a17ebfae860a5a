// A read of the local store whose failure leaves its caller an answer of
// its own: a count of none, no line in a prompt, a chat left out. The two
// ways a read fails, a statement SQLite refuses (a locked, full or damaged
// database) and a stored row that does not decode, are logged and give the
// fallback; anything else goes up.
#pragma once

#include <string_view>
#include <utility>

#include <SQLiteCpp/Exception.h>

#include "cli/local_store/local_store.hpp"
#include "platform/log.hpp"

namespace tavrin::local_store {

template <class T, class Read>
T read_or(T fallback, std::string_view target, std::string_view what, std::string_view chat_id, Read&& read) {
  namespace log = tavrin_platform::log;
  try {
    return std::forward<Read>(read)();
  } catch (const SQLite::Exception& e) {
    log::error(target, what, {{"error", e.what()}, {"chat_id", std::string(chat_id)}});
  } catch (const StoreError& e) {
    log::error(target, what, {{"error", e.what()}, {"chat_id", std::string(chat_id)}});
  }
  return fallback;
}

}  // namespace tavrin::local_store
