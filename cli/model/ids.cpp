/*
 * Checks ids byte by byte against an ASCII allow-list, so the locale plays no part and UTF-8
 * multi-byte characters fail.
 */
#include "cli/model/ids.hpp"

namespace tavrin::model {

bool valid_bot_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (const char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavrin::model
