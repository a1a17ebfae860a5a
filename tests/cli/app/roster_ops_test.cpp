// Chats, messages and their unread rules, bots with their cascades,
// routines, Devices, and the running-jobs registry with its job events.
#include "cli/app/app.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace fs = std::filesystem;
using tavrin_platform::Json;

// Gives each test a temporary home of its own, loaded into an App with one bot, Ada, and her
// direct chat. Tests act on the App and then compare its memory, its events and the rows in the
// home's outbox. SetUp writes the machine file before loading, and the chat id is taken from
// dm_with, which returns that same chat when called again.
struct AppWithBot : ::testing::Test {
  TempDir dir;
  std::shared_ptr<app::App> a;
  model::Bot bot;
  std::string dm;

  void SetUp() override {
    write_machine(dir / "home");
    a = load_app(dir / "home");
    ASSERT_TRUE(a);
    bot = new_bot(*a, "Ada");
    dm = a->dm_with(bot.id)->id;
  }
  std::uint32_t unread() { return a->chat(dm)->unread_count; }
  // Counts the queued marks that tell other Devices this chat was read. They sit in a slot named
  // from "read-" and the chat id, apart from the slots of messages.
  std::size_t clear_ops() {
    std::size_t n = 0;
    for (const auto& r : outbox_rows(dir / "home"))
      if (r.slot == model::relay_name("read-" + dm)) ++n;
    return n;
  }
};

TEST_F(AppWithBot, ChatCreationNormalisesKindBotsAndOwner) {
  model::ChatMeta group;
  group.kind = "party";
  // Eight bots go in and six are kept. The owner "nobody" is not one of them, so the first bot
  // becomes the owner, and the kind "party" is stored as "group".
  for (int i = 0; i < 8; ++i) group.bot_ids.push_back(new_bot(*a, "B" + std::to_string(i)).id);
  group.owner_bot_id = "nobody";
  auto made = a->create_chat(group);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->kind, "group");
  EXPECT_EQ(made->bot_ids.size(), 6u);
  EXPECT_EQ(made->owner_bot_id, group.bot_ids[0]);
  EXPECT_EQ(made->id.size(), 13u);
  EXPECT_EQ(a->state_copy().chats.front().id, made->id);  // newest first

  model::ChatMeta direct;
  direct.kind = "dm";
  direct.title = "x";
  // A direct chat holds one bot and has no title, so the second bot and the "x" are dropped
  // without an error.
  direct.bot_ids = {group.bot_ids[0], group.bot_ids[1]};
  auto d = a->create_chat(direct);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->bot_ids.size(), 1u);
  EXPECT_FALSE(d->title.has_value());

  auto rx = a->subscribe();
  // This meta carries the id of a chat that exists. Creating it again returns the stored chat as
  // it was, ignores the new title and sends no event, so a repeated request does no harm.
  model::ChatMeta again = made->meta();
  again.title = "changed";
  auto same = a->create_chat(again);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->title.has_value());
  EXPECT_TRUE(drain(rx).empty());

  EXPECT_EQ(a->create_chat(model::ChatMeta{}).message(), "A chat needs at least one bot");
  model::ChatMeta unknown;
  unknown.bot_ids = {"bot-nope"};
  EXPECT_EQ(a->create_chat(unknown).message(), "Unknown bot bot-nope");
  EXPECT_EQ(a->dm_with(bot.id)->id, dm);
  EXPECT_EQ(a->rename_chat(dm, std::string("t")).message(), "Only group chats can be renamed");
  EXPECT_EQ(a->rename_chat("chat-x", std::nullopt).message(), "Unknown chat");
}

TEST_F(AppWithBot, StreamedReplyCountsOnceWhenItCompletes) {
  auto rx = a->subscribe();
  // A reply still streaming does not count as unread. The step to complete raises the count once,
  // and later edits leave it alone.
  auto m = bot_text(dm, bot.id, "", model::MessageState::streaming());
  a->upsert_message(m, true);
  EXPECT_EQ(unread(), 0u);
  m.body = model::Body::text("done");
  m.state = model::MessageState::complete();
  a->upsert_message(m, true);
  EXPECT_EQ(unread(), 1u);
  m.body = model::Body::text("done, edited");
  a->upsert_message(m, true);
  a->upsert_message(m, true);  // identical: nothing at all
  EXPECT_EQ(unread(), 1u);
  // The first save gives "message.added". Completion gives "message.updated" and, since the count
  // moved from 0 to 1, "roster.changed". The edit gives the last "message.updated", and the
  // identical save adds nothing.
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"message.added", "message.updated", "roster.changed",
                                                         "message.updated"}));
  EXPECT_EQ(clear_ops(), 0u);

  // A new user message clears the count; an edited one does not.
  auto you = model::Message::create(dm, model::Author::you(), model::Body::text("thanks"));
  a->upsert_message(you, true);
  EXPECT_EQ(unread(), 0u);
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"message.added", "roster.changed"}));
  // The count is set to 3 by hand so that an edit which wrongly cleared it would be seen.
  a->with_state([&](app::State& s) { s.chats.front().unread_count = 3; });
  you.body = model::Body::text("thanks!");
  a->upsert_message(you, true);
  EXPECT_EQ(unread(), 3u);
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"message.updated"});
}

