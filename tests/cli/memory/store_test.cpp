#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "cli/memory/files.hpp"
#include "cli/memory/redact.hpp"
#include "cli/model/bot.hpp"
#include "memory_fixture.hpp"

namespace {

using namespace tavrin::memory;
using tavrin_test::MemoryTest;
using tavrin_test::mode_of;
using tavrin_test::slurp;
using tavrin_test::spit;

std::string lines(int n, const char* end = "\n") {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + end;
  return out;
}

TEST_F(MemoryTest, LoadIndexAtTheLineAndByteLimits) {
  std::string straddle(23999, 'a');
  straddle += "\u00e9";  // bytes 23999 and 24000
  straddle += std::string(5999, 'b') + "\n";
  struct Case {
    const char* name;
    std::string file;
    std::string head;
    std::size_t lines;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"250 lines", lines(250), lines(200).substr(0, lines(200).size() - 1), 250, true},
      {"exactly 200 lines", lines(200), lines(200), 200, false},
      {"CRLF lines lose the CR", lines(250, "\r\n"), lines(200).substr(0, lines(200).size() - 1), 250, true},
      {"CRLF under the limit", lines(3, "\r\n"), lines(3, "\r\n"), 3, false},
      {"a character across the byte limit", straddle, std::string(23999, 'a'), 1, true},
      {"no final newline", "a\nb", "a\nb", 2, false},
  };
  for (const auto& c : cases) {
    set_index(c.file);
    const LoadedIndex loaded = store.load_index();
    EXPECT_EQ(loaded.text, c.head) << c.name;
    EXPECT_EQ(loaded.lines, c.lines) << c.name;
    EXPECT_EQ(loaded.bytes, c.file.size()) << c.name;
    EXPECT_EQ(loaded.truncated, c.truncated) << c.name;
  }
}

