// Applying a pulled roster and chat operations: which chats live on and
// with what, what goes with a chat that is gone, instructions folded and
// sent back once, the placeholder chat, user messages heard by a running
// turn, and nothing echoed to the relay.
#include "cli/sync/roster_apply.hpp"

#include <gtest/gtest.h>

#include "cli/app/names.hpp"
#include "tests/cli/requests/live_card.hpp"
#include "tests/cli/sync/blob_fixtures.hpp"

namespace tavrin_test {
namespace {

// Checks what a roster and chat operations from another Device do to the local app. The roster
// tests take a snapshot with current(), edit it or let the app move on, then hand it to
// apply_roster; single operations go through apply_chat_op. Results are read back from the app's
// state, its store, the outbox rows under the home directory and the events a subscriber receives.
// The fixture starts with one bot and one chat, dm, and the expected lists and counts build on
// that. The moment of the snapshot matters: a chat made after it is missing from the roster, so
// applying it deletes that chat.
struct RosterApplyTest : PeerFixture {
  model::Bot bot = new_bot(*me.app, "Ada");
  // Members are initialised in declaration order, so this must stay below bot: it takes the last
  // chat present once the bot has been made.
  std::string dm = me.app->with_state([](app::State& s) { return s.chats.back().id; });

  model::Chat group(const std::string& title, std::vector<std::string> bot_ids = {}) {
    return add_chat(title, std::move(bot_ids));
  }
  // The roster as this Device has it now, as another Device would send it.
  model::RosterBlob current() {
    // Copies the shared parts inside one with_state call. updated_at is left at its default, so a
    // test that cares about it sets it.
    return me.app->with_state([](app::State& s) {
      model::RosterBlob r;
      r.bots = s.bots;
      for (const auto& c : s.chats) r.chats.push_back(c.meta());
      r.routines = s.routines;
      r.auto_review = s.auto_review;
      return r;
    });
  }
  std::vector<std::string> chat_ids() {
    return me.app->with_state([](app::State& s) {
      std::vector<std::string> ids;
      for (const auto& c : s.chats) ids.push_back(c.id);
      return ids;
    });
  }
  std::size_t outbox(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& row : outbox_rows(me.home->path())) n += row.kind == kind;
    return n;
  }
  // Takes the relay's name for a chat, not the chat id; callers convert with model::relay_name
  // first.
  std::size_t outbox_for_group(const std::string& group) {
    std::size_t n = 0;
    for (const auto& row : outbox_rows(me.home->path())) n += row.group == group;
    return n;
  }
  model::Message from_user(const std::string& chat_id, const std::string& text) {
    return model::Message::create(chat_id, model::Author::you(), model::Body::text(text));
  }
};

TEST_F(RosterApplyTest, AChatTheRosterNoLongerListsGoesWithEverythingItHad) {
  const auto gone = group("Gone", {bot.id});
  me.app->upsert_message(from_user(gone.id, "queued for the relay"), true);
  me.app->store().set_history_before(gone.id, 7);
  // Shows that a row is waiting, so the zero count after the apply proves a removal.
  ASSERT_EQ(outbox_for_group(model::relay_name(gone.id)), 1u);
  // The test keeps this token to see, through the copy held by the job, that the chat's removal
  // cancelled it.
  tavrin_platform::CancellationToken job_token;
  me.app->add_running_job("job-1", app::RunningJob{gone.id, bot.id, {}, {}, {}, job_token});
  // The command sleeps long enough to be still running when the roster arrives, so an ended card
  // points to the removal and not to a normal exit.
  auto card = start_card(me.app, {me.app.get()}, gone.id, bot.id, "sleep 30");
  ASSERT_TRUE(card.session);

  auto roster = current();
  std::erase_if(roster.chats, [&](const model::ChatMeta& c) { return c.id == gone.id; });
  // Subscribed after the setup, so the drained events come from the apply.
  auto rx = me.app->subscribe();
  tavrin::sync::apply_roster(*me.app, roster);

  EXPECT_EQ(chat_ids(), std::vector<std::string>{dm});
  EXPECT_TRUE(me.app->store().all(gone.id).empty());
  EXPECT_FALSE(me.app->store().history_before(gone.id).has_value());
  EXPECT_EQ(outbox_for_group(model::relay_name(gone.id)), 0u);
  EXPECT_TRUE(job_token.is_cancelled());
  EXPECT_TRUE(card.ended());
  const auto seen = names(drain(rx));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "chat.removed"), seen.end()) << testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "roster.changed"), seen.end());
  // What was saved is what a restart loads.
  EXPECT_EQ(me.app->store().load_state().chats.size(), 1u);
  // The job was registered by hand with no turn behind it, so the test takes the entry out itself.
  me.app->remove_running_job("job-1");
}