TEST_F(AppWithBot, ReplyInTheWatchedChatStaysReadAndTellsOtherDevices) {
  // A reply to the chat being watched is read on arrival: the count stays 0 and no
  // "roster.changed" follows. Other Devices can't know that it was seen here, so a read mark is
  // queued for them.
  a->set_watched_chat(dm);
  auto rx = a->subscribe();
  a->upsert_message(bot_text(dm, bot.id, "hi"), false);
  EXPECT_EQ(unread(), 0u);
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"message.added"});
  EXPECT_EQ(clear_ops(), 1u);
  a->set_watched_chat(std::nullopt);
  EXPECT_FALSE(a->is_watching(dm));
}

TEST_F(AppWithBot, MarkReadAndRemoveDoNothingWhenThereIsNothingToDo) {
  auto rx = a->subscribe();
  // The count is already 0 here and the message id is unknown, so both calls must succeed or pass
  // without an event.
  ASSERT_TRUE(a->mark_read(dm, true).ok());
  a->remove_message(dm, "msg-none", true);
  EXPECT_TRUE(drain(rx).empty());
  auto m = bot_text(dm, bot.id, "hi");
  a->upsert_message(m, true);
  drain(rx);
  ASSERT_TRUE(a->mark_read(dm, true).ok());
  EXPECT_EQ(unread(), 0u);
  EXPECT_EQ(clear_ops(), 1u);
  a->remove_message(dm, m.id, true);
  // The first event comes from mark_read taking the count from 1 to 0, the second from the
  // removal.
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"roster.changed", "message.removed"}));
  EXPECT_FALSE(a->message(dm, m.id).has_value());
  // A message for a chat that does not exist is dropped.
  a->upsert_message(bot_text("chat-none", bot.id, "x"), true);
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(AppWithBot, UsageCompactionAndPaging) {
  auto rx = a->subscribe();
  // The context is the sum of all four parts, 1 + 2 + 3 + 4 = 10. The input total takes in both
  // cache parts but not the output, 1 + 3 + 4 = 8.
  a->record_usage(dm, "m1", model::ReplyUsage{.input = 1, .output = 2, .cache_read = 3, .cache_write = 4}, 1000);
  auto u = a->chat(dm)->usage;
  ASSERT_TRUE(u);
  EXPECT_EQ(u->context_tokens, 10u);
  EXPECT_EQ(u->input_tokens, 8u);
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"chat.usage"});
  a->set_compaction(dm, bot.id, model::Compaction{.bot_id = bot.id, .summary = "s1"});
  // A chat keeps one compaction per bot, so the second summary replaces the first.
  a->set_compaction(dm, bot.id, model::Compaction{.bot_id = bot.id, .summary = "s2"});
  ASSERT_EQ(a->chat(dm)->compactions.size(), 1u);
  EXPECT_EQ(a->chat(dm)->compactions[0].summary, "s2");

  // One message more than a page of 60, so has_more is true. The unread count covers the whole
  // chat and shows 61, while compactions are left out of the form sent to the app.
  for (int i = 0; i < 61; ++i) a->upsert_message(bot_text(dm, bot.id, std::to_string(i)), false);
  const Json chat = a->chat_for_app(*a->chat(dm));
  EXPECT_EQ(chat["messages"].size(), 60u);
  EXPECT_EQ(chat["has_more"], true);
  EXPECT_EQ(chat.count("compactions"), 0u);
  EXPECT_EQ(chat["unread_count"], 61);
}

