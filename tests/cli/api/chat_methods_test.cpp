/*
 * Sends chat requests by method name with JSON parameters and checks the reply, the stored chat
 * record and the events announced. An edit that goes through answers null and a refused one
 * answers an error, yet several requests that change nothing still answer null and announce the
 * roster, so the event checks matter as much as the replies. Reading events() empties the queue,
 * which is why a bare call to it sits between setup and the part under test. Bots and groups made
 * by the fixture leave nothing queued.
 */
#include <gtest/gtest.h>

#include "tests/cli/api/method_fixture.hpp"

namespace {

using tavrin_platform::Json;
namespace rec = tavrin_platform::record;
using Events = std::vector<std::string>;

class ChatMethods : public tavrin_test::MethodTest {
 protected:
  // Goes through the app rather than straight into the store, so the chat's unread count rises
  // with it. Tests that check events later drain the queue after using this.
  void add_text(const std::string& chat_id, const std::string& bot_id, const std::string& text) {
    app->upsert_message(tavrin_test::bot_text(chat_id, bot_id, text), false);
  }
};

TEST_F(ChatMethods, ParametersAreReadFirstAndNamedInOrder) {
  struct Case {
    const char* method;
    Json params;
    const char* error;
  };
  // No bot or chat exists here, so a "missing" answer also proves that parameters are checked
  // before any lookup. Parameters that are not an object count as having no fields, and an empty
  // or non-string id counts as missing. An empty bot_ids array gets past the "missing" check and
  // fails on the count instead. One non-string element spoils the whole list: ["bot-x", 1] is
  // answered as having no bots, not as naming the unknown bot-x.
  const std::vector<Case> cases = {
      {"chats.delete", nullptr, "missing chat_id"},
      {"chats.delete", Json::array({"chat-1"}), "missing chat_id"},
      {"chats.dm", Json::object(), "missing bot_id"},
      {"chats.dm", Json{{"bot_id", ""}, {"id", "chat-1"}}, "missing bot_id"},
      {"chats.rename", Json{{"title", "x"}}, "missing chat_id"},
      {"chats.pin", Json{{"pinned", true}}, "missing chat_id"},
      {"chats.set_owner", Json{{"bot_id", "b"}}, "missing chat_id"},
      {"chats.set_owner", Json{{"chat_id", "c"}}, "missing bot_id"},
      {"chats.add_bot", Json{{"chat_id", 5}, {"bot_id", "b"}}, "missing chat_id"},
      {"chats.remove_bot", Json{{"chat_id", "c"}, {"bot_id", nullptr}}, "missing bot_id"},
      {"chats.mark_read", Json(3), "missing chat_id"},
      {"chats.messages", Json{{"limit", 5}}, "missing chat_id"},
      {"chats.search", Json{{"query", ""}}, "missing query"},
      {"chats.create", Json{{"kind", "dm"}}, "missing bot_ids"},
      {"chats.create", Json{{"kind", "dm"}, {"bot_ids", "bot-x"}}, "missing bot_ids"},
      {"chats.create", Json{{"bot_ids", Json::array()}}, "A chat needs at least one bot"},
      {"chats.create", Json{{"bot_ids", Json::array({"bot-x", 1})}}, "A chat needs at least one bot"},
      {"chats.create", Json{{"bot_ids", Json::array({"bot-x"})}}, "Unknown bot bot-x"},
      {"chats.dm", Json{{"bot_id", "bot-x"}}, "Unknown bot bot-x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.params), error(c.error)) << c.method << " " << c.params.dump();
  }
  // Refused requests must leave no trace, including the creates that got as far as looking up a
  // bot.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(app->state_copy().chats.empty());
}

TEST_F(ChatMethods, UnknownChatsAnswerEachMethodsOwnText) {
  const auto [bot, dm] = make_bot("Ada");
  // The bot is real, so the chat is the only thing that can be unknown in the calls that share
  // these parameters.
  const Json chat_and_bot = {{"chat_id", "chat-none"}, {"bot_id", bot}};
  EXPECT_EQ(call("chats.rename", Json{{"chat_id", "chat-none"}}), error("Unknown chat"));
  EXPECT_EQ(call("chats.pin", Json{{"chat_id", "chat-none"}}), error("Unknown chat"));
  EXPECT_EQ(call("chats.set_owner", chat_and_bot), error("Unknown chat"));
  EXPECT_EQ(call("chats.add_bot", chat_and_bot), error("Unknown chat"));
  EXPECT_EQ(call("chats.remove_bot", chat_and_bot), error("Unknown chat"));
  // The wording differs from the other methods, so the two texts can't be merged without changing
  // a reply.
  EXPECT_EQ(call("chats.messages", Json{{"chat_id", "chat-none"}}), error("No such chat"));
  // The bot is looked up before the chat.
  EXPECT_EQ(call("chats.add_bot", Json{{"chat_id", dm}, {"bot_id", "bot-none"}}), error("Unknown bot"));
  EXPECT_EQ(call("chats.rename", Json{{"chat_id", dm}, {"title", "T"}}), error("Only group chats can be renamed"));
  EXPECT_TRUE(events().empty());
  // Deleting and marking a chat that does not exist still succeed.
  EXPECT_TRUE(call("chats.mark_read", Json{{"chat_id", "chat-none"}}).is_null());
  // Checked before the delete, because marking an unknown chat is silent while deleting one
  // announces both events even though nothing was removed.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(call("chats.delete", Json{{"chat_id", "chat-none"}}).is_null());
  EXPECT_EQ(events(), (Events{"chat.removed", "roster.changed"}));
}

TEST_F(ChatMethods, CreateMakesGroupsAndFindsDirectChats) {
  const auto [ada, ada_dm] = make_bot("Ada");
  const auto [bob, bob_dm] = make_bot("Bob");
  // "party" is not a known kind, and anything of that sort falls back to a group.
  const Json group = call("chats.create", Json{{"bot_ids", {ada, bob}}, {"title", "Team"}, {"kind", "party"}});
  const std::string id = group["chat"]["id"];
  EXPECT_EQ(group, (Json{{"chat", rec::to_value(chat(id))}}));
  EXPECT_EQ(id.substr(0, 5), "chat-");
  // The five characters of "chat-" plus eight generated ones.
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(group["chat"]["kind"], "group");
  // With no owner given, the first bot in the list owns the group.
  EXPECT_EQ(group["chat"]["owner_bot_id"], ada);
  EXPECT_EQ(group["chat"]["is_pinned"], false);
  EXPECT_EQ(events(), (Events{"roster.changed"}));

  // The same two bots again still make a second group, since only direct chats are looked up
  // before creating. An owner and an id given by the caller are used as they are.
  const Json owned = call("chats.create", Json{{"bot_ids", {ada, bob}}, {"owner_bot_id", bob}, {"id", "chat-mine"}});
  EXPECT_EQ(owned["chat"]["id"], "chat-mine");
  EXPECT_EQ(owned["chat"]["owner_bot_id"], bob);
  EXPECT_EQ(chat("chat-mine").title, std::nullopt);
  // Drops the announcement of the second group, so the silence checked below belongs to the direct
  // chat lookups alone.
  events();

  // A direct chat that exists is returned unchanged and announces nothing.
  for (const auto& [method, params] :
       std::vector<std::pair<std::string, Json>>{{"chats.create", Json{{"kind", "dm"}, {"bot_ids", {bob, ada}}}},
                                                 {"chats.dm", Json{{"bot_id", bob}, {"id", "chat-other"}}}}) {
    // Both calls land on Bob's existing chat. For "chats.create" the first bot decides and Ada is
    // ignored; for "chats.dm" the given id is ignored because a chat was found.
    EXPECT_EQ(call(method, params), (Json{{"chat", rec::to_value(chat(bob_dm))}})) << method;
  }
  EXPECT_TRUE(events().empty());

  // Without one, the given id names the new direct chat.
  ASSERT_TRUE(call("chats.delete", Json{{"chat_id", ada_dm}}).is_null());
  events();
  const Json fresh = call("chats.dm", Json{{"bot_id", ada}, {"id", "chat-ada"}});
  EXPECT_EQ(fresh["chat"]["id"], "chat-ada");
  EXPECT_EQ(fresh["chat"]["kind"], "dm");
  EXPECT_EQ(events(), (Events{"roster.changed"}));
}

TEST_F(ChatMethods, RenamePinAndOwnerEditTheRecord) {
  const auto [ada, ada_dm] = make_bot("Ada");
  const auto [bob, bob_dm] = make_bot("Bob");
  const std::string group = make_group({ada, bob}, "Old");

  EXPECT_TRUE(call("chats.rename", Json{{"chat_id", group}, {"title", "  Team \n"}}).is_null());
  EXPECT_EQ(chat(group).title, "Team");
  for (const Json& cleared : {Json("   "), Json(7), Json(nullptr)}) {
    // Sets the title again on each pass; otherwise the second and third values would pass merely
    // because the first had already cleared it.
    ASSERT_TRUE(call("chats.rename", Json{{"chat_id", group}, {"title", "Team"}}).is_null());
    EXPECT_TRUE(call("chats.rename", Json{{"chat_id", group}, {"title", cleared}}).is_null());
    EXPECT_EQ(chat(group).title, std::nullopt) << cleared.dump();
  }
  events();

  // Without a boolean the pin toggles.
  EXPECT_TRUE(call("chats.pin", Json{{"chat_id", group}}).is_null());
  EXPECT_TRUE(chat(group).is_pinned);
  // "no" is a string, not a boolean, so it toggles the pin from true to false rather than being
  // read as a refusal.
  EXPECT_TRUE(call("chats.pin", Json{{"chat_id", group}, {"pinned", "no"}}).is_null());
  EXPECT_FALSE(chat(group).is_pinned);
  // Sending each value twice shows that a boolean sets the pin and does not toggle it.
  for (bool pinned : {true, true, false, false}) {
    EXPECT_TRUE(call("chats.pin", Json{{"chat_id", group}, {"pinned", pinned}}).is_null());
    EXPECT_EQ(chat(group).is_pinned, pinned);
  }
  // Two toggles and four explicit values make six announcements, so a pin that leaves the value as
  // it was is announced too.
  EXPECT_EQ(events(), Events(6, "roster.changed"));

  EXPECT_TRUE(call("chats.set_owner", Json{{"chat_id", group}, {"bot_id", bob}}).is_null());
  EXPECT_EQ(chat(group).owner_bot_id, bob);
  // Not a member: nothing changes, and the roster is still announced.
  EXPECT_TRUE(call("chats.set_owner", Json{{"chat_id", group}, {"bot_id", "bot-none"}}).is_null());
  EXPECT_EQ(chat(group).owner_bot_id, bob);
  EXPECT_EQ(events(), (Events{"roster.changed", "roster.changed"}));
}

TEST_F(ChatMethods, AddingABotPostsTheJoinNoticeOnce) {
  const auto [ada, ada_dm] = make_bot("Ada");
  const auto [bob, bob_dm] = make_bot("Bob");
  const std::string group = make_group({ada});

  EXPECT_TRUE(call("chats.add_bot", Json{{"chat_id", group}, {"bot_id", bob}}).is_null());
  const auto added = event_values();
  // Must stop the test on a mismatch, because the next line indexes the second event and takes it
  // as a MessageAdded.
  ASSERT_EQ(tavrin_test::names(added), (Events{"roster.changed", "message.added"}));
  const auto& notice = std::get<tavrin::events::MessageAdded>(added[1].value);
  EXPECT_EQ(notice.chat_id, group);
  EXPECT_EQ(rec::to_value(notice.message.body)["text"], "Bob joined the chat.");
  // The new bot goes to the end of the list.
  EXPECT_EQ(chat(group).bot_ids, (std::vector<std::string>{ada, bob}));

  // Already a member, or a direct chat: no change, no notice.
  EXPECT_TRUE(call("chats.add_bot", Json{{"chat_id", group}, {"bot_id", bob}}).is_null());
  EXPECT_TRUE(call("chats.add_bot", Json{{"chat_id", ada_dm}, {"bot_id", bob}}).is_null());
  EXPECT_EQ(events(), (Events{"roster.changed", "roster.changed"}));
  EXPECT_EQ(chat(ada_dm).bot_ids, (std::vector<std::string>{ada}));

  // A group of six takes no seventh bot.
  std::vector<std::string> six;
  // Makes seven bots: the first six fill the group and six[6] is the one left over.
  for (int i = 0; i < 7; ++i) six.push_back(make_bot("B" + std::to_string(i)).first);
  const std::string full = make_group({six.begin(), six.begin() + 6});
  EXPECT_TRUE(call("chats.add_bot", Json{{"chat_id", full}, {"bot_id", six[6]}}).is_null());
  EXPECT_EQ(chat(full).bot_ids.size(), 6u);
  // The refused seventh bot gets a null reply and a roster announcement but no join notice, so a
  // caller can't tell from the reply that nothing was added.
  EXPECT_EQ(events(), (Events{"roster.changed"}));
}

TEST_F(ChatMethods, RemovingABotMovesTheOwnerAndKeepsTheLastBot) {
  const auto [ada, ada_dm] = make_bot("Ada");
  const auto [bob, bob_dm] = make_bot("Bob");
  const std::string group = make_group({ada, bob});
  EXPECT_TRUE(call("chats.remove_bot", Json{{"chat_id", group}, {"bot_id", ada}}).is_null());
  EXPECT_EQ(chat(group).bot_ids, (std::vector<std::string>{bob}));
  // Ownership must pass to a remaining member, or the group would name an owner that is no longer
  // in it.
  EXPECT_EQ(chat(group).owner_bot_id, bob);
  EXPECT_TRUE(call("chats.remove_bot", Json{{"chat_id", group}, {"bot_id", bob}}).is_null());
  EXPECT_TRUE(call("chats.remove_bot", Json{{"chat_id", bob_dm}, {"bot_id", bob}}).is_null());
  EXPECT_EQ(chat(group).bot_ids, (std::vector<std::string>{bob}));
  EXPECT_EQ(chat(bob_dm).bot_ids, (std::vector<std::string>{bob}));
  // Only the first removal changed anything; the two aimed at a last bot are announced all the
  // same.
  EXPECT_EQ(events(), Events(3, "roster.changed"));
}

TEST_F(ChatMethods, MarkReadAnnouncesOnlyAClearedCount) {
  const auto [ada, dm] = make_bot("Ada");
  add_text(dm, ada, "hello");
  ASSERT_EQ(chat(dm).unread_count, 1u);
  events();
  EXPECT_TRUE(call("chats.mark_read", Json{{"chat_id", dm}}).is_null());
  EXPECT_EQ(chat(dm).unread_count, 0u);
  EXPECT_EQ(events(), (Events{"roster.changed"}));
  // The count is already zero, so unlike the pin and owner edits this repeat announces nothing.
  EXPECT_TRUE(call("chats.mark_read", Json{{"chat_id", dm}}).is_null());
  EXPECT_TRUE(events().empty());
}

TEST_F(ChatMethods, DeleteRemovesTheChatAndItsMessages) {
  const auto [ada, dm] = make_bot("Ada");
  add_text(dm, ada, "hello");
  events();
  EXPECT_TRUE(call("chats.delete", Json{{"chat_id", dm}}).is_null());
  EXPECT_EQ(events(), (Events{"chat.removed", "roster.changed"}));
  EXPECT_FALSE(app->chat(dm));
  // Asks the store directly, since rows left behind would not show through a chat that is gone.
  EXPECT_TRUE(app->store().page(dm, std::nullopt, 10).messages.empty());
}

TEST_F(ChatMethods, MessagesArePagedWithTheLimitClamped) {
  const auto [ada, dm] = make_bot("Ada");
  for (int i = 0; i < 10; ++i) add_text(dm, ada, "m" + std::to_string(i));
  events();
  // Reduces a reply to its message texts, in page order, which is oldest first.
  const auto texts = [](const Json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["messages"]) out.push_back(m["body"]["text"]);
    return out;
  };
  const Json all = call("chats.messages", Json{{"chat_id", dm}});
  EXPECT_EQ(all["has_more"], false);
  ASSERT_EQ(all["messages"].size(), 10u);
  EXPECT_EQ(all["messages"][0], rec::to_value(app->message_page(dm, std::nullopt, 60).messages.at(0)));
  EXPECT_EQ(texts(all).front(), "m0");
  EXPECT_EQ(texts(all).back(), "m9");
  // 0 counts as 1; strings, fractions and negative numbers give the default.
  EXPECT_EQ(call("chats.messages", Json{{"chat_id", dm}, {"limit", 0}}),
            (Json{{"messages", Json::array({all["messages"][9]})}, {"has_more", true}}));
  for (const Json& fallback : {Json("3"), Json(3.5), Json(-3), Json(nullptr)}) {
    EXPECT_EQ(call("chats.messages", Json{{"chat_id", dm}, {"limit", fallback}}), all) << fallback.dump();
  }
  // The message named by "before" is left out: index 4 is m4, so a limit of 3 gives m1 to m3, and
  // m0 remains as the reason for has_more.
  const std::string before = all["messages"][4]["id"];
  const Json older = call("chats.messages", Json{{"chat_id", dm}, {"limit", 3}, {"before", before}});
  EXPECT_EQ(texts(older), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(older["has_more"], true);
  EXPECT_TRUE(events().empty());

  // Over 200 counts as 200.
  for (int i = 10; i < 205; ++i) add_text(dm, ada, "m" + std::to_string(i));
  // There are now 205 messages, m0 to m204. The page keeps the newest 200, ending at m204, and the
  // five left over make has_more true.
  const Json most = call("chats.messages", Json{{"chat_id", dm}, {"limit", 500}});
  EXPECT_EQ(most["messages"].size(), 200u);
  EXPECT_EQ(most["has_more"], true);
  EXPECT_EQ(texts(most).back(), "m204");
}

TEST_F(ChatMethods, OlderHistoryFailureOnlyCostsTheOlderPart) {
  const auto [ada, dm] = make_bot("Ada");
  add_text(dm, ada, "here");
  app->store().set_history_before(dm, 5);  // older messages exist only on the relay
  ASSERT_TRUE(app->history_is_partial(dm));
  // No relay is configured, so the fetch fails; the reply keeps the page.
  const Json page = call("chats.messages", Json{{"chat_id", dm}});
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["body"]["text"], "here");
  // The only stored message is already on the page, so has_more comes from the history known to be
  // missing locally and lets a client ask again.
  EXPECT_EQ(page["has_more"], true);
}

TEST_F(ChatMethods, SearchFindsChatsAndMessagesWithinTheLimit) {
  const auto [ada, ada_dm] = make_bot("Ada", "keeps the ledger");
  const auto [bob, bob_dm] = make_bot("Bob", "writes poems");
  const std::string group = make_group({ada, bob}, "Harbour watch");
  const std::string gone = make_group({bob}, "Ledger club");
  add_text(group, bob, "the ledger is balanced");
  add_text(gone, bob, "ledger of a chat that goes");
  ASSERT_TRUE(call("chats.delete", Json{{"chat_id", gone}}).is_null());
  // A stored row whose chat no longer exists is left out of the hits.
  app->store().upsert(tavrin_test::bot_text("chat-lost", bob, "ledger left behind"));
  events();

  // A query with no searchable term is answered with empty lists, unlike an empty string, which is
  // reported as a missing parameter.
  EXPECT_EQ(call("chats.search", Json{{"query", "--"}}), (Json{{"chats", Json::array()}, {"messages", Json::array()}}));

  // Case is ignored. The group matches through Ada's description and her direct chat does too,
  // while the deleted "Ledger club" is gone from the results.
  const Json ledger = call("chats.search", Json{{"query", "LEDGER"}});
  ASSERT_EQ(ledger["chats"].size(), 2u) << ledger.dump();
  // The roster's chat order: the newest chat first.
  EXPECT_EQ(ledger["chats"][0], (Json{{"chat_id", group}, {"snippet", "Harbour watch Ada keeps the ledger Bob writes poems"}}));
  EXPECT_EQ(ledger["chats"][1]["chat_id"], ada_dm);
  // Three messages with the word were added, but one went with its deleted chat and one belongs to
  // a chat that never existed.
  ASSERT_EQ(ledger["messages"].size(), 1u) << ledger.dump();
  const Json& hit = ledger["messages"][0];
  EXPECT_EQ(hit["chat_id"], group);
  EXPECT_EQ(hit["author"], (Json{{"kind", "bot"}, {"bot_id", bob}}));
  EXPECT_EQ(hit["snippet"], "the ledger is balanced");
  EXPECT_TRUE(hit["created_at"].is_number_float());
  EXPECT_TRUE(hit["message_id"].is_string());

  // A group by its title or one of its bots' names; all terms must match.
  EXPECT_EQ(call("chats.search", Json{{"query", "harbour"}})["chats"].size(), 1u);
  EXPECT_EQ(call("chats.search", Json{{"query", "bob poems"}})["chats"].size(), 2u);
  // The terms may come from different bots: the group has "Bob" from one and "ledger" from the
  // other, which neither direct chat has.
  EXPECT_EQ(call("chats.search", Json{{"query", "bob ledger"}})["chats"].size(), 1u);

  // 0 counts as 1 and over 50 as 50, for chats and messages alike.
  for (int i = 0; i < 55; ++i) add_text(bob_dm, bob, "poems " + std::to_string(i));
  // Two chats match "poems", the group and Bob's direct chat, so the cut to one is visible for
  // chats as well.
  const Json one = call("chats.search", Json{{"query", "poems"}, {"limit", 0}});
  EXPECT_EQ(one["chats"].size(), 1u);
  EXPECT_EQ(one["messages"].size(), 1u);
  const Json most = call("chats.search", Json{{"query", "poems"}, {"limit", 500}});
  EXPECT_EQ(most["messages"].size(), 50u);
  // A string is not read as a number, so "500" gives the default of 20 rather than the cap of 50.
  EXPECT_EQ(call("chats.search", Json{{"query", "poems"}, {"limit", "500"}})["messages"].size(), 20u);
}

}  // namespace