TEST_F(MemoryTest, MissingIndexIsEmpty) {
  EXPECT_EQ(store.load_index(), LoadedIndex{});
  const auto o = store.overview();
  EXPECT_EQ(o["index"]["hash"], "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(tavrin_platform::to_compact(o),
            "{\"index\":{\"bytes\":0,\"hash\":\"e3b0c44298fc1c149afbf4c8996fb924\",\"lines\":0,\"max_bytes\":24000,"
            "\"max_lines\":200,\"text\":\"\",\"truncated\":false},\"logs\":[],\"path\":\"" +
                root.string() + "\",\"topics\":[]}");
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(MemoryTest, HandEditedSecretsAreRedactedInTheHeadOnly) {
  const std::string raw = "- note\n-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
  set_index(raw);
  EXPECT_EQ(store.load_index().text, scrub(raw));
  EXPECT_NE(store.load_index().text, raw);
  EXPECT_EQ(index(), raw);
}

TEST_F(MemoryTest, WriteFileAtTheCapKeepsTheOldFile) {
  const auto path = root / "memory" / "log" / "2026-01-01.md";
  ASSERT_TRUE(store.write_file(path, std::string(kMaxFileBytes, 'x')).ok());
  EXPECT_EQ(slurp(path).size(), kMaxFileBytes);
  const auto over = store.write_file(path, std::string(kMaxFileBytes + 1, 'y'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "The file would be over 256 KB.");
  EXPECT_EQ(slurp(path), std::string(kMaxFileBytes, 'x'));
  EXPECT_EQ(mode_of(path), 0600u);
  for (const auto& dir : {home.path() / "workspaces", root, root / "memory", root / "memory" / "log"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
}

TEST_F(MemoryTest, TemporarySiblingIsNeverFollowed) {
  const auto victim = home.path() / "victim";
  spit(victim, "keep");
  std::filesystem::create_directories(root);
  std::filesystem::create_symlink(victim, root / "MEMORY.md.tmp");
  ASSERT_TRUE(store.save_index("- a fact").ok());
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(index(), "- a fact\n");
  EXPECT_EQ(mode_of(root / "MEMORY.md"), 0600u);
  // A stale regular sibling is truncated and reused.
  spit(root / "MEMORY.md.tmp", std::string(1000, 'z'));
  ASSERT_TRUE(store.save_index("short").ok());
  EXPECT_EQ(index(), "short\n");
}

TEST_F(MemoryTest, WriteIndexChecksTheVersion) {
  set_index("old\n");
  const std::string old_hash = hash_text("old\n");
  const auto stale = store.write_index("new", std::string("0123456789abcdef0123456789abcdef"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().display(), "MEMORY.md changed since you opened it. Reload it and apply only your change.");
  EXPECT_EQ(index(), "old\n");

  const auto current = store.write_index("pwd=hunter22", old_hash);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(index(), "pwd=\u00abredacted 8 chars\u00bb\n");
  EXPECT_EQ(*current, hash_text(index()));
  EXPECT_EQ(store.overview()["index"]["hash"], *current);

  const auto blind = store.write_index("", std::nullopt);
  ASSERT_TRUE(blind.ok());
  EXPECT_EQ(index(), "");
  EXPECT_EQ(*blind, "e3b0c44298fc1c149afbf4c8996fb924");
}

TEST_F(MemoryTest, AdoptsAMemoryFileFromTheWorkingDirectory) {
  tavrin::model::Bot bot;
  bot.id = "bot-1";
  bot.workdir = (home.path() / "work").string();
  spit(home.path() / "work" / "MEMORY.md", "- adopted\n");
  const auto adopted = MemoryStore::for_bot(home.path(), bot);
  EXPECT_EQ(adopted.root(), root);
  EXPECT_EQ(index(), "- adopted\n");
  EXPECT_EQ(mode_of(root / "MEMORY.md"), 0600u);
  // The working directory may be any folder of the user's: its file stays.
  EXPECT_EQ(slurp(home.path() / "work" / "MEMORY.md"), "- adopted\n");

  // Both hold one: nothing is copied.
  spit(home.path() / "work" / "MEMORY.md", "- other\n");
  (void)MemoryStore::for_bot(home.path(), bot);
  EXPECT_EQ(index(), "- adopted\n");
  EXPECT_EQ(slurp(home.path() / "work" / "MEMORY.md"), "- other\n");

  // A blank working directory is the root itself.
  bot.workdir.reset();
  EXPECT_EQ(MemoryStore::for_bot(home.path(), bot).root(), root);
  EXPECT_EQ(index(), "- adopted\n");
}

TEST_F(MemoryTest, AMemoryFileInTheWorkingDirectoryIsNotAdoptedThroughALink) {
  const auto outside = home.path() / "outside.md";
  spit(outside, "- not the bot's\n");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&](const auto& at) { std::filesystem::create_symlink(outside, at); }},
      {"a dangling link", [&](const auto& at) { std::filesystem::create_symlink(home.path() / "none.md", at); }},
      {"a folder", [&](const auto& at) { std::filesystem::create_directories(at); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    tavrin::model::Bot bot;
    bot.id = "bot-link-" + std::to_string(n);
    const auto work = home.path() / ("work-" + std::to_string(n++));
    bot.workdir = work.string();
    std::filesystem::create_directories(work);
    c.plant(work / "MEMORY.md");
    const auto s = MemoryStore::for_bot(home.path(), bot);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(s.index_path()))) << c.name;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(work / "MEMORY.md"))) << c.name;
  }
  EXPECT_EQ(slurp(outside), "- not the bot's\n");
}

TEST_F(MemoryTest, BotIdsThatCannotNameAFolderHaveNoMemory) {
  for (const char* id : {"", ".", "..", "../escape", "a/b", "bot 1"}) {
    tavrin::model::Bot bot;
    bot.id = id;
    bot.workdir = (home.path() / "work").string();
    const auto s = MemoryStore::for_bot(home.path(), bot);
    EXPECT_FALSE(s.has_root()) << id;
    EXPECT_EQ(s.load_index(), LoadedIndex{});
    EXPECT_TRUE(s.topics().empty());
    EXPECT_TRUE(s.search(nullptr, std::nullopt, std::nullopt).empty());
    const auto added = s.append_entry("a fact", std::nullopt, 0);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().kind, MemoryError::Kind::Invalid);
    EXPECT_EQ(added.error().display(), "This bot has no memory: its id cannot name a folder.");
    EXPECT_FALSE(s.write_index("x", std::nullopt).ok());
    EXPECT_FALSE(s.append_log("x", std::nullopt, 0).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "workspaces"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "escape"));
}

