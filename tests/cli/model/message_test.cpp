/*
 * Pins the exact JSON of chat messages, their bodies and relay operations, and the helper rules
 * that work on a message. Small builders make a body and wrap it in a message with fixed ids; the
 * record functions write it, the result is compared with literal text, and the text is read back
 * to an equal value. Malformed texts go through read_error, which yields the message to compare.
 * Later tests cover names, app copies, confirmations and unread counting, and a seeded mutation
 * loop closes the file.
 */
#include "cli/model/message.hpp"

#include <gtest/gtest.h>

#include <random>

#include "cli/events/events.hpp"
#include "record_fixtures.hpp"

namespace rec = tavrin_platform::record;
using namespace tavrin::model;
using tavrin_cli_test::read_error;
using tavrin_platform::Json;

namespace {

// Ids, author and time are fixed so that written texts are repeatable. Tests that need another
// author or a promotion time change the returned message afterwards.
Message bot_message(Body body, MessageState state = MessageState::complete()) {
  Message m;
  m.id = "msg-1";
  m.chat_id = "chat-1";
  m.author = Author::bot("bot-1");
  m.body = std::move(body);
  m.state = std::move(state);
  m.created_at = 10;
  return m;
}

// Without run_state the tool has no run at all, which slot() and confirmation() treat differently
// from a run in some state. The command goes into both the arguments and the run, and is_running
// stays true whatever the state.
Body tool_body(std::optional<std::string> run_state = std::nullopt, std::string command = "ls") {
  Body::Tool t;
  t.name = "bash";
  t.summary = "Running";
  t.detail = "{}";
  t.is_running = true;
  t.call_id = "c1";
  t.arguments = Json{{"command", command}};
  if (run_state) {
    CommandRun run;
    run.command = command;
    run.state = *run_state;
    t.run = run;
  }
  return Body{t};
}

// The plugin id matters as well as the decision: for_app() treats "computer" differently from the
// default "gh".
Body permission_body(std::string decision, std::string plugin = "gh", Json args = Json{{"command", "rm -rf x"}}) {
  Body::Permission p;
  p.plugin_id = std::move(plugin);
  p.plugin_name = "GitHub";
  p.tool = "bash";
  p.summary = "Run it?";
  p.arguments = std::move(args);
  p.decision = std::move(decision);
  return Body{p};
}

}  // namespace

