/*
 * Lets a bot create teammates and edit their profiles through two tools. Each publishes a JSON
 * schema for its arguments, and its run method cleans and checks them first, then has App make the
 * change, and answers with a text plus details in JSON. Refusals come back as a ToolError and not
 * as an exception. Both tools share the name rules: leading "@" signs are stripped, the length is
 * limited, and a name already used by another bot is refused.
 */
#include "cli/turns/bot_tools.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "agent/tools/tool_args.hpp"
#include "cli/app/app.hpp"
#include "cli/model/name_limits.hpp"
#include "cli/app/names.hpp"
#include "cli/model/provider_kinds.hpp"
#include "cli/turns/prompt.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace uni = tavrin_platform::unicode;
using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolOutcome;
using tavrin_agent::tool::ToolResult;
using tavrin_agent::tools::given_arg;
using tavrin_agent::tools::object_schema;
using tavrin_agent::tools::string_arg;
using tavrin_agent::tools::string_property;
using tavrin_agent::tools::trimmed_arg;
using tavrin_platform::Json;

namespace {

// Compared with the size before the new bot joins: a group of 5 bots still takes it and then has
// 6, while a group of 6 does not.
constexpr std::size_t kMaxGroupForJoining = 5;
const std::array<const char*, 7> kThinking = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

// Picked by a hash of the name modulo the size, so reordering, adding or removing entries changes
// which pair a name gets.
constexpr std::array<std::pair<const char*, const char*>, 8> kIcons = {{
    {"chevron.left.forwardslash.chevron.right", "blue"},
    {"binoculars.fill", "teal"},
    {"pencil.and.scribble", "pink"},
    {"bolt.horizontal.fill", "orange"},
    {"leaf.fill", "green"},
    {"wand.and.stars", "purple"},
    {"flame.fill", "red"},
    {"sparkles", "indigo"},
}};

Json enum_property(const auto& values, const char* description) {
  Json p{{"type", "string"}, {"enum", Json::array()}};
  for (const auto& v : values) p["enum"].push_back(std::string(v));
  // A null description leaves the key out of the schema.
  if (description) p["description"] = description;
  return p;
}

// Trimmed, then without leading "@".
std::string clean_name(std::string_view raw) {
  // So " @@Ann " gives "Ann", and a name made of "@" signs alone ends up empty, which callers have
  // to handle.
  std::string_view name = uni::trim(raw);
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  return std::string(name);
}

// Case is ignored for ASCII letters, so "Ann" and "ANN" count as the same bot.
bool same_name(const std::string& a, const std::string& b) { return tavrin_platform::text::equals_ascii_folded(a, b); }

}  // namespace

std::pair<std::string, std::string> icon_for_name(const std::string& name) {
  // Lower-cased first, so case does not affect the icon, and unsigned, so overflow on long names
  // wraps in a defined way. For "a" the hash is 7 * 31 + 97 = 314, and 314 % 8 = 2 selects the
  // pink pencil.
  std::uint32_t h = 7;
  for (unsigned char b : uni::to_lower(name)) h = h * 31u + b;
  const auto& [symbol, accent] = kIcons[h % kIcons.size()];
  return {symbol, accent};
}

// ---- create_bot ----

std::string CreateBot::description() const {
  return "Create a new teammate bot on your Runner with one clear job. In a group chat the new bot joins it right "
         "away; in a direct chat it gets its own direct chat and can be added to a group later. Propose the team "
         "first and create bots only once the user agrees.";
}

Json CreateBot::parameters() const {
  return object_schema(
      {{"name", string_property("Short name, one or two words")},
       {"description", string_property("What it does and how it should work: scope, standards, tone, constraints, "
                                       "and what to ask before acting")},
       {"provider", enum_property(model::PROVIDER_KINDS, "Defaults to your own provider")},
       {"thinking", enum_property(kThinking, "How much the model thinks. Defaults to the provider's default")},
       {"workdir", string_property("Working directory for its tools. Defaults to a private workspace under the CLI "
                                   "home; give it your own path to share files")}},
      {"name", "description"});
}

ToolOutcome CreateBot::run(const Json& args) const {
  const auto* given_name = string_arg(args, "name");
  // A missing name becomes an empty one, so that a single check below covers absent, blank and
  // "@"-only names.
  const std::string name = clean_name(given_name ? *given_name : std::string());
  const std::string description = trimmed_arg(args, "description");
  if (name.empty() || description.empty()) return ToolError::from("name and description are required");
  // Counts characters rather than bytes, so names in non-Latin scripts get the same length.
  if (uni::count_chars(name) > model::kMaxBotNameChars) return ToolError::from(model::kBotNameTooLong);
  const bool taken = app_->with_state([&](app::State& s) {
    for (const auto& b : s.bots)
      if (same_name(b.name, name)) return true;
    return false;
  });
  if (taken) {
    return ToolError::from(fmt::format("A bot named {} already exists. Pick another name or use message_bot.", name));
  }

  model::Bot bot;
  bot.name = name;
  bot.description = description;
  std::tie(bot.symbol_name, bot.accent) = icon_for_name(name);
  // The new bot runs where its creator runs, and takes the creator's provider too unless one was
  // passed.
  bot.runner_id = bot_.runner_id;
  const auto* provider = string_arg(args, "provider");
  bot.provider = provider ? *provider : bot_.provider;
  // Blank values are skipped, which leaves the defaults of model::Bot in place.
  if (auto thinking = trimmed_arg(args, "thinking"); !thinking.empty()) bot.thinking = thinking;
  if (auto workdir = trimmed_arg(args, "workdir"); !workdir.empty()) bot.workdir = workdir;
  auto created = app_->create_bot_with_dm(std::move(bot));
  if (!created) return ToolError::from(created.message());
  const model::Bot made = created->first;
  app::prime_names(*app_);

  bool added = false;
  // A direct chat, a larger group or a chat no longer found skips the joining; the bot is still
  // created, and the answer says it has only its own direct chat.
  if (const auto chat = app_->chat(chat_id_);
      chat && chat->kind == "group" && chat->bot_ids.size() <= kMaxGroupForJoining) {
    auto joined = app_->update_chat_meta(chat_id_, [&](model::Chat& c) {
      // Looked up again in the chat being updated, so that the id is not listed twice.
      if (std::find(c.bot_ids.begin(), c.bot_ids.end(), made.id) == c.bot_ids.end()) c.bot_ids.push_back(made.id);
    });
    if (!joined) return ToolError::from(joined.message());
    app_->notice(chat_id_, fmt::format("{} created {} and added them to the chat.", bot_.name, made.name));
    added = true;
  }
  const auto runner = app_->device(made.runner_id);
  // The fallback covers a Runner that the App has no device entry for.
  const std::string runner_name = runner ? runner->name : std::string("this Runner");
  std::string text =
      added ? fmt::format("Created {} (id {}) on {}. They are in this chat now and take turns after you.", made.name,
                          made.id, runner_name)
            : fmt::format("Created {} (id {}) on {} with their own direct chat. To work with them together, the user "
                          "can add them to a group chat.",
                          made.name, made.id, runner_name);
  return ToolResult::text(std::move(text))
      .with_details(Json{{"bot_id", made.id}, {"summary", fmt::format("Created {}", made.name)}});
}

