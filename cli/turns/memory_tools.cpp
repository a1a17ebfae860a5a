/*
 * Turns a bot's memory calls into store operations: arguments are read from JSON, the memory store
 * does the edit or search, and its outcome becomes a reply for the model plus a short summary. New
 * facts and log lines are given the clock's time and the phrase naming the chat, so that the store
 * can note when and where they arose. Recall builds one pattern, applies it to the memory files
 * and, through chat_hits, to the bot's chats, then merges both lists newest first before cutting
 * to the limit. Bad arguments and store errors go back to the bot as tool errors.
 */
#include "cli/turns/memory_tools.hpp"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/tools/tool_args.hpp"
#include "cli/config/config.hpp"
#include "cli/local_store/fallback.hpp"
#include "cli/memory/redact.hpp"
#include "cli/model/schedule.hpp"
#include "cli/turns/labels.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace uni = tavrin_platform::unicode;
using memory::EditOutcome;
using memory::Hit;
using memory::MemoryError;
using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolResult;
using tavrin_agent::tools::object_schema;
using tavrin_agent::tools::string_arg;
using tavrin_agent::tools::string_property;
using tavrin_agent::tools::summary_result;
using tavrin_agent::tools::trimmed_arg;

namespace {

// Used when a recall call gives no usable limit.
constexpr std::size_t kDefaultLimit = 20;
// Ceiling for a limit the bot does give.
constexpr std::size_t kMaxLimit = 50;
// Keeps one long chat message from filling the reply; hits from the memory files are not cut here.
constexpr std::size_t kExcerptChars = 240;

ToolOutcome result(std::string text, std::string summary) { return summary_result(std::move(text), std::move(summary)); }

ToolError failure(const MemoryError& e) { return ToolError::from(e.display()); }

// Reads the limit leniently: a missing, negative, fractional or non-numeric value gives 20 instead
// of an error, while 0 becomes 1 and 200 becomes 50.
std::size_t limit_of(const Json& args) {
  if (!args.is_object()) return kDefaultLimit;
  const auto it = args.find("limit");
  if (it == args.end()) return kDefaultLimit;
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kMaxLimit);
  // A JSON value built from a signed integer is stored as signed even when it is not negative, so
  // that form is accepted too.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, kMaxLimit);
  }
  return kDefaultLimit;
}

}  // namespace

// Returns a callable, so the time is read at each tool call, not once when the tool is built.
UnixClock system_clock() {
  return [] { return config::now_unix(); };
}

// ---- memory_update ----

std::string MemoryUpdate::description() const {
  return "Change your long-term memory (MEMORY.md), which opens every turn. append adds one dated fact (one fact "
         "per call, in the third person, no bullet or date); replace rewrites an exact unique passage in place, for "
         "a fact that was mistyped; supersede strikes the old entry through and adds the new fact, for a fact that "
         "changed; remove deletes a passage. Never overwrite the whole file. Record only verified facts, never "
         "secrets or another bot's profile.";
}

// The enum must list the same names that run compares with. Only action is required, because the
// texts needed depend on it: append uses no old_text and remove uses no text.
Json MemoryUpdate::parameters() const {
  return object_schema(
      {{"action", {{"type", "string"}, {"enum", {"append", "replace", "remove", "supersede"}}}},
       {"text", string_property("The fact itself, for append, replace, or supersede")},
       {"old_text", string_property("The exact, unique existing passage, for replace, supersede, or remove")}},
      {"action"});
}

