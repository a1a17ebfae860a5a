// Whole turns in a real `tavrin serve` that find a plugin tool, make it
// callable and call it on the next model step: a read-only tool at once, a
// writing one after its permission message is answered over the local API.
#include <gtest/gtest.h>

#include "support/anthropic_replies.hpp"
#include "support/mcp_servers.hpp"
#include "tests/cli/plugins/mcp/catalog_fixtures.hpp"
#include "tests/cli/turns/served_bot.hpp"

namespace tavrin_test {
namespace {

// The names of the tools a model request offered.
std::vector<std::string> offered(const TestHttpServer& provider, std::size_t i) {
  std::vector<std::string> out;
  const Json body = Json::parse(provider.requests()[i].body);
  for (const auto& t : body["tools"]) out.push_back(t["name"]);
  return out;
}

// A reply with tool calls whose ids differ from those of the first reply
// (the recorded replies number them from 1 in every reply).
ScriptedResponse later_reply(const std::vector<ToolUse>& tools) {
  auto events = anthropic_events({""}, tools);
  for (auto& e : events) {
    for (std::size_t at = e.find("\"toolu_"); at != std::string::npos; at = e.find("\"toolu_", at + 1)) {
      e.replace(at, 7, "\"toolu_later_");
    }
  }
  return ScriptedResponse::sse(events);
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The last form of the tool card of `tool`'s call.
Json card_of(const ServedBot& s, const std::string& tool) {
  for (const auto& m : s.messages()) {
    if (m["body"]["kind"] == "tool" && m["body"]["name"] == tool) return m["body"];
  }
  return Json::object();
}

// A plugin whose server lists a read-only "echo" and a writing "arguments".
void install_kit(app::App& app) {
  const Json tools = Json::array(
      {{{"name", "echo"},
        {"description", "Echoes text back from the glossary"},
        {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}}},
        {"annotations", {{"readOnlyHint", true}}}},
       {{"name", "arguments"},
        {"description", "Records an entry in the ledger"},
        {"inputSchema", {{"type", "object"}, {"properties", {{"entry", {{"type", "string"}}}}}}}}});
  install_plugin(app, fake_plugin("kit", "Kit", "catalog", Json{{"FAKE_MCP_TOOLS", tools.dump()}}));
}

TEST(PluginTurn, SearchesThenCallsAReadOnlyToolOnTheNextStep) {
  ServedBot s(true, install_kit);
  s.provider.enqueue(anthropic_reply("Looking.", {{"capability_search", Json{{"query", "echo text back"}}}}));
  s.provider.enqueue(later_reply({{"kit__echo", Json{{"text", "hi"}}}}));
  s.provider.enqueue(anthropic_reply("It said hi."));
  s.send("echo hi for me");
  s.finished();
  ASSERT_EQ(s.provider.request_count(), 3u);
  EXPECT_TRUE(has(offered(s.provider, 0), "capability_search"));
  EXPECT_TRUE(has(offered(s.provider, 0), "mcp_select_tool"));
  EXPECT_FALSE(has(offered(s.provider, 0), "kit__echo"));
  EXPECT_TRUE(has(offered(s.provider, 1), "kit__echo"));
  const std::string second = s.provider.requests()[1].body;
  EXPECT_NE(second.find(R"(\"state\":\"ready\")"), std::string::npos) << second.substr(0, 2000);
  EXPECT_NE(s.provider.requests()[2].body.find("Echo: hi"), std::string::npos);
  // The call's card says the plugin was used.
  EXPECT_EQ(card_of(s, "kit__echo")["summary"], "Used Kit");
}

TEST(PluginTurn, AWritingToolWaitsForItsPermission) {
  ServedBot s(true, install_kit);
  s.provider.enqueue(anthropic_reply("", {{"mcp_select_tool", Json{{"name", "kit__arguments"}}}}));
  s.provider.enqueue(later_reply({{"kit__arguments", Json{{"entry", "tea"}}}}));
  s.provider.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"Writes to the ledger."})"));  // Auto-review
  s.provider.enqueue(anthropic_reply("Recorded."));
  s.send("record tea");
  const Json asked = s.wait_for([](const Json& e) {
    const Json m = message_of(e);
    return m.is_object() && m["body"]["kind"] == "permission" && m["body"]["decision"] == "pending";
  });
  const Json question = message_of(asked);
  EXPECT_EQ(question["body"]["tool"], "arguments");
  EXPECT_EQ(question["body"]["plugin_id"], "kit");
  EXPECT_EQ(question["body"]["reason"], "Writes to the ledger.");
  EXPECT_EQ(question["body"]["summary"], "arguments · entry: tea");
  // Nothing ran yet: three model requests, the third the review.
  EXPECT_EQ(s.provider.request_count(), 3u);
  const Json answered = s.call("chats.permission", Json{{"chat_id", s.chat_id}, {"message_id", question["id"]}, {"decision", "allow"}});
  EXPECT_EQ(answered["result"]["answered"], true) << answered.dump();
  s.finished();
  ASSERT_EQ(s.provider.request_count(), 4u);
  EXPECT_NE(s.provider.requests()[3].body.find(R"(\"entry\":\"tea\")"), std::string::npos)
      << s.provider.requests()[3].body.substr(0, 3000);
  EXPECT_EQ(card_of(s, "kit__arguments")["summary"], "Used Kit");
}

}  // namespace
}  // namespace tavrin_test
