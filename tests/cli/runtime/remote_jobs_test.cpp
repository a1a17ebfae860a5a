/*
 * Follows a turn that another Runner has to take, as seen from the Device that hands it out. The
 * job is registered and a row is stored for it, then it is queued for the Runner and a waiter is
 * kept until a result word, a stop or the time limit ends the wait. The outcome is 0 for "sent", 1
 * for "pass" and 2 for everything else, and afterwards row, registration and waiter must be gone.
 * The stored row is what lets a restarted app go on waiting.
 */
#include "cli/runtime/remote_jobs.hpp"
#include "cli/turns/turn_job.hpp"

#include <gtest/gtest.h>

#include "runtime_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace rt = tavrin::runtime;
using tavrin_platform::Task;
using namespace std::chrono_literals;

// The trigger id is a fixed text; no message with that id is created in these tests.
model::Job job_in(app::App& a, const std::string& chat_id, const std::string& bot_id) {
  return rt::user_turn_job(a, chat_id, bot_id, "msg-x");
}

// Registers the job as start_turn does for another Runner, then runs the
// sending side to its end.
int send_and_wait(RemoteFixture& f, const model::Job& job, const std::string& runner) {
  // Registration and wait get the same token, so a stop through the registered one would reach the
  // wait too.
  tavrin_platform::CancellationToken cancel;
  rt::begin_job(*f.a, job.id, job.chat_id, job.bot_id, job.routine_id, runner, cancel);
  // This blocks the test until the outcome is there, so it suits only jobs that end without help
  // from the test.
  return run(rt::remote_turn_started(f.a, job, cancel));
}

// Registers the job for the Runner and runs its sending side in a task of
// its own; the receiver gets the outcome.
tavrin_platform::OneShotReceiver<int> start_waiting(RemoteFixture& f, const model::Job& job, const std::string& runner) {
  tavrin_platform::CancellationToken cancel;
  // Registered before the function returns, so the caller can count on the job being known even if
  // the task has not started yet.
  rt::begin_job(*f.a, job.id, job.chat_id, job.bot_id, std::nullopt, runner, cancel);
  auto [tx, rx] = tavrin_platform::oneshot<int>();
  // The task outlives this function, so the job, the token and the sender go in by value, and the
  // shared pointer keeps the app alive.
  auto waiting = [](std::shared_ptr<app::App> a, model::Job job, tavrin_platform::CancellationToken cancel,
                    tavrin_platform::OneShotSender<int> tx) -> Task<void> {
    tx.send(co_await rt::remote_turn_started(a, job, cancel));
  };
  f.tasks.spawn(tavrin_test::runtime().executor(), waiting(f.a, job, cancel, std::move(tx)), "waiting on a job");
  // The move is needed because a structured binding is not moved by a plain return.
  return std::move(rx);
}