ToolOutcome MemoryUpdate::run(const Json& args) const {
  const std::string action = trimmed_arg(args, "action");
  const std::string text = trimmed_arg(args, "text");
  const std::string old_text = trimmed_arg(args, "old_text");
  // A clock set before 1970 would give a negative count; 0 is the earliest time passed to the
  // store.
  const std::int64_t now = std::max<std::int64_t>(clock_(), 0);

  // Starts as an error that each branch below overwrites or returns past, so its empty text never
  // reaches the bot.
  memory::MemoryResult<EditOutcome> outcome = MemoryError::invalid("");
  if (action == "append") {
    outcome = store_.append_entry(text, source_, now);
  } else if (action == "replace") {
    // No source or time is passed, since the passage is rewritten in place and does not become a
    // new dated entry.
    outcome = store_.replace(old_text, text);
  } else if (action == "remove") {
    outcome = store_.remove(old_text);
  } else if (action == "supersede") {
    // Source and time belong to the new entry; the old passage is only located by its text.
    outcome = store_.supersede(old_text, text, source_, now);
  } else {
    return ToolError::from("Unknown action " + tavrin_platform::unicode::quoted(action) + ". Use append, replace, remove, or supersede.");
  }
  if (!outcome) return failure(outcome.error());

  std::string reply, summary;
  // Words the reply by what the edit did, so appending a known fact is not reported as a new one.
  // The last branch takes whatever alternative remains and reads its line, so an alternative added
  // to EditOutcome needs its own branch here.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, EditOutcome::AlreadyKnown>) {
          reply = "Already in your memory.", summary = "Already remembered";
        } else if constexpr (std::is_same_v<T, EditOutcome::Added>) {
          reply = "Remembered: " + o.line, summary = "Remembered a fact";
        } else if constexpr (std::is_same_v<T, EditOutcome::Replaced>) {
          reply = "Updated the passage.", summary = "Updated a memory";
        } else if constexpr (std::is_same_v<T, EditOutcome::Removed>) {
          reply = "Removed the passage.", summary = "Removed a memory";
        } else {
          reply = "Superseded. New entry: " + o.line, summary = "Superseded a memory";
        }
      },
      outcome->value);
  // Checked after the edit, so the hint describes the file as it now stands. The edit is kept
  // either way; the bot is only asked to consolidate.
  if (store_.load_index().truncated) {
    reply += fmt::format(
        " MEMORY.md is over its budget (the first {} lines / {} bytes load); consolidate it with replace, remove, or "
        "a topic file.",
        memory::kHeadLines, memory::kHeadBytes);
  }
  return result(std::move(reply), std::move(summary));
}

// ---- memory_log ----

std::string MemoryLog::description() const {
  return "Write one line to today's log (memory/log/YYYY-MM-DD.md), stamped with the time and this chat: what "
         "happened, not what is true. Use it for events worth a trace that should not shape every future chat. Logs "
         "are never shown to you; recall finds them. A fact that should hold in every chat goes to memory_update "
         "instead.";
}

Json MemoryLog::parameters() const {
  return object_schema({{"text", string_property("One line about what happened")}}, {"text"});
}

ToolOutcome MemoryLog::run(const Json& args) const {
  const std::string text = trimmed_arg(args, "text");
  const std::int64_t now = std::max<std::int64_t>(clock_(), 0);
  // The log gets the phrase with "in " before it, whereas memory_update passes it bare.
  const auto line = store_.append_log(text, "in " + source_, now);
  if (!line) return failure(line.error());
  return result("Logged: " + *line, "Logged an event");
}

// ---- recall ----

std::string Recall::description() const {
  return "Search your memory (MEMORY.md, topic files, daily logs) and every chat you are in, by words and by time. "
         "Pass words to find lines mentioning any of them, since/until to narrow the time (24h, 3d, 2w, today, "
         "yesterday, or a date), or only a time range to see what happened then. Hits name where they came from.";
}

// Nothing is required by the schema, since words or one time bound are enough; run refuses a call
// with neither. The default of 20 in the text repeats kDefaultLimit and must be changed with it.
Json Recall::parameters() const {
  return object_schema({{"query", string_property("Words to look for; a line matching any of them is a hit")},
                        {"since", string_property("24h, 3d, 2w, today, yesterday, or YYYY-MM-DD")},
                        {"until", string_property("Same forms as since")},
                        {"limit", {{"type", "integer"}, {"description", "Most hits to return, default 20"}}}},
                       {});
}

