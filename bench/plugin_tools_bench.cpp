// Ranking a turn's plugin tools against a query (rank_tools) beside an
// SQLite FTS5 table ranked by bm25() with the same field weights over the
// same texts, for 100, 1000 and 5000 candidates and 1, 5, 10 and 20 terms,
// every field at its bound; and cataloguing one server of 1000 tools with
// 10 KB schemas (catalog_server, all under the catalogue's mutex).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cli/plugin_store/manifest.hpp"
#include "cli/plugins/mcp/rank.hpp"
#include "cli/plugins/mcp/turn_tools.hpp"

namespace {

namespace mcp = tavrin::plugins::mcp;
using tavrin_platform::Json;
using Clock = std::chrono::steady_clock;

// A vocabulary of 2000 made-up words; texts and queries draw from it.
const std::vector<std::string>& words() {
  // Built once, on the first call, and shared from then on. The fixed seed gives the same words in
  // every run, so separate runs can be compared.
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out;
    std::mt19937 rng(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 2000; ++i) {
      std::string s;
      // rng() % 8 is 0 to 7, so a word has 3 to 10 letters. Nothing stops the same word from
      // coming up twice.
      const int len = 3 + static_cast<int>(rng() % 8);
      for (int j = 0; j < len; ++j) s += letters[rng() % letters.size()];
      out.push_back(s);
    }
    return out;
  }();
  return w;
}

// Words joined by `sep` up to exactly `bytes` bytes.
std::string text_of(std::mt19937& rng, std::size_t bytes, const std::string& sep = " ") {
  std::string s;
  // The loop overshoots and the resize below cuts back: at 37 of 40 bytes, a one-byte separator
  // and a 5-letter word make 43, and the last 3 letters go. A text can therefore end in part of a
  // word.
  while (s.size() < bytes) {
    if (!s.empty()) s += sep;
    s += words()[rng() % words().size()];
  }
  s.resize(bytes);
  return s;
}

// The seed is fixed and entries are drawn in order, so an equal n gives the same texts to each
// benchmark, and a run of 100 uses the first 100 entries of a run of 1000.
std::vector<mcp::CatalogEntry> candidates(std::size_t n) {
  std::mt19937 rng(11);
  std::vector<mcp::CatalogEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<mcp::CatalogTool>();
    e->plugin_id = text_of(rng, 40, "-");
    e->plugin_name = text_of(rng, 60);
    e->mcp_name = text_of(rng, 40, "_");
    e->dynamic_name = mcp::tool_name(e->plugin_id, e->mcp_name);
    e->server_name = "main";
    e->description = text_of(rng, mcp::kDescriptionBytes);
    e->schema_text = text_of(rng, mcp::kSchemaTextBytes, "\",\"");
    e->instructions = text_of(rng, mcp::kInstructionsBytes);
    out.push_back(std::move(e));
  }
  return out;
}

// Words may repeat within a query. The seed fixes the draw, so a 5-term query begins with the word
// of the 1-term query of the same seed.
std::string query_of(std::size_t terms, unsigned seed) {
  std::mt19937 rng(seed);
  std::string q;
  for (std::size_t i = 0; i < terms; ++i) q += (i ? " " : "") + words()[rng() % words().size()];
  return q;
}