TEST_F(MemoryTest, UnreadableFilesReadEmptyAndRefuseEdits) {
  const std::string bad = "- fact\n\xff\xfe broken\n";
  set_index(bad);
  EXPECT_EQ(store.load_index().text, "");
  const auto added = store.append_entry("new fact", std::nullopt, 0);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().kind, MemoryError::Kind::Io);
  EXPECT_FALSE(store.replace("fact", "x").ok());
  EXPECT_EQ(store.write_index("new", hash_text("")).error().kind, MemoryError::Kind::Io);
  EXPECT_EQ(store.overview()["index"]["text"], "");
  EXPECT_EQ(index(), bad);

  spit(root / "memory" / "log" / "2026-01-01.md", bad);
  const auto logged = store.append_log("event", std::nullopt, tavrin_test::local_at("2026-01-01", "10:00"));
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error().kind, MemoryError::Kind::Io);
  EXPECT_EQ(slurp(root / "memory" / "log" / "2026-01-01.md"), bad);
}

TEST_F(MemoryTest, TopicAndLogDayNames) {
  const auto mem = root / "memory";
  for (const char* name : {"notes.md", "a b.md", ".hidden.md", "notes.MD", "0.md"}) spit(mem / name, "x");
  spit(mem / ("a" + std::string(81, 'x') + ".md"), "x");
  spit(mem / ("a" + std::string(80, 'x') + ".md"), "x");
  std::filesystem::create_directories(mem / "x.md");
  std::filesystem::create_symlink(mem / "notes.md", mem / "link.md");
  EXPECT_EQ(store.topics(), (std::vector<std::string>{"0.md", "a b.md", "a" + std::string(80, 'x') + ".md", "notes.md"}));

  for (const char* name : {"2026-01-02.md", "2025-12-31.md", "notes.md", "2026-01-03", "2026-1-04.md"}) {
    spit(mem / "log" / name, "x");
  }
  EXPECT_EQ(store.log_days(), (std::vector<std::string>{"2025-12-31", "2026-01-02"}));
}

// Files of many sizes read in turn into one room, as the search reads its
// days: each read gives its file's bytes and no byte of an earlier, longer
// one; a missing file reads empty; a stream that tells no size reads whole.
TEST_F(MemoryTest, ManyFilesReadInTurnIntoOneRoom) {
  const auto dir = root / "memory" / "log";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no such file
  };
  const std::vector<Case> cases = {
      {"a long file", std::string(70000, 'a') + "\n"},
      {"a shorter one", "short\n"},
      {"an empty one", std::string()},
      {"a missing one", std::nullopt},
      {"one byte", "x"},
      {"longer than all before", std::string(140001, 'b')},
      {"one of the same size", std::string(140001, 'c')},
      {"one byte less", std::string(140000, 'd')},
  };
  std::string room = "left from before";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto path = dir / (std::to_string(i) + ".md");
    if (cases[i].bytes) spit(path, *cases[i].bytes);
    EXPECT_EQ(files::read_bytes_into(path, room), std::nullopt);
    EXPECT_EQ(room, cases[i].bytes.value_or(""));
  }

  // A pipe's size reads as nothing: its bytes still come whole, past any
  // first guess at its room.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string streamed(20000, 's');
  ASSERT_EQ(::write(fds[1], streamed.data(), streamed.size()), static_cast<ssize_t>(streamed.size()));
  ::close(fds[1]);
  std::string fresh;
  EXPECT_EQ(files::read_bytes_into("/proc/self/fd/" + std::to_string(fds[0]), fresh), std::nullopt);
  ::close(fds[0]);
  EXPECT_EQ(fresh, streamed);
}

TEST(MemoryHash, IsTheFirstHalfOfTheDigest) {
  EXPECT_EQ(hash_text(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(hash_text("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
