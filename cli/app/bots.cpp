// Bots with their direct chats and avatars, routines, the Devices of the
// identity and the Auto-review settings.
#include <algorithm>

#include "cli/app/app.hpp"
#include "cli/app/names.hpp"
#include "cli/files/attachments.hpp"
#include "cli/model/ids.hpp"
#include "cli/model/name_limits.hpp"
#include "cli/model/schedule.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::app {

namespace rec = tavrin_platform::record;
using tavrin_platform::Error;

bool is_safe_bot_id(const std::string& id) { return model::valid_bot_id(id); }

bool is_safe_attachment_id(const std::string& id) { return files::valid_id(id); }

bool upsert_device(std::vector<model::Device>& devices, const model::Device& device) {
  for (auto& d : devices) {
    if (d.id != device.id) continue;
    if (d == device) return false;
    d = device;
    return true;
  }
  devices.push_back(device);
  return true;
}

std::optional<model::Bot> App::bot(const std::string& bot_id) const {
  std::lock_guard g(state_mu_);
  for (const auto& b : state_.bots)
    if (b.id == bot_id) return b;
  return std::nullopt;
}

std::optional<model::Device> App::device(const std::string& device_id) const {
  std::lock_guard g(state_mu_);
  for (const auto& d : state_.devices)
    if (d.id == device_id) return d;
  return std::nullopt;
}

Result<std::pair<model::Bot, model::Chat>> App::create_bot_with_dm(model::Bot bot, std::optional<std::string> chat_id) {
  bot.normalize_description();
  auto runner = device(bot.runner_id);
  if (!runner) return Error{"Unknown Runner"};
  if (runner->os != "macos" && runner->os != "linux" && runner->os != "windows")
    return Error{runner->name + " runs " + runner->os + " and cannot run bots"};
  if (bot.id.empty()) bot.id = "bot-" + model::uuid_v4().substr(0, 8);
  // The id names the bot's workspace directory, so it must stay one plain
  // path segment.
  if (!is_safe_bot_id(bot.id)) return Error{"A bot id is 1 to 64 letters, digits, dots, underscores or hyphens"};
  if (bot.created_at == 0) bot.created_at = config::now_secs();
  {
    std::lock_guard g(state_mu_);
    if (std::any_of(state_.bots.begin(), state_.bots.end(), [&](const auto& b) { return b.id == bot.id; }))
      return Error{"Bot id already exists"};
    state_.bots.push_back(bot);
  }
  auto chat = dm_with(bot.id, std::move(chat_id));
  if (!chat) return chat.error();
  return std::make_pair(std::move(bot), std::move(*chat));
}

