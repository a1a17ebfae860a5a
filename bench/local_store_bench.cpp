// Local store: search, paging, context and unchanged upserts, each beside a
// plain SQLite peer over the same rows. Set TAVRIN_BENCH_LARGE=1 to add the
// one-million-message search.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "cli/local_store/local_store.hpp"

namespace fs = std::filesystem;
using tavrin::local_store::LocalStore;
namespace model = tavrin::model;

namespace {

// Two kinds of SQLite store, filled with fixed-seed text, feed the benchmarks: search_fixture
// gives one per message count, chat_fixture a single long chat. Each is built on first use, ahead
// of the timed loop, and reused by the benchmarks that follow. The peers open the same database
// file through a second connection and run their SQL directly. The upserts write into the long
// chat's store and are registered last, so the paging benchmarks run before those rows arrive.
double p95(const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  // The index is truncated: 20 samples give 0.95 * 19 = 18.05, so index 18, the second largest. At
  // least one sample is needed.
  return s[static_cast<std::size_t>(0.95 * static_cast<double>(s.size() - 1))];
}
// Takes the upper middle for an even count: 4 samples give index 2, the third smallest. It sorts a
// copy and needs at least one sample.
double p50(const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is the process's high-water mark, so a later benchmark also
  // reports peaks reached by earlier ones and by the fixture builds.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Fixture {
  fs::path dir;
  // Null until the fixture is built; both fixture functions use it as their built flag.
  std::unique_ptr<LocalStore> store;
  fs::path path() const { return dir / "tavrin.sqlite3"; }
};

fs::path bench_dir(const std::string& name) {
  // The pid keeps concurrent runs apart, and remove_all clears what an earlier process with the
  // same pid may have left.
  auto d = fs::temp_directory_path() / ("tavrin-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

const char* kWords[] = {"alpha", "build", "commit", "deploy", "error", "fix", "graph", "html", "index", "json",
                        "kernel", "lambda", "merge", "node", "output", "patch", "query", "render", "shell", "test"};

// The generator comes by reference so that each call continues its sequence; with a fixed seed the
// texts are the same on every run.
std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    // 20 is the length of kWords and must change with it.
    s += kWords[rng() % 20];
  }
  return s;
}

// `n` messages over `chats` chats; one message in 10,000 carries the rare term.
Fixture& search_fixture(std::size_t n) {
  static std::map<std::size_t, Fixture> fixtures;
  // Inserts an empty Fixture on the first call for this n. Map nodes do not move, so references
  // handed out earlier stay valid when another size is added.
  auto& f = fixtures[n];
  if (f.store) return f;
  f.dir = bench_dir("search-" + std::to_string(n));
  f.store = std::make_unique<LocalStore>(LocalStore::open(f.path()));
  std::mt19937 rng(42);
  const std::size_t chats = 1000;
  std::vector<std::vector<model::Message>> per_chat(chats);
  for (std::size_t i = 0; i < n; ++i) {
    auto text = sentence(rng, 12);
    // For n = 100,000 this picks i = 5000, 15000 and so on up to 95000: ten messages, all in
    // chat-0 because each i is a multiple of 1000.
    if (i % 10000 == 5000) text += " zanzibar";
    auto m = model::Message::create("chat-" + std::to_string(i % chats),
                                    i % 2 ? model::Author::you() : model::Author::bot("bot-a"),
                                    model::Body::text(text));
    // One second apart, so ordering by created_at has no ties.
    m.created_at = 1700000000.0 + static_cast<double>(i);
    per_chat[i % chats].push_back(std::move(m));
  }
  for (auto& list : per_chat) {
    // The list was built oldest first and is handed over newest first.
    std::reverse(list.begin(), list.end());
    f.store->insert_older(list);
  }
  // The peer: an FTS5 table over the same texts, keyed by the message rowid.
  SQLite::Database db(f.path().string(), SQLITE_OPEN_READWRITE);
  // With content='' the table keeps only its index and no text, so run_fts has to join back to
  // messages by rowid to read a row.
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS bench_fts USING fts5(text, content='');"
      "INSERT INTO bench_fts (rowid, text) SELECT rowid, json_extract(message_json, '$.body.text') FROM messages;");
  return f;
}

