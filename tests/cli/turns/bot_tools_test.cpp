/*
 * Checks the tools with which a bot creates and edits bots, and the icon chosen from a bot's name.
 * The tool tests build a TurnFixture, construct the tool directly with its app and its bot Ada as
 * the caller, and pass JSON arguments to run(). They compare the text the model would read with
 * the exact wording, then read the app's state back, because a refusal must leave it as it was and
 * a success must change just what was asked. Tables of cases share one fixture and one tool, so a
 * case that wrongly changed something would show up in the checks after the loop.
 */
#include "cli/turns/bot_tools.hpp"

#include <gtest/gtest.h>

#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
using tavrin_platform::Json;

// Gives "" on success, so in a table of refusals a call that went through shows as a mismatch with
// the expected text.
std::string error_of(const tavrin_agent::tool::ToolOutcome& o) { return o.ok() ? "" : o.error().message; }

// Matches the exact spelling, unlike the tools' own check for a taken name, which ignores case.
// That lets a test prove how the cleaned name was stored.
std::optional<model::Bot> bot_named(app::App& a, const std::string& name) {
  // The return type is spelled out because the lambda returns a Bot on one path and nullopt on the
  // other, which can't be deduced.
  return a.with_state([&](app::State& s) -> std::optional<model::Bot> {
    for (const auto& b : s.bots)
      if (b.name == name) return b;
    return std::nullopt;
  });
}

// Makes a group of the fixture's bot and `others` new ones, so it has others + 1 members: 4 gives
// five.
model::Chat group_with(TurnFixture& f, std::size_t others) {
  model::ChatMeta meta;
  meta.kind = "group";
  meta.bot_ids = {f.bot.id};
  for (std::size_t i = 0; i < others; ++i) meta.bot_ids.push_back(new_bot(*f.app, "Member" + std::to_string(i)).id);
  auto g = f.app->create_chat(meta);
  EXPECT_TRUE(g.ok());
  return *g;
}

TEST(BotIcons, FromTheNameInAnyCase) {
  struct Case {
    const char* name;
    const char* symbol;
    const char* accent;
  };
  const Case cases[] = {
      {"Writer", "pencil.and.scribble", "pink"},
      {"WRITER", "pencil.and.scribble", "pink"},
      {"Bob", "flame.fill", "red"},
  };
  for (const auto& c : cases) {
    // The expected texts are turned into strings so that the pairs compare by content and not by
    // pointer.
    EXPECT_EQ(turns::icon_for_name(c.name), std::make_pair(std::string(c.symbol), std::string(c.accent))) << c.name;
  }
  // Full Unicode lower-casing: names that differ only in case match.
  EXPECT_EQ(turns::icon_for_name("ÉCLAIR"), turns::icon_for_name("éclair"));
}

TEST(CreateBot, RefusalsChangeNothing) {
  TurnFixture f;
  new_bot(*f.app, "Writer");
  // Counted after Writer was added, so the number covers the fixture's bot and Writer, and a
  // refused call must not raise it.
  const std::size_t before = f.app->with_state([](app::State& s) { return s.bots.size(); });
  struct Case {
    Json args;
    std::string error;
  };
  // The first name is only spaces and "@" and cleans to nothing, which counts as missing. 25
  // characters is one more than the longest name accepted, and "writer" collides with Writer
  // because case is ignored.
  const Case cases[] = {
      {{{"name", "  @@ "}, {"description", "d"}}, "name and description are required"},
      {{{"name", "Scout"}, {"description", "  "}}, "name and description are required"},
      {{{"description", "d"}}, "name and description are required"},
      {{{"name", std::string(25, 'x')}, {"description", "d"}}, "Keep the name under 24 characters"},
      {{{"name", "writer"}, {"description", "d"}},
       "A bot named writer already exists. Pick another name or use message_bot."},
  };
  turns::CreateBot tool(f.app, f.chat.id, f.bot);
  for (const auto& c : cases) EXPECT_EQ(error_of(tool.run(c.args)), c.error) << c.args.dump();
  EXPECT_EQ(f.app->with_state([](app::State& s) { return s.bots.size(); }), before);
}

