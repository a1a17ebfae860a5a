/*
 * Copies bot names out of the App's state into one map behind its own shared mutex, so looking up
 * a name needs no App. The map is as fresh as the last prime_names call: before the first one
 * lookups give back ids, and a later rename shows only after another. The mention test touches
 * neither map nor state; it compares bytes and decodes just the characters on either side.
 */
#include "cli/app/names.hpp"

#include <map>
#include <shared_mutex>

#include "cli/app/app.hpp"
#include "platform/unicode.hpp"

namespace tavrin::app {

namespace uni = tavrin_platform::unicode;

namespace {

struct NameCache {
  std::shared_mutex mu;
  std::map<std::string, std::string> names;
};

NameCache& name_cache() {
  static NameCache& cache = *new NameCache();
  return cache;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The code point that ends just before byte `pos`.
char32_t cp_before(std::string_view text, std::size_t pos) {
  // Needs pos > 0, since the loop steps back before it tests. For "é@" with pos 2 it passes the
  // continuation byte at 1 and decodes from 0.
  std::size_t start = pos;
  do {
    --start;
  } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
  char32_t cp = 0;
  std::size_t bad = 0;
  return uni::decode_at(text, start, cp, bad) ? cp : U'\uFFFD';
}

}  // namespace

void prime_names(app::App& app) {
  std::map<std::string, std::string> fresh = app.with_state([](app::State& s) {
    std::map<std::string, std::string> m;
    for (const auto& b : s.bots) m[b.id] = b.name;
    return m;
  });
  auto& cache = name_cache();
  // The new map is complete before this lock is taken, so readers wait only for the move.
  std::unique_lock g(cache.mu);
  cache.names = std::move(fresh);
}

std::string name_of(const std::string& bot_id) {
  auto& cache = name_cache();
  std::shared_lock g(cache.mu);
  auto it = cache.names.find(bot_id);
  return it == cache.names.end() ? bot_id : it->second;
}

bool mention_at(std::string_view text, std::size_t pos, std::string_view name) {
  if (pos >= text.size() || text[pos] != '@' || name.empty()) return false;
  if (pos > 0 && uni::is_alphanumeric(cp_before(text, pos))) return false;
  const std::size_t from = pos + 1;
  if (text.size() - from < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(text[from + i]) != ascii_lower(name[i])) return false;
  }
  const std::size_t end = from + name.size();
  if (end == text.size()) return true;
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) return false;  // ends inside a character
  char32_t cp = 0;
  std::size_t bad = 0;
  if (!uni::decode_at(text, end, cp, bad)) return true;
  // For the name "Ann", "@ann," matches, while "@Anna" and "@Ann_2" do not.
  return !uni::is_alphanumeric(cp) && cp != U'_';
}

std::string chat_source(const model::Chat& chat) {
  if (chat.kind != "group") return "your chat with the user";
  std::string label;
  if (chat.title && !uni::trim(*chat.title).empty()) {
    label = *chat.title;
  } else {
    for (const auto& id : chat.bot_ids) {
      if (!label.empty()) label += ", ";
      label += name_of(id);
    }
  }
  return "group \"" + label + "\"";
}

}  // namespace tavrin::app
