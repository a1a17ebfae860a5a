/*
 * Drives bots.create, bots.update, bots.delete and auto_review.set through call(), and checks the
 * reply along with the app's state, stored files, queued file rows and events. Reading events()
 * also empties the list, so several tests call it just to drop what their setup raised before the
 * call under test. Avatars get the closest look: the image is stored before some other checks run,
 * so a call that fails later can leave its file behind.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "tests/cli/api/method_fixture.hpp"

namespace {

using tavrin_platform::Json;
namespace rec = tavrin_platform::record;
namespace model = tavrin::model;
using Events = std::vector<std::string>;

// Adds avatar sources and counts of stored files to the shared fixture. Sources are written to
// "outside", apart from "files", where the app keeps its copies, so a listing of "files" shows
// only what the app stored.
class BotMethods : public tavrin_test::MethodTest {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / "outside" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A PNG header of the given size, enough for its pixel size to be read.
  std::filesystem::path png(const std::string& name, std::uint8_t w, std::uint8_t h) {
    // The lengths are given explicitly because the bytes contain zeros, at which a plain C string
    // would end. The parts add up to 16 + 4 + 4 + 8 = 32 bytes, the size a test below expects.
    // Width and height take four bytes each with the low byte last, so one byte of value is
    // enough.
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    b += std::string("\0\0\0", 3) + char(w) + std::string("\0\0\0", 3) + char(h) + std::string(8, '\0');
    return write(name, b);
  }
  std::vector<std::string> stored_files() {
    std::vector<std::string> out;
    // With an error code, a missing "files" directory gives an empty iterator instead of an
    // exception, so the list is simply empty before anything is stored.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "files", ec))
      out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting allows a comparison with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t file_blobs() {
    std::size_t n = 0;
    // The comparison adds 1 for a row of kind "file" and 0 for another.
    for (const auto& row : tavrin_test::outbox_rows(dir.path())) n += row.kind == "file";
    return n;
  }
  // Fills in the runner id, which bots.create requires. Tests about a missing or unknown runner
  // use call() directly.
  Json create(Json params) {
    params["runner_id"] = device_id();
    return call("bots.create", std::move(params));
  }
};

TEST_F(BotMethods, CreateStoresTheDefaultsAndTheDirectChat) {
  // Only the name is given, so the other values checked below are defaults.
  const Json reply = create(Json{{"name", "Ada"}});
  ASSERT_TRUE(reply.contains("bot")) << reply.dump();
  const std::string id = reply["bot"]["id"];
  // An id made by the app is "bot-" and 8 lowercase hex digits, 4 + 8 = 12 characters.
  EXPECT_EQ(id.substr(0, 4), "bot-");
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  const auto bot = app->bot(id);
  ASSERT_TRUE(bot);
  // The reply must equal the stored record, and chat_id must name the direct chat created along
  // with the bot.
  EXPECT_EQ(reply, (Json{{"bot", rec::to_value(*bot)}, {"chat_id", app->dm_with(id)->id}}));
  EXPECT_EQ(bot->symbol_name, "sparkles");
  EXPECT_EQ(bot->accent, "indigo");
  EXPECT_EQ(bot->provider, "deepseek");
  EXPECT_EQ(bot->description, "");
  EXPECT_EQ(bot->model, std::nullopt);
  EXPECT_GT(bot->created_at, 0);
  EXPECT_EQ(events(), (Events{"roster.changed"}));

  // With the fields given, the ids for the bot and its chat are taken as they are instead of being
  // generated.
  const Json full = create(Json{{"id", "bot-given"},
                                {"name", "Bob"},
                                {"description", "Writes."},
                                {"symbol_name", "star"},
                                {"accent", "teal"},
                                {"provider", "anthropic"},
                                {"model", "m-1"},
                                {"thinking", "high"},
                                {"instructions", "Be brief."},
                                {"workdir", "/tmp/w"},
                                {"chat_id", "chat-bob"}});
  EXPECT_EQ(full["chat_id"], "chat-bob");
  EXPECT_EQ(full["bot"]["id"], "bot-given");
  EXPECT_EQ(full["bot"]["model"], "m-1");
  EXPECT_EQ(full["bot"]["workdir"], "/tmp/w");
  EXPECT_EQ(full["bot"]["instructions"], "");  // folded into the description
  EXPECT_NE(full["bot"]["description"].get<std::string>().find("Be brief."), std::string::npos);
  EXPECT_EQ(app->chat("chat-bob")->bot_ids, (std::vector<std::string>{"bot-given"}));
}

TEST_F(BotMethods, CreateReportsEachFailure) {
  // Each call gets one check further than the one before: the name first, then the presence of
  // runner_id, then whether that runner is known.
  EXPECT_EQ(call("bots.create", Json::object()), error("missing name"));
  EXPECT_EQ(call("bots.create", Json{{"name", "Ada"}}), error("missing runner_id"));
  EXPECT_EQ(call("bots.create", Json{{"name", "Ada"}, {"runner_id", "dev-none"}}), error("Unknown Runner"));
  ASSERT_TRUE(create(Json{{"name", "Ada"}, {"id", "bot-a"}}).contains("bot"));
  // Drops the events of the successful create, so that the empty list below speaks for the refused
  // one alone.
  events();
  EXPECT_EQ(create(Json{{"name", "Ada"}, {"id", "bot-a"}}), error("Bot id already exists"));
  EXPECT_EQ(app->state_copy().bots.size(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(BotMethods, AvatarsMustBeImages) {
  // A text file is refused and leaves no copy behind.
  const auto notes = write("notes.txt", "plain words");
  EXPECT_EQ(create(Json{{"name", "Ada"}, {"avatar", {{"path", notes.string()}}}}), error("notes.txt is not a PNG, JPEG, GIF or WebP image"));
  EXPECT_TRUE(stored_files().empty());
  // A given "name" replaces the file name in the message.
  EXPECT_EQ(create(Json{{"name", "Ada"}, {"avatar", {{"path", notes.string()}, {"name", "Face"}}}}),
            error("Face is not a PNG, JPEG, GIF or WebP image"));
  // A malformed avatar fails the whole call; it is not treated as if no avatar had been given.
  EXPECT_EQ(create(Json{{"name", "Ada"}, {"avatar", {{"name", "x"}}}}), error("missing field `path`"));
  EXPECT_EQ(create(Json{{"name", "Ada"}, {"avatar", {{"path", 5}}}}),
            error("invalid type: integer `5`, expected a string"));
  EXPECT_EQ(create(Json{{"name", "Ada"}, {"avatar", {{"path", (dir.path() / "outside").string()}}}}),
            error((dir.path() / "outside").string() + " is not a file"));
  // A path that leads nowhere is named, so the user can tell which one.
  EXPECT_EQ(create(Json{{"name", "Ada"}, {"avatar", {{"path", (dir.path() / "gone.png").string()}}}}),
            error("Could not read " + (dir.path() / "gone.png").string() + ": No such file or directory"));
  // After all the refusals there is neither a bot nor a queued file, so a rejected avatar leaves
  // no trace.
  EXPECT_TRUE(app->state_copy().bots.empty());
  EXPECT_EQ(file_blobs(), 0u);

  // An image is stored, described and queued for the other Devices.
  const auto face = png("face.png", 3, 2);
  const Json made = create(Json{{"name", "Ada"}, {"avatar", {{"path", face.string()}, {"id", "att-face1"}}}});
  ASSERT_TRUE(made.contains("bot")) << made.dump();
  // The name falls back to that of the source file, the size is the 32 bytes png() writes, and
  // width and height are read from the header.
  EXPECT_EQ(made["bot"]["avatar"],
            (Json{{"id", "att-face1"}, {"name", "face.png"}, {"mime", "image/png"}, {"size", 32}, {"width", 3},
                  {"height", 2}}));
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"att-face1"}));
  EXPECT_EQ(file_blobs(), 1u);

  // The avatar is stored before "runner_id" is read, and stays.
  EXPECT_EQ(call("bots.create", Json{{"name", "Bob"}, {"avatar", {{"path", face.string()}, {"id", "att-face2"}}}}),
            error("missing runner_id"));
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"att-face1", "att-face2"}));
}

TEST_F(BotMethods, AnAvatarsTypeComesFromItsBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;  // empty: refused
  };
  // RIFF is a container for several formats, so the name after the length field has to decide: the
  // WAVE case begins the same way and is refused.
  const std::string riff = std::string("RIFF\x1a\0\0\0WEBPVP8L", 16) + std::string(14, '\0');
  // The first four have an image's extension but not its bytes; two of them start almost right,
  // which is not enough. The last three are images under a wrong or missing extension and are
  // accepted for what they hold.
  const std::vector<Case> cases = {
      {"a.png", "root:x:0:0:root:/root:/bin/bash\n", ""},
      {"b.jpg", "\xFF\xD8 almost a JPEG", ""},
      {"c.gif", "GIF8 not quite", ""},
      {"d.webp", std::string("RIFF\0\0\0\0WAVE", 12), ""},
      {"photo.txt", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), "image/jpeg"},
      {"anim", "GIF89a\x02\0\x01\0", "image/gif"},
      {"e.png", riff, "image/webp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = write(c.name, c.bytes);
    // The number counts refused cases too, so the accepted ones, at positions 4 to 6, give exactly
    // the three files expected at the end.
    const std::string id = "att-case" + std::to_string(n++);
    // The type the app names does not count either.
    const Json got = create(Json{{"name", "Ada"}, {"avatar", {{"path", path.string()}, {"id", id}, {"mime", "image/png"}}}});
    if (c.mime.empty()) {
      EXPECT_EQ(got, error(c.name + " is not a PNG, JPEG, GIF or WebP image")) << c.name;
    } else {
      ASSERT_TRUE(got.contains("bot")) << c.name << got.dump();
      EXPECT_EQ(got["bot"]["avatar"]["mime"], c.mime) << c.name;
    }
  }
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"att-case4", "att-case5", "att-case6"}));
  EXPECT_EQ(file_blobs(), 3u);
}

TEST_F(BotMethods, AnAvatarNeverOverwritesAStoredFile) {
  const auto face = png("face.png", 3, 2);
  // Kept as the reference to compare the stored copy with after each attempt.
  const std::string face_bytes = tavrin::config::read_file(face).value();
  const Json ada = create(Json{{"name", "Ada"}, {"avatar", {{"path", face.string()}, {"id", "att-shared"}}}});
  ASSERT_TRUE(ada.contains("bot")) << ada.dump();
  const Json bob = create(Json{{"name", "Bob"}});
  const std::string bob_id = bob["bot"]["id"];
  // A stored file is named by its attachment id alone, without an extension. Two avatars with the
  // same id therefore meet at the same path.
  const auto stored = dir.path() / "files" / "att-shared";

  // Another bot's update naming the same id: other bytes are refused, an
  // image or not, and the file stored under the id stays whole.
  const auto text = write("text.png", "not an image");
  // A proper image with other dimensions, so that only the clash of contents can be the reason for
  // refusing it.
  const auto other = png("other.png", 9, 9);
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {text, "text.png is not a PNG, JPEG, GIF or WebP image"},
      {other, "The attachment id att-shared already holds another file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("bots.update", Json{{"id", bob_id}, {"avatar", {{"path", c.path.string()}, {"id", "att-shared"}}}}),
              error(c.error))
        << c.path;
    EXPECT_EQ(tavrin::config::read_file(stored), face_bytes) << c.path;
    // The refused update must not leave the bot pointing at the file stored for the other bot.
    EXPECT_EQ(app->bot(bob_id)->avatar, std::nullopt);
  }
  // The same bytes under the same id are the same file.
  const Json same = call("bots.update", Json{{"id", bob_id}, {"avatar", {{"path", face.string()}, {"id", "att-shared"}}}});
  ASSERT_TRUE(same.contains("bot")) << same.dump();
  EXPECT_EQ(tavrin::config::read_file(stored), face_bytes);
  // Both bots now name the same attachment, and there is still just one file.
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"att-shared"}));
}

TEST_F(BotMethods, UpdateAppliesTheEditRules) {
  const auto face = png("face.png", 1, 1);
  const Json made = create(Json{{"name", "Ada"},
                                {"description", "Old"},
                                {"model", "m-1"},
                                {"avatar", {{"path", face.string()}, {"id", "att-old"}}}});
  const std::string id = made["bot"]["id"];
  events();
  EXPECT_EQ(call("bots.update", Json{{"name", "Ada"}}), error("missing id"));
  EXPECT_EQ(call("bots.update", Json{{"id", "bot-none"}}), error("Unknown bot"));

  // One call exercises several rules. An empty name is ignored, while a blank model clears the
  // field. Description and thinking are trimmed, but workdir keeps its spaces. Instructions do not
  // count when a description comes with them.
  const Json updated = call("bots.update", Json{{"id", id},
                                                {"name", ""},
                                                {"accent", "red"},
                                                {"description", "  New  "},
                                                {"instructions", "ignored"},
                                                {"model", "   "},
                                                {"thinking", " low "},
                                                {"workdir", " /tmp/x "}});
  const auto bot = app->bot(id);
  EXPECT_EQ(updated, (Json{{"bot", rec::to_value(*bot)}}));
  EXPECT_EQ(bot->name, "Ada");
  EXPECT_EQ(bot->accent, "red");
  EXPECT_EQ(bot->description, "New");
  EXPECT_EQ(bot->model, std::nullopt);
  EXPECT_EQ(bot->thinking, "low");
  EXPECT_EQ(bot->workdir, " /tmp/x ");
  EXPECT_EQ(bot->avatar->id, "att-old");  // no "avatar": it stays
  EXPECT_EQ(events(), (Events{"roster.changed"}));

  // Sent without a description, the instructions become the description, trimmed. A workdir of
  // nothing but spaces clears the field.
  ASSERT_TRUE(call("bots.update", Json{{"id", id}, {"instructions", " Only this "}, {"workdir", "  "}}).contains("bot"));
  EXPECT_EQ(app->bot(id)->description, "Only this");
  EXPECT_EQ(app->bot(id)->workdir, std::nullopt);

  // A new avatar replaces the old file; null removes it.
  const auto next = png("next.png", 1, 1);
  ASSERT_TRUE(call("bots.update", Json{{"id", id}, {"avatar", {{"path", next.string()}, {"id", "att-new"}}}})
                  .contains("bot"));
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"att-new"}));
  ASSERT_TRUE(call("bots.update", Json{{"id", id}, {"avatar", nullptr}}).contains("bot"));
  EXPECT_EQ(app->bot(id)->avatar, std::nullopt);
  EXPECT_TRUE(stored_files().empty());
  // Both dropped avatars are recorded for deletion, in the order in which they went.
  EXPECT_EQ(app->state_copy().blob_deletes, (std::vector<std::string>{"att-old", "att-new"}));

  // The avatar is stored before the bot is looked up, and stays.
  EXPECT_EQ(call("bots.update", Json{{"id", "bot-none"}, {"avatar", {{"path", next.string()}, {"id", "att-x"}}}}),
            error("Unknown bot"));
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"att-x"}));
}

TEST_F(BotMethods, DeleteCascadesToItsChatsRoutinesAndJobs) {
  const auto [ada, ada_dm] = make_bot("Ada");
  const auto [bob, bob_dm] = make_bot("Bob");
  // Deleting Ada has to end this group, since no bot would be left in it, but only take her out of
  // the next one, where Bob remains.
  const std::string solo = make_group({ada});
  const std::string pair = make_group({ada, bob});
  // Ada must own the group at first, or the later check that Bob owns it would prove nothing.
  ASSERT_EQ(chat(pair).owner_bot_id, ada);
  // Gives the direct chat a message, so that the empty page after the delete shows that messages
  // go with their chat.
  app->upsert_message(tavrin_test::bot_text(ada_dm, ada, "hi"), false);
  model::Routine routine;
  routine.bot_id = ada;
  routine.name = "daily";
  routine.schedule = "every 1h";
  ASSERT_TRUE(app->insert_routine(routine).ok());
  // Ada's job runs in Bob's direct chat, which survives. Its cancellation can therefore only
  // follow from the bot, not from a removed chat.
  tavrin::app::RunningJob job;
  job.chat_id = bob_dm;
  job.bot_id = ada;
  // The copy shares its state with the token held by the job, which lets the test see the
  // cancellation from outside.
  const auto token = job.cancel;
  app->add_running_job("job-1", job);
  // The counterpart: a job of Bob in the same chat, which must keep running.
  tavrin::app::RunningJob other;
  other.chat_id = bob_dm;
  other.bot_id = bob;
  const auto kept = other.cancel;
  app->add_running_job("job-2", other);
  events();

  // The parameter is called "id" here; "bot_id" is not accepted in its place, and nothing is
  // deleted.
  EXPECT_EQ(call("bots.delete", Json{{"bot_id", ada}}), error("missing id"));
  EXPECT_TRUE(call("bots.delete", Json{{"id", ada}}).is_null());
  const auto evs = event_values();
  // The chats in roster order (newest first), then the roster.
  ASSERT_EQ(tavrin_test::names(evs), (Events{"chat.removed", "chat.removed", "roster.changed"}));
  // The group was made after the direct chat and so comes first. The group shared with Bob raises
  // no removal, because it lives on.
  EXPECT_EQ(std::get<tavrin::events::ChatRemoved>(evs[0].value).chat_id, solo);
  EXPECT_EQ(std::get<tavrin::events::ChatRemoved>(evs[1].value).chat_id, ada_dm);

  EXPECT_FALSE(app->bot(ada));
  EXPECT_FALSE(app->chat(ada_dm));
  EXPECT_FALSE(app->chat(solo));
  EXPECT_EQ(chat(pair).bot_ids, (std::vector<std::string>{bob}));
  // Ownership passes to the bot that remains, so the group is not left with an owner that no
  // longer exists.
  EXPECT_EQ(chat(pair).owner_bot_id, bob);
  EXPECT_TRUE(app->routines_of(ada).empty());
  EXPECT_TRUE(app->store().page(ada_dm, std::nullopt, 10).messages.empty());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(kept.is_cancelled());

  EXPECT_EQ(call("bots.delete", Json{{"id", ada}}), error("Unknown bot"));
}

TEST_F(BotMethods, AutoReviewSetReplacesTheSwitchAndTheRules) {
  // Without parameters the call changes nothing and answers with the current state, which at first
  // is switched on with no rules.
  EXPECT_EQ(call("auto_review.set", Json::object()), (Json{{"auto_review", {{"is_enabled", true}, {"rules", Json::array()}}}}));
  events();
  // Three of the six entries survive. Blank text, text that is not a string and an entry that is
  // not an object are skipped one by one, without failing the call or losing the others.
  const Json rules = Json::array({
      Json{{"text", "  run tests  "}, {"behavior", "ask"}, {"id", "r-1"}},
      Json{{"text", "deploy"}, {"behavior", "Ask"}, {"tool", ""}},
      Json{{"text", "   "}, {"id", "r-blank"}},
      Json{{"text", 5}},
      Json("not a rule"),
      Json{{"text", "lint"}, {"id", ""}, {"tool", "git/status"}, {"behavior", nullptr}},
  });
  const Json set = call("auto_review.set", Json{{"is_enabled", false}, {"rules", rules}});
  const auto now = app->auto_review();
  EXPECT_EQ(set, (Json{{"auto_review", rec::to_value(now)}}));
  EXPECT_FALSE(now.is_enabled);
  ASSERT_EQ(now.rules.size(), 3u);
  // The text is trimmed, the given id and "ask" are kept, and the absent tool reads as nullopt.
  EXPECT_EQ(now.rules[0], (model::AutoReviewRule{"r-1", "run tests", "ask", std::nullopt}));
  EXPECT_EQ(now.rules[1].text, "deploy");
  // The behavior is matched by exact case: "Ask" is not "ask" and becomes "allow", as the null in
  // the last rule does.
  EXPECT_EQ(now.rules[1].behavior, "allow");
  // An empty tool is kept as an empty string, unlike an absent one.
  EXPECT_EQ(now.rules[1].tool, "");
  // A rule without an id gets a generated one of 36 characters. The last rule shows that an empty
  // id counts as absent.
  EXPECT_EQ(now.rules[1].id.size(), 36u);
  EXPECT_EQ(now.rules[2].tool, "git/status");
  EXPECT_EQ(now.rules[2].behavior, "allow");
  EXPECT_EQ(now.rules[2].id.size(), 36u);
  EXPECT_NE(now.rules[1].id, now.rules[2].id);
  EXPECT_EQ(events(), (Events{"roster.changed"}));

  // Without "rules" they stay; a switch that is not a boolean is ignored.
  ASSERT_TRUE(call("auto_review.set", Json{{"is_enabled", "yes"}, {"rules", "none"}}).contains("auto_review"));
  // Both values had the wrong type, and neither the switch nor the rules may change because of
  // them.
  EXPECT_EQ(app->auto_review(), now);
  ASSERT_TRUE(call("auto_review.set", Json{{"is_enabled", true}}).contains("auto_review"));
  EXPECT_TRUE(app->auto_review().is_enabled);
  EXPECT_EQ(app->auto_review().rules, now.rules);
  // Only blank rules: the list empties.
  ASSERT_TRUE(call("auto_review.set", Json{{"rules", {{{"text", "  "}}}}}).contains("auto_review"));
  // An array replaces the list even when none of its entries is usable, whereas a value that is
  // not an array leaves the list alone.
  EXPECT_TRUE(app->auto_review().rules.empty());
}

}  // namespace