// A job that can be addressed is queued even when there is no relay or the Runner is offline; the
// user is told and the turn ends here without an answer. With no usable key or no known device,
// nothing is queued. Each case must still report a start and a finish and clean up after itself.
TEST(RemoteJobs, DispatchOutcomes) {
  enum class Setup { Unknown, NoKey, BadKey, NoRelay, Offline, Online };
  const struct {
    Setup setup;
    const char* notice;  // empty: none
    bool queued;
  } cases[] = {
      {Setup::Unknown, "Rex is assigned to a Runner this Device does not know yet.", false},
      {Setup::NoKey, "Rex is assigned to a Runner this Device does not know yet.", false},
      {Setup::BadKey, "Could not address the job to bravo: ", false},
      {Setup::NoRelay, "Rex runs on bravo, but no relay is configured, so this turn cannot leave this Device.", true},
      {Setup::Offline, "Rex runs on bravo, which is offline. This turn waits on the relay until it reconnects.", true},
      {Setup::Online, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    // An online Runner that never answers ends at the (short) limit.
    RemoteFixture f(50ms);
    auto b = f.peer("bravo", c.setup != Setup::Offline);
    if (c.setup != Setup::NoRelay) f.set_relay();
    auto bot = f.bot_on("Rex", b.device.id);
    const auto chat = f.dm_of(bot.id);
    // The device record is changed only after the bot and its chat exist. An empty key is treated
    // like an unknown device, while a key that is present but malformed gets its own message.
    f.a->with_state([&](app::State& s) {
      for (auto& d : s.devices) {
        if (d.id != b.device.id) continue;
        if (c.setup == Setup::NoKey) d.box_pubkey.clear();
        if (c.setup == Setup::BadKey) d.box_pubkey = "not-a-key";
      }
      if (c.setup == Setup::Unknown)
        std::erase_if(s.devices, [&](const model::Device& d) { return d.id == b.device.id; });
    });
    auto rx = f.a->subscribe();
    auto job = job_in(*f.a, chat, bot.id);
    rt::start_turn(f.a, job);
    EXPECT_EQ(run(finished(rx, {job.id})), (std::vector<std::string>{"job.started", "job.finished"}));
    auto notices = f.notices(chat);
    // Looks at the first character, so an empty string means that no notice is expected.
    if (*c.notice) {
      ASSERT_EQ(notices.size(), 1u);
      // Only the beginning is compared, because the message for a bad key goes on with the reason.
      EXPECT_EQ(notices[0].rfind(c.notice, 0), 0u) << notices[0];
    } else {
      EXPECT_TRUE(notices.empty());
    }
    auto jobs = f.opened<model::Job>("job", b);
    ASSERT_EQ(jobs.size(), c.queued ? 1u : 0u);
    // The opened job equals the one sent, so no field is lost on the way to the Runner.
    if (c.queued) { EXPECT_EQ(jobs[0], job); }
    // The job may still lie in the queue, but this side has stopped tracking it.
    EXPECT_FALSE(f.registered(job.id));
    EXPECT_EQ(f.sent_rows(), 0u);
  }
}

TEST(RemoteJobs, UnknownBotRegistersNothing) {
  RemoteFixture f;
  auto rx = f.a->subscribe();
  auto job = job_in(*f.a, "chat-x", "bot-gone");
  rt::start_turn(f.a, job);
  // Without a bot there is no Runner to choose, so not even a start is reported.
  EXPECT_TRUE(drain(rx).empty());
  // Here the job is registered by hand first, so the sending side finds the bot missing and has to
  // take back the row and the registration.
  EXPECT_EQ(send_and_wait(f, job, "dev-x"), 2);
  EXPECT_EQ(f.sent_rows(), 0u);
  EXPECT_FALSE(f.registered(job.id));
}

TEST(RemoteJobs, EventsInOrderAndTheRowWhileWaiting) {
  RemoteFixture f;
  auto b = f.peer("bravo");
  f.set_relay();
  auto bot = f.bot_on("Rex", b.device.id);
  auto job = job_in(*f.a, f.dm_of(bot.id), bot.id);
  auto rx = f.a->subscribe();
  rt::start_turn(f.a, job);
  // A queued job means the sending side is at work, so the row and the registration can be checked
  // while it waits.
  auto sent = run(job_at(f, b, 0));
  EXPECT_EQ(sent, job);
  EXPECT_TRUE(f.registered(job.id));
  auto rows = f.a->store().sent_jobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].runner_id, b.device.id);
  rt::deliver_job_result(*f.a, {job.id, job.chat_id, job.bot_id, "pass"});
  run(finished(rx, {job.id}));
  EXPECT_EQ(f.sent_rows(), 0u);
  EXPECT_FALSE(f.registered(job.id));
}

