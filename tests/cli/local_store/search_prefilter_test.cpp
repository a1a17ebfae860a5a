// The stored-bytes prefilter of the message search: the characters it
// relies on, and the search with it against the full check of every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/local_store/search_prefilter.hpp"
#include "cli/local_store/search_text.hpp"
#include "cli/model/body.hpp"
#include "platform/unicode.hpp"
#include "store_test_util.hpp"

using namespace tavrin::local_store;
namespace model = tavrin::model;
namespace unicode = tavrin_platform::unicode;
using tavrin_test::exec_sql;

namespace {

// The filter keeps every row holding these; it must know every character
// whose lower-case form holds ASCII.
TEST(SearchPrefilter, OnlyTwoCharactersLowerCaseIntoAscii) {
  std::vector<char32_t> found;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    unicode::append_utf8(utf8, cp);
    const std::string lower = unicode::to_lower(utf8);
    // In UTF-8 each byte of a multi-byte character is 0x80 or above, so a lower byte can only be
    // an ASCII character.
    if (std::any_of(lower.begin(), lower.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      found.push_back(cp);
    }
  }
  // U+0130 lower-cases to "i" plus a combining dot (U+0307), and U+212A, the Kelvin sign, to a
  // plain "k". A row holding either can match an ASCII term that its bytes do not show.
  EXPECT_EQ(found, (std::vector<char32_t>{0x130, 0x212A}));
}

// The filter may err in one direction only. Keeping a row that does not match costs a full check
// later, but dropping one that does would lose a search hit. So a row is ruled out only when some
// term has an ASCII part that the bytes cannot hold, as "nowhere" in the second case; escapes,
// folding characters and terms without ASCII keep the row.
TEST(SearchPrefilter, RulesOutOnlyWhatTheBytesExclude) {
  struct Case {
    std::string json;
    std::vector<std::string> terms;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"text":"Merge the Deploy"})", {"merge", "deploy"}, true},
      {R"({"text":"Merge the Deploy"})", {"merge", "nowhere"}, false},
      {R"({"text":"M\u0065rge"})", {"merge"}, true},        // an escaped letter
      {"{\"text\":\"\xE2\x84\xAA" "elvin\"}", {"kelvin"}, true},  // the Kelvin sign
      {"{\"text\":\"\xC4\xB0stanbul\"}", {"i\xCC\x87stanbul"}, true},
      {"{\"text\":\"Gr\xC3\xB6\xC3\x9F" "e\"}", {"gr\xC3\xB6\xC3\x9F" "e"}, true},
      {"{\"text\":\"Gr\xC3\xB6\xC3\x9F" "e\"}", {"gr\xC3\xB6zz"}, false},  // "zz" is nowhere
      {"{\"text\":\"\xD0\x9F\xD1\x80\xD0\xB8\"}", {"\xD0\xB2\xD0\xB0"}, true},  // no ASCII: nothing to test
      {R"({"text":"x"})", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchPrefilter(c.terms).may_match(c.json), c.kept) << c.json;
  }
}

// Member order matters: path is built from dir and store from path, and on destruction the store
// closes before the directory object goes.
struct SearchStore {
  tavrin_test::TempDir dir;
  std::filesystem::path path = dir / "tavrin.sqlite3";
  LocalStore store = LocalStore::open(path);
};

// Words of messages: mixed case, other scripts, characters that JSON
// escapes, white space of several kinds, the folding characters.
const std::vector<std::string> kWords = {
    "merge", "Deploy", "DEPLOY", "zanzibar", "Größe", "GRÖSSE", "straße", "\xE2\x84\xAA" "elvin", "kelvin",
    "\xC4\xB0stanbul", "istanbul", "Привет", "привет", "ΣΑΣ", "σας", "\"quoted\"", "back\\slash", "tab\tbed",
    "line\nbreak", "\x01" "ctl", "日本語", "emoji😀", "x2", "X2", "a-b", "  ", "\u00A0", "\u2003wide"};

// Joins 0 to 29 words. About one word in four follows the last without a space, so that words fuse
// and a term may match across the seam; no words at all gives an empty text.
std::string random_text(std::mt19937& rng) {
  std::string out;
  const std::size_t n = rng() % 30;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += rng() % 4 ? " " : "";
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

// Picks one of six shapes, so that different kinds of body reach the search, some with a text that
// is empty or only white space. The text case carries 0 to 2 attachments with random file names.
model::Body random_body(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: {
      model::Body::Text text{random_text(rng), {}, {}};
      for (std::size_t i = rng() % 3; i > 0; --i) {
        text.attachments.push_back({"att-" + std::to_string(rng()), random_text(rng) + ".pdf", "application/pdf", 1, {}, {}});
      }
      return model::Body{text};
    }
    case 1: return model::Body{model::Body::Handoff{"bot-a", "bot-b", random_text(rng)}};
    case 2: return model::Body{model::Body::Notice{random_text(rng), std::nullopt}};
    case 3: {
      model::Body::Permission p;
      p.summary = random_text(rng);
      return model::Body{p};
    }
    case 4: {
      model::Body::Tool t;
      t.summary = random_text(rng);
      return model::Body{t};
    }
    default: return model::Body::text(random_text(rng));
  }
}