TEST_F(AppWithBot, DeletingAChatDropsItsRowsAndQueuesItsGroup) {
  a->upsert_message(bot_text(dm, bot.id, "hi"), true);
  auto rx = a->subscribe();
  ASSERT_TRUE(a->delete_chat(dm).ok());
  EXPECT_FALSE(a->chat(dm));
  EXPECT_TRUE(a->store().all(dm).empty());
  // Rows still queued for the deleted chat leave the outbox, and the chat's group is put on the
  // list of groups to delete instead.
  for (const auto& r : outbox_rows(dir / "home")) EXPECT_NE(r.group, model::relay_name(dm));
  const auto s = a->state_copy();
  EXPECT_EQ(std::count(s.group_deletes.begin(), s.group_deletes.end(), model::relay_name(dm)), 1);
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"chat.removed", "roster.changed"}));
  // Deleting a chat this App never had also succeeds, sends the same events and queues its group,
  // which makes two.
  ASSERT_TRUE(a->delete_chat("chat-never").ok());
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"chat.removed", "roster.changed"}));
  EXPECT_EQ(a->state_copy().group_deletes.size(), 2u);
}

TEST_F(AppWithBot, BotCreationChecksTheRunner) {
  model::Bot b;
  b.runner_id = "unknown";
  EXPECT_EQ(a->create_bot_with_dm(b).message(), "Unknown Runner");
  // The TV is a known Device, so this gets past the "Unknown Runner" check and fails on its system
  // instead.
  a->with_state([](app::State& s) { s.devices.push_back(model::Device{.id = "tv", .name = "TV", .os = "Linux"}); });
  b.runner_id = "tv";
  EXPECT_EQ(a->create_bot_with_dm(b).message(), "TV runs Linux and cannot run bots");
  // With a Runner that can run bots, the failures below can come from the id alone.
  b.runner_id = *a->this_device_id();
  b.id = "../escape";
  EXPECT_FALSE(a->create_bot_with_dm(b).ok());
  b.id = bot.id;
  EXPECT_EQ(a->create_bot_with_dm(b).message(), "Bot id already exists");
  EXPECT_EQ(a->state_copy().bots.size(), 1u);
  EXPECT_EQ(bot.id.rfind("bot-", 0), 0u);
  // The prefix "bot-" takes 4 characters, leaving 8 for the rest of the id.
  EXPECT_EQ(bot.id.size(), 12u);

  // A bot from another Device whose id is not a plain name still works
  // inside the workspaces directory.
  model::Bot odd;
  odd.id = "../../etc";
  const auto wd = odd.working_directory(dir / "home", std::nullopt);
  EXPECT_EQ(wd.parent_path(), dir / "home" / "workspaces");
  // An id that is not a plain name is swapped for a name of 64 characters. Joined as it stands,
  // "../../etc" would lead out of the workspaces directory.
  EXPECT_EQ(wd.filename().string().size(), 64u);
  EXPECT_EQ(bot.working_directory(dir / "home", std::nullopt), dir / "home" / "workspaces" / bot.id);
}

TEST_F(AppWithBot, DeletingABotCascadesToChatsRoutinesAndJobs) {
  // Bea shares one group with Ada, while the other group and the direct chat have Ada alone.
  // Deleting Ada must therefore remove two chats and keep the shared one.
  auto other = new_bot(*a, "Bea");
  model::ChatMeta solo;
  solo.kind = "group";
  solo.bot_ids = {bot.id};
  const auto solo_id = a->create_chat(solo)->id;
  model::ChatMeta pair;
  pair.kind = "group";
  pair.bot_ids = {bot.id, other.id};
  const auto pair_id = a->create_chat(pair)->id;
  a->set_compaction(pair_id, bot.id, model::Compaction{.bot_id = bot.id});
  model::Routine r;
  r.bot_id = bot.id;
  r.schedule = "every 1h";
  ASSERT_TRUE(a->insert_routine(r).ok());
  // These objects still see a cancel made through the registry, which lets the test check
  // afterwards which jobs were stopped.
  app::RunningJob in_pair{.chat_id = pair_id, .bot_id = other.id};
  app::RunningJob own{.chat_id = pair_id, .bot_id = bot.id};
  app::RunningJob elsewhere{.chat_id = "chat-z", .bot_id = other.id};
  a->add_running_job("j1", in_pair);
  a->add_running_job("j2", own);
  a->add_running_job("j3", elsewhere);
  fs::create_directories(dir / "home" / "files");
  ASSERT_TRUE(
      a->update_bot(bot.id, [](model::Bot& b) { b.avatar = model::Attachment{.id = "att-1", .name = "a.png"}; }).ok());
  // The avatar's file is written by hand under the attachment's id, so the deletion has a real
  // file to remove.
  dir.write("home/files/att-1", "png");

  auto rx = a->subscribe();
  ASSERT_TRUE(a->delete_bot(bot.id).ok());
  EXPECT_FALSE(a->chat(dm));
  EXPECT_FALSE(a->chat(solo_id));
  auto p = a->chat(pair_id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bot_ids, std::vector<std::string>{other.id});
  // Ada was the first bot of the shared group. With her gone, Bea is its one bot and must own it,
  // and Ada's compaction goes too.
  EXPECT_EQ(p->owner_bot_id, other.id);
  EXPECT_TRUE(p->compactions.empty());
  EXPECT_TRUE(a->routines_of(bot.id).empty());
  // Cancelling goes by the job's bot, not by its chat: Bea's job in the shared group runs on while
  // Ada's job there stops.
  EXPECT_FALSE(in_pair.cancel.is_cancelled());
  EXPECT_TRUE(own.cancel.is_cancelled());
  EXPECT_FALSE(elsewhere.cancel.is_cancelled());
  EXPECT_FALSE(fs::exists(dir / "home" / "files" / "att-1"));
  const auto s = a->state_copy();
  // Removing the local file is not enough; the attachment's id is also queued so that its blob
  // gets deleted.
  EXPECT_EQ(s.blob_deletes, std::vector<std::string>{"att-1"});
  auto evs = names(drain(rx));
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "chat.removed"), 2);
  // The roster event comes last, after both chats have been reported as removed.
  EXPECT_EQ(evs.back(), "roster.changed");
  EXPECT_EQ(a->delete_bot(bot.id).message(), "Unknown bot");
}