// The words must match exactly: "SENT" and an empty word give 2, just like "error".
TEST(RemoteJobs, ResultWords) {
  const struct {
    const char* word;
    int outcome;
  } cases[] = {{"sent", 0}, {"pass", 1}, {"error", 2}, {"SENT", 2}, {"", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    RemoteFixture f;
    auto b = f.peer("bravo");
    f.set_relay();
    auto bot = f.bot_on("Rex", b.device.id);
    auto job = job_in(*f.a, f.dm_of(bot.id), bot.id);
    auto answer = [](RemoteFixture& f, Peer b, model::Job job, std::string word) -> Task<int> {
      auto rx = start_waiting(f, job, b.device.id);
      (void)co_await job_at(f, b, 0);
      // Delivered only after the job was seen in the queue, since a result that finds no waiter is
      // dropped and the wait would run on.
      rt::deliver_job_result(*f.a, {job.id, job.chat_id, job.bot_id, word});
      auto outcome = co_await rx.get();
      // A sender that goes away without a value gives -1, which no case expects.
      co_return outcome.value_or(-1);
    };
    EXPECT_EQ(run(answer(f, b, job, c.word)), c.outcome);
    EXPECT_EQ(f.sent_rows(), 0u);
    EXPECT_FALSE(f.registered(job.id));
    // A result that comes late, or for a job nobody waits for, is dropped.
    rt::deliver_job_result(*f.a, {job.id, job.chat_id, job.bot_id, "sent"});
    rt::deliver_job_result(*f.a, {"job-unknown", job.chat_id, job.bot_id, "sent"});
    // Dropping a result must not create an entry for its job either.
    EXPECT_TRUE(rt::result_waiters(*f.a).senders.empty());
  }
}

// There is one waiter for each job id. The second call takes the place and the first wait ends at
// once with 2 instead of lasting its 60 seconds, while the result reaches the second.
TEST(RemoteJobs, ASecondWaiterClosesTheFirst) {
  RemoteFixture f;
  auto first = rt::expect_result(*f.a, "job-1");
  auto second = rt::expect_result(*f.a, "job-1");
  EXPECT_EQ(run(rt::wait_for_result(std::move(first), 60s, {})), 2);
  rt::deliver_job_result(*f.a, {"job-1", "c", "b", "sent"});
  EXPECT_EQ(run(rt::wait_for_result(std::move(second), 60s, {})), 0);
  // A token cancelled beforehand ends the wait just as early, and an expired limit, here 1 ms,
  // also gives 2.
  tavrin_platform::CancellationToken stopped;
  stopped.cancel();
  EXPECT_EQ(run(rt::wait_for_result(rt::expect_result(*f.a, "job-2"), 60s, stopped)), 2);
  EXPECT_EQ(run(rt::wait_for_result(rt::expect_result(*f.a, "job-3"), 1ms, {})), 2);
}

// The bot moves here between start_turn and dispatch: the local run keeps
// its own registration, the waiting side removes only the row and its
// waiter.
TEST(RemoteJobs, BotMovedHereBeforeDispatch) {
  RemoteFixture f;
  auto b = f.peer("bravo");
  f.set_relay();
  auto bot = f.bot_on("Rex", b.device.id);
  const auto chat = f.dm_of(bot.id);
  auto job = job_in(*f.a, chat, bot.id);
  tavrin_platform::CancellationToken cancel;
  // Registered by hand instead of through start_turn, so that the bot can be moved between the two
  // steps.
  rt::begin_job(*f.a, job.id, chat, bot.id, std::nullopt, b.device.id, cancel);
  ASSERT_EQ(f.sent_rows(), 1u);
  const auto here = *f.a->this_device_id();
  ASSERT_TRUE(f.a->update_bot(bot.id, [&](model::Bot& x) { x.runner_id = here; }).ok());
  // Hold the chat so that the local run stays registered while the waiting
  // side cleans up.
  auto lock = f.a->chat_lock(chat);
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  auto rx = f.a->subscribe();
  // The waiting side returns 2 although the turn goes on, because the local run has taken the job
  // over.
  EXPECT_EQ(run(rt::remote_turn_started(f.a, job, cancel)), 2);
  EXPECT_EQ(f.count("job"), 0u);
  EXPECT_EQ(f.sent_rows(), 0u);
  EXPECT_TRUE(rt::result_waiters(*f.a).senders.empty());
  // The local run keeps the same job id, so a cleanup by id alone would have removed its
  // registration as well.
  auto turns = f.a->turns_here();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].job_id, job.id);
  // The local run can finish only after the chat is released.
  held.reset();
  run(finished(rx, {job.id}));
  EXPECT_FALSE(f.registered(job.id));
  // The local run told the user that no provider is connected.
  EXPECT_EQ(f.notices(chat).size(), 1u);
}