// The full check of every row, newest first, as the search must answer.
std::vector<MessageSearchHit> plain_search(const std::vector<model::Message>& newest_first, std::string_view query,
                                           std::size_t limit) {
  // The reference answer uses the same term, match and snippet helpers as the tests of the search
  // text, but no prefilter, so a difference from the store points at row selection or order. The
  // input must already be sorted newest first, because the limit keeps the first hits found.
  std::vector<MessageSearchHit> hits;
  const auto terms = search_terms(query);
  if (terms.empty()) return hits;
  for (const auto& m : newest_first) {
    auto text = searchable_text(m.body);
    // A body without searchable text is skipped, and the text is trimmed before matching because
    // the snippet is cut from the trimmed text too.
    if (!text) continue;
    auto trimmed = unicode::trim(*text);
    if (trimmed.empty() || !search_matches(trimmed, terms)) continue;
    hits.push_back(MessageSearchHit{m.chat_id, m.id, search_snippet(trimmed, terms), m.author, m.created_at});
    // The limit is tested after the push, so it must be at least 1; the caller passes 1 to 5, or
    // 1000.
    if (hits.size() == limit) break;
  }
  return hits;
}

TEST(SearchPrefilter, SearchAnswersAsTheFullCheckOfEveryRow) {
  // A fixed seed makes each run use the same generator sequence. Eight rounds of 25 queries give
  // 200 comparisons, each round on a new store of 150 messages.
  std::mt19937 rng(1215);
  for (int round = 0; round < 8; ++round) {
    SearchStore s;
    std::vector<model::Message> all;
    std::string chat = "chat-0";
    double at = 0;
    for (int i = 0; i < 150; ++i) {
      // Now and then a message shares the creation time of the one before,
      // in the same chat: the position decides between them.
      if (rng() % 4 != 0) {
        chat = "chat-" + std::to_string(rng() % 4);
        // Odd turns add half a second, so that times with a fraction are stored and compared as
        // well.
        at = static_cast<double>(rng() % 100000) + 0.5 * static_cast<double>(i % 2);
      }
      auto m = model::Message::create(chat, rng() % 2 ? model::Author::you() : model::Author::bot("bot-a"),
                                      random_body(rng));
      m.created_at = at;
      s.store.upsert(m);
      all.push_back(m);
    }
    // Another writer may escape any character; the stored JSON still
    // decodes to the same messages.
    exec_sql(s.path,
             "UPDATE messages SET message_json = replace(replace(message_json, 'merge', 'm\\u0065rge'), "
             "'Deploy', '\\u0044eploy') WHERE rowid % 3 = 0");
    // The store assigns positions itself, so they are read back from the table; the expected order
    // needs them to settle equal times.
    std::map<std::string, std::int64_t> position_of;
    {
      SQLite::Database db(s.path.string(), SQLITE_OPEN_READONLY);
      SQLite::Statement st(db, "SELECT id, position FROM messages");
      while (st.executeStep()) position_of[st.getColumn(0).getString()] = st.getColumn(1).getInt64();
    }
    // Later creation time first; at equal times the higher position, the message stored later,
    // comes first.
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
      if (a.created_at != b.created_at) return a.created_at > b.created_at;
      return position_of[a.id] > position_of[b.id];
    });

    for (int q = 0; q < 25; ++q) {
      std::string query;
      for (std::size_t n = 1 + rng() % 3; n > 0; --n) query += kWords[rng() % kWords.size()] + (rng() % 2 ? " " : ",");
      // Cuts at half the bytes, which leaves partial words and may split a multi-byte character.
      // Both searches get the same bytes, so they must still agree.
      if (rng() % 3 == 0) query = query.substr(0, query.size() / 2);
      // 1000 is more than the 150 messages, so half of the queries on average see all hits, while
      // 1 to 5 tests which hits survive the cut.
      const std::size_t limit = rng() % 2 ? 1000 : 1 + rng() % 5;
      SCOPED_TRACE(query);
      auto got = s.store.search_messages(query, limit);
      auto want = plain_search(all, query, limit);
      // Stops the test on a size mismatch, since the loop below indexes both lists by the size of
      // got.
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].message_id, want[i].message_id);
        EXPECT_EQ(got[i].chat_id, want[i].chat_id);
        EXPECT_EQ(got[i].snippet, want[i].snippet);
        EXPECT_EQ(got[i].author, want[i].author);
        EXPECT_EQ(got[i].created_at, want[i].created_at);
      }
    }
  }
}

}  // namespace
