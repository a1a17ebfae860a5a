// The bot methods ("bots.create", "bots.update", "bots.delete") and the
// Auto-review settings ("auto_review.set").
#include "cli/api/bot_methods.hpp"

#include <filesystem>

#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/files/attachments.hpp"
#include "cli/marketplace/effective.hpp"
#include "cli/marketplace/welcome.hpp"
#include "cli/model/name_limits.hpp"
#include "cli/app/names.hpp"
#include "platform/record.hpp"
#include "platform/unicode.hpp"

namespace tavrin::api {

namespace {

namespace rec = tavrin_platform::record;
using tavrin_platform::Error;
using tavrin_platform::Task;

// Returns a pointer into params itself, not a copy, so it must not be used after params is gone. A
// missing key and a value that is not a string both give nullptr, and callers treat the two alike.
const std::string* find_string(const Json& params, std::string_view key) {
  const Json* value = find_param(params, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string trimmed(const std::string& text) { return std::string(tavrin_platform::unicode::trim(text)); }

// A given name longer than a bot's name may be.
bool name_too_long(const Json& params) {
  // The limit is compared with the character count, not the byte length, and a name of exactly
  // kMaxBotNameChars passes. A request without a string name passes too, so callers that need a
  // name check for it themselves.
  const auto* name = find_string(params, "name");
  return name && tavrin_platform::unicode::count_chars(*name) > model::kMaxBotNameChars;
}

// The edit of a bot that "bots.update" asks for.
app::BotEdit update_edit(const Json& params, AvatarChange avatar) {
  // The returned edit holds its own copy of params and owns the avatar, so it does not depend on
  // the caller's variables when the App applies it to the stored bot.
  return [params, avatar = std::move(avatar)](model::Bot& b) {
    // A key that yields no value leaves the field as it was, which lets a request carry just the
    // fields it changes.
    const auto replace = [&](const char* key, std::string& field) {
      if (auto value = opt_string(params, key)) field = std::move(*value);
    };
    replace("name", b.name);
    replace("symbol_name", b.symbol_name);
    replace("accent", b.accent);
    replace("provider", b.provider);
    replace("runner_id", b.runner_id);
    // Keep matches neither test, so a request that does not mention the avatar leaves the current
    // one in place.
    if (avatar.kind == AvatarChange::Kind::Remove) b.avatar.reset();
    if (avatar.kind == AvatarChange::Kind::Set) b.avatar = avatar.avatar;
    // The description wins when both keys are given; otherwise the text sent as instructions is
    // stored as the description.
    if (const auto* d = find_string(params, "description"))
      b.description = trimmed(*d);
    else if (const auto* i = find_string(params, "instructions"))
      b.description = trimmed(*i);
    b.instructions.clear();
    // Three cases: no string under the key leaves the field alone, blank text clears it, and other
    // text is stored trimmed. For example "  " gives nullopt and " x " gives "x".
    const auto optional_text = [&](const char* key, std::optional<std::string>& field) {
      const auto* value = find_string(params, key);
      if (!value) return;
      std::string text = trimmed(*value);
      field = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    };
    optional_text("model", b.model);
    optional_text("thinking", b.thinking);
    // Trimming here just decides whether the value is blank and so clears the field; any other
    // path is stored exactly as sent, outer spaces included.
    if (const auto* w = find_string(params, "workdir"))
      b.workdir = trimmed(*w).empty() ? std::nullopt : std::optional<std::string>(*w);
  };
}

}  // namespace

// The caller gets the change to apply and, for Set, the blobs to hand to the App call that commits
// the bot. Nothing is written to disk for Keep or Remove.
tavrin_platform::Result<AvatarChange> store_avatar(app::App& app, const Json& params) {
  const Json* value = find_param(params, "avatar");
  if (!value) return AvatarChange{};
  if (value->is_null()) return AvatarChange{AvatarChange::Kind::Remove, {}};
  files::OutgoingFile file;
  // The record reader throws on a value it cannot read, while this function reports failure
  // through its Result, so the exception is turned into an Error here.
  try {
    file = rec::from_value<files::OutgoingFile>(*value);
  } catch (const rec::Error& e) {
    return Error{e.message()};
  }
  bool wrote = false;
  auto stored = files::store(app.config().home, file, files::Accept::image, &wrote);
  if (!stored) return stored.error();
  // The result has two layers: an error when the item cannot be made, and otherwise an optional
  // item. That is why success is checked first and the item's presence again before it is added to
  // the blobs.
  auto blob = app.attachment_item(std::nullopt, *stored);
  if (!blob) {
    // Only a file this call made goes: the id may name another bot's avatar.
    if (auto path = files::local_path(app.config().home, stored->id); path && wrote) {
      // The error code keeps a failed removal from throwing, so the caller still receives the
      // blob's error.
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    return blob.error();
  }
  AvatarChange change{AvatarChange::Kind::Set, std::move(*stored), {}};
  if (*blob) change.blobs.push_back(std::move(**blob));
  return change;
}

Task<Outcome> bots_create(app::App& app, std::string, Json params) {
  std::optional<marketplace::BotTemplate> from_template;
  std::vector<model::SetupPlugin> template_plugins;
  if (auto template_id = opt_string(params, "template_id")) {
    const auto index = co_await marketplace::index(app);
    const auto* found = index.bot(*template_id);
    if (!found) co_return Error{"No bot " + *template_id + " in the marketplace"};
    // The index lives just inside this block and found points into it, so the template is copied
    // out, and the plugin list is worked out, before the block ends.
    from_template = *found;
    template_plugins = marketplace::setup_plugins(index, *found);
  }
  model::Bot bot;
  bot.id = opt_string(params, "id").value_or("");
  auto name = string(params, "name");
  // A missing name is an error only without a template; with one, the template's name is used.
  if (!name && !from_template) co_return name.error();
  if (name_too_long(params)) co_return Error{model::kBotNameTooLong};
  bot.name = name ? std::move(*name) : from_template->name;
  // The order of preference is the request, then the template, then the fixed default. Without an
  // accent in the request, a bot made from a template takes the template's accent and any other
  // bot gets "indigo".
  const auto or_template = [&](const char* key, std::string model_default, std::string marketplace::BotTemplate::*field) {
    if (auto given = opt_string(params, key)) return std::move(*given);
    return from_template ? (*from_template).*field : std::move(model_default);
  };
  bot.description = or_template("description", "", &marketplace::BotTemplate::description);
  bot.symbol_name = or_template("symbol_name", "sparkles", &marketplace::BotTemplate::symbol_name);
  bot.accent = or_template("accent", "indigo", &marketplace::BotTemplate::accent);
  auto avatar = store_avatar(app, params);
  if (!avatar) co_return avatar.error();
  if (avatar->kind == AvatarChange::Kind::Set) bot.avatar = avatar->avatar;
  auto runner_id = string(params, "runner_id");
  if (!runner_id) co_return runner_id.error();
  bot.runner_id = std::move(*runner_id);
  bot.provider = opt_string(params, "provider").value_or("deepseek");
  bot.model = opt_string(params, "model");
  bot.thinking = opt_string(params, "thinking");
  bot.instructions = opt_string(params, "instructions").value_or("");
  bot.workdir = opt_string(params, "workdir");
  auto created = app.create_bot_with_dm(std::move(bot), opt_string(params, "chat_id"), std::move(avatar->blobs));
  if (!created) co_return created.error();
  app::prime_names(app);
  if (from_template) {
    // The call gets shared ownership of the App and its own plugin list, and it is not awaited, so
    // the reply below does not depend on its outcome.
    marketplace::welcome(app.shared_from_this(), created->first, created->second.id, *from_template,
                         std::move(template_plugins), opt_string(params, "greeting"));
  }
  co_return Json{{"bot", rec::to_value(created->first)}, {"chat_id", created->second.id}};
}

Task<Outcome> bots_update(app::App& app, std::string, Json params) {
  auto id = string(params, "id");
  if (!id) co_return id.error();
  // The id and the name are checked before the avatar is stored, so a request refused for either
  // leaves no new image file behind.
  if (name_too_long(params)) co_return Error{model::kBotNameTooLong};
  auto avatar = store_avatar(app, params);
  if (!avatar) co_return avatar.error();
  // The blobs are taken out first because moving the avatar into the edit would take them along,
  // and the order in which call arguments are evaluated is not fixed.
  auto blobs = std::move(avatar->blobs);
  auto updated = app.update_bot(*id, update_edit(params, std::move(*avatar)), std::move(blobs));
  if (!updated) co_return updated.error();
  co_return Json{{"bot", rec::to_value(*updated)}};
}

Task<Outcome> bots_delete(app::App& app, std::string, Json params) {
  auto id = string(params, "id");
  if (!id) co_return id.error();
  if (auto deleted = app.delete_bot(*id); !deleted) co_return deleted.error();
  co_return Json(nullptr);
}

Task<Outcome> auto_review_set(app::App& app, std::string, Json params) {
  // Starting from the current settings means a key that is absent or of the wrong type keeps its
  // present value.
  model::AutoReview settings = app.auto_review();
  if (const Json* enabled = find_param(params, "is_enabled"); enabled && enabled->is_boolean())
    settings.is_enabled = enabled->get<bool>();
  if (const Json* rules = find_param(params, "rules"); rules && rules->is_array()) {
    // A given array replaces the whole list instead of merging with it, so an empty array removes
    // every rule. Entries with no text, or blank text, are skipped without an error.
    settings.rules.clear();
    for (const auto& item : *rules) {
      const auto* text = find_string(item, "text");
      if (!text || trimmed(*text).empty()) continue;
      model::AutoReviewRule rule;
      rule.text = trimmed(*text);
      const auto* behavior = find_string(item, "behavior");
      rule.behavior = behavior && *behavior == "ask" ? "ask" : "allow";
      // A rule sent with its id keeps it across edits, and a new one gets a fresh id here. The
      // reply carries the resulting settings, so the client learns the new ids.
      rule.id = opt_string(item, "id").value_or(model::uuid_v4());
      if (const auto* tool = find_string(item, "tool")) rule.tool = *tool;
      settings.rules.push_back(std::move(rule));
    }
  }
  if (auto saved = app.set_auto_review(settings); !saved) co_return saved.error();
  co_return Json{{"auto_review", rec::to_value(settings)}};
}

}  // namespace tavrin::api