TEST(RemoteJobs, ResumeAfterRestart) {
  TempDir home;
  write_machine(home / "a", "alpha");
  const double now = 1'000'000;
  std::string chat;
  {
    // The first app only writes the rows. It is gone at the end of the block, so the second one
    // has to find them on disk.
    auto a = load_app(home / "a");
    auto bot = new_bot(*a, "Rex");
    chat = a->with_state([](app::State& s) { return s.chats; }).at(0).id;
    auto& s = a->store();
    // The limit is 1 s here: the young row has 50 ms left, the answered one
    // all of it, and one from a clock far ahead no more than the limit.
    s.insert_sent_job({"job-young", chat, bot.id, std::nullopt, "dev-b", now - 0.95});
    s.insert_sent_job({"job-answered", chat, bot.id, std::nullopt, "dev-b", now});
    s.insert_sent_job({"job-ahead", chat, bot.id, std::nullopt, "dev-b", 1e300});
    // This row is exactly 1 s old, which equals the limit and already counts as expired.
    s.insert_sent_job({"job-old", chat, bot.id, std::nullopt, "dev-b", now - 1});
    // There is time left for this one, but its chat does not exist, so there is nowhere to go on
    // waiting.
    s.insert_sent_job({"job-nochat", "chat-gone", bot.id, std::nullopt, "dev-b", now});
  }
  auto a = load_app(home / "a");
  rt::use_executor(tavrin_test::runtime().executor());
  rt::use_turn_runner(tavrin::turns::turn_runner());
  // The clock stands still, so the time left follows from the rows alone: 1 s less 0.95 s is 50 ms
  // for the young one.
  rt::set_remote_timings({1s, [&] { return now; }});
  auto rx = a->subscribe();
  rt::resume_sent_jobs(a);
  // Read right after the call, so the two hopeless rows must be dropped at once and not by a later
  // timeout.
  for (const auto& r : a->store().sent_jobs()) EXPECT_TRUE(r.id != "job-old" && r.id != "job-nochat") << r.id;
  rt::deliver_job_result(*a, {"job-answered", chat, "b", "sent"});
  // One job ends by its result, the young one after 50 ms and the one from the future after the
  // full 1 s. Uncapped, that last wait would practically never end.
  auto seen = run(finished(rx, {"job-young", "job-answered", "job-ahead"}));
  // Resumed jobs report their start again, and the dropped ones report nothing.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "job.started"), 3);
  EXPECT_TRUE(a->store().sent_jobs().empty());
  EXPECT_TRUE(a->known_turns().empty());
  // Resuming only waits; a job queued again could be run twice.
  for (const auto& r : outbox_rows(home / "a")) EXPECT_NE(r.kind, "job");
  // The timings are set for the whole process and their clock refers to a local variable of this
  // test, so they have to be reset before it goes out of scope.
  rt::set_remote_timings({});
}

// The cancels come from two sources: the job this Device waits for and the turns other Devices
// have reported. A job found in both is cancelled once, at the Runner it was sent to, so Bravo
// gets the shared job and Charlie only job-c.
TEST(RemoteJobs, CancelChatTellsEveryRunnerOnce) {
  RemoteFixture f;
  auto b = f.peer("bravo");
  auto c = f.peer("charlie");
  auto d = f.peer("delta");
  auto gone = f.peer("echo", false);
  f.set_relay();
  auto bot = f.bot_on("Rex", b.device.id);
  const auto chat = f.dm_of(bot.id);
  auto job = job_in(*f.a, chat, bot.id);
  f.a->with_state([&](app::State& s) {
    for (auto& x : s.devices)
      if (x.id == d.device.id) x.box_pubkey.clear();
  });
  // Charlie reports its own turn and, again, the one A waits for on Bravo;
  // Delta has no box key; Echo was away at the last presence listing.
  f.a->set_device_turns(c.device.id, {{"job-c", chat, bot.id, std::nullopt, std::nullopt},
                                      {job.id, chat, bot.id, std::nullopt, std::nullopt}});
  f.a->set_device_turns(d.device.id, {{"job-d", chat, bot.id, std::nullopt, std::nullopt}});
  f.a->set_device_turns(gone.device.id, {{"job-e", chat, bot.id, std::nullopt, std::nullopt}});
  auto outcome = start_waiting(f, job, b.device.id);
  (void)run(job_at(f, b, 0));
  rt::cancel_chat(*f.a, chat);
  // The wait ends with 2 without a word from Bravo.
  EXPECT_EQ(run(outcome.get()), std::optional<int>(2));
  EXPECT_EQ(f.sent_rows(), 0u);
  auto to_b = f.opened<model::JobCancel>("job_cancel", b);
  auto to_c = f.opened<model::JobCancel>("job_cancel", c);
  EXPECT_EQ(to_b, std::vector<model::JobCancel>{{job.id}});
  EXPECT_EQ(to_c, std::vector<model::JobCancel>{{"job-c"}});
  // This counts the cancels for all receivers, so it also shows that nothing was queued for Delta
  // or Echo.
  EXPECT_EQ(f.count("job_cancel"), 2u);
}

}  // namespace
}  // namespace tavrin_test
