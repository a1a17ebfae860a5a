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

// Returns whether the list changed: an equal record gives false and a new or different one gives
// true. The first entry with the same id is replaced in place, so the order of the list stays as
// it was.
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

// Hands out a copy made under state_mu_, so the caller holds nothing that a later commit could
// change or move. The answer may be out of date by the time it is used, which is why the edits
// below look their bot up again.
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

// Fills in and checks everything it can before the commit, then adds the bot and its chat in a
// single edit. A bot that already has a direct chat in the State keeps it, and that chat is
// returned instead of a new one.
Result<std::pair<model::Bot, model::Chat>> App::create_bot_with_dm(model::Bot bot, std::optional<std::string> chat_id,
                                                                   std::vector<OutboxItem> blobs) {
  bot.normalize_description();
  auto runner = device(bot.runner_id);
  if (!runner) return Error{"Unknown Runner"};
  // Compares the OS the Runner's record names, so a Device with any other value is refused before
  // anything is written.
  if (runner->os != "macos" && runner->os != "linux" && runner->os != "windows")
    return Error{runner->name + " runs " + runner->os + " and cannot run bots"};
  // Keeps the first 8 characters of the UUID, so one that starts with 3f2a9c1e gives
  // "bot-3f2a9c1e". Such a short id can repeat; the edit below refuses one already in use.
  if (bot.id.empty()) bot.id = "bot-" + model::uuid_v4().substr(0, 8);
  // The id names the bot's workspace directory, so it must stay one plain
  // path segment.
  if (!is_safe_bot_id(bot.id)) return Error{"A bot id is 1 to 64 letters, digits, dots, underscores or hyphens"};
  if (bot.created_at == 0) bot.created_at = config::now_secs();
  // The bot and its direct chat land in one commit.
  model::Chat dm;
  dm.id = chat_id && !chat_id->empty() ? *chat_id : "chat-" + model::uuid_v4().substr(0, 8);
  dm.kind = "dm";
  dm.bot_ids = {bot.id};
  dm.owner_bot_id = bot.id;
  dm.created_at = config::now_secs();
  // Holds the local bot by reference. That works inside the edit too, because commit runs the edit
  // before it returns, and bot is moved from only in the return statement.
  const auto is_dm = [&](const model::Chat& c) {
    return c.kind == "dm" && c.bot_ids.size() == 1 && c.bot_ids.front() == bot.id;
  };
  Change change;
  change.roster = true;
  change.items = std::move(blobs);
  // commit runs an edit on a copy of the State, runs it again if it has to drop a blob and retry,
  // and finally runs it on the live State. The edit must therefore give the same result each time,
  // which is why ids and times are picked outside it.
  change.edit = [bot, dm, is_dm](State& s) -> Result<void> {
    // Checked inside the edit, since commit holds save_mu_ from the copy to the live State: no
    // other commit can take the id between this test and the insertion.
    if (std::any_of(s.bots.begin(), s.bots.end(), [&](const auto& b) { return b.id == bot.id; }))
      return Error{"Bot id already exists"};
    s.bots.push_back(bot);
    if (std::none_of(s.chats.begin(), s.chats.end(), is_dm) &&
        std::none_of(s.chats.begin(), s.chats.end(), [&](const auto& c) { return c.id == dm.id; }))
      s.chats.insert(s.chats.begin(), dm);
    return {};
  };
  if (auto committed = commit(std::move(change)); !committed) return committed.error();
  std::optional<model::Chat> chat;
  {
    std::lock_guard g(state_mu_);
    for (const auto& c : state_.chats) {
      // A match on the id alone is remembered but the search goes on, so a real direct chat of the
      // bot later in the list takes its place.
      if (!is_dm(c) && c.id != dm.id) continue;
      chat = c;
      if (is_dm(c)) break;
    }
  }
  return std::make_pair(std::move(bot), chat.value_or(dm));
}

