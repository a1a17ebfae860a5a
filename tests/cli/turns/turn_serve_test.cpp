// A bot's turn in a real `tavrin serve`, driven over its WebSocket, against
// the loopback provider; bash runs for real.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/anthropic_replies.hpp"
#include "tests/cli/turns/served_bot.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;

bool is_bot_text(const Json& m, const std::string& text) {
  return m.is_object() && m.value("/author/kind"_json_pointer, "") == "bot" && m.value("/body/kind"_json_pointer, "") == "text" &&
         m.value("/body/text"_json_pointer, "") == text;
}

TEST(TurnServe, AnswersWithARealBashCallAndItsCard) {
  ServedBot s(true);
  s.provider.enqueue(anthropic_bash("Let me look.", "echo hi-from-bash"));
  s.provider.enqueue(anthropic_reply("It printed hi-from-bash."));
  const Json sent = s.send("run it");
  ASSERT_EQ(sent["result"]["message"]["body"]["text"], "run it") << sent.dump();
  const Json done = s.finished();
  EXPECT_EQ(done["data"]["chat_id"], s.chat_id);
  EXPECT_EQ(done["data"]["bot_id"], s.bot_id);

  const auto msgs = s.messages();
  ASSERT_EQ(msgs.size(), 4u) << Json(msgs).dump();
  EXPECT_EQ(msgs[0]["author"]["kind"], "you");
  EXPECT_TRUE(is_bot_text(msgs[1], "Let me look.")) << msgs[1].dump();
  EXPECT_EQ(msgs[2]["body"]["kind"], "tool");
  EXPECT_EQ(msgs[2]["body"]["name"], "bash");
  EXPECT_EQ(msgs[2]["body"]["is_running"], false);
  EXPECT_EQ(msgs[2]["state"]["kind"], "complete");
  EXPECT_TRUE(is_bot_text(msgs[3], "It printed hi-from-bash.")) << msgs[3].dump();
  for (const auto& m : msgs) EXPECT_EQ(m["state"]["kind"], "complete") << m.dump();
  // The card was shown running before it was shown done.
  const bool ran = std::any_of(s.seen.begin(), s.seen.end(), [&](const Json& e) {
    const Json m = message_of(e);
    return m.is_object() && m["id"] == msgs[2]["id"] && m["body"]["is_running"] == true;
  });
  EXPECT_TRUE(ran);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : s.seen) out.push_back(e["event"]);
    return out;
  }();
  EXPECT_NE(std::find(names.begin(), names.end(), "job.started"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "chat.usage"), names.end());
  // The command ran: its output went back to the model.
  ASSERT_EQ(s.provider.request_count(), 2u);
  EXPECT_NE(s.provider.requests()[1].body.find("hi-from-bash\\n"), std::string::npos);

  // The stored history says the same.
  const Json page = s.call("chats.messages", Json{{"chat_id", s.chat_id}});
  ASSERT_EQ(page["result"]["messages"].size(), 4u) << page.dump();
  EXPECT_TRUE(is_bot_text(page["result"]["messages"][3], "It printed hi-from-bash."));
}

// The capture of the login shell's environment starts with serve but is
// not waited for before the readiness line; a command that the very first
// request runs waits for it and gets it.
TEST(TurnServe, TheFirstCommandRunsInTheLoginShellsEnvironment) {
  TempDir user_home("tavrin-login-home");
  // Whichever login shell the user database names reads one of these. The
  // name is in lower case and the word is the expansion alone, so that
  // Auto-review lets the command show it without asking.
  for (const char* profile : {".bash_profile", ".profile", ".zprofile"})
    user_home.write(profile, "export tavrin_login_mark=from-the-login-shell\n");
  ServedBot s(true, {}, {{"HOME", user_home.path().string()}, {"tavrin_login_mark", std::nullopt}});
  s.provider.enqueue(anthropic_bash("Let me look.", "echo \"$tavrin_login_mark\""));
  s.provider.enqueue(anthropic_reply("Seen."));
  const Json sent = s.send("run it");
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  s.finished();
  ASSERT_EQ(s.provider.request_count(), 2u);
  EXPECT_NE(s.provider.requests()[1].body.find("from-the-login-shell\\n"), std::string::npos)
      << s.provider.requests()[1].body;
}

