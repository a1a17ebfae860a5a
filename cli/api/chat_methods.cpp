// The chat methods of the roster: creating, changing, deleting, reading a
// page of history and searching. Every change is announced by the App
// operation that makes it, never by the reply.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/local_store/search_text.hpp"
#include "cli/model/name_limits.hpp"
#include "cli/sync/history.hpp"
#include "platform/log.hpp"
#include "platform/record.hpp"
#include "platform/unicode.hpp"

namespace tavrin::api {

namespace {

namespace rec = tavrin_platform::record;
namespace log = tavrin_platform::log;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

constexpr const char* kChatMethodsTarget = "tavrin::api";

// Gives a limit from 1 to most. An absent, fractional or negative value uses the fallback, while 0
// becomes 1. With a fallback of 60 and a most of 200, -3 gives 60 and 500 gives 200.
std::uint64_t read_limit(const Json& params, std::uint64_t fallback, std::uint64_t most) {
  std::uint64_t limit = fallback;
  if (params.is_object()) {
    const auto it = params.find("limit");
    // The unsigned test comes first because a number above the signed 64-bit range would not
    // survive the signed read; it is accepted here and then cut down to most.
    if (it != params.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      limit = it->get<std::uint64_t>();
  }
  return std::clamp<std::uint64_t>(limit, 1, most);
}

// A list that does not read as strings counts as empty.
std::vector<std::string> string_list(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *it) {
    // One entry of another type discards the whole list, including the strings already collected,
    // instead of being skipped.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_member(const model::Chat& chat, const std::string& bot_id) {
  return std::find(chat.bot_ids.begin(), chat.bot_ids.end(), bot_id) != chat.bot_ids.end();
}

Json chat_reply(const model::Chat& chat) { return Json{{"chat", rec::to_value(chat)}}; }

// Reads "chat_id" and "bot_id" in that order.
Result<std::pair<std::string, std::string>> chat_and_bot(const Json& params) {
  // When both are missing, the error is the one for "chat_id".
  auto chat_id = string(params, "chat_id");
  if (!chat_id) return chat_id.error();
  auto bot_id = string(params, "bot_id");
  if (!bot_id) return bot_id.error();
  return std::make_pair(std::move(*chat_id), std::move(*bot_id));
}

// The arguments are references held across a coroutine, so the caller must await the task while
// they are alive. The callers here do so in the same statement.
Task<Outcome> edit_chat(app::App& app, const std::string& chat_id, const app::ChatEdit& edit) {
  if (auto edited = app.update_chat_meta(chat_id, edit); !edited) co_return edited.error();
  co_return Json(nullptr);
}

}  // namespace

Task<Outcome> chats_create(app::App& app, std::string, Json params) {
  auto bot_ids = string_list(params, "bot_ids");
  const std::string kind = opt_string(params, "kind").value_or("group");
  // A "dm" goes through the same App call as "chats.dm", using the first bot id and ignoring the
  // others. Any other kind is passed on as given to create a new chat.
  if (kind == "dm") {
    if (bot_ids.empty()) co_return Error{"missing bot_ids"};
    auto chat = app.dm_with(bot_ids.front(), opt_string(params, "id"));
    if (!chat) co_return chat.error();
    co_return chat_reply(*chat);
  }
  model::ChatMeta meta;
  meta.id = opt_string(params, "id").value_or("");
  meta.kind = kind;
  meta.title = opt_string(params, "title");
  // The title is measured as sent, without the trimming that a rename does.
  if (meta.title) {
    if (auto problem = model::too_long(*meta.title, model::kMaxChatTitleChars, model::kChatTitleTooLong)) {
      co_return *problem;
    }
  }
  meta.owner_bot_id = opt_string(params, "owner_bot_id");
  // The first listed bot becomes the owner unless the request names one. This has to come before
  // the list is moved into meta, and with an empty list the owner stays unset.
  if (!meta.owner_bot_id && !bot_ids.empty()) meta.owner_bot_id = bot_ids.front();
  meta.bot_ids = std::move(bot_ids);
  auto chat = app.create_chat(std::move(meta));
  if (!chat) co_return chat.error();
  co_return chat_reply(*chat);
}

Task<Outcome> chats_dm(app::App& app, std::string, Json params) {
  auto bot_id = string(params, "bot_id");
  if (!bot_id) co_return bot_id.error();
  auto chat = app.dm_with(*bot_id, opt_string(params, "id"));
  if (!chat) co_return chat.error();
  co_return chat_reply(*chat);
}

Task<Outcome> chats_delete(app::App& app, std::string, Json params) {
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  if (auto deleted = app.delete_chat(*chat_id); !deleted) co_return deleted.error();
  co_return Json(nullptr);
}

Task<Outcome> chats_rename(app::App& app, std::string, Json params) {
  // A blank title, or none, clears it.
  std::optional<std::string> title;
  if (params.is_object() && params.contains("title") && params["title"].is_string()) {
    // Trimming comes before the length check, so outer spaces do not count towards the limit and a
    // title of spaces alone clears the chat's title.
    const std::string trimmed(tavrin_platform::unicode::trim(params["title"].get_ref<const std::string&>()));
    if (!trimmed.empty()) title = trimmed;
  }
  if (title) {
    if (auto problem = model::too_long(*title, model::kMaxChatTitleChars, model::kChatTitleTooLong)) co_return *problem;
  }
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  if (auto renamed = app.rename_chat(*chat_id, std::move(title)); !renamed) co_return renamed.error();
  co_return Json(nullptr);
}

Task<Outcome> chats_pin(app::App& app, std::string, Json params) {
  std::optional<bool> pinned;
  if (params.is_object() && params.contains("pinned") && params["pinned"].is_boolean())
    pinned = params["pinned"].get<bool>();
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  // Without a boolean "pinned" the call is a toggle. The current value is read inside the edit,
  // from the chat being changed: a pinned chat becomes unpinned, while an explicit true leaves it
  // pinned.
  const app::ChatEdit edit = [pinned](model::Chat& c) { c.is_pinned = pinned.value_or(!c.is_pinned); };
  co_return co_await edit_chat(app, *chat_id, edit);
}

Task<Outcome> chats_set_owner(app::App& app, std::string, Json params) {
  auto ids = chat_and_bot(params);
  if (!ids) co_return ids.error();
  const std::string bot_id = ids->second;
  const app::ChatEdit edit = [bot_id](model::Chat& c) {
    // Membership is tested on the chat being edited, so a bot that is not in it leaves the owner
    // unchanged.
    if (is_member(c, bot_id)) c.owner_bot_id = bot_id;
  };
  co_return co_await edit_chat(app, ids->first, edit);
}

Task<Outcome> chats_mark_read(app::App& app, std::string, Json params) {
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  if (auto read = app.mark_read(*chat_id, true); !read) co_return read.error();
  co_return Json(nullptr);
}

Task<Outcome> chats_add_bot(app::App& app, std::string, Json params) {
  auto ids = chat_and_bot(params);
  if (!ids) co_return ids.error();
  // The bot is looked up before the chat is touched, both to refuse an unknown id and to get the
  // name for the notice.
  const auto bot = app.bot(ids->second);
  if (!bot) co_return Error{"Unknown bot"};
  const std::string bot_id = bot->id;
  const app::ChatEdit edit = [bot_id](model::Chat& c) {
    // A group holds at most six bots through this method: with five members one more is added,
    // with six the edit changes nothing. Chats of another kind and bots already present are left
    // alone as well.
    if (c.kind != "group" || c.bot_ids.size() > 5 || is_member(c, bot_id)) return;
    c.bot_ids.push_back(bot_id);
  };
  // The notice that the bot joined lands with the chat's change.
  if (auto edited = app.update_chat_meta(ids->first, edit, bot->name + " joined the chat."); !edited)
    co_return edited.error();
  co_return Json(nullptr);
}

Task<Outcome> chats_remove_bot(app::App& app, std::string, Json params) {
  auto ids = chat_and_bot(params);
  if (!ids) co_return ids.error();
  const std::string bot_id = ids->second;
  const app::ChatEdit edit = [bot_id](model::Chat& c) {
    // A group's single remaining bot is not removed. The id is checked against the chat's members
    // and not against the roster, so no bot record is needed here.
    if (c.kind != "group" || c.bot_ids.size() <= 1 || !is_member(c, bot_id)) return;
    std::erase(c.bot_ids, bot_id);
    // The erase comes first so that the front of the list is a bot that stays. With bots a, b, c
    // and owner a, removing a leaves b, c and makes b the owner.
    if (c.owner_bot_id == bot_id) c.owner_bot_id = c.bot_ids.front();
  };
  co_return co_await edit_chat(app, ids->first, edit);
}

Task<Outcome> chats_messages(app::App& app, std::string, Json params) {
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  if (!app.chat(*chat_id)) co_return Error{"No such chat"};
  const std::uint64_t limit = read_limit(params, 60, 200);
  std::optional<std::string> before;
  if (params.contains("before") && params["before"].is_string()) before = params["before"].get<std::string>();

  auto page = app.message_page(*chat_id, before, limit);
  // The relay is asked only when the local page falls short and the history is known to be
  // partial. With a limit of 60, a page of 60 is returned at once, while 40 messages of a partial
  // history trigger the fetch.
  if (page.messages.size() < limit && app.history_is_partial(*chat_id)) {
    // Older history that only the relay holds yet; a failure costs nothing
    // but the older part, so the reply still carries what is here.
    auto fetched = co_await sync::older_messages(app, *chat_id);
    if (fetched)
      page = app.message_page(*chat_id, before, limit);
    else
      log::warn(kChatMethodsTarget, "fetching older messages", {{"chat_id", *chat_id}, {"error", fetched.message()}});
  }
  Json messages = Json::array();
  for (const auto& m : page.messages) messages.push_back(rec::to_value(m));
  co_return Json{{"messages", std::move(messages)}, {"has_more", page.more}};
}

Task<Outcome> chats_search(app::App& app, std::string, Json params) {
  auto query = string(params, "query");
  if (!query) co_return query.error();
  // The same limit applies to chats and to messages separately, so a limit of 20 can return 20 of
  // each.
  const std::uint64_t limit = read_limit(params, 20, 50);
  const auto terms = local_store::search_terms(*query);
  // A query that yields no terms gets two empty lists, before the state or the store is consulted.
  if (terms.empty()) co_return Json{{"chats", Json::array()}, {"messages", Json::array()}};

  Json chat_hits = Json::array();
  const auto chat_ids = app.with_state([&](app::State& s) {
    // The map points at bots inside the state, so it must stay within this callback; only the
    // copied chat ids and the finished hits leave it.
    std::unordered_map<std::string, const model::Bot*> bots;
    for (const auto& b : s.bots) bots.emplace(b.id, &b);
    std::set<std::string> ids;
    // All ids are gathered in a pass of their own because the loop below stops at the limit.
    // Collecting them there would make message hits from the remaining chats look like leftovers
    // of deleted ones.
    for (const auto& c : s.chats) ids.insert(c.id);
    for (const auto& c : s.chats) {
      if (chat_hits.size() >= limit) break;
      std::vector<std::string> pieces;
      if (c.title) pieces.push_back(*c.title);
      for (const auto& id : c.bot_ids) {
        const auto it = bots.find(id);
        if (it == bots.end()) continue;
        pieces.push_back(it->second->name);
        pieces.push_back(it->second->description);
      }
      // The title and the members' names and descriptions become one text, such as "Trip Helper
      // Plans routes", and both the match and the snippet are taken from it.
      std::string text;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) text += ' ';
        text += pieces[i];
      }
      if (!local_store::search_matches(text, terms)) continue;
      chat_hits.push_back(Json{{"chat_id", c.id}, {"snippet", local_store::search_snippet(text, terms)}});
    }
    return ids;
  });

  std::vector<local_store::MessageSearchHit> hits;
  // A failure in the store's search becomes an error reply, and the chat hits already found are
  // not returned.
  try {
    hits = app.store().search_messages(*query, limit);
  } catch (const std::exception& e) {
    co_return Error{e.what()};
  }
  Json message_hits = Json::array();
  for (const auto& h : hits) {
    // This filter runs after the store has applied the limit, so the reply can be shorter than
    // asked: of 20 hits, 3 from deleted chats leave 17.
    if (!chat_ids.count(h.chat_id)) continue;  // left over from a deleted chat
    message_hits.push_back(Json{{"author", rec::to_value(h.author)},
                                {"chat_id", h.chat_id},
                                {"created_at", h.created_at},
                                {"message_id", h.message_id},
                                {"snippet", h.snippet}});
  }
  co_return Json{{"chats", std::move(chat_hits)}, {"messages", std::move(message_hits)}};
}

}  // namespace tavrin::api
