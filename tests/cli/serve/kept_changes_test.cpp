// A real `tavrin serve` whose store fails under it the ways a user's does:
// another program holds its write lock, the disk is full, the lock is held
// through a kill -9. For every change the app asks for, and for a bot's
// streamed reply, what the daemon answered is what a restart finds: a
// change answered ok is there after a kill -9, one answered with an error
// is not, and a refused write is answered with an error that names it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/anthropic_replies.hpp"
#include "support/store_faults.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/plugins/mcp/catalog_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;
namespace fs = std::filesystem;

constexpr const char* kLocked = "Could not save the change: the database is locked by another program";

enum class Fault { Lock, FullDisk, LockThroughKill };

// The fault of one case, lifted once (by the test or by the log watcher).
struct FaultControl {
  Fault fault;
  SmallDisk* disk = nullptr;
  std::unique_ptr<StoreWriteLock> lock;
  std::mutex mu;
  bool lifted = false;

  void apply(const fs::path& store) {
    if (fault == Fault::FullDisk) {
      disk->fill();
    } else {
      lock = std::make_unique<StoreWriteLock>(store);
    }
  }
  void lift() {
    std::lock_guard g(mu);
    if (lifted) return;
    lifted = true;
    if (disk) disk->free();
    if (lock) lock->release();
  }
};

// Drains the daemon's log on a thread of its own until the process ends,
// and lifts the fault (unless told to keep it) at the first line that says
// a write of a message failed.
class FailureWatch {
 public:
  FailureWatch(TavrinProcess& serve, FaultControl& fault, bool lift) {
    thread_ = std::thread([fd = serve.err.read, &fault, lift, this] {
      std::string line;
      char c;
      bool told = false;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        const bool failed = line.find("keeping a message until the store takes it") != std::string::npos ||
                            line.find("storing transcript message") != std::string::npos;
        if (failed && !told) {
          told = true;
          if (lift) fault.lift();
          seen_.set_value();
        }
        line.clear();
      }
      if (!told) seen_.set_value();
    });
  }
  // Returns once the process has ended (its log with it).
  ~FailureWatch() { thread_.join(); }
  // Returns once the line came (or the log ended).
  void wait() { seen_.get_future().wait(); }

 private:
  std::promise<void> seen_;
  std::thread thread_;
};

// A home with three bots of this Device (Ada, Bea, Cyd), Ada's direct chat
// holding one unread reply, the group "Team" of Ada and Bea, a paused
// routine of Ada's and the plugin "kit" with a variable, served by a child
// process whose store waits 200 ms for another program's lock and whose
// Anthropic API root is the loopback provider.
struct KeptHome {
  fs::path home;
  TestHttpServer provider;
  std::unique_ptr<TavrinProcess> serve;
  // Reads the log of `serve` when it goes to a pipe.
  std::unique_ptr<FailureWatch> watch;
  std::unique_ptr<WsClient> client;
  std::vector<Json> seen;
  int next_id = 1;
  bool running = false;
  // Holds back the end of a streamed reply.
  Gate rest;
  std::string device, ada, bea, cyd, dm, group, routine;

  explicit KeptHome(fs::path at) : home(std::move(at)) {
    write_machine(home);
    auto app = load_app(home);
    device = *app->this_device_id();
    ada = new_bot(*app, "Ada").id;
    bea = new_bot(*app, "Bea").id;
    cyd = new_bot(*app, "Cyd").id;
    dm = app->dm_with(ada)->id;
    model::ChatMeta team;
    team.kind = "group";
    team.title = "Team";
    team.bot_ids = {ada, bea};
    group = app->create_chat(team)->id;
    model::Routine mail;
    mail.bot_id = ada;
    mail.name = "Mail";
    mail.schedule = "@hourly";
    mail.prompt = "Check";
    routine = app->insert_routine(mail)->id;
    app->upsert_message(bot_text(dm, ada, "Hello."), true);
    EXPECT_TRUE(app->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
                     c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
                   }).ok());
    install_plugin(*app, R"({"id":"kit","name":"Kit","version":"1","variables":[{"name":"TEAM"}]})");
  }

  // `log` keeps the daemon's log on a pipe for the caller to drain.
  void start(bool log = false) {
    ProcessOptions options;
    options.env = {{"TAVRIN_ANTHROPIC_BASE_URL", provider.url("")}, {"TAVRIN_STORE_BUSY_MS", "200"}};
    options.discard_stderr = !log;
    serve = std::make_unique<TavrinProcess>(serve_args(home, "0"), options);
    const auto port = serve->ready_port();
    if (port == 0) throw std::runtime_error("no readiness line: " + serve->ready);
    seen.clear();
    running = true;
    client = WsClient::connect(port);
  }
  void kill() {
    client.reset();
    serve->child->signal(SIGKILL);
    EXPECT_EQ(serve->wait().signal, SIGKILL);
    running = false;
    watch.reset();
  }
  ~KeptHome() {
    if (running) kill();
  }

  Json call(const std::string& method, const Json& params) { return request(*client, next_id++, method, params, seen); }
  Json snapshot() { return call("bootstrap", nullptr)["result"]; }
  // A part of the snapshot, by value (a loop over a part of a temporary
  // would outlive it).
  Json part(const std::string& pointer) { return snapshot().value(Json::json_pointer(pointer), Json::array()); }
  Json chat_in(const Json& snap, const std::string& id) {
    for (const auto& c : snap["chats"])
      if (c["id"] == id) return c;
    return nullptr;
  }
  Json bot_in(const Json& snap, const std::string& id) {
    for (const auto& b : snap["bots"])
      if (b["id"] == id) return b;
    return nullptr;
  }
  bool has_plugin(const std::string& id) {
    return call("plugins.detail", Json{{"runner_id", device}, {"plugin_id", id}}).contains("result");
  }
};