// ---- edit_bot ----

std::string EditBot::description() const {
  return "Change a teammate's profile: name, description, provider, or working directory. Only the fields you pass "
         "change. Description is the complete account of what the bot does and how it works. You can edit "
         "yourself. Changes apply from that bot's next turn. Edit only when the user asks or agrees.";
}

Json EditBot::parameters() const {
  return object_schema(
      {{"bot_id", string_property("The bot's id, from the user's @mention or list_teammates")},
       {"name", string_property("New name, one or two words")},
       {"description", string_property("New complete description of what it does and how it should work")},
       {"provider", enum_property(model::PROVIDER_KINDS, nullptr)},
       {"thinking", enum_property(kThinking, "How much the model thinks")},
       {"workdir", string_property("New working directory for its tools")}},
      {"bot_id"});
}

// Every check runs before the single update, so a refused call leaves the profile untouched.
ToolOutcome EditBot::run(const Json& args) const {
  const std::string bot_id = trimmed_arg(args, "bot_id");
  if (bot_id.empty()) return ToolError::from("bot_id is required");
  // Works on a copy of the bots, so the lookups and error messages below need no further access to
  // the state.
  const auto bots = app_->with_state([](app::State& s) { return s.bots; });
  auto target = bot_by_id(bots, bot_id);
  if (!target) return ToolError::from(target.message());

  auto name = given_arg(args, "name");
  // A name of "@" signs alone is present but empty once cleaned: it counts
  // as not given, so an empty name is never stored.
  if (name) {
    *name = clean_name(*name);
    if (name->empty()) name.reset();
  }
  const auto description = given_arg(args, "description");
  const auto provider = given_arg(args, "provider");
  const auto thinking = given_arg(args, "thinking");
  const auto workdir = given_arg(args, "workdir");

  if (name) {
    if (uni::count_chars(*name) > model::kMaxBotNameChars) return ToolError::from(model::kBotNameTooLong);
    for (const auto& b : bots) {
      // The bot itself is left out of the comparison, so it can change just the case of its name,
      // from "ann" to "Ann".
      if (b.id != target->id && same_name(b.name, *name))
        return ToolError::from(fmt::format("A bot named {} already exists. Pick another name.", *name));
    }
  }
  // The error lists the valid kinds, so that the model can correct its next call.
  if (provider && !model::find_provider_kind(*provider)) {
    return ToolError::from(
        fmt::format("Unknown provider {}. Use one of: {}.", *provider, fmt::join(model::PROVIDER_KINDS, ", ")));
  }
  // Lists the fields that were passed, without comparing values: a name equal to the current one
  // still counts as changed.
  std::vector<std::string> changed;
  if (name) changed.push_back("name");
  if (description) changed.push_back("description");
  if (provider) changed.push_back("provider");
  if (thinking) changed.push_back("thinking");
  if (workdir) changed.push_back("working directory");
  if (changed.empty()) {
    return ToolError::from("Pass at least one field to change: name, description, provider, thinking, or workdir");
  }
  // All fields change in one update, and those not passed keep their values. A new name does not
  // pick a new icon: symbol_name and accent stay as they were.
  auto updated = app_->update_bot(target->id, [&](model::Bot& b) {
    if (name) b.name = *name;
    if (description) b.description = *description;
    if (provider) b.provider = *provider;
    if (thinking) b.thinking = *thinking;
    if (workdir) b.workdir = *workdir;
  });
  if (!updated) return ToolError::from(updated.message());
  const std::string change_text = fmt::format("{}", fmt::join(changed, ", "));
  // A bot that edits itself is told to finish the current turn unchanged, because the new profile
  // takes effect only from its next one.
  std::string text =
      updated->id == bot_.id
          ? fmt::format("Updated your own profile ({}). The new profile applies from your next turn; finish this "
                        "one as you are.",
                        change_text)
          : fmt::format("Updated {} ({}). The new profile applies from their next turn.", updated->name, change_text);
  return ToolResult::text(std::move(text))
      .with_details(Json{{"bot_id", updated->id}, {"changed", changed},
                         {"summary", fmt::format("Updated {}", updated->name)}});
}

}  // namespace tavrin::turns
