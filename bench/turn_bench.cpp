// A bot's turn in the real serving process against the loopback provider,
// driven over the WebSocket as the app drives it: "chats.send" to the first
// event of the reply, to its first "message.updated" and to "job.finished",
// and how many message rows the turn writes per 1000 streamed tokens; a
// reply of many quick paragraphs, each published on its own: the serving
// process's CPU time per paragraph, beside the CPU time a bare Beast
// WebSocket takes to send the same frames over loopback, and the floor of
// that publication: the send and the rest of what it cannot do without
// (the record's JSON, the message row's write, the relay blob's encryption
// and its outbox row's write), each measured; and the process's
// resident size when idle, after replies
// streamed to ten watching connections (of 1000 tokens, and one of 3000
// quick paragraphs, also with a connection that never reads), and ten
// seconds after that work ended.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "cli/relay/crypto.hpp"
#include "cli/local_store/local_store.hpp"
#include "cli/model/message.hpp"
#include "serve_binary.hpp"
#include "support/anthropic_replies.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin_platform::Json;

// A reply of `tokens` text deltas of one word each: a sentence every 12
// words, a paragraph every 5 sentences.
std::vector<std::string> prose(int tokens) {
  std::vector<std::string> out;
  for (int i = 1; i <= tokens; ++i) {
    std::string d = i % 12 == 1 ? "Word" : " word";
    if (i % 60 == 0) {
      d += ".\n\n";
    } else if (i % 12 == 0) {
      d += ".";
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A served home with one bot on this Device whose Anthropic key and API
// root point at the loopback provider.
struct Served {
  tavrin_test::TempHome home{"tavrin-bench"};
  tavrin_test::TestHttpServer provider;
  std::unique_ptr<tavrin_test::TavrinProcess> serve;
  std::unique_ptr<tavrin_test::WsClient> client;
  std::vector<Json> seen;
  std::vector<std::string> frames;  // the texts of `seen` read during a turn
  std::string chat_id;
  std::uint16_t port = 0;
  int next_id = 1;

  Served() {
    // An identity gives this Device its id, so it can run bots.
    tavrin_test::ProcessOptions options;
    options.program = tavrin_bench::serve_binary();
    tavrin_test::TavrinProcess identity({"--home", home.path().string(), "--port", "1", "identity", "new"}, options);
    if (identity.finish() != 0) throw std::runtime_error("identity new: " + identity.stderr_text);
    provider.on("/v1/models", tavrin_test::ScriptedResponse::json(200, R"({"data":[]})"));
    options.env = {{"TAVRIN_ANTHROPIC_BASE_URL", provider.url("")}};
    options.discard_stderr = true;
    serve = std::make_unique<tavrin_test::TavrinProcess>(tavrin_test::serve_args(home.path(), "0"), options);
    port = serve->ready_port();
    if (port == 0) throw std::runtime_error("no readiness line");
    client = tavrin_test::WsClient::connect(port);
    call("device.rename", Json{{"name", "Bench"}});
    const std::string device = call("hello", nullptr)["result"]["device_id"];
    const Json connected = call("providers.connect_anthropic", Json{{"api_key", "sk-bench"}});
    if (!connected.contains("result")) throw std::runtime_error("connect: " + connected.dump());
    const Json made =
        call("bots.create", Json{{"name", "Ada"}, {"runner_id", device}, {"provider", "anthropic"}});
    if (!made.contains("result")) throw std::runtime_error("bots.create: " + made.dump());
    chat_id = made["result"]["chat_id"];
  }
  ~Served() {
    client.reset();
    serve.reset();
  }
  Json call(const std::string& method, const Json& params) {
    return tavrin_test::request(*client, next_id++, method, params, seen);
  }
};

struct TurnTimes {
  double first_message_ms = 0;  // the reply's first event
  double first_updated_ms = 0;  // its first "message.updated"
  double finished_ms = 0;
  int writes = 0;  // message rows added or changed
};

TurnTimes one_turn(Served& s) {
  s.seen.clear();
  s.frames.clear();
  TurnTimes t;
  const auto t0 = Clock::now();
  const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  s.call("chats.send", Json{{"chat_id", s.chat_id}, {"text", "tell me"}});
  std::size_t read = 0;
  for (;;) {
    while (read < s.seen.size()) {
      const Json& e = s.seen[read++];
      const std::string name = e["event"];
      if (name == "message.added" || name == "message.updated") {
        ++t.writes;
        if (e["data"]["message"]["author"]["kind"] == "bot") {
          if (t.first_message_ms == 0) t.first_message_ms = ms();
          if (name == "message.updated" && t.first_updated_ms == 0) t.first_updated_ms = ms();
        }
      } else if (name == "job.finished") {
        t.finished_ms = ms();
        return t;
      }
    }
    auto text = s.client->read_text();
    if (!text) throw std::runtime_error("the connection ended during the turn");
    s.seen.push_back(tavrin_platform::parse_json(*text));
    s.frames.push_back(std::move(*text));
  }
}

void report(benchmark::State& state, std::vector<double> v, const char* name) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[std::string(name) + "_p50_ms"] = v[v.size() / 2];
  state.counters[std::string(name) + "_p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_ChatsSendToReply(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  Served s;
  std::vector<double> first, updated, finished;
  double writes = 0;
  for (auto _ : state) {
    s.provider.enqueue(tavrin_test::ScriptedResponse::sse(tavrin_test::anthropic_events(prose(tokens))));
    const auto t = one_turn(s);
    first.push_back(t.first_message_ms);
    if (t.first_updated_ms > 0) updated.push_back(t.first_updated_ms);
    finished.push_back(t.finished_ms);
    // The user's message is one of the writes; the turn made the rest.
    writes += t.writes - 1;
  }
  report(state, first, "first_message");
  report(state, updated, "first_updated");
  report(state, finished, "job_finished");
  state.counters["store_writes_per_1k_tokens"] = writes / static_cast<double>(state.iterations()) * 1000.0 / tokens;
}
BENCHMARK(BM_ChatsSendToReply)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

namespace {

// The CPU time the process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The anchor: the CPU time, in seconds, that a bare Beast WebSocket on
// loopback takes to send `frames` to the same client, which reads them all.
double bare_send_cpu_seconds(const std::vector<std::string>& frames) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  double cpu = 0;
  std::thread sender([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    // One frame per message, as the daemon sends them.
    ws.auto_fragment(false);
    const double t0 = thread_cpu_seconds();
    for (const auto& f : frames) {
      ws.text(true);
      ws.write(asio::buffer(f));
    }
    cpu = thread_cpu_seconds() - t0;
  });
  auto client = tavrin_test::WsClient::connect(acceptor.local_endpoint().port());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!client->read_text()) break;
  }
  sender.join();
  return cpu;
}

// The irreducible work of publishing each streamed version of a reply beyond
// its send, in CPU seconds: its record's JSON made once, the relay blob's
// JSON encrypted, that text written to the store's message row and the blob
// to its outbox row, both writes in one commit (as the daemon makes them)
// into a store file of the daemon's schema, by prepared statements. The
// versions are the replies the app got in `frames`.
struct PublishFloor {
  double encode = 0;
  double store_write = 0;
  double blob_encrypt = 0;
  double blob_write = 0;
};

PublishFloor publish_floor(const std::vector<std::string>& frames) {
  using tavrin::model::ChatBlob;
  using tavrin::model::Message;
  namespace record = tavrin_platform::record;
  std::vector<Message> versions;
  for (const auto& f : frames) {
    const Json e = tavrin_platform::parse_json(f);
    if (e["event"] != "message.updated" || e["data"]["message"]["author"]["kind"] != "bot") continue;
    versions.push_back(record::from_value<Message>(e["data"]["message"]));
  }
  PublishFloor floor;
  if (versions.empty()) return floor;
  tavrin_test::TempDir dir("tavrin-bench-floor");
  const auto path = dir.path() / "tavrin.sqlite3";
  { auto made = tavrin::local_store::LocalStore::open(path); }
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  db.exec("PRAGMA synchronous = NORMAL");
  db.exec("INSERT INTO messages VALUES ('m', 'c', 1, 1.0, 1.0, 'bot', 'b', 'text', 0, 1, '{}');"
          "INSERT INTO outbox (id, kind, ciphertext, slot_name) VALUES ('o', 'chat', x'00', 's')");
  SQLite::Statement row(db, "UPDATE messages SET message_json = ?1 WHERE id = 'm'");
  SQLite::Statement blob(db, "UPDATE outbox SET ciphertext = ?1 WHERE id = 'o'");
  tavrin::keys::Key32 key{};
  key.fill(7);
  for (auto& m : versions) {
    double t = thread_cpu_seconds();
    const std::string json = record::to_text(m);
    floor.encode += thread_cpu_seconds() - t;
    t = thread_cpu_seconds();
    auto ct = tavrin::crypto::encrypt_json(key, "chat", ChatBlob{ChatBlob::Upsert{std::move(m)}});
    floor.blob_encrypt += thread_cpu_seconds() - t;
    if (!ct) throw std::runtime_error("encrypting: " + ct.message());
    // The row's write takes the transaction's start, the blob's its commit.
    t = thread_cpu_seconds();
    SQLite::Transaction tx(db);
    row.bindNoCopy(1, json);
    row.exec();
    row.reset();
    floor.store_write += thread_cpu_seconds() - t;
    t = thread_cpu_seconds();
    blob.bindNoCopy(1, ct->data(), static_cast<int>(ct->size()));
    blob.exec();
    blob.reset();
    tx.commit();
    floor.blob_write += thread_cpu_seconds() - t;
  }
  return floor;
}

// Every delta ends a paragraph, so each one is published as it comes.
void BM_QuickParagraphs(benchmark::State& state) {
  const int paragraphs = static_cast<int>(state.range(0));
  std::vector<std::string> deltas;
  for (int i = 1; i <= paragraphs; ++i) deltas.push_back("Paragraph " + std::to_string(i) + " is short.\n\n");
  Served s;
  double cpu = 0;
  double bare = 0;
  PublishFloor floor;
  std::size_t frames = 0;
  for (auto _ : state) {
    s.provider.enqueue(tavrin_test::ScriptedResponse::sse(tavrin_test::anthropic_events(deltas)));
    const double before = cpu_seconds(s.serve->child->pid());
    one_turn(s);
    cpu += cpu_seconds(s.serve->child->pid()) - before;
    bare += bare_send_cpu_seconds(s.frames);
    // The floor is the bench's own work: outside the turn's time.
    state.PauseTiming();
    const auto f = publish_floor(s.frames);
    state.ResumeTiming();
    floor.encode += f.encode;
    floor.store_write += f.store_write;
    floor.blob_encrypt += f.blob_encrypt;
    floor.blob_write += f.blob_write;
    frames += s.frames.size();
  }
  const double per_paragraph = 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(paragraphs));
  state.counters["daemon_cpu_us_per_paragraph"] = cpu * per_paragraph;
  state.counters["bare_ws_send_cpu_us_per_paragraph"] = bare * per_paragraph;
  state.counters["floor_encode_us_per_paragraph"] = floor.encode * per_paragraph;
  state.counters["floor_store_write_us_per_paragraph"] = floor.store_write * per_paragraph;
  state.counters["floor_blob_encrypt_us_per_paragraph"] = floor.blob_encrypt * per_paragraph;
  state.counters["floor_blob_write_us_per_paragraph"] = floor.blob_write * per_paragraph;
  // The floor: the bare send and the work above.
  state.counters["floor_us_per_paragraph"] =
      (bare + floor.encode + floor.store_write + floor.blob_encrypt + floor.blob_write) * per_paragraph;
  state.counters["frames_per_paragraph"] = static_cast<double>(frames) * per_paragraph / 1e6;
}
BENCHMARK(BM_QuickParagraphs)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Connections beside the app's that read every event, each on a thread of
// its own, counting the turns they saw end.
struct Watchers {
  std::vector<std::unique_ptr<tavrin_test::WsClient>> clients;
  std::vector<std::thread> readers;
  std::atomic<int> finished{0};