// Queues the image's id in the State being edited, so the request to delete it is saved together
// with the change that dropped it. An id already queued is not added twice.
void App::drop_avatar(State& state, const std::string& attachment_id) {
  if (std::find(state.blob_deletes.begin(), state.blob_deletes.end(), attachment_id) == state.blob_deletes.end())
    state.blob_deletes.push_back(attachment_id);
}

// Deletes this Device's own copy. A failure lands in ec and is ignored, so a file that is already
// gone or cannot be removed does not turn a saved change into an error.
void App::remove_avatar_file(const std::string& attachment_id) {
  if (auto path = files::local_path(config_.home, attachment_id)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

// Applies the caller's edit to the bot as it stands at commit time, not to an earlier copy, so
// changes made by other commits meanwhile are kept. The caller's edit may run several times and
// must be repeatable.
Result<model::Bot> App::update_bot(const std::string& bot_id, const BotEdit& edit, std::vector<OutboxItem> blobs) {
  std::optional<model::Attachment> dropped;
  Change change;
  change.roster = true;
  change.items = std::move(blobs);
  change.edit = [this, bot_id, edit, &dropped](State& s) -> Result<void> {
    auto it = std::find_if(s.bots.begin(), s.bots.end(), [&](const auto& b) { return b.id == bot_id; });
    if (it == s.bots.end()) return Error{"Unknown bot"};
    const auto old_avatar = it->avatar;
    edit(*it);
    it->normalize_description();
    // Cleared on every run, so that the value left after commit comes from the last run of the
    // edit and not from an earlier one.
    dropped.reset();
    // Compares ids: going from image A to B, or from A to none, drops A, while keeping A or adding
    // a first image drops nothing.
    if (old_avatar && (!it->avatar || it->avatar->id != old_avatar->id)) {
      drop_avatar(s, old_avatar->id);
      dropped = old_avatar;
    }
    return {};
  };
  if (auto committed = commit(std::move(change)); !committed) return committed.error();
  // The replaced image's file goes only once the change is kept.
  if (dropped) remove_avatar_file(dropped->id);
  app::prime_names(*this);
  // Read back from the live State after the commit; another commit may have deleted the bot in
  // between, hence the second check.
  auto out = bot(bot_id);
  if (!out) return Error{"Unknown bot"};
  return *out;
}

// Removes the bot with its routines, its direct chats and the groups where it was the last member;
// other groups stay without it. Files and running jobs are touched only after the commit, so a
// refused deletion leaves them alone.
Result<void> App::delete_bot(const std::string& bot_id) {
  std::vector<std::string> gone;
  std::optional<model::Attachment> avatar;
  {
    std::lock_guard g(state_mu_);
    auto it = std::find_if(state_.bots.begin(), state_.bots.end(), [&](const auto& b) { return b.id == bot_id; });
    if (it == state_.bots.end()) return Error{"Unknown bot"};
    for (const auto& c : state_.chats) {
      if (std::find(c.bot_ids.begin(), c.bot_ids.end(), bot_id) == c.bot_ids.end()) continue;
      // A group with bots [a, b] outlives the deletion of a, but a group of [a] alone goes, as
      // does a direct chat.
      if (c.kind == "group" && c.bot_ids.size() > 1) continue;
      gone.push_back(c.id);
    }
  }
  Change change;
  change.roster = true;
  // For the chats listed here commit itself emits ChatRemoved and calls left_roster. With an empty
  // list it does neither, so left_roster is called separately below.
  change.deleted_chats = gone;
  change.edit = [this, bot_id, &avatar](State& s) -> Result<void> {
    auto it = std::find_if(s.bots.begin(), s.bots.end(), [&](const auto& b) { return b.id == bot_id; });
    if (it == s.bots.end()) return Error{"Unknown bot"};
    // Copied before the erase, which invalidates the iterator, because the avatar is still needed
    // afterwards.
    const model::Bot removed = *it;
    s.bots.erase(it);
    std::erase_if(s.routines, [&](const auto& r) { return r.bot_id == bot_id; });
    avatar = removed.avatar;
    if (removed.avatar) drop_avatar(s, removed.avatar->id);
    // Worked out afresh from the State being edited rather than taken from gone, so the chats
    // erased always match the membership that this run sees.
    std::vector<std::string> left;
    for (auto& c : s.chats) {
      if (std::find(c.bot_ids.begin(), c.bot_ids.end(), bot_id) == c.bot_ids.end()) continue;
      if (c.kind == "group") {
        std::erase(c.bot_ids, bot_id);
        std::erase_if(c.compactions, [&](const auto& k) { return k.bot_id == bot_id; });
        // The owner has to be a member: in a group [a, b, c] owned by a, deleting a leaves [b, c]
        // owned by b.
        if (c.owner_bot_id == bot_id) {
          if (c.bot_ids.empty())
            c.owner_bot_id.reset();
          else
            c.owner_bot_id = c.bot_ids.front();
        }
        if (!c.bot_ids.empty()) continue;
      }
      left.push_back(c.id);
    }
    std::erase_if(s.chats, [&](const auto& c) { return std::find(left.begin(), left.end(), c.id) != left.end(); });
    queue_chat_deletes(s, left);
    return {};
  };
  if (auto committed = commit(std::move(change)); !committed) return committed;
  // The chats that stay lose the bot: what ran there for it stops too.
  if (gone.empty()) left_roster();
  if (avatar) remove_avatar_file(avatar->id);
  {
    // Reaches the bot's jobs in any chat, and other bots' jobs in the chats that went away.
    // Cancelling only signals the job; its entry in running_jobs_ is not erased here.
    std::lock_guard g(running_jobs_mu_);
    for (auto& [id, job] : running_jobs_) {
      if (job.bot_id == bot_id || std::find(gone.begin(), gone.end(), job.chat_id) != gone.end())
        job.cancel.cancel();
    }
  }
  app::prime_names(*this);
  return {};
}

Result<model::Routine> App::insert_routine(model::Routine routine) {
  if (!bot(routine.bot_id)) return Error{"Unknown bot"};
  if (routine.id.empty()) routine.id = "rt-" + model::uuid_v4().substr(0, 8);
  // Both times come from one clock reading, so a new routine counts as enabled from the moment it
  // was created, whatever the caller had set.
  routine.created_at = routine.enabled_at = config::now_secs();
  Change change;
  change.roster = true;
  change.edit = [routine](State& s) -> Result<void> {
    if (std::any_of(s.routines.begin(), s.routines.end(), [&](const auto& r) { return r.id == routine.id; }))
      return Error{"Routine id already exists"};
    s.routines.push_back(routine);
    return {};
  };
  if (auto committed = commit(std::move(change)); !committed) return committed.error();
  return routine;
}

Result<model::Routine> App::update_routine(const std::string& routine_id, const RoutineEdit& edit) {
  Change change;
  change.roster = true;
  change.edit = [routine_id, edit](State& s) -> Result<void> {
    auto it = std::find_if(s.routines.begin(), s.routines.end(), [&](const auto& r) { return r.id == routine_id; });
    if (it == s.routines.end()) return Error{"Unknown routine"};
    edit(*it);
    return {};
  };
  if (auto committed = commit(std::move(change)); !committed) return committed.error();
  auto out = routine(routine_id);
  if (!out) return Error{"Unknown routine"};
  return *out;
}

Result<void> App::delete_routine(const std::string& routine_id) {
  Change change;
  change.roster = true;
  change.edit = [routine_id](State& s) -> Result<void> {
    // erase_if returns how many entries it removed; zero means the id was unknown, and the error
    // stops the commit before anything is written.
    if (std::erase_if(s.routines, [&](const auto& r) { return r.id == routine_id; }) == 0)
      return Error{"Unknown routine"};
    return {};
  };
  return commit(std::move(change));
}

std::optional<model::Routine> App::routine(const std::string& routine_id) const {
  std::lock_guard g(state_mu_);
  for (const auto& r : state_.routines)
    if (r.id == routine_id) return r;
  return std::nullopt;
}

// Oldest first. The sort works on copies after the lock is released, and it is stable: creation
// times 30, 10, 10 come out as 10, 10, 30 with the two equal ones in State order.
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

// Adds to the stored record what is worked out at the time of the call. A schedule that does not
// parse is shown as its raw text, and a routine without a next run gets null.
Json App::routine_out(const model::Routine& routine) {
  Json j = rec::to_value(routine);
  auto parsed = schedule::parse(routine.schedule);
  j["schedule_text"] = parsed ? parsed.schedule->describe() : routine.schedule;
  const auto next = routine.next_run_at();
  j["next_run_at"] = next ? Json(static_cast<double>(*next)) : Json(nullptr);
  j["is_running"] = is_routine_running(routine.id);
  return j;
}

// The name lives both in the machine file and in the State, which no single transaction covers.
// The old name is therefore kept in before, to undo the first write if the second is refused.
Result<void> App::rename_device(const std::string& name) {
  const std::string trimmed(tavrin_platform::unicode::trim(name));
  if (trimmed.empty()) return Error{"Give the Device a name"};
  if (auto problem = model::too_long(trimmed, model::kMaxDeviceNameChars, model::kDeviceNameTooLong)) return *problem;
  std::string before;
  {
    std::lock_guard g(machine_mu_);
    if (!machine_) return Error{"No identity on this Device"};
    before = machine_->name;
  }
  // Takes machine_mu_ on its own, so it must not be called while that lock is held.
  const auto set_name = [this](const std::string& to) {
    std::lock_guard g(machine_mu_);
    if (machine_) machine_->name = to;
  };
  // machine.json first, then the Device's record with its blob; a refused
  // commit puts the file back, so that both keep the old name.
  set_name(trimmed);
  if (auto saved = save_machine(); !saved) {
    set_name(before);
    return Error{could_not_save(saved.message())};
  }
  auto device = local_device();
  if (!device) return Error{"No identity on this Device"};
  Change change;
  // Announces the change to the app without building a roster blob; the Device's own blob is added
  // separately below.
  change.announce = true;
  change.edit = [device = *device](State& s) -> Result<void> {
    upsert_device(s.devices, device);
    return {};
  };
  if (auto item = machine_item(*device)) {
    // The hash is recorded through mark, in the same commit as the blob. If the store refuses the
    // blob for good, commit drops the mark with it, so the hash never claims a blob that was not
    // queued.
    change.mark = [hash = item->second](State& s) { s.machine_blob_hash = hash; };
    change.items.push_back(std::move(item->first));
  }
  if (auto committed = commit(std::move(change)); !committed) {
    set_name(before);
    if (auto restored = save_machine(); !restored)
      tavrin_platform::log::error("tavrin::app", "putting the Device's old name back", {{"error", restored.message()}});
    return committed;
  }
  return {};
}

bool App::device_is_online(const std::string& device_id) const {
  // This Device counts as online without an entry in state_.online.
  if (auto me = this_device_id(); me && *me == device_id) return true;
  std::lock_guard g(state_mu_);
  return state_.online.count(device_id) > 0;
}

model::AutoReview App::auto_review() const {
  std::lock_guard g(state_mu_);
  return state_.auto_review;
}

Result<void> App::set_auto_review(model::AutoReview settings) {
  Change change;
  change.roster = true;
  change.edit = [settings = std::move(settings)](State& s) -> Result<void> {
    s.auto_review = settings;
    return {};
  };
  return commit(std::move(change));
}

Result<void> App::add_auto_review_rule(model::AutoReviewRule rule) {
  Change change;
  change.roster = true;
  // The rule is added to the settings as they stand at commit time, so two rules added at once
  // both stay. Reading the settings and passing them to set_auto_review could lose one.
  change.edit = [rule = std::move(rule)](State& s) -> Result<void> {
    s.auto_review.add_rule(rule);
    return {};
  };
  return commit(std::move(change));
}

}  // namespace tavrin::app