void run_search(benchmark::State& state, const char* query) {
  auto& f = search_fixture(static_cast<std::size_t>(state.range(0)));
  std::vector<double> times;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = f.store->search_messages(query, 20);
    // Timed by hand as well, because the percentiles need the duration of each iteration.
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    hits = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["p50_us"] = p50(times);
  state.counters["p95_us"] = p95(times);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void run_fts(benchmark::State& state, const char* query) {
  auto& f = search_fixture(static_cast<std::size_t>(state.range(0)));
  SQLite::Database db(f.path().string(), SQLITE_OPEN_READONLY);
  std::vector<double> times;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Prepared inside the timed part, so the peer's figure includes compiling the SQL.
    SQLite::Statement st(db,
                         "SELECT m.message_json FROM bench_fts JOIN messages m ON m.rowid = bench_fts.rowid "
                         "WHERE bench_fts MATCH ?1 ORDER BY m.created_at DESC LIMIT 20");
    // FTS5 reads two bare words as an AND, so "merge deploy" needs both, in either order. With 12
    // words drawn from 20, about one message in five qualifies.
    st.bind(1, query);
    int rows = 0;
    while (st.executeStep()) ++rows;
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["p50_us"] = p50(times);
  state.counters["p95_us"] = p95(times);
}

void BM_Search_Common(benchmark::State& s) { run_search(s, "merge deploy"); }
void BM_Search_Rare(benchmark::State& s) { run_search(s, "zanzibar"); }
void BM_Search_None(benchmark::State& s) { run_search(s, "nowhere"); }
void BM_Fts5_Common(benchmark::State& s) { run_fts(s, "merge deploy"); }
// At 100,000 messages only ten rows match, so LIMIT 20 is not reached.
void BM_Fts5_Rare(benchmark::State& s) { run_fts(s, "zanzibar"); }
void BM_Fts5_None(benchmark::State& s) { run_fts(s, "nowhere"); }

void search_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Unit(benchmark::kMillisecond);
  // Read while the benchmarks register, before main runs, so the variable must already be in the
  // environment. A value other than exactly 1 leaves the large size out.
  if (const char* large = std::getenv("TAVRIN_BENCH_LARGE"); large && std::string(large) == "1") b->Arg(1000000);
}

BENCHMARK(BM_Search_Common)->Apply(search_sizes);
BENCHMARK(BM_Fts5_Common)->Apply(search_sizes);
BENCHMARK(BM_Search_Rare)->Apply(search_sizes);
BENCHMARK(BM_Fts5_Rare)->Apply(search_sizes);
BENCHMARK(BM_Search_None)->Apply(search_sizes);
BENCHMARK(BM_Fts5_None)->Apply(search_sizes);

// ---- one chat of 200,000 messages ----

constexpr std::size_t kChatSize = 200000;

Fixture& chat_fixture() {
  static Fixture f;
  if (f.store) return f;
  f.dir = bench_dir("chat");
  f.store = std::make_unique<LocalStore>(LocalStore::open(f.path()));
  std::mt19937 rng(7);
  std::vector<model::Message> list;
  list.reserve(kChatSize);
  for (std::size_t i = 0; i < kChatSize; ++i) {
    auto m = model::Message::create("chat-big", i % 2 ? model::Author::you() : model::Author::bot("bot-a"),
                                    model::Body::text(sentence(rng, 20)));
    m.created_at = 1700000000.0 + static_cast<double>(i);
    list.push_back(std::move(m));
  }
  std::reverse(list.begin(), list.end());
  f.store->insert_older(list);
  return f;
}