  Watchers(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) clients.push_back(tavrin_test::WsClient::connect(port));
    for (auto& c : clients)
      readers.emplace_back([this, c = c.get()] {
        while (auto text = c->read_text()) {
          if (text->find(R"("event":"job.finished")") != std::string::npos) ++finished;
        }
      });
  }
  // Until every watcher saw `turns` turns end.
  void wait_finished(int turns) const {
    while (finished.load() < turns * static_cast<int>(clients.size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The readers end when the killed process's sockets close.
  void join() {
    for (auto& r : readers) r.join();
  }
};

// The resident size before `work` (idle), once every watcher saw its turns
// end, and ten seconds later, as counters of `state`.
template <class Work>
void resident_around(benchmark::State& state, pid_t pid, Watchers& watchers, Work work) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state.counters["idle_MiB"] = rss_mib(pid);
  int turns = 0;
  for (auto _ : state) turns += work();
  watchers.wait_finished(turns);
  state.counters["after_MiB"] = rss_mib(pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  state.counters["after_10s_MiB"] = rss_mib(pid);
}

// Ten more connections read every event while replies of 1000 tokens
// stream; the counters give the resident size before, right after the last
// reply and ten seconds later.
void BM_ResidentAfterStreamingTo10Clients(benchmark::State& state) {
  Served s;
  Watchers watchers(s.port, 10);
  resident_around(state, s.serve->child->pid(), watchers, [&s] {
    for (int i = 0; i < 20; ++i) {
      s.provider.enqueue(tavrin_test::ScriptedResponse::sse(tavrin_test::anthropic_events(prose(1000))));
      one_turn(s);
    }
    return 20;
  });
  s.serve.reset();
  watchers.join();
}
BENCHMARK(BM_ResidentAfterStreamingTo10Clients)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Heavier: ten more connections read every event of one reply of 3000
// paragraphs, each published on its own (the whole reply so far, at every
// paragraph); with the argument 1, one more connection never reads at all
// (it stays open, as a frozen window's would, and closes at the end). The
// resident size idle, once every watcher saw the turn end, ten seconds after
// that and, with the connection that never reads, once it has closed.
void BM_ResidentAfterQuickParagraphsTo10Clients(benchmark::State& state) {
  const bool never_reads = state.range(0) != 0;
  std::vector<std::string> deltas;
  for (int i = 1; i <= 3000; ++i) deltas.push_back("Paragraph " + std::to_string(i) + " is short.\n\n");
  Served s;
  Watchers watchers(s.port, 10);
  std::unique_ptr<tavrin_test::WsClient> stalled;
  if (never_reads) {
    tavrin_test::WsClientOptions small;
    small.receive_buffer = 4096;
    stalled = tavrin_test::WsClient::connect(s.port, small);
  }
  const pid_t pid = s.serve->child->pid();
  resident_around(state, pid, watchers, [&s, &deltas] {
    s.provider.enqueue(tavrin_test::ScriptedResponse::sse(tavrin_test::anthropic_events(deltas)));
    one_turn(s);
    return 1;
  });
  if (stalled) {
    // What it held back goes with it.
    stalled.reset();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["after_it_closed_MiB"] = rss_mib(pid);
  }
  s.serve.reset();
  watchers.join();
}
BENCHMARK(BM_ResidentAfterQuickParagraphsTo10Clients)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