// Auto-review asks about a command that writes; the card waits for
// "chats.permission", and the command runs only after the allow.
TEST(TurnServe, ACommandWaitsOnItsCardForPermission) {
  ServedBot s(true);
  TempDir work;
  const auto target = work.path() / "made.txt";
  s.provider.enqueue(anthropic_bash("Writing it.", "echo made > '" + target.string() + "'"));
  s.provider.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"It writes a file outside the project."})"));
  s.provider.enqueue(anthropic_reply("Written."));
  s.send("write the file");
  const Json asking = s.wait_for([](const Json& e) {
    const Json m = message_of(e);
    return m.is_object() && m.value("/body/run/state"_json_pointer, "") == "asking";
  });
  const Json card = message_of(asking);
  EXPECT_EQ(card["body"]["run"]["reason"], "It writes a file outside the project.") << card.dump();
  EXPECT_FALSE(std::filesystem::exists(target));
  const Json wrong = s.call("chats.permission", Json{{"chat_id", s.chat_id}, {"message_id", card["id"]}, {"decision", "yes"}});
  EXPECT_EQ(wrong["error"]["message"], "decision is allow, always, or deny") << wrong.dump();
  const Json answered =
      s.call("chats.permission", Json{{"chat_id", s.chat_id}, {"message_id", card["id"]}, {"decision", "allow"}});
  EXPECT_EQ(answered["result"], (Json{{"answered", true}})) << answered.dump();
  s.finished();
  EXPECT_TRUE(std::filesystem::exists(target));
  const auto msgs = s.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(is_bot_text(msgs.back(), "Written.")) << msgs.back().dump();
  ASSERT_EQ(s.provider.request_count(), 3u);
}

TEST(TurnServe, WithoutAProviderTheBotCannotRunYet) {
  ServedBot s(false);
  s.send("hello");
  s.finished();
  const auto msgs = s.messages();
  ASSERT_EQ(msgs.size(), 2u) << Json(msgs).dump();
  EXPECT_EQ(msgs[1]["author"]["kind"], "system");
  EXPECT_EQ(msgs[1]["body"]["text"], "Ada cannot run yet: Anthropic is not connected. Connect Anthropic in Settings.");
  EXPECT_EQ(s.provider.request_count(), 0u);
}

TEST(TurnServe, StopEndsAStreamingReply) {
  ServedBot s(true);
  s.provider.enqueue(anthropic_stalled("Working on it.\n\nStill"));
  s.send("take your time");
  // The first paragraph is shown while the model is still streaming.
  const Json shown = s.wait_for([](const Json& e) {
    return is_bot_text(message_of(e), "Working on it.");
  });
  EXPECT_EQ(shown["data"]["message"]["state"]["kind"], "streaming");
  const Json stopped = s.call("chats.stop", Json{{"chat_id", s.chat_id}});
  EXPECT_EQ(stopped["result"], nullptr) << stopped.dump();
  s.finished();
  // The reply stays with the text it had, complete.
  const auto msgs = s.messages();
  ASSERT_EQ(msgs.size(), 2u) << Json(msgs).dump();
  EXPECT_EQ(msgs[1]["id"], shown["data"]["message"]["id"]);
  EXPECT_EQ(msgs[1]["state"]["kind"], "complete");
  EXPECT_EQ(msgs[1]["body"]["text"].get<std::string>().rfind("Working on it.", 0), 0u) << msgs[1].dump();
  EXPECT_EQ(s.provider.request_count(), 1u);
}

}  // namespace
}  // namespace tavrin_test