std::string deep_anchor() {
  auto& f = chat_fixture();
  SQLite::Database db(f.path().string(), SQLITE_OPEN_READONLY);
  // Skips the 1000 lowest positions, so a page before this anchor lies near the old end of the
  // chat, with some 199,000 rows above it. There is no chat filter: the query relies on chat-big
  // being the only chat in the store at this point.
  return db.execAndGet("SELECT id FROM messages ORDER BY position LIMIT 1 OFFSET 1000").getString();
}

void BM_Page_Newest(benchmark::State& state) {
  auto& f = chat_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->page("chat-big", std::nullopt, 50));
}
void BM_Page_DeepAnchor(benchmark::State& state) {
  auto& f = chat_fixture();
  // Looked up before the loop so that its query is not timed.
  const auto anchor = deep_anchor();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->page("chat-big", anchor, 50));
}
void BM_Context_Bounded(benchmark::State& state) {
  auto& f = chat_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->context("chat-big", std::nullopt, true, 200));
}

// The peers: the same SELECTs, rows read as text and not decoded.
void raw_rows(benchmark::State& state, const char* sql, const std::optional<std::string>& anchor) {
  auto& f = chat_fixture();
  SQLite::Database db(f.path().string(), SQLITE_OPEN_READONLY);
  for (auto _ : state) {
    SQLite::Statement st(db, sql);
    st.bind(1, "chat-big");
    // Only the deep-anchor SQL has a ?2; binding one for the other statements would throw.
    if (anchor) st.bind(2, *anchor);
    std::size_t bytes = 0;
    while (st.executeStep()) bytes += st.getColumn(0).getString().size();
    benchmark::DoNotOptimize(bytes);
  }
}
void BM_Raw_PageNewest(benchmark::State& s) {
  // 51 is one more than the page of 50 that BM_Page_Newest asks for, the common way to tell
  // whether older rows remain.
  raw_rows(s, "SELECT message_json FROM messages WHERE chat_id = ?1 ORDER BY position DESC LIMIT 51", std::nullopt);
}
void BM_Raw_PageDeepAnchor(benchmark::State& s) {
  // ?1 appears twice but is bound once. The inner SELECT turns the anchor's id into its position.
  raw_rows(s,
           "SELECT message_json FROM messages WHERE chat_id = ?1 AND position < "
           "(SELECT position FROM messages WHERE chat_id = ?1 AND id = ?2) ORDER BY position DESC LIMIT 51",
           deep_anchor());
}
void BM_Raw_ContextBounded(benchmark::State& s) {
  raw_rows(s,
           "SELECT message_json FROM messages WHERE chat_id = ?1 ORDER BY sort_at DESC, position DESC LIMIT 200",
           std::nullopt);
}

BENCHMARK(BM_Page_Newest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_PageNewest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_DeepAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_PageDeepAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Context_Bounded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_ContextBounded)->Unit(benchmark::kMicrosecond);

// ---- a streamed message growing, and the same message stored again ----

void BM_Upsert_Growing(benchmark::State& state) {
  auto& f = chat_fixture();
  // Created once, so that each upsert in the loop is of the same message.
  auto m = model::Message::create("chat-stream", model::Author::bot("bot-a"), model::Body::text(""));
  std::string text;
  for (auto _ : state) {
    text += "token ";
    m.body = model::Body::text(text);
    benchmark::DoNotOptimize(f.store->upsert(m));
  }
}
void BM_Upsert_Unchanged(benchmark::State& state) {
  auto& f = chat_fixture();
  auto m = model::Message::create("chat-stream", model::Author::bot("bot-a"), model::Body::text("steady"));
  // Stores the message first, so that the timed upserts meet an identical one.
  f.store->upsert(m);
  std::size_t written = 0;
  // Counts the upserts that report a change; 0 means that none did.
  for (auto _ : state) written += f.store->upsert(m).changed ? 1 : 0;
  state.counters["rows_written"] = static_cast<double>(written);
}

// The text grows by 6 bytes per iteration, so the average time depends on the count. Fixing it at
// 2000 keeps runs comparable and ends at 12,000 bytes.
BENCHMARK(BM_Upsert_Growing)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_Upsert_Unchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