void App::drop_avatar(State& state, const std::string& attachment_id) {
  if (auto path = files::local_path(config_.home, attachment_id)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  if (std::find(state.blob_deletes.begin(), state.blob_deletes.end(), attachment_id) == state.blob_deletes.end())
    state.blob_deletes.push_back(attachment_id);
}

Result<model::Bot> App::update_bot(const std::string& bot_id, const BotEdit& edit) {
  model::Bot out;
  {
    std::lock_guard g(state_mu_);
    auto it = std::find_if(state_.bots.begin(), state_.bots.end(), [&](const auto& b) { return b.id == bot_id; });
    if (it == state_.bots.end()) return Error{"Unknown bot"};
    const auto old_avatar = it->avatar;
    edit(*it);
    it->normalize_description();
    if (old_avatar && (!it->avatar || it->avatar->id != old_avatar->id)) drop_avatar(state_, old_avatar->id);
    out = *it;
  }
  roster_changed(true);
  app::prime_names(*this);
  return out;
}

Result<void> App::delete_bot(const std::string& bot_id) {
  std::vector<std::string> gone;
  State copy;
  {
    std::lock_guard g(state_mu_);
    auto it = std::find_if(state_.bots.begin(), state_.bots.end(), [&](const auto& b) { return b.id == bot_id; });
    if (it == state_.bots.end()) return Error{"Unknown bot"};
    const model::Bot removed = *it;
    state_.bots.erase(it);
    std::erase_if(state_.routines, [&](const auto& r) { return r.bot_id == bot_id; });
    if (removed.avatar) drop_avatar(state_, removed.avatar->id);
    for (auto& c : state_.chats) {
      if (std::find(c.bot_ids.begin(), c.bot_ids.end(), bot_id) == c.bot_ids.end()) continue;
      if (c.kind == "group") {
        std::erase(c.bot_ids, bot_id);
        std::erase_if(c.compactions, [&](const auto& k) { return k.bot_id == bot_id; });
        if (c.owner_bot_id == bot_id) {
          if (c.bot_ids.empty())
            c.owner_bot_id.reset();
          else
            c.owner_bot_id = c.bot_ids.front();
        }
        if (!c.bot_ids.empty()) continue;
      }
      gone.push_back(c.id);
    }
    std::erase_if(state_.chats,
                  [&](const auto& c) { return std::find(gone.begin(), gone.end(), c.id) != gone.end(); });
    queue_chat_deletes(state_, gone);
    copy = state_;
  }
  try {
    store_.save_state_deleting_chats(copy, gone);
  } catch (const std::exception& e) {
    return Error{std::string("deleting the bot's chats: ") + e.what()};
  }
  {
    std::lock_guard g(running_jobs_mu_);
    for (auto& [id, job] : running_jobs_) {
      if (job.bot_id == bot_id || std::find(gone.begin(), gone.end(), job.chat_id) != gone.end())
        job.cancel.cancel();
    }
  }
  for (const auto& id : gone) emit(events::Event{events::ChatRemoved{id}});
  left_roster();
  roster_changed(true);
  app::prime_names(*this);
  return {};
}

Result<model::Routine> App::insert_routine(model::Routine routine) {
  if (!bot(routine.bot_id)) return Error{"Unknown bot"};
  if (routine.id.empty()) routine.id = "rt-" + model::uuid_v4().substr(0, 8);
  routine.created_at = routine.enabled_at = config::now_secs();
  {
    std::lock_guard g(state_mu_);
    if (std::any_of(state_.routines.begin(), state_.routines.end(), [&](const auto& r) { return r.id == routine.id; }))
      return Error{"Routine id already exists"};
    state_.routines.push_back(routine);
  }
  roster_changed(true);
  return routine;
}

Result<model::Routine> App::update_routine(const std::string& routine_id, const RoutineEdit& edit) {
  model::Routine out;
  {
    std::lock_guard g(state_mu_);
    auto it = std::find_if(state_.routines.begin(), state_.routines.end(),
                           [&](const auto& r) { return r.id == routine_id; });
    if (it == state_.routines.end()) return Error{"Unknown routine"};
    edit(*it);
    out = *it;
  }
  roster_changed(true);
  return out;
}

Result<void> App::delete_routine(const std::string& routine_id) {
  {
    std::lock_guard g(state_mu_);
    if (std::erase_if(state_.routines, [&](const auto& r) { return r.id == routine_id; }) == 0)
      return Error{"Unknown routine"};
  }
  roster_changed(true);
  return {};
}

std::optional<model::Routine> App::routine(const std::string& routine_id) const {
  std::lock_guard g(state_mu_);
  for (const auto& r : state_.routines)
    if (r.id == routine_id) return r;
  return std::nullopt;
}

std::vector<model::Routine> App::routines_of(const std::string& bot_id) const {
  std::vector<model::Routine> out;
  {
    std::lock_guard g(state_mu_);
    for (const auto& r : state_.routines)
      if (r.bot_id == bot_id) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return out;
}

Json App::routine_out(const model::Routine& routine) {
  Json j = rec::to_value(routine);
  auto parsed = schedule::parse(routine.schedule);
  j["schedule_text"] = parsed ? parsed.schedule->describe() : routine.schedule;
  const auto next = routine.next_run_at();
  j["next_run_at"] = next ? Json(static_cast<double>(*next)) : Json(nullptr);
  j["is_running"] = is_routine_running(routine.id);
  return j;
}

Result<void> App::rename_device(const std::string& name) {
  const std::string trimmed(tavrin_platform::unicode::trim(name));
  if (trimmed.empty()) return Error{"Give the Device a name"};
  if (auto problem = model::too_long(trimmed, model::kMaxDeviceNameChars, model::kDeviceNameTooLong)) return *problem;
  {
    std::lock_guard g(machine_mu_);
    if (!machine_) return Error{"No identity on this Device"};
    machine_->name = trimmed;
  }
  if (auto saved = save_machine(); !saved) return saved;
  if (auto d = local_device()) {
    std::lock_guard g(state_mu_);
    upsert_device(state_.devices, *d);
  }
  save_state_now();
  push_machine_blob_if_changed();
  emit_roster_summary();
  return {};
}

bool App::device_is_online(const std::string& device_id) const {
  if (auto me = this_device_id(); me && *me == device_id) return true;
  std::lock_guard g(state_mu_);
  return state_.online.count(device_id) > 0;
}

model::AutoReview App::auto_review() const {
  std::lock_guard g(state_mu_);
  return state_.auto_review;
}

void App::set_auto_review(model::AutoReview settings) {
  {
    std::lock_guard g(state_mu_);
    state_.auto_review = std::move(settings);
  }
  roster_changed(true);
}

void App::add_auto_review_rule(model::AutoReviewRule rule) {
  {
    std::lock_guard g(state_mu_);
    state_.auto_review.add_rule(std::move(rule));
  }
  roster_changed(true);
}

}  // namespace tavrin::app