ToolOutcome Recall::run(const Json& args) const {
  // One reading serves both bounds and the labels of the hits, so they agree on what "today" is.
  const std::int64_t now = clock_();
  const std::string query = trimmed_arg(args, "query");

  // Slot 0 is since and slot 1 is until, in the order of names. An absent bound stays empty and
  // leaves that side open.
  std::optional<std::int64_t> bounds[2];
  const char* names[2] = {"since", "until"};
  for (int i = 0; i < 2; ++i) {
    const auto* raw = string_arg(args, names[i]);
    if (!raw) continue;
    bounds[i] = memory::parse_when(*raw, now);
    // A bound that cannot be read ends the call; ignoring it would widen the search without the
    // bot knowing.
    if (!bounds[i]) return ToolError::from(fmt::format("Could not read {} {}", names[i], tavrin_platform::unicode::quoted(*raw)));
  }
  const auto& [since, until] = bounds;
  const std::size_t limit = limit_of(args);

  // Left null when there are no words, which stands for any text; a time range alone then lists
  // what happened in it.
  std::unique_ptr<RE2> pattern;
  if (!query.empty()) {
    std::string alternatives;
    // Words become alternatives, each quoted so that its punctuation is literal: "c++ build" gives
    // (?i)(c\+\+|build). There are no word boundaries, so "log" also matches "catalog".
    for (const std::string_view word : uni::split_white_space(query)) {
      if (!alternatives.empty()) alternatives += '|';
      alternatives += RE2::QuoteMeta(word);
    }
    RE2::Options options;
    options.set_log_errors(false);
    pattern = std::make_unique<RE2>("(?i)(" + alternatives + ")", options);
    // Quoting keeps the syntax valid, but a very long query can still exceed RE2's memory budget.
    if (!pattern->ok()) return ToolError::from(pattern->error());
  } else if (!since && !until) {
    return ToolError::from("Pass words to look for, or a time range.");
  }

  // Both searches borrow the pattern, which stays owned by this call, and use the same bounds.
  std::vector<Hit> hits = store_.search(pattern.get(), since, until);
  if (chats_) {
    auto more = chat_hits(*chats_, bot_, pattern.get(), since, until);
    hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Newest first; undated hits after every dated one, in the order found.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    // Two undated hits compare as equal, so the stable sort leaves them in place. Times 5, none
    // and 9 come out as 9, 5, none.
    if (!a.when || !b.when) return a.when.has_value() && !b.when.has_value();
    return *a.when > *b.when;
  });
  if (hits.empty()) return result("Nothing found.", "Recalled nothing");

  // The cut follows the sort, so the oldest and undated hits are dropped first. With 33 hits and a
  // limit of 20, the closing line says 13 more.
  const std::size_t shown = std::min(limit, hits.size());
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    const Hit& h = hits[i];
    if (i > 0) text += '\n';
    text += h.when ? fmt::format("- {} \u00b7 {} \u00b7 {}", when_label(*h.when, now), h.source, h.text)
                   : fmt::format("- {} \u00b7 {}", h.source, h.text);
  }
  if (hits.size() > shown) {
    text += fmt::format("\n({} more; narrow the words or the time range)", hits.size() - shown);
  }
  return result(std::move(text), fmt::format("Recalled {} of {}", shown, hits.size()));
}

// The time bounds are applied by text_messages and the pattern here. Hits keep the order of chats
// and messages; sorting is left to the caller.
std::vector<Hit> chat_hits(const ChatHistory& chats, const model::Bot& bot, const RE2* pattern,
                           std::optional<std::int64_t> since, std::optional<std::int64_t> until) {
  std::vector<Hit> hits;
  for (const model::ChatMeta& chat : chats.member_chats(bot.id)) {
    // A chat that cannot be read is left out; the others are still searched.
    const auto messages = local_store::read_or<std::vector<model::Message>>(
        {}, "tavrin::turns", "reading a chat for recall", chat.id,
        [&] { return chats.text_messages(chat.id, since, until); });
    const std::string phrase = chats.chat_source(chat);
    for (const model::Message& m : messages) {
      const auto* body = std::get_if<model::Body::Text>(&m.body.value);
      if (!body) continue;
      // The whole body is matched before it is shortened, so an excerpt need not show the word
      // that was found.
      if (pattern && !RE2::PartialMatch(body->text, *pattern)) continue;
      std::string author;
      if (std::holds_alternative<model::Author::You>(m.author.value)) {
        author = "the user";
      } else if (const auto* b = std::get_if<model::Author::Bot>(&m.author.value)) {
        // Authors are named from the searching bot's point of view, so its own messages read as
        // "you".
        author = b->bot_id == bot.id ? "you" : chats.name_of(b->bot_id);
      } else {
        continue;
      }
      // Scrubbing comes before the cut, because cutting first could split a passage so that scrub
      // no longer recognises it.
      hits.push_back(Hit{schedule::saturating_seconds(m.created_at), phrase + " \u00b7 " + author,
                         excerpt(memory::scrub(body->text), kExcerptChars)});
    }
  }
  return hits;
}

// Recall is not in the list, as it needs the bot and its chats, which are not passed here.
std::vector<std::shared_ptr<Tool>> memory_tools(const memory::MemoryStore& store, const std::string& chat, UnixClock clock) {
  return {std::make_shared<MemoryUpdate>(store, chat, clock), std::make_shared<MemoryLog>(store, chat, clock)};
}

}  // namespace tavrin::turns