TEST_F(RosterApplyTest, AnEmptyChatListDeletesEveryChat) {
  group("One");
  auto roster = current();
  // An empty list is a real answer, not a lack of data: even dm goes.
  roster.chats.clear();
  tavrin::sync::apply_roster(*me.app, roster);
  EXPECT_TRUE(chat_ids().empty());
  EXPECT_TRUE(me.app->store().load_state().chats.empty());
}

TEST_F(RosterApplyTest, SharedFieldsFollowTheRosterAndLocalOnesStay) {
  const auto kept = group("Old title");
  model::Compaction compaction;
  compaction.bot_id = bot.id;
  compaction.summary = "so far";
  ASSERT_TRUE(me.app
                  ->update_chat_meta(kept.id,
                                     [&](model::Chat& c) {
                                       // Unread count, usage and compactions belong to this
                                       // Device. The roster edit below sets none of them, so 3, 42
                                       // and the one compaction must come through unchanged.
                                       c.unread_count = 3;
                                       c.usage = model::ChatUsage{};
                                       c.usage->input_tokens = 42;
                                       c.compactions = {compaction};
                                     })
                  .ok());
  auto roster = current();
  for (auto& c : roster.chats) {
    if (c.id != kept.id) continue;
    c.title = "New title";
    c.kind = "dm";
    c.bot_ids = {bot.id};
    c.owner_bot_id = bot.id;
    c.is_pinned = true;
  }
  model::ChatMeta added;
  added.id = "chat-added";
  added.kind = "group";
  added.title = "Added";
  roster.chats.insert(roster.chats.begin(), added);  // first in the roster, still appended here
  tavrin::sync::apply_roster(*me.app, roster);

  const auto c = *me.app->chat(kept.id);
  EXPECT_EQ(c.title, std::optional<std::string>("New title"));
  EXPECT_EQ(c.kind, "dm");
  EXPECT_EQ(c.bot_ids, std::vector<std::string>{bot.id});
  EXPECT_EQ(c.owner_bot_id, std::optional<std::string>(bot.id));
  EXPECT_TRUE(c.is_pinned);
  EXPECT_EQ(c.unread_count, 3u);
  ASSERT_TRUE(c.usage);
  EXPECT_EQ(c.usage->input_tokens, 42u);
  EXPECT_EQ(c.compactions.size(), 1u);
  // The roster's order is added, dm, kept, but chats already here keep their places and the new
  // one goes to the end.
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{dm, kept.id, "chat-added"}));
  EXPECT_EQ(me.app->chat("chat-added")->unread_count, 0u);
}

TEST_F(RosterApplyTest, BotsRoutinesAndAutoReviewAreReplacedWhole) {
  auto roster = current();
  model::Bot other;
  other.id = "bot-other";
  other.name = "Other";
  other.runner_id = peer.pubkey();
  // Ada is not in the new list, so she must be gone afterwards; the lists are not merged.
  roster.bots = {other};
  roster.auto_review.is_enabled = false;
  tavrin::sync::apply_roster(*me.app, roster);
  EXPECT_FALSE(me.app->bot(bot.id).has_value());
  EXPECT_TRUE(me.app->bot("bot-other").has_value());
  EXPECT_FALSE(me.app->auto_review().is_enabled);
  // name_of is given no app, so the apply must also refresh the names it looks up.
  EXPECT_EQ(tavrin::app::name_of("bot-other"), "Other");
}

TEST_F(RosterApplyTest, InstructionsAreFoldedAndTheRosterGoesBackOnce) {
  auto roster = current();
  // Edited by index but checked by bot.id below, which agrees only while Ada is the first bot.
  roster.bots[0].instructions = "Be brief.";
  // Clears whatever the setup queued, so the count and the front row below come from the apply.
  exec_on(me.home->path(), "DELETE FROM outbox");
  tavrin::sync::apply_roster(*me.app, roster);
  ASSERT_EQ(outbox("roster"), 1u);
  const auto folded = *me.app->bot(bot.id);
  EXPECT_TRUE(folded.instructions.empty());
  EXPECT_NE(folded.description.find("Be brief."), std::string::npos);
  const auto row = outbox_rows(me.home->path()).front();
  // Opens the queued blob with the account key to show that the folded form is what goes out, not
  // the roster as received.
  const auto sent =
      tavrin::crypto::decrypt_json<model::RosterBlob>(account.dek, "roster", tavrin::crypto::as_text(row.ciphertext));
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->bots[0].instructions.empty());

  exec_on(me.home->path(), "DELETE FROM outbox");
  // The snapshot now has empty instructions, so there is nothing to fold and nothing to send. If
  // this queued a roster too, each apply would lead to another upload.
  tavrin::sync::apply_roster(*me.app, current());  // already folded
  EXPECT_EQ(outbox("roster"), 0u);
}