TEST(CreateBot, CleanedNameDefaultsAndItsOwnDirectChat) {
  TurnFixture f;
  // Set on the caller only to show that it is not passed on: the new bot takes its provider and
  // runner from the caller, but its thinking stays empty.
  f.bot.thinking = "high";
  turns::CreateBot tool(f.app, f.chat.id, f.bot);
  EXPECT_EQ(tool.execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
  // The name loses its outer spaces and its leading "@" signs, the description its spaces. An
  // empty workdir counts as not given, so none is stored.
  auto out = tool.run(Json{{"name", "  @@Scout "}, {"description", " finds things "}, {"workdir", ""}});
  ASSERT_TRUE(out.ok()) << error_of(out);
  auto scout = bot_named(*f.app, "Scout");
  ASSERT_TRUE(scout);
  EXPECT_EQ(scout->description, "finds things");
  EXPECT_EQ(scout->provider, "anthropic");  // the caller's
  EXPECT_EQ(scout->thinking, std::nullopt);
  EXPECT_EQ(scout->workdir, std::nullopt);
  EXPECT_EQ(scout->runner_id, f.bot.runner_id);
  EXPECT_EQ(std::make_pair(scout->symbol_name, scout->accent), turns::icon_for_name("Scout"));
  EXPECT_EQ(out->text_content(),
            fmt::format("Created Scout (id {}) on {} with their own direct chat. To work with them together, the "
                        "user can add them to a group chat.",
                        scout->id, this_device(*f.app).name));
  EXPECT_EQ(out->details, (Json{{"bot_id", scout->id}, {"summary", "Created Scout"}}));
  EXPECT_TRUE(f.app->dm_with(scout->id).ok());

  // 24 characters (counted as scalar values) pass; arguments are taken as given.
  const std::string long_name = "\xC3\xA9" + std::string(23, 'a');
  // "é" takes two bytes, so this name has 25 bytes but 24 characters; a limit counted in bytes
  // would refuse it. Thinking and workdir are stored without their outer spaces.
  auto made = tool.run(Json{{"name", long_name}, {"description", "d"}, {"provider", "grok"},
                            {"thinking", " low "}, {"workdir", " /tmp/w "}});
  ASSERT_TRUE(made.ok()) << error_of(made);
  auto b = bot_named(*f.app, long_name);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->provider, "grok");
  EXPECT_EQ(b->thinking, "low");
  EXPECT_EQ(b->workdir, "/tmp/w");
}

TEST(CreateBot, JoinsAGroupOfFiveButNotOfSix) {
  // The caller is not among `others`: 4 makes a group of five, where Scout becomes the sixth
  // member, and 5 makes a group of six, which is full.
  for (std::size_t others : {4u, 5u}) {
    // A new fixture for each size, since a second Scout in the same app would be refused as a
    // taken name.
    TurnFixture f;
    const auto g = group_with(f, others);
    turns::CreateBot tool(f.app, g.id, f.bot);
    auto out = tool.run(Json{{"name", "Scout"}, {"description", "d"}});
    ASSERT_TRUE(out.ok()) << error_of(out);
    const auto scout = bot_named(*f.app, "Scout");
    ASSERT_TRUE(scout);
    const auto chat = f.app->chat(g.id);
    const bool joined = std::find(chat->bot_ids.begin(), chat->bot_ids.end(), scout->id) != chat->bot_ids.end();
    const auto msgs = f.app->store().all(g.id);
    if (others == 4) {
      EXPECT_TRUE(joined);
      EXPECT_EQ(chat->bot_ids.size(), 6u);
      // Joining posts a single notice, and it is the only message in the group.
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(std::get<model::Body::Notice>(msgs[0].body.value).text, "Ada created Scout and added them to the chat.");
      EXPECT_EQ(out->text_content(),
                fmt::format("Created Scout (id {}) on {}. They are in this chat now and take turns after you.",
                            scout->id, this_device(*f.app).name));
    } else {
      // A full group is no error. Scout is created all the same, the group gets neither member nor
      // notice, and the text falls back to the one about a direct chat.
      EXPECT_FALSE(joined);
      EXPECT_TRUE(msgs.empty());
      EXPECT_NE(out->text_content().find("with their own direct chat"), std::string::npos);
    }
  }
}