TEST_F(AppWithBot, RoutinesRulesAndDeviceName) {
  model::Routine r1;
  r1.bot_id = bot.id;
  // A schedule that can't be read is still stored. It is shown as written, with no next run.
  r1.schedule = "not a schedule";
  auto first = a->insert_routine(r1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->id.rfind("rt-", 0), 0u);
  const Json out = a->routine_out(*first);
  EXPECT_EQ(out["schedule_text"], "not a schedule");
  EXPECT_TRUE(out["next_run_at"].is_null());
  EXPECT_EQ(out["is_running"], false);
  r1.id = first->id;
  EXPECT_EQ(a->insert_routine(r1).message(), "Routine id already exists");
  // The id is still a duplicate, yet the error names the bot, so the bot is checked before the id.
  r1.bot_id = "bot-none";
  EXPECT_EQ(a->insert_routine(r1).message(), "Unknown bot");
  EXPECT_EQ(a->delete_routine("rt-none").message(), "Unknown routine");
  EXPECT_EQ(a->update_routine("rt-none", [](auto&) {}).message(), "Unknown routine");

  // Rules match on text without regard to case and on behavior, but not on tool. Rule 2 thus
  // replaces rule 1, while rule 3 stays beside it because "ask" differs from "allow".
  ASSERT_TRUE(a->add_auto_review_rule({.id = "1", .text = "Run Tests", .behavior = "allow"}).ok());
  ASSERT_TRUE(a->add_auto_review_rule({.id = "2", .text = "run tests", .behavior = "allow", .tool = "bash"}).ok());
  ASSERT_TRUE(a->add_auto_review_rule({.id = "3", .text = "RUN TESTS", .behavior = "ask"}).ok());
  const auto rules = a->auto_review().rules;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "2");
  EXPECT_EQ(rules[1].id, "3");

  EXPECT_EQ(a->rename_device("   ").message(), "Give the Device a name");
  // The trimmed name must reach three places: the machine file in memory, machine.json on disk and
  // this Device's entry in the roster.
  ASSERT_TRUE(a->rename_device("  Studio  ").ok());
  EXPECT_EQ(a->machine_file()->name, "Studio");
  auto stored = tavrin::config::read_json<tavrin::keys::MachineFile>(dir / "home" / "machine.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Studio");
  EXPECT_EQ(a->device(*a->this_device_id())->name, "Studio");
  EXPECT_TRUE(a->device_is_online(*a->this_device_id()));
}

