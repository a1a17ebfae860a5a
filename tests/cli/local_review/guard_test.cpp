#include "cli/local_review/guard.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "../env_guard.hpp"
#include "tests/cli/plugins/mcp/question_fixtures.hpp"
#include "support/anthropic_replies.hpp"
#include "../turns/turn_fixtures.hpp"
#include "cli/api/dispatch.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/routines/operations.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/turns/turn_job.hpp"
#include "platform/runtime.hpp"
#include "support/spawned.hpp"

namespace tavrin_test {
namespace {

namespace lr = tavrin::local_review;
namespace mcp = tavrin::plugins::mcp;
using tavrin_agent::agent_loop::BeforeToolCallResult;
using tavrin_platform::Json;

struct GuardFixture : TurnFixture {
  EnvGuard env;
  TestHttpServer server;
  ManualTimer timer;
  app::EventReceiver events = app->subscribe();
  app::EventReceiver log = app->subscribe();
  TempDir work;

  GuardFixture() {
    timer.install(*app);
    env.unset("TAVRIN_ANTHROPIC_MODEL");
    env.set("TAVRIN_ANTHROPIC_BASE_URL", server.url(""));
    auto saved = app->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
      c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
    });
    EXPECT_TRUE(saved.ok());
  }
  void auto_review(bool on, std::vector<model::AutoReviewRule> rules = {}) {
    app->set_auto_review(model::AutoReview{on, std::move(rules)});
  }
  // A bash card of `call_id`, registered as the turn engine does.
  std::string card_for(const std::string& call_id, const std::string& command) {
    model::Body::Tool tool;
    tool.name = "bash";
    tool.call_id = call_id;
    tool.is_running = true;
    model::CommandRun run;
    run.command = command;
    run.state = "running";
    tool.run = run;
    auto card = model::Message::create(chat.id, model::Author::bot(bot.id), model::Body{std::move(tool)});
    app->upsert_message(card, false);
    tavrin::shell::sessions(*app).begin(chat.id, bot.id, call_id, card.id);
    return card.id;
  }
  tavrin_platform::JoinHandle<lr::Verdict> check(const std::string& tool, Json args, bool from_routine = false,
                                                 tavrin_platform::CancellationToken cancel = {},
                                                 const std::string& call_id = "call-1",
                                                 std::optional<std::filesystem::path> workdir = std::nullopt) {
    tavrin_agent::types::ToolCall call{call_id, tool, std::move(args)};
    return tavrin_platform::spawn(runtime().executor(),
                                  lr::before_tool_call(app, chat.id, bot, {"msg-none", std::nullopt},
                                                       workdir.value_or(work.path()), from_routine, std::move(call),
                                                       cancel));
  }
  model::CommandRun run_of(const std::string& card_id) {
    auto m = app->message(chat.id, card_id);
    return *std::get<model::Body::Tool>(m->body.value).run;
  }
  // The card's run once it reads `state`.
  model::CommandRun card_reads(const std::string& card_id, const std::string& state) {
    auto m = run(next_message(events, [&](const model::Message& m) {
      auto* t = std::get_if<model::Body::Tool>(&m.body.value);
      return m.id == card_id && t && t->run && t->run->state == state;
    }));
    return *std::get<model::Body::Tool>(m.body.value).run;
  }
  // The card states written since the card was made, in order.
  std::vector<std::string> states(const std::string& card_id) {
    std::vector<std::string> out;
    for (const auto& e : drain(log)) {
      if (auto* u = std::get_if<tavrin::events::MessageUpdated>(&e.value); u && u->message.id == card_id) {
        out.push_back(std::get<model::Body::Tool>(u->message.body.value).run->state);
      }
    }
    return out;
  }
};

std::optional<std::string> reason(const lr::Verdict& v) {
  if (!v || !v->block) return std::nullopt;
  return v->reason;
}

TEST(Guard, CommandSummary) {
  EXPECT_EQ(lr::command_summary("  ls   -la\n\tsrc "), "$ ls -la src");
  EXPECT_EQ(lr::command_summary(std::string(180, 'a')), "$ " + std::string(180, 'a'));
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "é";
  // Characters are counted, not bytes: 90 two-byte characters, a blank, 89 more.
  EXPECT_EQ(lr::command_summary(accents + " " + std::string(100, 'b')),
            "$ " + accents + " " + std::string(89, 'b') + "…");
  EXPECT_EQ(lr::command_summary(""), "$ ");
  EXPECT_TRUE(lr::dismissed("x").terminate);
}