TEST(EditBot, RefusalsInOrder) {
  TurnFixture f;
  const auto bea = new_bot(*f.app, "Bea");
  // The roster lists the bots in the order they were created, the fixture's Ada before Bea.
  const std::string roster = fmt::format("Ada ({}), Bea ({})", f.bot.id, bea.id);
  struct Case {
    Json args;
    std::string error;
  };
  // The rows follow the checks: the id is given, the id is known, then the values, and last
  // whether anything is left to change. A blank workdir counts as no change, so it gets the same
  // answer as passing no field.
  const Case cases[] = {
      {{{"name", "x"}}, "bot_id is required"},
      {{{"bot_id", "bot-none"}, {"name", "x"}}, "No bot with id bot-none. Bots: " + roster},
      {{{"bot_id", bea.id}, {"name", std::string(25, 'b')}}, "Keep the name under 24 characters"},
      {{{"bot_id", bea.id}, {"name", "ADA"}}, "A bot named ADA already exists. Pick another name."},
      {{{"bot_id", bea.id}, {"provider", "mystery"}},
       "Unknown provider mystery. Use one of: deepseek, anthropic, opencode, opencode-go, chatgpt, grok."},
      {{{"bot_id", bea.id}}, "Pass at least one field to change: name, description, provider, thinking, or workdir"},
      {{{"bot_id", bea.id}, {"workdir", "   "}},
       "Pass at least one field to change: name, description, provider, thinking, or workdir"},
      // "@" signs alone clean to nothing: not a name, never stored empty.
      {{{"bot_id", bea.id}, {"name", "@@"}},
       "Pass at least one field to change: name, description, provider, thinking, or workdir"},
  };
  turns::EditBot tool(f.app, f.bot);
  for (const auto& c : cases) EXPECT_EQ(error_of(tool.run(c.args)), c.error) << c.args.dump();
  // The refused renames were all aimed at Bea, so her name shows whether one got through.
  EXPECT_EQ(f.app->bot(bea.id)->name, "Bea");
}

TEST(EditBot, ChangesOnlyTheGivenFields) {
  TurnFixture f;
  auto bea = new_bot(*f.app, "Bea");
  // Set straight on the bot, because the tool has no model field. It gives the change of provider
  // something it could wrongly clear.
  ASSERT_TRUE(f.app->update_bot(bea.id, [](model::Bot& b) { b.model = "m-1"; }).ok());
  turns::EditBot tool(f.app, f.bot);
  auto other = tool.run(Json{{"bot_id", bea.id}, {"provider", "grok"}, {"thinking", "max"}, {"description", " new "}});
  ASSERT_TRUE(other.ok()) << error_of(other);
  // The answer names the changed fields as description, provider, thinking, though the description
  // was passed last.
  EXPECT_EQ(other->text_content(), "Updated Bea (description, provider, thinking). The new profile applies from their next turn.");
  EXPECT_EQ(other->details, (Json{{"bot_id", bea.id},
                                  {"changed", {"description", "provider", "thinking"}},
                                  {"summary", "Updated Bea"}}));
  const auto after = f.app->bot(bea.id);
  EXPECT_EQ(after->provider, "grok");
  EXPECT_EQ(after->model, "m-1");  // kept when the provider changes
  EXPECT_EQ(after->description, "new");
  EXPECT_EQ(after->name, "Bea");

  // "@ADA" cleans to ADA, which differs from the bot's own name Ada only in case. It passes here
  // but was refused for Bea above, so a bot's own name does not count as taken.
  auto self = tool.run(Json{{"bot_id", f.bot.id}, {"name", "@ADA"}, {"workdir", " /tmp/x "}});
  ASSERT_TRUE(self.ok()) << error_of(self);
  // Editing the caller itself changes the wording: the running turn keeps the old profile, so the
  // bot is told to finish as it is.
  EXPECT_EQ(self->text_content(),
            "Updated your own profile (name, working directory). The new profile applies from your next turn; finish "
            "this one as you are.");
  EXPECT_EQ(f.app->bot(f.bot.id)->name, "ADA");
  EXPECT_EQ(f.app->bot(f.bot.id)->workdir, "/tmp/x");
}

TEST(BotTools, SchemasAreClosedObjects) {
  TurnFixture f;
  const Json create = turns::CreateBot(f.app, f.chat.id, f.bot).parameters();
  // Bare strings in braces build a JSON array, so this compares with ["name","description"]. The
  // single "bot_id" below is likewise an array of one.
  EXPECT_EQ(create["required"], (Json{"name", "description"}));
  EXPECT_EQ(create["additionalProperties"], false);
  // The same six providers that the refusal of an unknown one lists.
  EXPECT_EQ(create["properties"]["provider"]["enum"].size(), 6u);
  EXPECT_EQ(create["properties"]["thinking"]["enum"].back(), "max");
  const Json edit = turns::EditBot(f.app, f.bot).parameters();
  EXPECT_EQ(edit["required"], (Json{"bot_id"}));
  EXPECT_FALSE(edit["properties"]["provider"].contains("description"));
}

}  // namespace
}  // namespace tavrin_test
