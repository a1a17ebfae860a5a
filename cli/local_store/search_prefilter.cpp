/*
 * Rules out stored rows with a plain byte search, offered to SQL as a two-argument function. The
 * space-joined terms are split again and reduced to lower-case ASCII runs on the first call, and
 * the resulting filter is kept as SQLite's auxiliary data for the rows that follow. A row lacking
 * one of the runs is dropped unless its bytes could hide ASCII letters. What remains is only a
 * candidate that still needs the real match on decoded text.
 */
#include "cli/local_store/search_prefilter.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/text.hpp"

namespace tavrin::local_store {

namespace {

// Stored bytes whose decoded text can hold ASCII letters that the bytes do
// not show: \u escapes, and the only characters that lower-case into ASCII
// letters, U+0130 (to "i" and a combining dot) and U+212A (to "k").
bool may_hide_ascii(std::string_view json) {
  // The two byte strings are U+0130 and U+212A in UTF-8.
  return json.find("\\u") != std::string_view::npos || json.find("\xC4\xB0") != std::string_view::npos ||
         json.find("\xE2\x84\xAA") != std::string_view::npos;
}

void prefilter_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Slot 1 belongs to the terms argument: SQLite can keep its data between rows while that
  // argument is constant, as a bound parameter is. Null means that the filter must be built.
  auto* filter = static_cast<SearchPrefilter*>(sqlite3_get_auxdata(ctx, 1));
  if (!filter) {
    const auto* terms_text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    std::vector<std::string> terms;
    std::string_view rest = terms_text ? terms_text : "";
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      // A space at index 0 comes from a leading or doubled space and adds no term, so "a  b" gives
      // "a" and "b".
      if (space != 0) terms.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    auto made = std::make_unique<SearchPrefilter>(terms);
    filter = made.get();
    // Ownership passes to SQLite, which may run the deleter before this call returns; the pointer
    // is therefore only compared below until it is known to be still held.
    sqlite3_set_auxdata(ctx, 1, made.release(), [](void* p) { delete static_cast<SearchPrefilter*>(p); });
    // SQLite may have dropped the filter at once; it is then asked for again.
    if (sqlite3_get_auxdata(ctx, 1) != filter) {
      SearchPrefilter again(terms);
      const auto* json = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
      const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
      sqlite3_result_int(ctx, again.may_match(std::string_view(json ? json : "", size)) ? 1 : 0);
      return;
    }
  }
  if (filter->keeps_all() || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  const auto* json = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its byte count.
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  sqlite3_result_int(ctx, filter->may_match(std::string_view(json ? json : "", size)) ? 1 : 0);
}

}  // namespace

// Bytes from 0x80 up split a term, since only ASCII is folded here: "naïve" gives the runs "na"
// and "ve".
SearchPrefilter::SearchPrefilter(const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    std::size_t i = 0;
    while (i < term.size()) {
      if (static_cast<unsigned char>(term[i]) >= 0x80) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < term.size() && static_cast<unsigned char>(term[j]) < 0x80) ++j;
      std::string run = term.substr(i, j - i);
      std::transform(run.begin(), run.end(), run.begin(), [](char c) { return tavrin_platform::text::ascii_lower(c); });
      needles_.push_back(std::move(run));
      i = j;
    }
  }
  // Longer runs rule more rows out; a run inside another adds nothing.
  std::sort(needles_.begin(), needles_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // From "cat" and "concat" only "concat" stays, as any row holding it holds "cat" too. Repeated
  // runs collapse the same way.
  std::vector<std::string> kept;
  for (auto& n : needles_) {
    if (std::none_of(kept.begin(), kept.end(), [&](const std::string& k) { return k.find(n) != std::string::npos; })) {
      kept.push_back(std::move(n));
    }
  }
  needles_ = std::move(kept);
}

bool SearchPrefilter::may_match(std::string_view json) const {
  for (const auto& needle : needles_) {
    // One missing run settles the row, whichever run it is; the remaining ones need no look.
    if (!tavrin_platform::text::contains_ascii_folded(json, needle)) return may_hide_ascii(json);
  }
  return true;
}

std::string prefilter_argument(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

void register_search_prefilter(SQLite::Database& db) {
  // SQLITE_DIRECTONLY bars the function from triggers and views, so only statements run directly
  // on the connection can call it.
  const int rc = sqlite3_create_function_v2(db.getHandle(), "search_may_match", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                            prefilter_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
}

}  // namespace tavrin::local_store