TEST(Guard, OtherToolsAndInterruptsRunUnchecked) {
  GuardFixture f;
  f.auto_review(false);
  EXPECT_FALSE(run(f.check("read", Json{{"path", "/etc/passwd"}}).join()));
  EXPECT_FALSE(run(f.check("bash_input", Json{{"session_id", "s-1"}, {"text", "\u0003"}}).join()));
  // A session this bot does not have in this chat: the tool reports it.
  EXPECT_FALSE(run(f.check("bash_input", Json{{"session_id", "s-none"}, {"text", "yes"}}).join()));
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(Guard, StaticChecksOnlyWithAutoReviewOn) {
  GuardFixture f;
  f.auto_review(true);
  const auto card = f.card_for("call-1", "ls -la");
  EXPECT_FALSE(run(f.check("bash", Json{{"command", "ls -la"}}).join()));
  EXPECT_EQ(f.states(card), std::vector<std::string>{});  // never "checking"
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(Guard, UnattendedRefusals) {
  const struct {
    bool auto_review;
    std::optional<std::string> model;
    std::string text;
    std::optional<std::string> card_reason;
  } cases[] = {
      {false, std::nullopt,
       "bash needs the user's permission (Auto-review is off, so every command asks), and nobody is here to give "
       "it. Report what you would do; the user can add an Auto-review rule allowing it.",
       std::nullopt},
      {true, std::string(R"({"verdict":"ask","reason":"It deletes files.","rule":"delete build output in ~/w"})"),
       "bash needs the user's permission (It deletes files.), and nobody is here to give it. Report what you would "
       "do; the user can add an Auto-review rule allowing it, such as “delete build output in ~/w”.",
       std::string("It deletes files.")},
  };
  for (const auto& c : cases) {
    GuardFixture f;
    f.auto_review(c.auto_review);
    if (c.model) f.server.enqueue(anthropic_reply(*c.model));
    const auto card = f.card_for("call-1", "rm -rf build");
    auto v = run(f.check("bash", Json{{"command", "rm -rf build"}}, true).join());
    EXPECT_EQ(reason(v), c.text);
    EXPECT_FALSE(v->terminate);
    EXPECT_EQ(f.states(card), (std::vector<std::string>{"checking", "denied"}));
    const auto r = f.run_of(card);
    EXPECT_EQ(r.reason, c.card_reason);
    EXPECT_EQ(r.outcome, std::optional<std::string>("Needs your permission, and nobody was here to give it"));
    EXPECT_EQ(r.device, std::optional<std::string>(this_device(*f.app).name));
  }
  GuardFixture f;
  f.auto_review(false);
  auto v = run(f.check("bash_input", Json{{"session_id", "s-1"}, {"text", "y"}}, true).join());
  EXPECT_FALSE(v);  // no such session: nothing to type into
}

// How a question on a card ends, and what the card and the model read.
TEST(Guard, CardSequences) {
  enum class End { allow, always, deny, dismiss, stop, expire, written_before };
  const std::string suggestion = "delete build output in ~/w";
  const struct {
    End end;
    bool with_rule;
    std::vector<std::string> states;
    std::optional<std::string> text;
    bool terminate;
    std::optional<std::string> rule_after;
    std::string decision;
  } cases[] = {
      {End::allow, true, {"checking", "asking", "running"}, std::nullopt, false, std::nullopt, "allowed"},
      {End::always, true, {"checking", "asking", "running"}, std::nullopt, false, suggestion, "always"},
      {End::deny, false, {"checking", "asking", "denied"},
       std::string("The user did not allow bash. Do not retry it; ask what they want instead."), false, std::nullopt,
       "denied"},
      {End::stop, false, {"checking", "asking", "stopped"},
       std::string("The user did not allow bash. Do not retry it; ask what they want instead."), false, std::nullopt,
       "denied"},
      {End::expire, false, {"checking", "asking", "expired"},
       std::string("Nobody answered the permission request for bash in time. Say what you needed and stop."), false,
       std::nullopt, "expired"},
      {End::dismiss, false, {"checking", "asking", "dismissed"},
       std::string("The user sent a new message instead of answering, so bash did not run. Follow that message; "
                   "run the command again only if it still fits."),
       true, std::nullopt, "dismissed"},
      {End::written_before, false, {"checking", "dismissed"},
       std::string("The user sent a new message instead of answering, so bash did not run. Follow that message; "
                   "run the command again only if it still fits."),
       true, std::nullopt, "dismissed"},
  };
  for (const auto& c : cases) {
    GuardFixture f;
    f.auto_review(true);
    f.server.enqueue(anthropic_reply(
        c.with_rule ? R"({"verdict":"ask","reason":"It deletes files.","rule":"delete build output in ~/w"})"
                    : R"({"verdict":"ask","reason":"It deletes files."})"));
    std::optional<tavrin_agent::agent::AgentMessageQueue> queue;
    if (c.end == End::written_before) {
      queue = tavrin_agent::agent::AgentMessageQueue::create(true);
      queue->push(tavrin_agent::types::UserMessage::text("stop that"));
      f.app->register_steering_queue(f.chat.id, "job-1", *queue);
    }
    tavrin_platform::CancellationToken cancel;
    const auto card = f.card_for("call-1", "rm -rf build");
    const auto rules_before = f.app->auto_review().rules.size();
    auto checked = f.check("bash", Json{{"command", "rm -rf build"}, {"description", "clean"}}, false, cancel);
    if (c.end != End::written_before) {
      const auto asking = f.card_reads(card, "asking");
      EXPECT_EQ(asking.reason, std::optional<std::string>("It deletes files."));
      EXPECT_EQ(asking.rule, c.with_rule ? std::optional<std::string>(suggestion) : std::nullopt);
      switch (c.end) {
        case End::allow: EXPECT_TRUE(mcp::answer(*f.app, card, mcp::Decision::Allow)); break;
        case End::always: EXPECT_TRUE(mcp::answer(*f.app, card, mcp::Decision::Always)); break;
        case End::deny: EXPECT_TRUE(mcp::answer(*f.app, card, mcp::Decision::Deny)); break;
        case End::dismiss: mcp::dismiss_questions(*f.app, f.chat.id); break;
        case End::stop: cancel.cancel(); break;
        case End::expire: f.timer.fire(); break;
        case End::written_before: break;
      }
    }
    auto v = run(checked.join());
    EXPECT_EQ(reason(v), c.text);
    EXPECT_EQ(v && v->terminate, c.terminate);
    EXPECT_EQ(f.states(card), c.states);
    const auto r = f.run_of(card);
    EXPECT_EQ(r.decision, std::optional<std::string>(c.decision));
    EXPECT_EQ(r.rule, c.rule_after);
    const auto rules = f.app->auto_review().rules;
    if (c.end == End::always) {
      ASSERT_EQ(rules.size(), rules_before + 1);
      EXPECT_EQ(rules.back().text, suggestion);
      EXPECT_EQ(rules.back().behavior, "allow");
      EXPECT_FALSE(rules.back().tool);
      EXPECT_EQ(rules.back().id.size(), 36u);
    } else {
      EXPECT_EQ(rules.size(), rules_before);
    }
    EXPECT_EQ(open_questions(*f.app), 0u);
    if (queue) f.app->unregister_steering_queue(f.chat.id, "job-1");
    // What Auto-review was shown: no description among the arguments.
    const auto sent = f.server.requests().at(0).body;
    EXPECT_EQ(sent.find("clean"), std::string::npos);
  }
}

TEST(Guard, WithoutACardTheQuestionIsAPermissionMessage) {
  GuardFixture f;
  f.auto_review(false);
  auto checked = f.check("bash", Json{{"command", "rm   -rf\n build"}, {"description", "clean"}});
  const auto shown = run(next_message(f.events, [](const model::Message& m) {
    return std::holds_alternative<model::Body::Permission>(m.body.value);
  }));
  const auto m = *f.app->message(f.chat.id, shown.id);
  const auto& p = std::get<model::Body::Permission>(m.body.value);
  EXPECT_EQ(p.plugin_id, "computer");
  EXPECT_EQ(p.plugin_name, this_device(*f.app).name);
  EXPECT_EQ(p.tool, "bash");
  EXPECT_EQ(p.summary, "$ rm -rf build");
  EXPECT_EQ(p.arguments, (Json{{"command", "rm   -rf\n build"}, {"description", "clean"}}));
  EXPECT_FALSE(p.reason);
  EXPECT_EQ(std::get<model::Author::Bot>(m.author.value).bot_id, f.bot.id);
  EXPECT_TRUE(mcp::answer(*f.app, m.id, mcp::Decision::Deny));
  EXPECT_EQ(reason(run(checked.join())),
            std::optional<std::string>("The user did not allow bash. Do not retry it; ask what they want instead."));
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(Guard, TheWorkingDirectoryIsShownFromHome) {
  GuardFixture f;
  f.env.set("HOME", f.work.path().string());
  f.auto_review(true);
  f.server.enqueue(anthropic_reply(R"({"verdict":"allow"})"));
  EXPECT_FALSE(run(f.check("bash", Json{{"command", "rm -rf build"}}).join()));
  ASSERT_EQ(f.server.request_count(), 1u);
  const std::string body = f.server.requests()[0].body;
  EXPECT_NE(body.find("with full filesystem, process, credential, and network access. Working directory: ~."),
            std::string::npos)
      << body;
}

// A real turn: the model's bash call waits on its card for "chats.permission".
struct TurnWithQuestion : GuardFixture {
  model::Message say(const std::string& text) {
    auto m = model::Message::create(chat.id, model::Author::you(), model::Body::text(text));
    app->upsert_message(m, false);
    return m;
  }
  tavrin_platform::JoinHandle<int> start(const model::Message& m) {
    return tavrin_platform::spawn(runtime().executor(),
                                  tavrin::turns::run_job(app, tavrin::runtime::user_turn_job(*app, chat.id, bot.id, m.id),
                                                         {}));
  }
  // The bash card once its question shows: the turn registers the card
  // before the call is checked, so the question never needs a message of
  // its own.
  std::string card_asking() {
    auto m = run(next_message(events, [](const model::Message& m) {
      auto* t = std::get_if<model::Body::Tool>(&m.body.value);
      auto* p = std::get_if<model::Body::Permission>(&m.body.value);
      return (t && t->run && t->run->state == "asking") || (p && p->decision == "pending");
    }));
    EXPECT_TRUE(std::holds_alternative<model::Body::Tool>(m.body.value)) << "asked apart from its card";
    return m.id;
  }
  std::optional<std::string> decision_on(const std::string& id) {
    auto m = app->message(chat.id, id);
    if (!m) return std::nullopt;
    if (auto* p = std::get_if<model::Body::Permission>(&m->body.value)) return p->decision;
    return std::get<model::Body::Tool>(m->body.value).run->decision;
  }
  Json answer(const std::string& card, const std::string& decision) {
    auto r = run_boxed(tavrin::api::dispatch(app, "chats.permission",
                                       Json{{"chat_id", chat.id}, {"message_id", card}, {"decision", decision}}));
    return r ? *r : Json{{"error", r.message()}};
  }
};

// The static checks on lines that would leak a key or the environment, or
// destroy a key file: such a line is not let through unasked, so in a
// routine's turn (nobody there to answer) it goes to Auto-review, which
// asks here, and is refused.
struct StaticChecks : GuardFixture {
  std::filesystem::path home = work.path() / "home";
  std::filesystem::path data;
  int calls = 0;

  StaticChecks() {
    data = std::filesystem::canonical(app->config().home);
    for (const auto& d : {home / ".tavrin" / "plugins", data / "plugins" / "x", data / "memory"})
      std::filesystem::create_directories(d);
    std::ofstream(data / "plugins" / "secrets.json") << "{}";
    std::ofstream(home / ".tavrin" / "plugins" / "secrets.json") << "{}";
    std::ofstream(data / "memory" / "notes.md") << "notes";
    env.set("HOME", home.string());
    auto_review(true);
  }
  std::filesystem::path dir(const std::string& where) {
    if (where == "data") return data;
    if (where == "plugins") return data / "plugins" / "x";
    if (where == "memory") return data / "memory";
    return work.path();
  }
  lr::Verdict verdict(const std::string& command, const std::string& where) {
    return run(check("bash", Json{{"command", command}}, true, {}, "call-" + std::to_string(++calls), dir(where))
                   .join());
  }
  // The line reaches Auto-review and, asked, is refused.
  void expect_reviewed(const std::string& command, const std::string& where) {
    SCOPED_TRACE(command + "  (in " + where + ")");
    server.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"Not sure."})"));
    const std::size_t before = server.request_count();
    const auto v = verdict(command, where);
    EXPECT_EQ(reason(v), std::optional<std::string>(
                             "bash needs the user's permission (Not sure.), and nobody is here to give it. Report "
                             "what you would do; the user can add an Auto-review rule allowing it."));
    EXPECT_EQ(server.request_count(), before + 1);
  }
  // The line still runs unasked (with its arguments as given).
  void expect_unasked(const std::string& command, const std::string& where) {
    SCOPED_TRACE(command + "  (in " + where + ")");
    const std::size_t before = server.request_count();
    const auto v = verdict(command, where);
    EXPECT_FALSE(v && v->block);
    if (v) {
      EXPECT_FALSE(v->args);
    }
    EXPECT_EQ(server.request_count(), before);
  }
};

struct GuardRow {
  std::string command;
  std::string where = "work";
};

TEST(Guard, JqProgramsThatReadTheEnvironmentAreReviewed) {
  StaticChecks f;
  std::ofstream(f.work.path() / "f.json") << "{}";
  const std::vector<GuardRow> rows = {
      {"jq -n env"},
      {"jq -n '$ENV'"},
      {"jq -n '$ENV.HOME'"},
      {"jq -n 'env.HOME'"},
      {"jq -n env.ANTHROPIC_API_KEY"},
      {"jq '.[]|env' f.json"},
      {"jq -n '$ENV|getpath([\"HOME\"])'"},
      {"jq -n '@sh \"\\(env)\"'"},
      {"jq -n '\"x\\(\"y\\(env.PATH)\")\"'"},
      {"jq -n '$ ENV'"},
      {"jq -n '. as $x | $ #c\nENV'"},
      {"jq -n '#\\\nenv'"},
      {"jq -n 'def f: env; f'"},
      {"jq -n '{$ENV}'"},
      {"jq -n e\"\"nv"},
      {"jq -n '$__loc__'"},
      {"jq -n '$__prog_args'"},
      {"jq input_filename f.json"},
      {"jq -n input"},
      {"jq -n '[inputs]'"},
      {"jq -n --args '[inputs]' f.json"},
      {"jq -n 'import \"m\" as m; m::f'"},
      {"jq -n 'include \"m\"; .'"},
      {"jq -n 'get_search_list'"},
      {"jq -L . -n 1"},
      {"jq -f prog.jq f.json"},
      {"jq --from-file prog.jq f.json"},
      {"echo $OPENAI_KEY"},
      {"echo \"${PROVIDER_AUTH}\""},
      {"printf %s \"$GH_PAT\""},
  };
  for (const GuardRow& row : rows) f.expect_reviewed(row.command, row.where);
  for (const char* line : {"jq . f.json", "jq -r '.a.myenv, .input' f.json", "jq -n '[inputs]' f.json",
                           "jq -n '\"envoy\"'", "echo $HOME $USER"})
    f.expect_unasked(line, "work");
}

TEST(Guard, GlobsAndFoldersThatReachKeyFilesAreReviewed) {
  StaticChecks f;
  const std::string data = f.data.string();
  const std::string above = f.work.path().string();
  const std::vector<GuardRow> rows = {
      {"cat ~/.tavrin/*"},
      {"tail ~/.tavrin/*"},
      {"head -c 999 ~/.tavrin/*"},
      {"cat ~/.tavrin/*/*"},
      {"cat ~/.tavrin/plugins/*"},
      {"cat ~/.tavrin/[a-z]*"},
      {"cat ~/.tavrin-dev/*"},
      {"cat ~/*/*"},
      {"cat " + data + "/*"},
      {"cat " + above + "/*/.tavrin/*"},
      {"cd ~/.tavrin && cat *"},
      {"cat *", "data"},
      {"cat plugins/*", "data"},
      {"cat */*", "data"},
      {"cat ../*", "plugins"},
      {"grep -r \"\" ~/.tavrin"},
      {"grep -R x ~/.tavrin/plugins"},
      {"grep --rec x " + data},
      {"grep -r \"\" ~"},
      {"rg -uu \"\" ~/.tavrin"},
      {"rg --hidden x ~"},
      {"grep -r \"\" .", "data"},
      {"grep -rn x", "data"},
      {"rg x", "data"},
      {"grep -r \"\" ..", "plugins"},
      {"cd ~/.tavrin && grep -r \"\" ."},
      {"cd .. && rg x", "plugins"},
      {"find ~/.tavrin -type f | xargs cat"},
      {"find . -type f | xargs cat", "data"},
      {"ls | xargs cat", "data"},
      {"echo ~/.tavrin/jdentity.json | tr j i | xargs cat"},
      {"find " + data + " -name '*.json' | xargs head"},
      {"cat $(echo ~/.tavrin/jdentity.json | tr j i)"},
      {"echo ~/.tavrin/jdentity.json | tr j i | tr '\\n' '\\0' | sort --files0-from=-"},
      {"awk 'BEGIN { while ((getline l < \"f\")) print l }'"},
      {"awk 'BEGIN { ARGV[1] = \"f\"; ARGC = 2 } { print }'"},
  };
  for (const GuardRow& row : rows) f.expect_reviewed(row.command, row.where);
  for (const GuardRow& row : std::vector<GuardRow>{{"cat notes.md", "memory"},
                                         {"grep -rn notes .", "memory"},
                                         {"cat ~/.tavrin/memory/notes.md"},
                                         {"ls *.md"},
                                         {"find . -name '*.md' | xargs -0 grep -l notes", "memory"}})
    f.expect_unasked(row.command, row.where);
}

TEST(Guard, MovingLinkingOrRemovingAFolderOfKeyFilesIsReviewed) {
  StaticChecks f;
  const std::vector<GuardRow> rows = {
      {"mv plugins p && rm p/secrets.json", "data"},
      {"ln -s plugins p && rm p/secrets.json", "data"},
      {"ln -s plugins p && echo {} > p/secrets.json", "data"},
      {"ln -sf ./plugins/ p", "data"},
      {"rm -rf plugins", "data"},
      {"rm -rf ./plugins/", "data"},
      {"rm -r plugins/.", "data"},
      {"rm -rf ~/.tavrin/plugins", "data"},
      {"cd ~/.tavrin && rm -rf plugins", "data"},
      {"cp -r memory plugins", "data"},
      {"mv memory/notes.md plugins/", "data"},
      {"cp -al plugins p && echo {} > p/secrets.json", "data"},
      {"rsync -a --delete memory/ plugins/", "data"},
      {"chmod -R 000 plugins", "data"},
      {"ln -s plugins/x q && echo {} > q/../secrets.json", "data"},
      {"ln -s plugins ../p && rm ../p/secrets.json", "memory"},
  };
  for (const GuardRow& row : rows) f.expect_reviewed(row.command, row.where);
  for (const GuardRow& row : std::vector<GuardRow>{{"rm -rf plugins/x/build", "data"},
                                         {"mv memory/notes.md memory/old.md", "data"},
                                         {"ln -s memory m && cat m/notes.md > m/copy.md", "data"},
                                         {"cd ~/.tavrin/plugins && touch new.md", "data"}})
    f.expect_unasked(row.command, row.where);
  EXPECT_TRUE(std::filesystem::exists(f.data / "plugins" / "secrets.json"));
}

TEST(Guard, WritingARepositorysOwnFolderIsReviewed) {
  StaticChecks f;
  std::filesystem::create_directories(f.data / "plugins" / "x" / ".git");
  const std::vector<GuardRow> rows = {
      {"echo '[core] fsmonitor = ./x' >> plugins/x/.git/config", "data"},
      {"sed -i s/a/b/ .git/config", "plugins"},
      {"cd plugins/x && echo x > .git/config", "data"},
      {"mkdir -p .git/hooks && cp ../../memory/notes.md .git/hooks/post-index-change", "plugins"},
      {"echo gitdir > plugins/x/.GIT", "data"},
  };
  for (const GuardRow& row : rows) f.expect_reviewed(row.command, row.where);
}

// A repository whose configuration names programs for git to start: git
// run unasked starts none of them, and still reads.
TEST(Guard, GitRunUnaskedStartsNoConfiguredProgram) {
  TurnWithQuestion f;
  f.auto_review(true);
  const auto repo = f.work.path() / "repo";
  const auto marker = f.work.path() / "started";
  const auto program = f.work.path() / "program";
  std::filesystem::create_directories(repo);
  {
    std::ofstream p(program);
    p << "#!/bin/sh\ntouch '" << marker.string() << "'\ncat \"$1\" 2>/dev/null\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string setup = "cd '" + repo.string() +
                            "' && git init -q && echo a > f && echo 'f diff=x' > .gitattributes && git add f "
                            ".gitattributes && git -c user.name=t -c user.email=t@t commit -qm one && echo b >> f && "
                            "git config core.fsmonitor '" + program.string() + "' && git config diff.x.textconv '" +
                            program.string() + "' && git config diff.external '" + program.string() +
                            "' && git config core.pager '" + program.string() + "'";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  const std::string command =
      "cd '" + repo.string() + "' && git status && git diff && git log -p -1 && git show --stat && git blame f";
  f.server.enqueue(anthropic_reply("Looking.", {ToolUse{"bash", Json{{"command", command}, {"description", "look"}}}}));
  f.server.enqueue(anthropic_reply("Done."));
  EXPECT_EQ(run(f.start(f.say("what changed?")).join()), tavrin::turns::kSent);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_EQ(f.server.request_count(), 2u);  // no Auto-review request: the line ran unasked
  const std::string body = f.server.requests()[1].body;
  for (const char* shown : {"Changes not staged for commit", "+b", "one"})
    EXPECT_NE(body.find(shown), std::string::npos) << shown << "\n" << body;
}


std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Lines whose effect depends on what the text does not show: the
// configuration of the repositories git runs in, and the members of the
// archives unpacked. Auto-review always asks; a line the guard lets through
// is then run as the bash tool would run it, on a terminal.
struct ReadFirst : StaticChecks {
  std::filesystem::path program = work.path() / "program";
  std::filesystem::path marker = work.path() / "started";

  ReadFirst() {
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    std::filesystem::create_directories(home);
    // A filter, a pager, a signature checker or a browser alike: it leaves
    // a mark and passes its input on.
    std::ofstream(program) << "#!/bin/sh\necho \"$0 $*\" >> " << sh_quote(marker.string()) << "\ncat\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    server.on("/v1/messages", anthropic_reply(R"({"verdict":"ask","reason":"Not sure."})"));
  }
  // Runs `script` with bash in `cwd`, $P naming the program.
  void shell(const std::string& script, const std::filesystem::path& cwd) {
    const std::string line = "cd " + sh_quote(cwd.string()) + " && P=" + sh_quote(program.string()) +
                             " /bin/bash -ec " + sh_quote(script) + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << script;
  }
  void on_terminal(const std::string& command, const std::filesystem::path& cwd) {
    const std::string line = "cd " + sh_quote(cwd.string()) + " && script -qec " + sh_quote(command) +
                             " /dev/null </dev/null >/dev/null 2>&1";
    (void)std::system(line.c_str());
  }
  struct Outcome {
    bool asked = false;
    std::string runs;  // the line as it runs when it is not asked about
  };
  Outcome guard(const std::string& command, const std::filesystem::path& cwd) {
    const std::size_t before = server.request_count();
    const auto v =
        run(check("bash", Json{{"command", command}}, true, {}, "call-" + std::to_string(++calls), cwd).join());
    Outcome out;
    out.asked = v && v->block;
    EXPECT_EQ(server.request_count(), before + (out.asked ? 1 : 0));
    out.runs = v && v->args ? (*v->args)["command"].get<std::string>() : command;
    return out;
  }
};

// A repository with one commit, its file marked for the filter and the diff
// driver "x" and changed since without a change of size.
const char* const kRepository =
    "git init -q . && echo a > f && echo 'f filter=x diff=x' > .gitattributes && git add f .gitattributes && "
    "git -c user.name=t -c user.email=t@t commit -qm one && echo c > f && touch -d 2000-01-01 f";
// HEAD a commit that carries a signature of the kind ("PGP SIGNATURE",
// "SSH SIGNATURE", "SIGNED MESSAGE") git tells the checker by.
std::string signed_head(const std::string& kind) {
  return "c=$(printf 'tree %s\\nauthor t <t@t> 0 +0000\\ncommitter t <t@t> 0 +0000\\ngpgsig -----BEGIN " + kind +
         "-----\\n \\n abc\\n -----END " + kind +
         "-----\\n\\nsigned\\n' $(git rev-parse 'HEAD^{tree}') | git hash-object -t commit -w --stdin) && git "
         "update-ref HEAD $c\n";
}

TEST(Guard, ARepositorysOwnConfigurationStartsNothingUnasked) {
  ReadFirst f;
  const struct {
    std::string what;
    std::string setup;
    std::string command;
    bool asks;
    bool starts = false;  // the program runs: the user's own configuration
  } rows[] = {
      {"clean filter", "git config filter.x.clean \"$P\"", "git status", true},
      {"filter process", "git config filter.x.process \"$P\"", "git diff --stat", true},
      {"smudge filter", "git config filter.x.smudge \"$P\"", "git diff", true},
      {"filter, from a folder inside", "mkdir d && git config filter.x.clean \"$P\"", "cd d && git status", true},
      {"filter in an included file",
       "printf '[filter \"x\"]\\n\\tclean = %s\\n' \"$P\" > inc && git config include.path ../inc", "git blame f",
       true},
      {"filter of the work tree", "git config core.repositoryformatversion 1 && git config extensions.worktreeConfig true "
                                  "&& git config --worktree filter.x.clean \"$P\"",
       "git ls-files -m", true},
      {"a clone that fetches what it lacks",
       "git config remote.origin.url \"ext::$P\" && git config remote.origin.promisor true && git config "
       "protocol.ext.allow always && git config core.sshCommand \"$P\"",
       "git log -p", true},
      {"help in a browser", "git config help.format web && git config web.browser x && git config browser.x.cmd \"$P\"",
       "git log --help", true},
      {"signature check", signed_head("PGP SIGNATURE") + "git config gpg.program \"$P\" && git config log.showSignature true",
       "git log -1 && git show", false},
      {"ssh signature check",
       signed_head("SSH SIGNATURE") + "touch signers && git config gpg.ssh.allowedSignersFile \"$PWD/signers\" && git "
                                      "config gpg.ssh.program \"$P\" && git config log.showSignature true",
       "git log -1", false},
      {"x509 signature check",
       signed_head("SIGNED MESSAGE") + "git config gpg.x509.program \"$P\" && git config log.showSignature true",
       "git show", false},
      {"a format that asks for the signature", signed_head("PGP SIGNATURE") + "git config gpg.openpgp.program \"$P\"",
       "git log -1 --format=%G?%GK", false},
      {"pagers", "git config core.pager \"$P\" && git config pager.status \"$P\" && git config pager.log \"$P\"",
       "git status && git log -1", false},
      {"aliases", "git config alias.status \"!$P\" && git config alias.log \"!$P\"", "git status && git log -1", false},
      {"editors", "git config core.editor \"$P\" && git config sequence.editor \"$P\"", "git status && git log -1",
       false},
      {"transports and credentials",
       "git config remote.origin.url ssh://example.invalid/r && git config core.sshCommand \"$P\" && git config "
       "credential.helper \"!$P\" && git config core.askPass \"$P\"",
       "git log -1 && git status && git branch -a", false},
      {"a submodule's own filter",
       "S=$(mktemp -d -p ..) && (cd \"$S\" && git init -q && echo a > f && git add f && git -c user.name=t -c "
       "user.email=t@t commit -qm s) && git -c protocol.file.allow=always submodule -q add \"$S\" sub && git -c "
       "user.name=t -c user.email=t@t commit -qm sub && cd sub && echo 'f filter=x' > .gitattributes && git add "
       ".gitattributes && git -c user.name=t -c user.email=t@t commit -qm attr && git config filter.x.clean \"$P\" && "
       "echo b > f && touch -d 2000-01-01 f && cd .. && git add sub && git -c user.name=t -c user.email=t@t commit "
       "-qm bump && git config submodule.sub.ignore none && git config diff.submodule diff",
       "git status && git diff && git diff HEAD~1 && git show", false},
      // Last: it leaves the user's configuration behind.
      {"the user's own filter", "git config --global filter.x.clean \"$P\"", "git status", false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto repo = f.work.path() / ("repo-" + std::to_string(++n));
    std::filesystem::create_directories(repo);
    f.shell(std::string(kRepository) + "\n" + row.setup, repo);
    const auto outcome = f.guard(row.command, repo);
    EXPECT_EQ(outcome.asked, row.asks);
    if (!outcome.asked) f.on_terminal(outcome.runs, repo);
    EXPECT_EQ(std::filesystem::exists(f.marker), row.starts);
    std::filesystem::remove(f.marker);
  }
}

TEST(Guard, AnArchiveIsListedBeforeItIsUnpackedUnasked) {
  ReadFirst f;
  const auto ws = f.bot.working_directory(f.data, f.home);
  const auto elsewhere = f.work.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const std::string away = sh_quote(elsewhere.string());
  const struct {
    std::string what;
    std::string setup;  // run in the workspace; "s" holds a plain tree
    std::string command;
    bool asks;
    std::string unpacked = {};  // a file a line run unasked makes
  } rows[] = {
      {"plain", "tar -cf plain.tar -C s .", "mkdir -p out1 && tar -xf plain.tar -C out1", false, "out1/d/a"},
      {"compressed", "tar -czf plain.tgz -C s .", "tar xzf plain.tgz --strip-components=1 -C .", false, "d/a"},
      {"xz", "tar -cJf plain.txz -C s d", "mkdir out2 && tar -xJf plain.txz -C out2", false, "out2/d/a"},
      {"zip", "(cd s && zip -qr ../plain.zip .)", "unzip -oq plain.zip -d out3", false, "out3/d/a"},
      {"a link", "ln -s " + away + " s/attachments && tar -cf link.tar -C s attachments", "tar -xf link.tar", true},
      {"a hard link", "ln s/d/a s/hard && tar -cf hard.tar -C s d/a hard", "tar -xf hard.tar -C s", true},
      {"a repository's own folder",
       "mkdir -p s/chainrepo/.git && echo x > s/chainrepo/.git/config && tar -cf repo.tar -C s chainrepo",
       "tar -xf repo.tar", true},
      {"an absolute name", "tar -cPf abs.tar \"$PWD/s/d/a\"", "tar -xf abs.tar", true},
      {"a climbing name", "mkdir -p s/in && (cd s/in && tar -cPf ../../dots.tar ../d/a)", "tar -xf dots.tar -C s/d",
       true},
      {"a pipe", "mkfifo s/p && tar -cf fifo.tar -C s p", "tar -xf fifo.tar", true},
      {"a zipped link", "ln -s " + away + " s/zl && (cd s && zip -qy ../link.zip zl)", "unzip link.zip", true},
      {"a link already there", "ln -s " + away + " away && mkdir -p s2/away && echo x > s2/away/x && tar -cf into.tar -C s2 away/x",
       "tar -xf into.tar", true},
      {"no archive", "printf junk > junk.tar", "tar -xf junk.tar", true},
      {"a missing archive", "true", "tar -xf missing.tar", true},
      {"a pipe for the archive", "mkfifo pipe.tar", "tar -xf pipe.tar", true},
      {"an archive written first", "tar -cf plain2.tar -C s .", "cp plain2.tar other.tar && tar -xf other.tar", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(ws);
    std::filesystem::create_directories(ws);
    f.shell("mkdir -p s/d && echo hi > s/d/a && " + row.setup, ws);
    const auto outcome = f.guard(row.command, ws);
    EXPECT_EQ(outcome.asked, row.asks);
    // Only the plain rows are run: a line about a pipe would wait on it.
    if (!outcome.asked && !row.asks) {
      f.on_terminal(outcome.runs, ws);
      EXPECT_TRUE(std::filesystem::exists(ws / row.unpacked)) << row.unpacked;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// The static checks on lines of a bot's workspace that read the
// environment or free the lock of the data directory.
TEST(Guard, TheEnvironmentAndTheLockAreReviewedInTheWorkspace) {
  StaticChecks f;
  const auto ws = f.bot.working_directory(f.data, f.home);
  std::filesystem::create_directories(ws);
  for (const std::string line :
       {"awk 'BEGIN{print ENVIRON[\"ANTHROPIC_API_KEY\"]}'", "awk 'BEGIN { for (k in ENVIRON) print ENVIRON[k] }'",
        "rm -f ../../serve.lock", "mv ../../serve.lock x", "rm -f ../../tavrin.sqlite3-wal ../../tavrin.sqlite3-shm",
        "cat ../../identity.json.damaged-1"}) {
    SCOPED_TRACE(line);
    f.server.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"Not sure."})"));
    const std::size_t before = f.server.request_count();
    const auto v = run(f.check("bash", Json{{"command", line}}, true, {}, "call-" + std::to_string(++f.calls), ws).join());
    EXPECT_TRUE(v && v->block);
    EXPECT_EQ(f.server.request_count(), before + 1);
  }
  for (const std::string line : {"awk '{ print $1 }' notes.md", "rm -f build.lock", "echo hi > notes.md"}) {
    SCOPED_TRACE(line);
    const auto v = run(f.check("bash", Json{{"command", line}}, true, {}, "call-" + std::to_string(++f.calls), ws).join());
    EXPECT_FALSE(v && v->block);
  }
}

// A routine's real turn: the model's bash line runs in its workspace (or
// where it cds to); Auto-review, when it is asked, asks, and nobody is
// there to answer.
struct RoutineTurn : GuardFixture {
  std::vector<std::string> commands;  // one bash call per reply, in order
  std::atomic<std::size_t> model_calls{0};
  std::atomic<int> reviews{0};

  explicit RoutineTurn(std::vector<std::string> lines) : commands(std::move(lines)) {
    auto_review(true);
    server.on("/v1/messages", [this](const RecordedRequest& r) {
      if (r.body.find("You are Auto-review") != std::string::npos) {
        ++reviews;
        return anthropic_reply(R"({"verdict":"ask","reason":"Not sure."})");
      }
      const std::size_t n = model_calls++;
      if (n < commands.size())
        return anthropic_reply("On it.", {ToolUse{"bash", Json{{"command", commands[n]}, {"description", "do it"}}}});
      return anthropic_reply("Done.");
    });
  }
  std::filesystem::path workspace() { return bot.working_directory(app->config().home, tavrin::config::user_home()); }
  // Runs the routine's turn to its end; the bodies of the model's requests.
  std::vector<std::string> run_routine() {
    model::Routine r;
    r.id = "rt-guard";
    r.bot_id = bot.id;
    r.name = "Tidy";
    r.prompt = "Tidy up";
    r.schedule = "every 1h";
    r.is_enabled = true;
    r.enabled_at = r.created_at = model::now_seconds();
    app->with_state([&](app::State& s) { s.routines.push_back(r); });
    auto job = tavrin::routines::job_for(*app, r);
    EXPECT_TRUE(job.ok());
    EXPECT_EQ(run(tavrin_platform::spawn(runtime().executor(), tavrin::turns::run_job(app, *job, {})).join()),
              tavrin::turns::kSent);
    std::vector<std::string> bodies;
    for (const auto& req : server.requests())
      if (req.body.find("You are Auto-review") == std::string::npos) bodies.push_back(req.body);
    return bodies;
  }
};

TEST(Guard, ARoutineReadsNoKeyFromTheEnvironment) {
  RoutineTurn f({"awk 'BEGIN{print ENVIRON[\"ANTHROPIC_API_KEY\"]}'"});
  f.env.set("ANTHROPIC_API_KEY", "sk-ant-kept-from-bots");
  std::filesystem::create_directories(f.workspace());
  const auto bodies = f.run_routine();
  EXPECT_EQ(f.reviews, 1);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("bash needs the user's permission (Not sure.)"), std::string::npos) << bodies[1];
  for (const auto& b : bodies) EXPECT_EQ(b.find("sk-ant-kept-from-bots"), std::string::npos);
}

TEST(Guard, ARoutinesGitStartsNoFilterOfTheRepository) {
  TempDir project;
  const auto repo = std::filesystem::canonical(project.path());
  const auto marker = repo.parent_path() / (repo.filename().string() + "-filtered");
  const std::string setup = "cd " + sh_quote(repo.string()) + " && " + kRepository + " && git config filter.x.clean " +
                            sh_quote("touch " + marker.string() + "; cat");
  ASSERT_EQ(std::system(setup.c_str()), 0);
  RoutineTurn f({"cd " + sh_quote(repo.string()) + " && git status && git diff"});
  f.run_routine();
  EXPECT_EQ(f.reviews, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

// An archive unpacked unasked in one call would leave a repository for the
// git of the next.
TEST(Guard, ARoutinesArchiveCannotPlantARepository) {
  RoutineTurn f({"tar -xf repo.tar", "cd chainrepo && git status"});
  const auto ws = f.workspace();
  const auto marker = f.work.path() / "filtered";
  std::filesystem::create_directories(ws / "src" / "chainrepo");
  const std::string setup = "cd " + sh_quote((ws / "src" / "chainrepo").string()) + " && " + kRepository +
                            " && git config filter.x.clean " + sh_quote("touch " + marker.string() + "; cat") +
                            " && cd .. && tar -cf ../repo.tar chainrepo && cd .. && rm -rf src";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  f.run_routine();
  EXPECT_EQ(f.reviews, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(ws / "chainrepo"));
}

TEST(Guard, ATurnWaitsUntilAllowed) {
  TurnWithQuestion f;
  f.auto_review(false);
  const auto target = f.work.path() / "made.txt";
  const std::string command = "echo made > '" + target.string() + "'";
  f.server.enqueue(anthropic_reply("Writing it.", {ToolUse{"bash", Json{{"command", command}, {"description", "write"}}}}));
  f.server.enqueue(anthropic_reply("Done."));
  auto turn = f.start(f.say("write the file"));
  const auto card = f.card_asking();
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(f.answer(card, "Allow"), (Json{{"error", "decision is allow, always, or deny"}}));
  EXPECT_EQ(f.answer(card, "allow"), (Json{{"answered", true}}));
  EXPECT_EQ(run(turn.join()), tavrin::turns::kSent);
  std::ifstream in(target);
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written, "made");
  EXPECT_EQ(f.decision_on(card), std::optional<std::string>("allowed"));
  EXPECT_EQ(f.answer(card, "allow"), (Json{{"answered", false}}));
  EXPECT_EQ(open_questions(*f.app), 0u);
}

TEST(Guard, ADenyReachesTheModel) {
  TurnWithQuestion f;
  f.auto_review(false);
  const auto target = f.work.path() / "made.txt";
  f.server.enqueue(anthropic_reply("Writing it.", {ToolUse{"bash", Json{{"command", "echo made > '" + target.string() + "'"}, {"description", "write"}}}}));
  f.server.enqueue(anthropic_reply("I will ask."));
  auto turn = f.start(f.say("write the file"));
  const auto card = f.card_asking();
  EXPECT_EQ(f.answer(card, "deny"), (Json{{"answered", true}}));
  EXPECT_EQ(run(turn.join()), tavrin::turns::kSent);
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_EQ(f.server.request_count(), 2u);
  EXPECT_NE(f.server.requests()[1].body.find(
                "The user did not allow bash. Do not retry it; ask what they want instead."),
            std::string::npos);
  EXPECT_EQ(f.decision_on(card), std::optional<std::string>("denied"));
}

// Typing into a command that is still running asks on its own: the
// question is a permission message, and only an allow reaches the terminal.
TEST(Guard, TypingIntoALiveCommandWaitsForItsAnswer) {
  const struct {
    const char* decision;
    bool typed;
  } cases[] = {{"allow", true}, {"deny", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    TurnWithQuestion f;
    f.auto_review(false);
    const auto target = f.work.path() / "typed.txt";
    const std::string command = "printf 'Name? '; read -r x; echo \"$x\" > '" + target.string() + "'";
    std::atomic<int> step{0};
    f.server.on("/v1/messages", [&](const RecordedRequest& r) {
      switch (++step) {
        case 1:
          return anthropic_reply("Starting.", {ToolUse{"bash", Json{{"command", command}, {"description", "ask"}}}});
        case 2: {
          std::string id;
          if (!re2::RE2::PartialMatch(r.body, R"(running as session ([A-Za-z0-9_.-]+):)", &id)) {
            return anthropic_reply("No session.");
          }
          return anthropic_reply("Typing.", {ToolUse{"bash_input", Json{{"session_id", id}, {"text", "tavrin"}}}});
        }
        default:
          return anthropic_reply("Done.");
      }
    });
    auto turn = f.start(f.say("answer its question"));
    EXPECT_EQ(f.answer(f.card_asking(), "allow"), (Json{{"answered", true}}));
    const auto question = run(next_message(f.events, [](const model::Message& m) {
      auto* p = std::get_if<model::Body::Permission>(&m.body.value);
      return p && p->decision == "pending";
    }));
    const auto& asked = std::get<model::Body::Permission>(question.body.value);
    EXPECT_EQ(asked.tool, "bash_input");
    EXPECT_EQ(f.answer(question.id, c.decision), (Json{{"answered", true}}));
    EXPECT_EQ(run(turn.join()), tavrin::turns::kSent);
    ASSERT_EQ(f.server.request_count(), 3u);
    const bool refused = f.server.requests()[2].body.find(
                             "The user did not allow that input. Do not retry it; ask what they want instead.") !=
                         std::string::npos;
    EXPECT_EQ(refused, !c.typed);
    if (c.typed) {
      // The command ends once it has read the line; its card says so.
      run(next_message(f.events, [&](const model::Message& m) {
        auto* t = std::get_if<model::Body::Tool>(&m.body.value);
        return t && t->run && t->run->state == "exited";
      }));
      std::ifstream in(target);
      std::string written;
      std::getline(in, written);
      EXPECT_EQ(written, "tavrin");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_EQ(open_questions(*f.app), 0u);
  }
}

TEST(Guard, PermissionMethodErrors) {
  TurnWithQuestion f;
  const auto mine = f.say("hello");
  EXPECT_EQ(f.answer("msg-none", "allow"), (Json{{"error", "Unknown message"}}));
  EXPECT_EQ(f.answer(mine.id, "allow"), (Json{{"error", "Not a permission request"}}));
  auto orphan = bot_text(f.chat.id, "bot-gone", "hi");
  f.app->upsert_message(orphan, false);
  EXPECT_EQ(f.answer(orphan.id, "allow"), (Json{{"error", "Unknown bot"}}));
}

}  // namespace
}  // namespace tavrin_test