TEST_F(RosterApplyTest, AStaleRosterStillWinsWhole) {
  // Last writer wins: a Device that uploads an old roster removes chats
  // made since, whatever the rosters' times say.
  auto stale = current();
  stale.updated_at = 1;
  // Made after the snapshot, so the old roster does not list it.
  const auto newer = group("Made later");
  tavrin::sync::apply_roster(*me.app, stale);
  EXPECT_FALSE(me.app->chat(newer.id).has_value());
}

TEST_F(RosterApplyTest, WhileQuietNoEventsAndTheStateIsStillSaved) {
  const auto gone = group("Gone");
  auto roster = current();
  // New chats are appended, so the last entry is the one just made and dm stays.
  roster.chats.pop_back();
  auto rx = me.app->subscribe();
  // Set after subscribing and cleared before the drain, so the flag covers just the apply. An
  // apply that removes a chat otherwise sends chat.removed and roster.changed.
  me.app->quiet().store(true);
  tavrin::sync::apply_roster(*me.app, roster);
  me.app->quiet().store(false);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(me.app->store().load_state().chats.size(), 1u);
}

TEST_F(RosterApplyTest, AMessageForAnUnknownChatMakesAPlaceholderUntilARosterDecides) {
  // Taken before the message arrives, so it does not know the placeholder chat and applying it
  // later removes chat and message.
  const auto roster = current();
  auto m = from_user("chat-elsewhere", "hi");
  // An unusual time, so the check below can tell that the placeholder takes its creation time from
  // the message and not from the clock.
  m.created_at = 1234.5;
  tavrin::sync::apply_chat_op(*me.app, upsert_op(m));
  const auto c = me.app->chat("chat-elsewhere");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, "group");
  EXPECT_EQ(c->title, std::optional<std::string>("Chat"));
  EXPECT_TRUE(c->bot_ids.empty());
  EXPECT_FALSE(c->owner_bot_id);
  EXPECT_FALSE(c->is_pinned);
  EXPECT_EQ(c->created_at, 1234.5);
  EXPECT_TRUE(me.app->message("chat-elsewhere", m.id).has_value());

  tavrin::sync::apply_roster(*me.app, roster);
  EXPECT_FALSE(me.app->chat("chat-elsewhere").has_value());
  EXPECT_TRUE(me.app->store().all("chat-elsewhere").empty());
}

TEST_F(RosterApplyTest, ANewUserMessageIsHeardOnceAndABotsNever) {
  auto queue = tavrin_agent::agent::AgentMessageQueue::create(true);
  me.app->register_steering_queue(dm, "job-1", queue);
  const auto m = from_user(dm, "also this");
  tavrin::sync::apply_chat_op(*me.app, upsert_op(m));
  tavrin::sync::apply_chat_op(*me.app, upsert_op(m));  // pulled again
  tavrin::sync::apply_chat_op(*me.app, upsert_op(bot_text(dm, bot.id, "a bot's words")));
  auto system = model::Message::create(dm, model::Author::system(), model::Body::text("system words"));
  tavrin::sync::apply_chat_op(*me.app, upsert_op(system));
  // Four operations were applied and one message is heard: the repeat has an id already stored,
  // and the other two are not from the user.
  EXPECT_EQ(queue.drain().size(), 1u);
  me.app->unregister_steering_queue(dm, "job-1");
}

TEST_F(RosterApplyTest, ChatOperationsAreAppliedWithoutEcho) {
  // Compared with the count at the end instead of zero, as the setup may have queued rows of its
  // own.
  const auto rows = outbox_rows(me.home->path()).size();
  auto m = bot_text(dm, bot.id, "unread");
  auto rx = me.app->subscribe();
  tavrin::sync::apply_chat_op(*me.app, upsert_op(m));
  EXPECT_EQ(me.app->chat(dm)->unread_count, 1u);
  // Cleared while the message still exists, so the drop from 1 to 0 comes from this operation and
  // not from the removal that follows.
  tavrin::sync::apply_chat_op(*me.app, model::ChatBlob{model::ChatBlob::ClearUnread{dm}});
  EXPECT_EQ(me.app->chat(dm)->unread_count, 0u);
  tavrin::sync::apply_chat_op(*me.app, model::ChatBlob{model::ChatBlob::Remove{dm, m.id}});
  EXPECT_FALSE(me.app->message(dm, m.id).has_value());
  // Operations on what this Device does not have change nothing.
  tavrin::sync::apply_chat_op(*me.app, model::ChatBlob{model::ChatBlob::Remove{"chat-none", "msg-none"}});
  tavrin::sync::apply_chat_op(*me.app, model::ChatBlob{model::ChatBlob::ClearUnread{"chat-none"}});
  // Unlike an upsert, a removal or a clear for an unknown chat makes no placeholder.
  EXPECT_FALSE(me.app->chat("chat-none").has_value());
  EXPECT_EQ(outbox_rows(me.home->path()).size(), rows);
  const auto seen = names(drain(rx));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "message.added"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "message.removed"), seen.end());
}

}  // namespace
}  // namespace tavrin_test