bool lists(const Json& list, const Json& value) {
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

// Whether an entry of `list` has `value` at `pointer`.
bool has_entry(const Json& list, const char* pointer, const Json& value) {
  for (const auto& e : list)
    if (e.value(Json::json_pointer(pointer), Json()) == value) return true;
  return false;
}

struct Answer {
  bool ok = false;
  std::string error;
};

Answer answer_of(const Json& reply) {
  if (reply.contains("result")) return {true, {}};
  return {false, reply.value("/error/message"_json_pointer, std::string("no error message: ") + reply.dump())};
}

struct Case {
  const char* name;
  // The change, asked for while the fault holds.
  std::function<Answer(KeptHome&, FaultControl&)> act;
  // Whether the change is there, asked of a served process.
  std::function<bool(KeptHome&)> present;
  // The change is kept in the store (not only in a file of its own), so a
  // held lock refuses it.
  bool in_store = true;
  // Its reply comes from a turn: the daemon's log is watched.
  bool streams = false;
};

Case asks(const char* name, std::string method, std::function<Json(KeptHome&)> params,
          std::function<bool(KeptHome&)> present, bool in_store = true) {
  return Case{name,
              [method, params](KeptHome& h, FaultControl&) { return answer_of(h.call(method, params(h))); },
              std::move(present), in_store};
}

// A reply streamed while the fault comes: its first paragraph is shown
// before, the rest comes once the fault holds. The answer is the turn's end.
Case streamed_reply() {
  Case c;
  c.name = "a streamed reply";
  c.streams = true;
  c.act = [](KeptHome& h, FaultControl& fault) {
    h.watch = std::make_unique<FailureWatch>(*h.serve, fault, fault.fault != Fault::LockThroughKill);
    fault.apply(h.home / "tavrin.sqlite3");
    h.rest.open();
    if (fault.fault == Fault::LockThroughKill) {
      h.watch->wait();
      // A round trip brings every event sent before it: the turn is not
      // reported finished while its reply is owed.
      h.call("hello", nullptr);
      bool finished = false;
      for (const auto& e : h.seen) finished = finished || e["event"] == "job.finished";
      h.kill();
      return Answer{finished, "the turn had not ended"};
    }
    h.client->call(h.next_id++, "hello");
    wait_event(*h.client, h.seen, [](const Json& e) { return e["event"] == "job.finished"; });
    return Answer{true, {}};
  };
  c.present = [](KeptHome& h) {
    const Json dm = h.chat_in(h.snapshot(), h.dm);
    for (const auto& m : dm["messages"]) {
      if (m["state"]["kind"] == "complete" && m["body"]["text"] == "Working on it.\n\nDone.") return true;
    }
    return false;
  };
  return c;
}

std::vector<Case> cases() {
  return {
      asks("chats.create", "chats.create", [](KeptHome& h) { return Json{{"bot_ids", {h.ada, h.bea}}, {"title", "Plans"}}; },
           [](KeptHome& h) { return has_entry(h.part("/chats"), "/title", "Plans"); }),
      asks("chats.rename", "chats.rename", [](KeptHome& h) { return Json{{"chat_id", h.group}, {"title", "Crew"}}; },
           [](KeptHome& h) { return h.chat_in(h.snapshot(), h.group)["title"] == "Crew"; }),
      asks("chats.pin", "chats.pin", [](KeptHome& h) { return Json{{"chat_id", h.group}, {"pinned", true}}; },
           [](KeptHome& h) { return h.chat_in(h.snapshot(), h.group)["is_pinned"] == true; }),
      asks("chats.set_owner", "chats.set_owner", [](KeptHome& h) { return Json{{"chat_id", h.group}, {"bot_id", h.bea}}; },
           [](KeptHome& h) { return h.chat_in(h.snapshot(), h.group)["owner_bot_id"] == h.bea; }),
      asks("chats.add_bot", "chats.add_bot", [](KeptHome& h) { return Json{{"chat_id", h.group}, {"bot_id", h.cyd}}; },
           [](KeptHome& h) {
             const Json team = h.chat_in(h.snapshot(), h.group);
             bool noticed = false;
             for (const auto& m : team["messages"]) noticed = noticed || m["body"]["text"] == "Cyd joined the chat.";
             // The chat's change and its notice are kept together or not at all.
             EXPECT_EQ(lists(team["bot_ids"], h.cyd), noticed) << team.dump();
             return lists(team["bot_ids"], h.cyd);
           }),
      asks("chats.remove_bot", "chats.remove_bot", [](KeptHome& h) { return Json{{"chat_id", h.group}, {"bot_id", h.bea}}; },
           [](KeptHome& h) { return !lists(h.chat_in(h.snapshot(), h.group)["bot_ids"], h.bea); }),
      asks("chats.mark_read", "chats.mark_read", [](KeptHome& h) { return Json{{"chat_id", h.dm}}; },
           [](KeptHome& h) { return h.chat_in(h.snapshot(), h.dm)["unread_count"] == 0; }),
      asks("chats.delete", "chats.delete", [](KeptHome& h) { return Json{{"chat_id", h.group}}; },
           [](KeptHome& h) { return h.chat_in(h.snapshot(), h.group).is_null(); }),
      asks("chats.send", "chats.send", [](KeptHome& h) { return Json{{"chat_id", h.dm}, {"text", "Are you there?"}}; },
           [](KeptHome& h) {
             return has_entry(h.chat_in(h.snapshot(), h.dm)["messages"], "/body/text", "Are you there?");
           }),
      asks("bots.create", "bots.create", [](KeptHome& h) { return Json{{"name", "Dot"}, {"runner_id", h.device}}; },
           [](KeptHome& h) { return has_entry(h.part("/bots"), "/name", "Dot"); }),
      asks("bots.update", "bots.update", [](KeptHome& h) { return Json{{"id", h.ada}, {"name", "Ada Two"}}; },
           [](KeptHome& h) { return h.bot_in(h.snapshot(), h.ada)["name"] == "Ada Two"; }),
      asks("bots.delete", "bots.delete", [](KeptHome& h) { return Json{{"id", h.bea}}; },
           [](KeptHome& h) { return h.bot_in(h.snapshot(), h.bea).is_null(); }),
      asks("routines.create", "routines.create",
           [](KeptHome& h) {
             return Json{{"bot_id", h.ada}, {"name", "News"}, {"schedule", "@daily"}, {"prompt", "Read"}, {"enabled", false}};
           },
           [](KeptHome& h) { return has_entry(h.part("/routines"), "/name", "News"); }),
      asks("routines.update", "routines.update", [](KeptHome& h) { return Json{{"id", h.routine}, {"name", "Post"}}; },
           [](KeptHome& h) {
             for (const auto& r : h.part("/routines"))
               if (r["id"] == h.routine) return r["name"] == "Post";
             return false;
           }),
      asks("routines.delete", "routines.delete", [](KeptHome& h) { return Json{{"id", h.routine}}; },
           [](KeptHome& h) { return !has_entry(h.part("/routines"), "/id", h.routine); }),
      asks("device.rename", "device.rename", [](KeptHome&) { return Json{{"name", "Desk"}}; },
           [](KeptHome& h) {
             const Json snap = h.snapshot();
             bool listed = false;
             for (const auto& d : snap["devices"]) listed = listed || (d["id"] == h.device && d["name"] == "Desk");
             return listed;
           }),
      asks("auto_review.set", "auto_review.set",
           [](KeptHome&) { return Json{{"is_enabled", true}, {"rules", {{{"text", "never push"}, {"behavior", "ask"}}}}}; },
           [](KeptHome& h) { return has_entry(h.part("/auto_review/rules"), "/text", "never push"); }),
      asks("config.set", "config.set", [](KeptHome&) { return Json{{"relay_url", "http://127.0.0.1:1"}}; },
           [](KeptHome& h) { return h.call("hello", nullptr)["result"]["relay_url"] == "http://127.0.0.1:1"; },
           false),
      asks("plugins.install", "plugins.install",
           [](KeptHome& h) {
             return Json{{"runner_id", h.device}, {"manifest",
                          {{"id", "pad"},
                           {"name", "Pad"},
                           {"version", "1"},
                           {"servers", {{"s", {{"type", "stdio"}, {"command", "x"}}}}}}}};
           },
           [](KeptHome& h) { return h.has_plugin("pad"); }, false),
      asks("plugins.set_variables", "plugins.set_variables",
           [](KeptHome& h) { return Json{{"runner_id", h.device}, {"plugin_id", "kit"}, {"variables", {{"TEAM", "core"}}}}; },
           [](KeptHome& h) {
             const Json detail = h.call("plugins.detail", Json{{"runner_id", h.device}, {"plugin_id", "kit"}});
             return detail.dump().find("\"core\"") != std::string::npos;
           },
           false),
      asks("plugins.uninstall", "plugins.uninstall",
           [](KeptHome& h) { return Json{{"runner_id", h.device}, {"plugin_id", "kit"}}; },
           [](KeptHome& h) { return !h.has_plugin("kit"); }, false),
      streamed_reply(),
  };
}

// One case under one fault: the answer, then what memory and a restart
// after a kill -9 show.
void run_case(const Case& c, Fault fault) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  std::unique_ptr<SmallDisk> disk;
  if (fault == Fault::FullDisk) {
    disk = std::make_unique<SmallDisk>(dir / "home", 16 << 20);
    if (!disk->mounted()) GTEST_SKIP() << disk->problem();
  }
  // Before the home: the log watcher may lift it until the process ends.
  FaultControl control{fault, disk.get()};
  KeptHome h(dir / "home");
  if (c.streams) {
    ScriptedResponse reply = ScriptedResponse::sse(anthropic_events({"Working on it.\n\n", "Done."}));
    // From the second paragraph on, the reply waits for the fault.
    reply.chunks.at(3).gate = h.rest;
    h.provider.enqueue(std::move(reply));
  }
  h.start(c.streams);
  if (c.streams) {
    ASSERT_TRUE(h.call("chats.send", Json{{"chat_id", h.dm}, {"text", "Take your time"}}).contains("result"));
    // The first paragraph is stored and shown while the model streams.
    wait_event(*h.client, h.seen, [](const Json& e) {
      const Json m = e.value("/data/message"_json_pointer, Json());
      return m.is_object() && m["state"]["kind"] == "streaming";
    });
  }
  if (!c.streams) control.apply(h.home / "tavrin.sqlite3");
  const std::size_t events_before = h.seen.size();
  const Answer answer = c.act(h, control);
  if (!answer.ok && !c.streams) {
    // A refused change is not announced: no event came before its reply.
    for (std::size_t i = events_before; i < h.seen.size(); ++i) ADD_FAILURE() << h.seen[i].dump();
  }
  if (fault == Fault::Lock && !c.streams) {
    if (c.in_store) {
      EXPECT_EQ(answer.error, kLocked);
    }
    // What memory holds is what was answered.
    EXPECT_EQ(c.present(h), answer.ok) << answer.error;
  }
  if (fault == Fault::FullDisk && !answer.ok) {
    // What failed is named: the store, or the file that keeps the change.
    EXPECT_TRUE(answer.error == "Could not save the change: the disk is full" ||
                answer.error.find("No space left on device") != std::string::npos)
        << answer.error;
  }
  if (fault != Fault::LockThroughKill) control.lift();
  if (h.running) h.kill();
  control.lift();
  h.start();
  EXPECT_EQ(c.present(h), answer.ok) << (answer.ok ? "answered ok" : "answered: " + answer.error);
}

TEST(KeptChanges, WhileAnotherProgramHoldsTheStoreLock) {
  for (const auto& c : cases()) run_case(c, Fault::Lock);
}

TEST(KeptChanges, OnAFullDisk) {
  for (const auto& c : cases()) {
    run_case(c, Fault::FullDisk);
    if (IsSkipped()) return;
  }
}

TEST(KeptChanges, WithTheLockHeldThroughAKill) {
  for (const auto& c : cases()) run_case(c, Fault::LockThroughKill);
}

}  // namespace
}  // namespace tavrin_test