// Takes the samples by value because it sorts them. There must be at least one, since ms.size() -
// 1 would wrap on an empty list.
void report(benchmark::State& state, std::vector<double> ms, const std::string& name) {
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  // In integer arithmetic 60 samples give index 59 and 10 give index 9, so with up to 100 samples
  // this is the slowest one.
  state.counters[name + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_RankTools(benchmark::State& state) {
  const auto tools = candidates(static_cast<std::size_t>(state.range(0)));
  const auto terms = static_cast<std::size_t>(state.range(1));
  // One ranking untimed first: it finds each entry's words, as the
  // anchor's table is filled before its timing (BM_RankToolsFirst times
  // that ranking).
  benchmark::DoNotOptimize(mcp::rank_tools(query_of(terms, 0), tools, false));
  std::vector<double> ms;
  std::size_t kept = 0;
  // Starts past the warm-up's seed 0 and at the same value as in BM_Fts5Bm25, so both run the same
  // queries in the same order.
  unsigned seed = 1;
  for (auto _ : state) {
    const std::string q = query_of(terms, seed++);
    // The query is built before this clock starts, so the percentiles cover the ranking alone,
    // while the framework's own time per iteration includes both.
    const auto t = Clock::now();
    auto ranked = mcp::rank_tools(q, tools, false);
    ms.push_back(since(t));
    kept += ranked.size();
    benchmark::DoNotOptimize(ranked);
  }
  report(state, ms, "rank");
  state.counters["kept_per_query"] = static_cast<double>(kept) / static_cast<double>(ms.size());
}

// The first ranking of a fresh catalogue, which also finds each entry's
// words (later rankings read them again).
void BM_RankToolsFirst(benchmark::State& state) {
  const auto terms = static_cast<std::size_t>(state.range(1));
  std::vector<double> ms;
  unsigned seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh entries each time, because a second ranking of the same ones would find their words
    // already there. They are freed at the end of the body with the framework's timer running; the
    // first_rank counters leave that out.
    const auto tools = candidates(static_cast<std::size_t>(state.range(0)));
    const std::string q = query_of(terms, seed++);
    state.ResumeTiming();
    const auto t = Clock::now();
    auto ranked = mcp::rank_tools(q, tools, false);
    ms.push_back(since(t));
    benchmark::DoNotOptimize(ranked);
  }
  report(state, ms, "first_rank");
}

void BM_Fts5Bm25(benchmark::State& state) {
  const auto tools = candidates(static_cast<std::size_t>(state.range(0)));
  const auto terms = static_cast<std::size_t>(state.range(1));
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE VIRTUAL TABLE tools USING fts5(plugin_id, plugin_name, mcp_name, dynamic_name, description, "
      "schema_text, instructions)");
  const auto fill = Clock::now();
  {
    // One transaction for all the rows, so the fill doesn't pay for a commit per row. Leaving the
    // scope without commit() would roll them back.
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db, "INSERT INTO tools VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (const auto& e : tools) {
      insert.bind(1, e->plugin_id);
      insert.bind(2, e->plugin_name);
      insert.bind(3, e->mcp_name);
      insert.bind(4, e->dynamic_name);
      insert.bind(5, e->description);
      insert.bind(6, e->schema_text);
      insert.bind(7, e->instructions);
      insert.exec();
      // A statement that has run must be reset before it takes the next row's values.
      insert.reset();
    }
    tx.commit();
  }
  // The table's filling, beside the first ranking of BM_RankToolsFirst.
  state.counters["fts5_fill_ms"] = since(fill);
  // The weights follow the column order: 3 for the first four columns, 1 for description,
  // schema_text and instructions. bm25() gives better matches lower numbers, so ascending order
  // puts the best first.
  SQLite::Statement query(db, "SELECT rowid FROM tools WHERE tools MATCH ? ORDER BY bm25(tools, 3, 3, 3, 3, 1, 1, 1)");
  std::vector<double> ms;
  std::size_t kept = 0;
  unsigned seed = 1;
  for (auto _ : state) {
    std::string q = query_of(terms, seed++);
    std::replace(q.begin(), q.end(), ' ', '\x01');
    std::string match;
    // Turns the words abc and de into "abc" OR "de", so a row with either one matches. At the last
    // word b is q.size(), a becomes one more, and the loop ends.
    for (std::size_t a = 0, b; a <= q.size(); a = b + 1) {
      b = q.find('\x01', a);
      if (b == std::string::npos) b = q.size();
      if (!match.empty()) match += " OR ";
      match += "\"" + q.substr(a, b - a) + "\"";
    }
    const auto t = Clock::now();
    query.bind(1, match);
    std::size_t rows = 0;
    while (query.executeStep()) ++rows;
    query.reset();
    ms.push_back(since(t));
    kept += rows;
  }
  report(state, ms, "fts5");
  state.counters["rows_per_query"] = static_cast<double>(kept) / static_cast<double>(ms.size());
}

void BM_CatalogServer(benchmark::State& state) {
  std::mt19937 rng(5);
  auto server = std::make_shared<mcp::Server>();
  server->plugin_id = "bench";
  server->server_name = "main";
  server->instructions = text_of(rng, 3000);
  for (int i = 0; i < 1000; ++i) {
    tavrin_platform::mcp::Tool t;
    t.name = "tool_" + std::to_string(i) + "_" + words()[rng() % words().size()];
    t.description = text_of(rng, 500);
    Json props = Json::object();
    while (tavrin_platform::to_compact(props).size() < 10 * 1024) {
      // The count of properties so far keeps each key unique even when a word repeats. A repeated
      // key would overwrite a property instead of growing the object towards 10 KB.
      props[words()[rng() % words().size()] + std::to_string(props.size())] =
          Json{{"type", "string"}, {"description", text_of(rng, 80)}};
    }
    t.input_schema = Json{{"type", "object"}, {"properties", std::move(props)}};
    t.raw = Json{{"name", t.name}, {"inputSchema", t.input_schema}};
    server->tools.push_back(std::move(t));
  }
  tavrin::plugins::Manifest manifest;
  manifest.id = "bench";
  manifest.name = "Bench";
  // Of the 1000 names, 111 start with tool_1: number 1, 10 to 19 and 100 to 199.
  manifest.tools.readonly = {"tool_1*"};
  std::vector<double> ms;
  std::vector<double> held;
  for (auto _ : state) {
    // New for each iteration, so that none meets the entries catalogued by the one before.
    auto tools = std::make_shared<mcp::TurnTools>(nullptr, "chat", "bot", tavrin::plugins::review::Trigger{}, false);
    // A reader that keeps taking the mutex sees how long it was held.
    std::atomic<bool> stop{false};
    // A plain double is enough: only the reader writes it while running, and this thread reads it
    // after join().
    double longest = 0;
    std::thread reader([&] {
      while (!stop.load()) {
        const auto t = Clock::now();
        { std::lock_guard g(tools->mutex); }
        longest = std::max(longest, since(t));
      }
    });
    const auto t = Clock::now();
    tools->catalog_server(manifest, server);
    ms.push_back(since(t));
    // Must come before join(), or the reader would loop for ever.
    stop = true;
    reader.join();
    held.push_back(longest);
    benchmark::DoNotOptimize(tools->state.catalog.size());
  }
  report(state, ms, "catalog");
  report(state, held, "mutex_wait");
}

}  // namespace

BENCHMARK(BM_RankTools)
    ->ArgsProduct({{100, 1000, 5000}, {1, 5, 10, 20}})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankToolsFirst)
    ->ArgsProduct({{100, 1000, 5000}, {1, 5, 10, 20}})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5Bm25)
    ->ArgsProduct({{100, 1000, 5000}, {1, 5, 10, 20}})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogServer)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