TEST_F(AppWithBot, JobEventsFollowTheRegistry) {
  auto rx = a->subscribe();
  // Adding or removing a job sends nothing by itself. turns_changed compares the registry with
  // what was last announced, so a job that came and went in between leaves no trace.
  a->add_running_job("j1", app::RunningJob{.chat_id = dm, .bot_id = bot.id});
  a->remove_running_job("j1");
  a->turns_changed();
  EXPECT_TRUE(drain(rx).empty());  // began and ended between two announcements

  a->add_running_job("j2", app::RunningJob{.chat_id = dm,
                                           .bot_id = bot.id,
                                           .routine_id = "rt-1",
                                           .activity = model::JobActivity{model::JobActivity::Thinking{}}});
  a->turns_changed();
  auto evs = drain(rx);
  EXPECT_EQ(names(evs), (std::vector<std::string>{"job.started", "job.thinking"}));
  EXPECT_EQ(evs[0].to_text(),
            R"({"event":"job.started","data":{"chat_id":")" + dm + R"(","bot_id":")" + bot.id +
                R"(","job_id":"j2","routine_id":"rt-1"}})");
  const model::JobActivity retry{model::JobActivity::Retry{1, 3, 1000, "busy"}};
  // Three calls give two events: the second repeats the same activity and is silent, the third
  // differs in its first number.
  a->set_job_activity("j2", retry);
  a->set_job_activity("j2", retry);
  a->set_job_activity("j2", model::JobActivity{model::JobActivity::Retry{2, 3, 1000, "busy"}});
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"job.retry", "job.retry"}));
  EXPECT_TRUE(a->is_routine_running("rt-1"));
  EXPECT_EQ(a->running_chat_ids(), std::vector<std::string>{dm});

  // A bot's new message clears the activity without an event.
  a->upsert_message(bot_text(dm, bot.id, "hi"), false);
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"message.added", "roster.changed"}));

  // While quiet is set, turns_changed sends nothing but does not lose the change. The first call
  // after quiet ends reports the job as finished.
  a->quiet() = true;
  a->remove_running_job("j2");
  a->turns_changed();
  EXPECT_TRUE(drain(rx).empty());
  a->quiet() = false;
  a->turns_changed();
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"job.finished"});
}

TEST_F(AppWithBot, OtherDevicesTurnsCountOnlyWhileListedOnline) {
  const model::LiveTurn theirs{"j9", dm, bot.id, std::nullopt,
                               model::JobActivity{model::JobActivity::Thinking{}}};
  a->add_running_job("j9", app::RunningJob{.chat_id = dm, .bot_id = bot.id, .runner_id = "other"});
  a->set_device_turns("other", {theirs});
  EXPECT_FALSE(a->known_turns().at("j9").activity.has_value());  // "other" is not listed online
  // Listing the Device as online is enough to show the activity; its turns were kept and need not
  // be sent again.
  a->with_state([](app::State& s) { s.listed_online = {"other"}; });
  EXPECT_TRUE(a->known_turns().at("j9").activity.has_value());
  // A job run by another Device can't be stopped from here, so cancel_chat returns its id with its
  // Runner for the caller to pass on.
  const auto remote = a->cancel_chat(dm);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0], (std::pair<std::string, std::string>{"j9", "other"}));
  EXPECT_TRUE(a->turns_here().empty());
  // A second connection reads the database directly, showing that the other Device's turns were
  // saved without a call to save here.
  const auto stored = tavrin::local_store::LocalStore::open(dir / "home" / "tavrin.sqlite3").load_state();
  EXPECT_EQ(stored.device_turns.at("other").size(), 1u);
}

TEST_F(AppWithBot, SteeringQueuesAndPromotion) {
  tavrin_agent::agent::AgentMessageQueue older, newer;
  a->register_steering_queue(dm, "j1", older);
  a->register_steering_queue(dm, "j2", newer);
  // The older job ends after a newer one has registered for the same chat. Its unregister must not
  // take away the newer queue, so the job id has to match.
  a->unregister_steering_queue(dm, "j1");
  ASSERT_TRUE(a->steering_queue(dm));
  a->unregister_steering_queue(dm, "j2");
  EXPECT_FALSE(a->steering_queue(dm));

  auto m = model::Message::create(dm, model::Author::you(), model::Body::text("wait"));
  a->upsert_message(m, false);
  // A waiting message can be claimed once. The claim sets promoted_at, and a second claim or an
  // unknown id gets false, so one message is not steered into a turn twice.
  EXPECT_TRUE(a->claim_steering_message(dm, m.id));
  EXPECT_FALSE(a->claim_steering_message(dm, m.id));
  EXPECT_FALSE(a->claim_steering_message(dm, "msg-none"));
  EXPECT_TRUE(a->message(dm, m.id)->promoted_at.has_value());
}

}  // namespace
}  // namespace tavrin_test