TEST(BodyJson, GoldenForms) {
  struct Case {
    Body body;
    const char* text;
  };
  Body::Tool tool;
  tool.name = "bash";
  tool.summary = "s";
  tool.detail = "d";
  tool.call_id = "c";
  // The keys are given as b, a, but the expected texts show a first, because the JSON object keeps
  // its keys sorted.
  tool.arguments = Json{{"b", 1}, {"a", true}};
  // Copied before the run is set, so the plain tool stays without one and shows that the run key
  // is left out.
  Body::Tool with_run = tool;
  CommandRun run;
  run.command = "ls";
  run.state = "running";
  with_run.run = run;
  with_run.result = "out";
  with_run.description = "List";
  with_run.target_bot_id = "bot-2";
  // Starts from the short run, so command and state match and only the optional fields are new.
  CommandRun full = run;
  full.session_id = "s1";
  full.prompt = "$";
  full.handed_over = true;
  full.output = "o";
  full.outcome = "done";
  full.device = "Mac";
  full.reason = "r";
  full.rule = "ru";
  full.decision = "allowed";
  Body::Tool with_full = tool;
  with_full.run = full;
  Body::Text text{"hi", {Attachment{"att-1", "a.png", "image/png", 5, 10, 20}}, {"bot-1"}};
  Body::Permission perm;
  perm.plugin_id = "p";
  perm.plugin_name = "P";
  perm.tool = "t";
  perm.summary = "s";
  perm.decision = "pending";
  Body::Permission perm_full = perm;
  perm_full.reason = "a";
  perm_full.rule = "b";
  perm_full.command = "c";
  perm_full.link = "d";
  perm_full.code = "e";
  // Order and omission are both fixed here. An empty result or missing permission arguments are
  // written as null, while other optional fields, empty lists and a false handed_over are left
  // out. Empty message text is still written, since text is a required field.
  const Case cases[] = {
      {Body::text("hi"), R"({"kind":"text","text":"hi"})"},
      {Body::text(""), R"({"kind":"text","text":""})"},
      {Body{text},
       R"({"kind":"text","text":"hi","attachments":[{"id":"att-1","name":"a.png","mime":"image/png","size":5,"width":10,"height":20}],"mentions":["bot-1"]})"},
      {Body{tool},
       R"({"kind":"tool","name":"bash","summary":"s","detail":"d","is_running":false,"call_id":"c","arguments":{"a":true,"b":1},"result":null,"is_error":false})"},
      {Body{with_run},
       R"({"kind":"tool","name":"bash","summary":"s","detail":"d","is_running":false,"call_id":"c","arguments":{"a":true,"b":1},"result":"out","is_error":false,"description":"List","target_bot_id":"bot-2","run":{"command":"ls","state":"running"}})"},
      {Body{with_full},
       R"({"kind":"tool","name":"bash","summary":"s","detail":"d","is_running":false,"call_id":"c","arguments":{"a":true,"b":1},"result":null,"is_error":false,"run":{"session_id":"s1","command":"ls","state":"running","prompt":"$","handed_over":true,"output":"o","outcome":"done","device":"Mac","reason":"r","rule":"ru","decision":"allowed"}})"},
      {Body{Body::Handoff{"a", "b", "c"}}, R"({"kind":"handoff","from":"a","to":"b","reason":"c"})"},
      {Body{Body::Notice{"Routine · x", "rt-1"}}, R"({"kind":"notice","text":"Routine · x","routine_id":"rt-1"})"},
      {Body{Body::Notice{"n", std::nullopt}}, R"({"kind":"notice","text":"n"})"},
      {Body{perm},
       R"({"kind":"permission","plugin_id":"p","plugin_name":"P","tool":"t","summary":"s","arguments":null,"decision":"pending"})"},
      {Body{perm_full},
       R"({"kind":"permission","plugin_id":"p","plugin_name":"P","tool":"t","summary":"s","arguments":null,"decision":"pending","reason":"a","rule":"b","command":"c","link":"d","code":"e"})"},
  };
  // Each case is written once and read by two routes, straight from text and from a parsed JSON
  // value, and both must give an equal body.
  for (const auto& c : cases) {
    EXPECT_EQ(rec::to_text(c.body), c.text);
    EXPECT_EQ(rec::from_text<Body>(c.text), c.body) << c.text;
    EXPECT_EQ(rec::from_value<Body>(Json::parse(c.text)), c.body) << c.text;
  }
}

