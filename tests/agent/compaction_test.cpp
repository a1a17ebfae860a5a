/*
 * Checks how a long conversation is shortened: where it is cut, how the older part is divided and
 * written as text, and how a model is asked to summarise it. The helpers come first, mostly as
 * tables of cases built from entries with exact token sizes. The summariser tests then replay
 * scripted provider events and read back the recorded requests, so both the prompt and the
 * handling of the reply are checked. The last tests run the whole path: cut, chunk, one request
 * after another with the previous summary carried along, then the summary of a split turn and the
 * file lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/compaction.hpp"
#include "agent/estimate.hpp"
#include "loop_fixtures.hpp"
#include "support/async.hpp"

namespace {

using namespace tavrin_agent_test;
using namespace tavrin_agent::compaction;
using types::AgentMessage;
using types::ContentPart;
using types::StopReason;

// ---- small conversation builders ----

AgentMessage user(std::string text, std::uint64_t ts = 1) {
  return types::UserMessage{{ContentPart::text(std::move(text))}, ts};
}
AgentMessage said(std::string text, std::uint64_t ts = 1) {
  types::AssistantMessage m;
  m.parts.push_back(types::TextPart{std::move(text)});
  m.timestamp = ts;
  return m;
}
AgentMessage calls(std::vector<types::ToolCall> tool_calls, std::uint64_t ts = 1) {
  types::AssistantMessage m;
  for (auto& c : tool_calls) m.parts.push_back(std::move(c));
  m.stop_reason = StopReason::ToolUse;
  m.timestamp = ts;
  return m;
}
AgentMessage result(std::string name, std::string text, bool is_error = false, std::uint64_t ts = 1) {
  // The call id is the same for every result, whatever call it follows, so the expected values
  // built on this helper cannot rest on matching ids.
  return types::ToolResultMessage{"id", std::move(name), {ContentPart::text(std::move(text))}, Json(), is_error, ts};
}
// Entries of exactly n estimated tokens.
AgentMessage U(int n) { return user(std::string(4 * n, 'u')); }
// The estimate is one token per four bytes, so A(10) holds 40 bytes and needs no rounding. Sums
// over such entries are exact, and a case can hit a limit or miss it by one.
AgentMessage A(int n) { return said(std::string(4 * n, 'a')); }
AgentMessage T(int n) { return result("t", std::string(4 * n, 'r')); }

// 0 U, 1 A, 2 T, 3 T, 4 A, 5 U, 6 A; ten tokens each.
std::vector<AgentMessage> ten_each() { return {U(10), A(10), T(10), T(10), A(10), U(10), A(10)}; }

// ---- cut points ----

TEST(FindCutPoint, KeepsTheNewestTokensAndNeverOrphansAToolResult) {
  // Tokens are summed from the newest entry backwards until they reach keep. In ten_each(), 35 is
  // reached at index 3, where the sum is 40. That entry is a tool result, so the cut moves forward
  // to the reply at 4, whose turn began with the user message at 0: {4, 0}.
  struct Case {
    const char* what;
    std::vector<AgentMessage> messages;
    std::uint64_t keep;
    // First the index of the first kept entry, then that of the user message opening the split
    // turn. The second is nullopt when the cut splits no turn or no user message comes before it.
    CutPoint expected;
  };
  // A keep of 70 is reached exactly at the first entry and 71 is not reached at all; both give
  // index 0, so nothing is removed. In the custom entry case the empty object is written as {},
  // two bytes or one token, so 11 is reached at index 1.
  const std::vector<Case> cases = {
      {"keep 0 cuts before the last entry, inside its turn", ten_each(), 0, {6, 5}},
      {"sum reached at an assistant reply splits the turn", ten_each(), 10, {6, 5}},
      {"sum reached at a user message splits nothing", ten_each(), 20, {5, std::nullopt}},
      {"sum reached at a tool result moves to the next reply", ten_each(), 35, {4, 0}},
      {"the first of two tool results moves too", ten_each(), 50, {4, 0}},
      {"cut at the first reply", ten_each(), 60, {1, 0}},
      {"sum reached exactly at the first entry", ten_each(), 70, {0, std::nullopt}},
      {"keep larger than the conversation cuts nothing", ten_each(), 71, {0, std::nullopt}},
      {"only tool results", {T(10), T(10)}, 5, {0, std::nullopt}},
      {"no candidate after the tool result keeps the first candidate", {T(10), A(10), T(10)}, 5, {1, std::nullopt}},
      {"no user message before the cut", {A(10), T(10), A(10)}, 10, {2, std::nullopt}},
      {"a custom entry at the cut looks back for the turn start",
       {U(10), types::CustomMessage{"note", Json::object(), 1}, A(10)}, 11, {1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_cut_point(c.messages, c.keep), c.expected) << c.what;
}

// ---- chunking ----

TEST(ChunkByTokens, SplitsAtEntriesThatAreNotToolResults) {
  // A chunk closes when the next entry would push it past the budget, but a tool result does not
  // open a new one. With budget 25 the first chunk takes U and A for 20 tokens, then both tool
  // results for 40. The reply after them starts the next chunk, which gives sizes 4, 2 and 1.
  struct Case {
    const char* what;
    std::vector<AgentMessage> messages;
    std::uint64_t budget;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"budget 0 gives one chunk", ten_each(), 0, {7}},
      {"no entries give one empty chunk", {}, 10, {0}},
      {"a large budget gives one chunk", ten_each(), 1000, {7}},
      {"tool results stay with their call even past the budget", ten_each(), 25, {4, 2, 1}},
      {"a budget smaller than every entry", ten_each(), 5, {1, 3, 1, 1, 1}},
      {"an exact fit stays in the chunk", ten_each(), 20, {4, 2, 1}},
      {"a single entry larger than the budget is a chunk of its own", {A(1), A(100), A(1)}, 50, {1, 1, 1}},
      {"only the first chunk can begin with a tool result", {T(10), T(10), A(10)}, 5, {2, 1}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk_by_tokens(c.messages, c.budget);
    std::vector<std::size_t> sizes;
    // Chunks are views into the caller's messages, so comparing addresses shows that no entry is
    // copied, skipped or repeated. next is where the following chunk has to start.
    const AgentMessage* next = c.messages.data();
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      // The single empty chunk of an empty input has no entry to point at, so its address is not
      // compared.
      if (!chunk.empty()) {
        EXPECT_EQ(chunk.data(), next) << c.what << ": chunks must cover the run in order";
        next = chunk.data() + chunk.size();
      }
    }
    EXPECT_EQ(sizes, c.sizes) << c.what;
    // Starts at 1 because the first chunk takes whatever the conversation begins with, tool
    // results included. front() relies on no later chunk being empty.
    for (std::size_t i = 1; i < chunks.size(); ++i)
      EXPECT_FALSE(chunks[i].front().is<types::ToolResultMessage>()) << c.what;
  }
}

// ---- the text form ----

TEST(SerializeConversation, WritesEveryEntryKind) {
  // The reply mixes four kinds of part, but the text form keeps only the text and the tool call.
  // Thinking and provider blocks leave no trace in the expected string.
  types::AssistantMessage reply;
  reply.parts = {types::ThinkingPart{"hidden thoughts", "sig"}, types::TextPart{"Let me look."},
                 types::ToolCall{"c1", "read", Json{{"path", "a.txt"}, {"limit", 5}}},
                 types::ProviderBlockPart{Json{{"type", "server"}}}};
  // The image sits between two texts here, yet its marker is written after both of them. The
  // marker says only that an image was present; none of its data reaches the text.
  types::UserMessage with_image{{ContentPart::text("see"), ContentPart::image("AAAA", "image/png"),
                                 ContentPart::text("this")},
                                1};
  types::UserMessage image_only{{ContentPart::image("AAAA", "image/png")}, 1};
  types::ToolResultMessage multi{"c1", "read", {ContentPart::text("line 1"), ContentPart::text("line 2")}, Json(),
                                 false, 1};
  const std::vector<AgentMessage> messages = {
      user("Hello"), with_image, image_only, reply, multi, result("bash", "exit 1", true),
      types::CustomMessage{"note", Json{{"b", 2}, {"a", "x"}}, 1}};
  // Object keys are written in sorted order, so limit precedes path although the call was built
  // the other way round. Every entry ends with a blank line, the last one included.
  EXPECT_EQ(serialize_conversation(messages),
            "[User]\nHello\n\n"
            "[User]\nsee\nthis\n(with an image)\n\n"
            "[User]\n\n(with an image)\n\n"
            "[Assistant]\nLet me look.\n[Tool call: read({\"limit\":5,\"path\":\"a.txt\"})]\n\n"
            "[Tool result: read]\nline 1\nline 2\n\n"
            "[Tool result: bash, error]\nexit 1\n\n"
            "[note]\n{\"a\":\"x\",\"b\":2}\n\n");
  EXPECT_EQ(serialize_conversation({}), "");
}

// The limit is 4000 characters, not bytes. Each é takes two bytes in UTF-8, so the 5000 here are
// 10000 bytes and the kept 4000 are 8000; a byte limit would keep only half as many. A text of
// exactly 4000 stays whole and gets no ellipsis.
TEST(SerializeConversation, CutsLongToolOutputByCharacters) {
  std::string e_acute = "\xC3\xA9";
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += e_acute;
  std::string first_4000;
  for (int i = 0; i < 4000; ++i) first_4000 += e_acute;
  const std::string exactly_4000(4000, 'x');

  EXPECT_EQ(serialize_conversation(std::vector<AgentMessage>{result("read", long_text)}),
            "[Tool result: read]\n" + first_4000 + "…\n\n");
  EXPECT_EQ(serialize_conversation(std::vector<AgentMessage>{result("read", exactly_4000)}),
            "[Tool result: read]\n" + exactly_4000 + "\n\n");
}

// ---- file lists ----

TEST(FileOperations, CollectsReadAndModifiedPaths) {
  // Only calls count: read fills one set, edit and write fill the other. Calls 5 to 7 have an
  // empty path, a number as path and no path key, and are skipped, as is grep. The path named in
  // the result text is not picked up either.
  const std::vector<AgentMessage> messages = {
      user("go"),
      calls({{"1", "read", Json{{"path", "src/b.cpp"}}},
             {"2", "read", Json{{"path", "src/a.cpp"}}},
             {"3", "edit", Json{{"path", "src/a.cpp"}, {"oldText", "x"}}},
             {"4", "write", Json{{"path", "out/new.txt"}}},
             {"5", "read", Json{{"path", ""}}},
             {"6", "read", Json{{"path", 7}}},
             {"7", "read", Json{{"file", "other"}}},
             {"8", "grep", Json{{"path", "ignored"}}}}),
      result("read", "path: not-a-call.txt"),
      calls({{"9", "read", Json{{"path", "src/b.cpp"}}}}),
  };
  FileOperations ops;
  // Seeded so that extraction has to add to the caller's sets instead of replacing them.
  ops.read.insert("earlier.md");
  extract_file_operations(messages, ops);
  // src/a.cpp was both read and edited, so it is in both sets, and it is the formatter below that
  // lists it as modified only. The sets also sort the paths and absorb the second read of
  // src/b.cpp.
  EXPECT_EQ(ops.read, (std::set<std::string>{"earlier.md", "src/a.cpp", "src/b.cpp"}));
  EXPECT_EQ(ops.modified, (std::set<std::string>{"out/new.txt", "src/a.cpp"}));
  EXPECT_EQ(format_file_operations(ops),
            "\n\n## Files Read\n- earlier.md\n- src/b.cpp\n"
            "\n\n## Files Modified\n- out/new.txt\n- src/a.cpp\n");
}

// A section with nothing to list vanishes together with its heading. In the last case the only
// read path is also modified, so nothing is left for the read section.
TEST(FileOperations, FormatsEachSectionOnlyWhenItHasPaths) {
  EXPECT_EQ(format_file_operations({}), "");
  EXPECT_EQ(format_file_operations({{"a"}, {}}), "\n\n## Files Read\n- a\n");
  EXPECT_EQ(format_file_operations({{}, {"b"}}), "\n\n## Files Modified\n- b\n");
  EXPECT_EQ(format_file_operations({{"a"}, {"a"}}), "\n\n## Files Modified\n- a\n");
}

// ---- the summary entry ----

TEST(SummaryEntry, PacksTheSummaryAndTurnsItIntoAUserMessage) {
  // Taken before the entry is built, which bounds its timestamp from below without a fixed clock.
  const std::uint64_t before = tavrin_agent::now_ms();
  AgentMessage entry = summary_message("## Goal\nShip it", 12345);
  const auto* custom = entry.get_if<types::CustomMessage>();
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->kind, "compaction");
  EXPECT_EQ(custom->data, (Json{{"summary", "## Goal\nShip it"}, {"tokens_before", 12345}}));
  // Json numbers compare by value across signed and unsigned, so the equality above holds for
  // either. The stored kind needs its own check.
  EXPECT_TRUE(custom->data["tokens_before"].is_number_unsigned());
  EXPECT_GE(custom->timestamp, before);

  const std::string intro =
      "The conversation before this point was compacted into the summary below. Continue from it as if you had "
      "lived through it.\n\n";
  struct Case {
    const char* what;
    Json data;
    std::string text;
  };
  // Data of the wrong shape is tolerated: a missing key, a summary of another type and a value
  // that is no object all give the intro with nothing after it.
  const std::vector<Case> cases = {
      {"a summary", custom->data, intro + "## Goal\nShip it"},
      {"no summary key", Json{{"tokens_before", 1}}, intro},
      {"a summary that is not a string", Json{{"summary", 5}}, intro},
      {"data that is not an object", Json("text"), intro},
  };
  for (const auto& c : cases) {
    types::LlmMessage m = summary_as_llm(c.data, 777);
    const auto* u = m.get_if<types::UserMessage>();
    ASSERT_NE(u, nullptr) << c.what;
    EXPECT_EQ(u->timestamp, 777u) << c.what;
    EXPECT_EQ(u->content, std::vector<ContentPart>{ContentPart::text(c.text)}) << c.what;
  }
}

// Pins the prompts so that a stray edit, such as a space lost where two literals join, shows up
// here. A deliberate change of wording has to update these byte counts as well.
TEST(SummarizerTexts, HaveTheirExactLengths) {
  EXPECT_EQ(kSummarizerPrompt.size(), 310u);
  EXPECT_EQ(kInitialInstructions.size(), 879u);
  EXPECT_EQ(kUpdateInstructions.size(), 1257u);
  EXPECT_EQ(kSplitTurnInstructions.size(), 440u);
  EXPECT_TRUE(kSummarizerPrompt.starts_with("You are a context summarization assistant."));
  EXPECT_TRUE(kInitialInstructions.ends_with("function names, and error messages."));
  EXPECT_TRUE(kUpdateInstructions.starts_with("The messages above are NEW conversation messages"));
  EXPECT_TRUE(kSplitTurnInstructions.ends_with("understand the kept suffix."));
}

// ---- summariser calls against a scripted provider ----

types::Usage usage(std::uint64_t input, std::uint64_t output, std::optional<std::uint64_t> thinking = std::nullopt,
                   double cost = 0) {
  // The total covers input and output only. The cost is booked entirely as input, which keeps
  // cost.input and cost.total equal.
  types::Usage u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.total_tokens = input + output;
  u.thinking_tokens = thinking;
  u.cost.input = cost;
  u.cost.total = cost;
  return u;
}

// One complete reply with a single text block at index 0. Done carries the usage and closes the
// stream; without it the reply counts as having ended early, as one of the failure cases shows.
Script summary_reply(const std::string& text, types::Usage u = {}) {
  return {send(E::Start{}), send(E::TextStart{0}), send(E::TextDelta{0, text}), send(E::TextEnd{0}),
          send(E::Done{u, StopReason::Stop})};
}

// The one user text of a summariser request.
std::string request_text(const provider::ModelRequest& r) {
  // A request of the wrong shape yields a marker text instead of a failure, because gtest's ASSERT
  // macros need a function that returns void. The marker then shows up in the caller's comparison.
  if (r.messages.size() != 1) return "<" + std::to_string(r.messages.size()) + " messages>";
  const auto* u = r.messages[0].get_if<types::UserMessage>();
  if (!u || u->content.size() != 1 || !u->content[0].as_text()) return "<not one user text>";
  return std::string(*u->content[0].as_text());
}

// Joins the pieces by hand so that a test can compare a whole request. A serialized conversation
// already ends with a blank line, so the newline before the closing tag is the third in a row.
std::string expected_text(const std::string& conversation, const std::optional<std::string>& previous,
                          std::string_view instructions) {
  std::string s = "<conversation>\n" + conversation + "\n</conversation>\n\n";
  if (previous) s += "<previous-summary>\n" + *previous + "\n</previous-summary>\n\n";
  return s + std::string(instructions);
}

// Runs one summary to its end. The conversation, instructions, output limit and session id are
// fixed, and tests look for these values in the recorded request; only the script, the previous
// summary and the token vary.
Result<Summary, std::string> run_summarize(std::shared_ptr<ScriptedProvider> p, std::optional<std::string> previous,
                              CancellationToken cancel = {}) {
  request::RequestOptions options;
  options.session_id = "session-9";
  return tavrin_test::run(summarize(p, "[User]\nhi\n\n", std::move(previous), "Summarise.", 2048, options, cancel));
}

// The reply is padded with spaces, tabs and newlines to show that the summary is trimmed at both
// ends, while its usage is passed on unchanged.
TEST(Summarize, SendsOneUserMessageWithTheSummariserPrompt) {
  auto p = std::make_shared<ScriptedProvider>(std::vector<Script>{summary_reply(" \n ## Goal\nx \n\t", usage(7, 3))});
  auto r = run_summarize(p, "old summary");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "## Goal\nx");
  EXPECT_EQ(r->usage, usage(7, 3));

  auto reqs = p->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].system_prompt, kSummarizerPrompt);
  EXPECT_EQ(request_text(reqs[0]),
            "<conversation>\n[User]\nhi\n\n\n</conversation>\n\n"
            "<previous-summary>\nold summary\n</previous-summary>\n\nSummarise.");
  EXPECT_TRUE(reqs[0].tools.empty());
  EXPECT_TRUE(reqs[0].cache_points.empty());
  EXPECT_EQ(reqs[0].max_tokens, std::optional<std::uint64_t>(2048));
  EXPECT_EQ(reqs[0].options.session_id, std::optional<std::string>("session-9"));
}

// The whole previous-summary block goes, including the blank line after it, so the instructions
// follow the conversation directly.
TEST(Summarize, WithoutAPreviousSummaryLeavesItsTagsOut) {
  auto p = std::make_shared<ScriptedProvider>(std::vector<Script>{summary_reply("")});
  auto r = run_summarize(p, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "");  // an empty summary is not an error
  ASSERT_EQ(p->requests().size(), 1u);
  EXPECT_EQ(request_text(p->requests()[0]), "<conversation>\n[User]\nhi\n\n\n</conversation>\n\nSummarise.");
}

TEST(Summarize, ReportsFailedAndAbortedReplies) {
  // An error gets the prefix "Summarization failed: ", with "Unknown error" when it has no
  // message. An abort keeps its own message without a prefix and falls back to "Summarization
  // aborted". A stream that stops without a final event counts as failed, so the "half" already
  // received is not returned as a summary.
  struct Case {
    const char* what;
    Script script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a failed reply", {send(E::Start{}), send(E::error("overloaded"))}, "Summarization failed: overloaded"},
      {"a failure before any response", {send(E::error("connection refused"))},
       "Summarization failed: connection refused"},
      {"a failure without a message", {send(E::Error{E::ErrorKind::Error, ""})}, "Summarization failed: Unknown error"},
      {"an aborted reply", {send(E::Start{}), send(E::aborted())}, "Request aborted"},
      {"an abort without a message", {send(E::Error{E::ErrorKind::Aborted, ""})}, "Summarization aborted"},
      {"a stream that ends early", {send(E::Start{}), send(E::TextDelta{0, "half"})},
       "Summarization failed: Provider stream ended before completion"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<ScriptedProvider>(std::vector<Script>{c.script});
    auto r = run_summarize(p, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// The script sends some text and then waits for the token. The partial text is dropped and the
// abort is reported as an error.
TEST(Summarize, EndsWhenTheTokenFires) {
  auto p = std::make_shared<ScriptedProvider>(
      std::vector<Script>{{send(E::Start{}), send(E::TextDelta{0, "partial"}), wait_for_cancel()}});
  CancellationToken cancel;
  // The lambda holds a copy of the token. Firing that copy ends the call because copies share one
  // state.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto r = run_summarize(p, std::nullopt, cancel);
  // Joined before the asserts: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Request aborted");
}

// ---- compaction ----

struct Compaction {
  // Kept beside the result so that a test can read the recorded requests after the run.
  std::shared_ptr<ScriptedProvider> provider;
  // Has three outcomes: an error, success without a value when nothing was cut, or a finished
  // compaction. Tests therefore check ok() before has_value().
  Result<std::optional<CompactionResult>, std::string> result;
};

// Takes one script for each request the test expects, in the order in which they will be sent.
Compaction run_compact(std::vector<Script> scripts, const std::vector<AgentMessage>& messages,
                       CompactionSettings settings, std::optional<std::string> previous = std::nullopt,
                       std::optional<std::string> custom = std::nullopt, CancellationToken cancel = {}) {
  auto p = std::make_shared<ScriptedProvider>(std::move(scripts));
  auto r = tavrin_test::run(compact(p, messages, settings, std::move(previous), std::move(custom), {}, cancel));
  return {p, std::move(r)};
}

// The range is half open: serialized(messages, 1, 4) covers entries 1, 2 and 3.
std::string serialized(const std::vector<AgentMessage>& m, std::size_t from, std::size_t to) {
  return serialize_conversation(std::span<const AgentMessage>(m).subspan(from, to - from));
}

// Two turns; the cut falls inside the second, before its last reply.
std::vector<AgentMessage> two_turns() {
  // Tests rely on these positions. The first turn is 0 to 4, the second opens at 5, and the reply
  // at 9 alone satisfies a keep of up to 100. Changing the entries moves the cut and the ranges
  // expected below.
  return {
      user("Fix the parser", 1),
      calls({{"c1", "read", Json{{"path", "notes.md"}}}, {"c2", "read", Json{{"path", "src/a.cpp"}}}}, 2),
      result("read", "notes", false, 3),
      result("read", "code", false, 4),
      said("I have read both.", 5),
      user("Now change it", 6),
      calls({{"c3", "edit", Json{{"path", "src/a.cpp"}, {"oldText", "a"}, {"newText", "b"}}},
             {"c4", "write", Json{{"path", "src/b.cpp"}, {"content", "x"}}}},
            7),
      result("edit", "ok", false, 8),
      result("write", "ok", false, 9),
      said(std::string(400, 'z'), 10),  // 100 tokens: the kept part
  };
}

// With a keep of 50 the cut is at 9 and its turn opens at 5, so 0 to 4 is history and 5 to 8 the
// prefix of the split turn. The chunk budget of 1 divides the history into 0, then 1 to 3, then 4,
// as tool results stay with their calls. That makes three history requests and one for the prefix.
TEST(Compact, SummarisesChunksInOrderThenTheSplitTurn) {
  const auto messages = two_turns();
  CompactionSettings settings;  // reserve 16384
  settings.keep_recent_tokens = 50;
  settings.chunk_tokens = 1;  // every entry that is not a tool result starts a chunk
  auto [p, r] = run_compact({summary_reply(" S1 ", usage(10, 1, 4, 0.25)), summary_reply("S2", usage(20, 2)),
                             summary_reply("S3", usage(30, 3, 6)), summary_reply("\nP\n", usage(40, 4, std::nullopt, 1))},
                            messages, settings, std::nullopt, "  the parser  ");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  const CompactionResult& c = **r;

  auto reqs = p->requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The focus was passed with spaces around it and is expected trimmed.
  const std::string focus = "\n\nAdditional focus: the parser";
  const std::string initial = std::string(kInitialInstructions) + focus;
  const std::string update = std::string(kUpdateInstructions) + focus;
  // The first chunk has no earlier summary and gets the initial instructions. Each later chunk
  // gets the trimmed reply to the one before it, together with the update instructions, so the
  // order of the requests matters.
  EXPECT_EQ(request_text(reqs[0]), expected_text(serialized(messages, 0, 1), std::nullopt, initial));
  EXPECT_EQ(request_text(reqs[1]), expected_text(serialized(messages, 1, 4), "S1", update));
  EXPECT_EQ(request_text(reqs[2]), expected_text(serialized(messages, 4, 5), "S2", update));
  // The split turn's prefix: no previous summary and no extra focus.
  EXPECT_EQ(request_text(reqs[3]), expected_text(serialized(messages, 5, 9), std::nullopt, kSplitTurnInstructions));
  // Both limits follow from the reserve of 16384: four fifths for history, 13107.2 cut to 13107,
  // and half for the split turn, 8192.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].max_tokens, std::optional<std::uint64_t>(13107)) << i;
  EXPECT_EQ(reqs[3].max_tokens, std::optional<std::uint64_t>(8192));
  for (const auto& req : reqs) {
    EXPECT_EQ(req.system_prompt, kSummarizerPrompt);
    EXPECT_TRUE(req.tools.empty());
  }
  // One literal check of the first request, independent of the text form.
  EXPECT_TRUE(request_text(reqs[0]).starts_with("<conversation>\n[User]\nFix the parser\n\n\n</conversation>\n\nThe "
                                                "messages above are a conversation to summarize."));

  // Only S3 appears, as each history summary builds on the one before. The file lists cover
  // history and prefix together: src/a.cpp was read in the first turn and edited in the second, so
  // it is listed as modified only.
  EXPECT_EQ(c.summary,
            "S3\n\n---\n\n**Turn Context (split turn):**\n\nP"
            "\n\n## Files Read\n- notes.md\n"
            "\n\n## Files Modified\n- src/a.cpp\n- src/b.cpp\n");
  EXPECT_EQ(c.first_kept_index, 9u);
  EXPECT_EQ(c.tokens_before, estimate::estimate_context_tokens(messages).tokens);
  // Usage is summed over all four requests: 10+20+30+40 input, 1+2+3+4 output, 4+6 thinking and
  // 0.25+1 cost. Requests without a thinking count leave that sum as it is.
  types::Usage total = usage(100, 10, 10, 1.25);
  EXPECT_EQ(c.usage, total);
}

// The last reply is 100 tokens, one short of 101, so the sum is reached at the user message at
// index 2. The cut falls between turns, and one request covers entries 0 and 1. The caller's
// summary acts like that of an earlier chunk, so even this first request uses the update
// instructions.
TEST(Compact, UpdatesTheCallersSummaryWhenTheCutSplitsNoTurn) {
  const std::vector<AgentMessage> messages = {user("first", 1), said("one", 2), user("second", 3),
                                              said(std::string(400, 'z'), 4)};
  CompactionSettings settings;
  settings.reserve_tokens = 1000;  // the output limit never drops below 1024
  settings.keep_recent_tokens = 101;
  auto [p, r] = run_compact({summary_reply("NEW", usage(5, 5))}, messages, settings, "OLD", "   ");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->summary, "NEW");
  EXPECT_EQ((*r)->first_kept_index, 2u);
  EXPECT_EQ((*r)->usage, usage(5, 5));
  auto reqs = p->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Blank extra focus is left out.
  EXPECT_EQ(request_text(reqs[0]), expected_text(serialized(messages, 0, 2), "OLD", kUpdateInstructions));
  // Four fifths of 1000 is 800, so the lower bound applies.
  EXPECT_EQ(reqs[0].max_tokens, std::optional<std::uint64_t>(1024));
}

// The cut is at 3 and its turn opens at 0, so there is no history and the only request is for the
// prefix. The caller's summary is put at the head as it stands, without being sent to the model;
// if there is none, a fixed sentence takes its place.
TEST(Compact, ASplitTurnAtTheFirstEntryHasNoHistoryToSummarise) {
  const std::vector<AgentMessage> messages = {user("do it", 1), calls({{"c1", "read", Json{{"path", "x.txt"}}}}, 2),
                                              result("read", "x", false, 3), said(std::string(400, 'z'), 4)};
  CompactionSettings settings;
  settings.keep_recent_tokens = 50;
  struct Case {
    std::optional<std::string> previous;
    std::string head;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "No prior history."}, {"OLD", "OLD"}}) {
    auto [p, r] = run_compact({summary_reply("P")}, messages, settings, c.previous);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->summary, c.head + "\n\n---\n\n**Turn Context (split turn):**\n\nP\n\n## Files Read\n- x.txt\n");
    EXPECT_EQ((*r)->first_kept_index, 3u);
    auto reqs = p->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(request_text(reqs[0]), expected_text(serialized(messages, 0, 3), std::nullopt, kSplitTurnInstructions));
  }
}

// Covers an empty conversation and one smaller than the part to keep. Both succeed without a value
// and send no request, so no scripts are needed.
TEST(Compact, HasNothingToDoWhenNothingIsCut) {
  CompactionSettings settings;
  settings.keep_recent_tokens = 1000000;
  for (const auto& messages : std::vector<std::vector<AgentMessage>>{{}, two_turns()}) {
    auto [p, r] = run_compact({}, messages, settings);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(p->requests().empty());
  }
}

// The second of three history requests fails. The third script stays unused, and S1 is not handed
// back as a partial result.
TEST(Compact, StopsAtTheFirstFailedSummary) {
  CompactionSettings settings;
  settings.keep_recent_tokens = 50;
  settings.chunk_tokens = 1;
  auto [p, r] = run_compact({summary_reply("S1"), {send(E::error("rate limited"))}, summary_reply("never")},
                            two_turns(), settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Summarization failed: rate limited");
  EXPECT_EQ(p->requests().size(), 2u);

  // A failure of the split-turn summary fails the whole compaction too.
  auto [p2, r2] = run_compact({summary_reply("S"), {send(E::error("bad"))}}, two_turns(),
                              CompactionSettings{16384, 50, 0, true});
  // The chunk budget of 0 keeps the history in one chunk, so the first request covers all of it
  // and the second, which fails, is the one for the split turn.
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "Summarization failed: bad");
  EXPECT_EQ(p2->requests().size(), 2u);
}

// Cancels in the middle of a run, after one finished summary. The final count of two shows that no
// further request starts once the token has fired.
TEST(Compact, EndsWhenTheTokenFires) {
  CompactionSettings settings;
  settings.keep_recent_tokens = 50;
  settings.chunk_tokens = 1;
  auto p = std::make_shared<ScriptedProvider>(
      std::vector<Script>{summary_reply("S1"), {wait_for_cancel()}, summary_reply("never")});
  CancellationToken cancel;
  // Fires once the second summariser request is waiting.
  std::thread canceller([cancel, p] {
    while (p->requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Waiting for the request count instead of a fixed time makes the cancellation hit the same
    // point on slow and fast machines.
    cancel.cancel();
  });
  auto r = tavrin_test::run(compact(p, two_turns(), settings, std::nullopt, std::nullopt, {}, cancel));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Request aborted");
  EXPECT_EQ(p->requests().size(), 2u);
}

}  // namespace