TEST(BodyJson, ReadingDefaultsAndErrors) {
  // The kind may come after the fields it governs, and an unknown key such as extra is ignored.
  // std::get throws if the wrong alternative was read.
  auto tool = std::get<Body::Tool>(
      rec::from_text<Body>(R"({"name":"n","summary":"s","detail":"d","is_running":true,"extra":[1],"kind":"tool"})").value);
  EXPECT_EQ(tool.call_id, "");
  EXPECT_TRUE(tool.arguments.is_null());
  EXPECT_FALSE(tool.is_error);
  EXPECT_FALSE(tool.result);
  auto perm = std::get<Body::Permission>(
      rec::from_text<Body>(R"({"kind":"permission","plugin_id":"p","plugin_name":"P","tool":"t","summary":"s","decision":"x"})")
          .value);
  EXPECT_TRUE(perm.arguments.is_null());
  // Only state is required in a run; a missing command reads as empty and a missing flag as false.
  auto run = rec::from_text<CommandRun>(R"({"state":"running"})");
  EXPECT_EQ(run.command, "");
  EXPECT_FALSE(run.handed_over);
  // A null width and an absent height both read as no value.
  auto att = rec::from_text<Attachment>(R"({"id":"a","name":"n","mime":"m","size":1,"width":null})");
  EXPECT_FALSE(att.width);
  EXPECT_FALSE(att.height);
  // Records can also be read from arrays, with values in field order. Optional fields at the end
  // may be left off, as width and height are here.
  EXPECT_EQ(rec::from_text<Attachment>(R"(["a","n","m",3])"), (Attachment{"a", "n", "m", 3, {}, {}}));
  // In array form the kind comes first and the fields of that kind follow.
  EXPECT_EQ(std::get<Body::Text>(rec::from_text<Body>(R"(["text","hi"])").value).text, "hi");

  struct Case {
    const char* text;
    const char* error;
  };
  // A field with a default may be absent, but an explicit null is still a type error, as
  // attachments, is_error and call_id show. In the last row the array length is counted without
  // the kind, so three elements give length 2.
  const Case cases[] = {
      {R"({"text":"x"})", "missing field `kind`"},
      {R"({"kind":"text","kind":"text","text":"x"})", "duplicate field `kind`"},
      {R"({"kind":"Text","text":"x"})", "unknown variant `Text`, expected one of `text`, `tool`, `handoff`, `notice`, `permission`"},
      {R"({"kind":"text"})", "missing field `text`"},
      {R"({"kind":"text","text":"x","attachments":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"tool","name":"n","summary":"s","detail":"d"})", "missing field `is_running`"},
      {R"({"kind":"tool","name":"n","summary":"s","detail":"d","is_running":true,"is_error":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"tool","name":"n","summary":"s","detail":"d","is_running":true,"call_id":null})", "invalid type: null, expected a string"},
      {R"({"kind":"handoff","from":"a","to":"b"})", "missing field `reason`"},
      {R"({"kind":"notice"})", "missing field `text`"},
      {R"({"kind":"permission","plugin_id":"p","plugin_name":"P","tool":"t","summary":"s"})", "missing field `decision`"},
      {R"({"kind":"text","text":"x","text":"y"})", "duplicate field `text`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum Body"},
      {R"(["tool","n","s"])", "invalid length 2, expected struct variant Body::Tool with 11 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Body>(c.text), c.error) << c.text;
  // width is limited to 32 bits, so 4294967296 (2^32) is the first value too large. size is an
  // unsigned 64-bit number, and -1 fails for both.
  const Case att_cases[] = {
      {R"({"id":"a","name":"n","mime":"m"})", "missing field `size`"},
      {R"({"id":"a","name":"n","mime":"m","size":1,"width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","name":"n","mime":"m","size":1,"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","name":"n","mime":"m","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(5)", "invalid type: integer `5`, expected struct Attachment"},
  };
  for (const auto& c : att_cases) EXPECT_EQ(read_error<Attachment>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<CommandRun>(R"({"command":"ls"})"), "missing field `state`");
  EXPECT_EQ(read_error<CommandRun>("true"), "invalid type: boolean `true`, expected struct CommandRun");
}

TEST(MessageJson, GoldenAndReading) {
  Message m;
  m.id = "msg-1";
  m.chat_id = "chat-1";
  m.author = Author::you();
  m.body = Body::text("hi");
  m.state = MessageState::complete();
  m.created_at = 1.5;
  const std::string golden =
      R"({"id":"msg-1","chat_id":"chat-1","author":{"kind":"you"},"body":{"kind":"text","text":"hi"},"state":{"kind":"complete"},"created_at":1.5})";
  EXPECT_EQ(rec::to_text(m), golden);
  EXPECT_EQ(rec::from_text<Message>(golden), m);
  // promoted_at is a floating-point time, so the whole number 2 is written as 2.0; the earlier
  // text shows the key is left out when unset.
  m.promoted_at = 2;
  m.author = Author::bot("bot-1");
  m.state = MessageState::failed("boom");
  EXPECT_EQ(rec::to_text(m),
            R"({"id":"msg-1","chat_id":"chat-1","author":{"kind":"bot","bot_id":"bot-1"},"body":{"kind":"text","text":"hi"},"state":{"kind":"failed","error":"boom"},"created_at":1.5,"promoted_at":2.0})");
  // The value form sorts its keys, putting bot_id before kind, while the text form writes kind
  // first. Comparing dumps with written texts would therefore fail even for equal records.
  EXPECT_EQ(rec::to_value(m)["author"].dump(), R"({"bot_id":"bot-1","kind":"bot"})");

  // Fields arrive in reverse order, with unknown keys at two levels and kind last inside the
  // nested records. A null promoted_at reads as unset, and the integer 7 is accepted as a time.
  auto read = rec::from_text<Message>(
      R"({"promoted_at":null,"x":1,"state":{"z":0,"kind":"streaming"},"created_at":7,"body":{"text":"t","kind":"text"},"author":{"bot_id":"b","kind":"bot"},"chat_id":"c","id":"i"})");
  EXPECT_FALSE(read.promoted_at);
  EXPECT_EQ(read.created_at, 7.0);
  EXPECT_EQ(read.author, Author::bot("b"));
  EXPECT_EQ(read.state, MessageState::streaming());
  // Nested records may use the array form too. Six elements are enough because the seventh,
  // promoted_at, is optional.
  auto arr = rec::from_text<Message>(R"(["i","c",["you"],["text","t"],["complete"],3])");
  EXPECT_EQ(arr.id, "i");
  EXPECT_FALSE(arr.promoted_at);

  struct Case {
    const char* text;
    const char* error;
  };
  // Duplicate and type errors are raised while reading, so they win over the fields still missing
  // in the two short rows. A null created_at is refused, unlike a null promoted_at, because the
  // field is required. Text after the closing brace is an error as well.
  const Case cases[] = {
      {R"({"id":"i","chat_id":"c","author":{"kind":"you"},"body":{"kind":"text","text":""},"state":{"kind":"complete"}})", "missing field `created_at`"},
      {R"({"chat_id":"c","author":{"kind":"you"},"body":{"kind":"text","text":""},"state":{"kind":"complete"},"created_at":1})", "missing field `id`"},
      {R"({"id":"i","chat_id":"c","author":{"kind":"bot"},"body":{"kind":"text","text":""},"state":{"kind":"complete"},"created_at":1})", "missing field `bot_id`"},
      {R"({"id":"i","chat_id":"c","author":{"kind":"me"},"body":{"kind":"text","text":""},"state":{"kind":"complete"},"created_at":1})", "unknown variant `me`, expected one of `you`, `bot`, `system`"},
      {R"({"id":"i","chat_id":"c","author":{"kind":"you"},"body":{"kind":"text","text":""},"state":{"kind":"done"},"created_at":1})", "unknown variant `done`, expected one of `thinking`, `streaming`, `complete`, `failed`"},
      {R"({"id":"i","chat_id":"c","author":{"kind":"you"},"body":{"kind":"text","text":""},"state":{"kind":"failed"},"created_at":1})", "missing field `error`"},
      {R"({"id":"i","chat_id":"c","author":{},"body":{"kind":"text","text":""},"state":{"kind":"complete"},"created_at":1})", "missing field `kind`"},
      {R"({"id":"i","id":"j"})", "duplicate field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"i","chat_id":"c","author":{"kind":"you"},"body":{"kind":"text","text":""},"state":{"kind":"complete"},"created_at":null})", "invalid type: null, expected f64"},
      {R"(["i","c",["you"],["text","t"],["complete"],3,4,5])", "invalid length 8, expected struct Message with 7 elements"},
      {R"({"id":"i","chat_id":"c","author":{"kind":"you"},"body":{"kind":"text","text":""},"state":{"kind":"complete"},"created_at":1}x)", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Message>(c.text), c.error) << c.text;
}

TEST(ChatBlobJson, FormsAndSlots) {
  Message m = bot_message(tool_body());
  ChatBlob up{ChatBlob::Upsert{m}};
  const std::string text = rec::to_text(up);
  EXPECT_TRUE(text.starts_with(R"({"op":"upsert","message":{"id":"msg-1",)")) << text;
  EXPECT_EQ(rec::from_text<ChatBlob>(text), up);
  // The slot pairs the message id with a flag. The flag is false for a tool without a run, and
  // true for a tool with a run and for plain text.
  EXPECT_EQ(up.slot(), std::make_pair(std::string("msg-1"), false));
  ChatBlob up_run{ChatBlob::Upsert{bot_message(tool_body("running"))}};
  EXPECT_EQ(up_run.slot(), std::make_pair(std::string("msg-1"), true));
  ChatBlob up_text{ChatBlob::Upsert{bot_message(Body::text("x"))}};
  EXPECT_TRUE(up_text.slot().second);
  ChatBlob rm{ChatBlob::Remove{"chat-1", "msg-1"}};
  EXPECT_EQ(rec::to_text(rm), R"({"op":"remove","chat_id":"chat-1","message_id":"msg-1"})");
  // A removal uses the same slot as the upsert of a tool without a run: the bare message id and
  // false.
  EXPECT_EQ(rm.slot(), up.slot());
  ChatBlob cu{ChatBlob::ClearUnread{"chat-1"}};
  EXPECT_EQ(rec::to_text(cu), R"({"op":"clear_unread","chat_id":"chat-1"})");
  // The "read-" prefix keeps the unread marker of a chat apart from slots named after messages.
  // Its group is still the plain chat id, as it is for an upsert.
  EXPECT_EQ(cu.slot(), std::make_pair(std::string("read-chat-1"), false));
  EXPECT_EQ(cu.group(), "chat-1");
  EXPECT_EQ(up.group(), "chat-1");
  // The op may follow the fields it governs, like kind in a message body.
  EXPECT_EQ(rec::from_text<ChatBlob>(R"({"chat_id":"c","op":"clear_unread"})"), (ChatBlob{ChatBlob::ClearUnread{"c"}}));
  EXPECT_EQ(read_error<ChatBlob>(R"({"chat_id":"c"})"), "missing field `op`");
  EXPECT_EQ(read_error<ChatBlob>(R"({"op":"remove","chat_id":"c"})"), "missing field `message_id`");
  EXPECT_EQ(read_error<ChatBlob>(R"({"op":"upsert"})"), "missing field `message`");
  EXPECT_EQ(read_error<ChatBlob>(R"({"op":"clear"})"), "unknown variant `clear`, expected one of `upsert`, `remove`, `clear_unread`");
}

// A message's JSON written once goes out again in the relay blob and the
// app's event: each must be the bytes its record writes.
TEST(ChatBlobJson, TextsFromTheWrittenMessageAreTheRecordsOwn) {
  Message promoted = bot_message(Body::text("later"));
  promoted.promoted_at = 12.5;
  Message you = bot_message(Body::text("hi"));
  you.author = Author::you();
  // The texts include quotes, backslashes, control characters, non-ASCII characters and an invalid
  // UTF-8 byte, where a second way of writing could most easily differ. The other rows vary the
  // state, body kind, promotion time and author.
  const Message cases[] = {
      bot_message(Body::text("")),
      bot_message(Body::text("Paragraph 1.\n\n\"quoted\" \\ tab\t \u00e9\u4e2d \U0001F600 \x01"), MessageState::streaming()),
      bot_message(Body::text(std::string("bad \xff byte"))),
      bot_message(Body::text("failed"), MessageState::failed("The provider returned an error")),
      bot_message(tool_body("running")),
      promoted,
      you,
  };
  for (const auto& m : cases) {
    const std::string json = rec::to_text(m);
    // upsert_text starts from JSON that is already written, while the right side serialises the
    // whole record. They must match byte for byte, since either may be sent.
    EXPECT_EQ(ChatBlob::upsert_text(json), rec::to_text(ChatBlob{ChatBlob::Upsert{m}})) << json;
    EXPECT_EQ(ChatBlob::upsert_slot(m), (ChatBlob{ChatBlob::Upsert{m}}).slot()) << json;
    // The events take the written JSON by shared pointer. With or without it, to_text() must give
    // the same bytes, so the shared text has to be the JSON of exactly the message passed beside
    // it.
    const auto shared = std::make_shared<const std::string>(json);
    using tavrin::events::Event;
    EXPECT_EQ((Event{tavrin::events::MessageUpdated{m.chat_id, m, {shared}}}.to_text()),
              (Event{tavrin::events::MessageUpdated{m.chat_id, m}}.to_text()));
    EXPECT_EQ((Event{tavrin::events::MessageAdded{m.chat_id, m, {shared}}}.to_text()),
              (Event{tavrin::events::MessageAdded{m.chat_id, m}}.to_text()));
  }
}

TEST(RelayName, KeepsSafeNamesAndHashesOthers) {
  // 64 characters is the longest name kept as it is; the 65-character one falls among the hashed
  // cases.
  const std::string l64(64, 'a'), l65(65, 'a');
  EXPECT_EQ(relay_name("chat-1"), "chat-1");
  EXPECT_EQ(relay_name("A.b_c-9"), "A.b_c-9");
  EXPECT_EQ(relay_name(l64), l64);
  EXPECT_EQ(relay_name(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "." and ".." contain only allowed characters but are hashed anyway, as both have a special
  // meaning in paths. A space, a slash and non-ASCII bytes are each enough to cause hashing.
  for (const std::string& name : {std::string("."), std::string(".."), std::string("a b"), l65, std::string("a/b"),
                                 std::string("\xc3\xa9")}) {
    const std::string h = relay_name(name);
    // A hashed name is 64 lowercase hex digits, which itself fits the length and character rules.
    EXPECT_EQ(h.size(), 64u) << name;
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_NE(h, name);
  }
  EXPECT_EQ(relay_name("a b"), "c8687a08aa5d6ed2044328fa6a697ab8e96dc34291e8c2034ae8c38e6fcc6d65");
  const Message m = Message::create("chat-1", Author::you(), Body::text("hi"));
  // Generated message ids must pass through unchanged, so the id and its relay name stay the same
  // text.
  EXPECT_EQ(relay_name(m.id), m.id);
}

TEST(MessageHelpers, Create) {
  const Message a = Message::create("chat-1", Author::you(), Body::text("hi"));
  const Message b = Message::create("chat-1", Author::you(), Body::text("hi"));
  // Four characters of "msg-" and 36 of the UUID make 40.
  EXPECT_EQ(a.id.size(), 40u);
  EXPECT_TRUE(a.id.starts_with("msg-"));
  // The version digit is at offset 14 of a UUID, so behind the prefix it is at 18.
  EXPECT_EQ(a.id[18], '4');  // version 4
  // The variant digit is at offset 19 of the UUID, here 23, and can only be 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a.id[23]), std::string::npos);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.state, MessageState::complete());
  EXPECT_FALSE(a.promoted_at);
  // The bound fits a wall clock in Unix seconds; a zero or a count since boot would fail.
  EXPECT_GT(a.created_at, 1.6e9);
  EXPECT_EQ(a.chat_id, "chat-1");
}

TEST(MessageHelpers, ForApp) {
  Message text = bot_message(Body::text("hi"));
  EXPECT_EQ(text.for_app(), text);

  Body::Tool tool = std::get<Body::Tool>(tool_body("running").value);
  tool.result = "r";
  std::string detail400;
  // Each character takes two bytes, so the detail has 400 characters in 800 bytes. Keeping it
  // whole below shows that the limit counts characters, and a cut by bytes would fail here.
  for (int i = 0; i < 400; ++i) detail400 += "\xc3\xa9";
  tool.detail = detail400;
  Message m = bot_message(Body{tool});
  auto slim = std::get<Body::Tool>(m.for_app().body.value);
  EXPECT_TRUE(slim.arguments.is_null());
  EXPECT_FALSE(slim.result);
  EXPECT_EQ(slim.detail, detail400);
  EXPECT_TRUE(slim.run);
  // The 401st character must be cut and nothing else.
  tool.detail = detail400 + "x";
  slim = std::get<Body::Tool>(bot_message(Body{tool}).for_app().body.value);
  EXPECT_EQ(slim.detail, detail400);
  // for_app() works on a copy, so the stored message keeps its result and arguments.
  EXPECT_EQ(std::get<Body::Tool>(m.body.value).result, "r");  // the original is unchanged

  std::string long_cmd(9000, 'x');
  // For "computer" the command is lifted out of the arguments before they are dropped, and
  // shortened from 9000 to 8000 characters.
  auto perm = std::get<Body::Permission>(
      bot_message(permission_body("pending", "computer", Json{{"command", long_cmd}})).for_app().body.value);
  EXPECT_EQ(perm.command, std::string(8000, 'x'));
  EXPECT_TRUE(perm.arguments.is_null());
  // A command argument that is not a string is not lifted, so the command already set on the
  // permission stays.
  Body::Permission numeric = std::get<Body::Permission>(permission_body("pending", "computer", Json{{"command", 5}}).value);
  numeric.command = "kept";
  perm = std::get<Body::Permission>(bot_message(Body{numeric}).for_app().body.value);
  EXPECT_EQ(perm.command, "kept");
  EXPECT_TRUE(perm.arguments.is_null());
  // With another plugin the arguments are dropped without filling command, even though they hold a
  // string under that key.
  perm = std::get<Body::Permission>(bot_message(permission_body("pending", "gh")).for_app().body.value);
  EXPECT_FALSE(perm.command);
  EXPECT_TRUE(perm.arguments.is_null());
}

TEST(MessageHelpers, Confirmation) {
  struct Case {
    std::string command;
    std::optional<std::string> expected;
  };
  // Only the first line is used, trimmed and prefixed with "$ ". A text that starts with a newline
  // has an empty first line, so the result is "$ " alone, not the second line.
  const Case cases[] = {
      {"  ls -la\r\nrm x", "$ ls -la"},
      {"", "$ "},
      {"echo hi", "$ echo hi"},
      {std::string(200, 'a'), "$ " + std::string(180, 'a')},
      {"\nsecond", "$ "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bot_message(tool_body("asking", c.command)).confirmation(), c.expected) << c.command;
  }
  // The prefix is not counted in the limit: 2 + 180 = 182 characters.
  EXPECT_EQ(bot_message(tool_body("asking", std::string(200, 'a'))).confirmation()->size(), 182u);
  // A tool asks for confirmation only while its run is in the state asking. Other states, no run,
  // a decided permission and plain text give no value, whereas a pending permission gives its
  // summary unchanged.
  EXPECT_FALSE(bot_message(tool_body("running")).confirmation());
  EXPECT_FALSE(bot_message(tool_body()).confirmation());
  EXPECT_EQ(bot_message(permission_body("pending")).confirmation(), "Run it?");
  EXPECT_FALSE(bot_message(permission_body("allowed")).confirmation());
  EXPECT_FALSE(bot_message(Body::text("x")).confirmation());
}

TEST(MessageHelpers, CountsUnread) {
  struct Case {
    Message m;
    bool counts;
  };
  Message you = bot_message(Body::text("x"));
  you.author = Author::you();
  Message sys = bot_message(Body{Body::Notice{"n", {}}});
  sys.author = Author::system();
  // Bot text counts once it has completed or failed, not while thinking or streaming. A tool that
  // is asking counts even during streaming, but a pending permission in a streaming message does
  // not. Messages from you or the system, handoffs and notices do not count.
  const Case cases[] = {
      {bot_message(Body::text("x"), MessageState::streaming()), false},
      {bot_message(Body::text("x"), MessageState::thinking()), false},
      {bot_message(Body::text("x")), true},
      {bot_message(Body::text("x"), MessageState::failed("e")), true},
      {you, false},
      {sys, false},
      {bot_message(tool_body("asking"), MessageState::streaming()), true},
      {bot_message(tool_body("running")), false},
      {bot_message(permission_body("pending")), true},
      {bot_message(permission_body("pending"), MessageState::streaming()), false},
      {bot_message(permission_body("denied")), false},
      {bot_message(Body{Body::Handoff{"a", "b", "c"}}), false},
      {bot_message(Body{Body::Notice{"n", {}}}), false},
  };
  // The index is printed on failure because several rows differ only in state or author.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].m.counts_unread(), cases[i].counts) << i;
}

// Mutated record texts (cut, spliced, bytes replaced) never crash the reader
// and whatever reads writes back as text that reads again.
TEST(MessageFuzz, MutatedTextsNeverCrash) {
  // The command and the result hold broken UTF-8 from the start, so even the base text exercises
  // the writer's handling of invalid bytes.
  Body::Tool tool = std::get<Body::Tool>(tool_body("asking", "ls\n\xff").value);
  tool.result = "r\xc3";
  const std::string base = rec::to_text(ChatBlob{ChatBlob::Upsert{bot_message(Body{tool})}});
  // The pieces aim at edges of the reader: stray structure, a number too large for a double, 2^64
  // (one past the unsigned 64-bit range), invalid UTF-8, an unfinished escape, repeated tag keys
  // and 300 nested arrays.
  const std::string pieces[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "1e999", "-1", "18446744073709551616",
                                "\xff", "\xed\xa0\x80", "\\u", "\"kind\"", "\"op\"", std::string(300, '[')};
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets insert append and is still valid for erase.
      // Replacing a byte needs a real index, hence the check in the default branch.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 1: text.erase(at, rng() % 8); break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(rng());
      }
    }
    // A rec::Error is the ordinary answer to bad text. An exception of another type is not caught
    // and fails the test.
    try {
      const auto blob = rec::from_text<ChatBlob>(text);
      // The values are compared, not the texts, since mutated input may hold spacing, key order or
      // unknown keys that writing does not reproduce.
      EXPECT_EQ(rec::from_text<ChatBlob>(rec::to_text(blob)), blob);
    } catch (const rec::Error&) {
    }
  }
}
