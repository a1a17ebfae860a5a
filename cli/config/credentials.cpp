/*
 * Loads, stamps, merges and summarises one record of provider credentials. Methods find a kind's
 * entry by its string: api_entry covers the API keys, explicit branches the two sign-ins. Loading
 * stamps connected kinds that lack a change time, because merge decides by changed_at alone and
 * never compares the entries themselves. Code that edits an entry must therefore also call touch,
 * and must bring its own lock, since nothing here locks.
 */
#include "cli/config/credentials.hpp"

#include "cli/config/config.hpp"
#include "cli/model/provider_kinds.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::credentials {

namespace rec = tavrin_platform::record;
using rec::Emit;

namespace {

// The API-key entry of a kind, or nullptr for the sign-in kinds and
// unknown strings.
template <class C>
auto api_entry(C& c, std::string_view kind) -> decltype(&c.deepseek) {
  // The template serves const and mutable records alike. A non-null result only says that the kind
  // uses an API key; the optional it points to may still be empty.
  if (model::is_kind(kind, "deepseek")) return &c.deepseek;
  if (model::is_kind(kind, "anthropic")) return &c.anthropic;
  if (model::is_kind(kind, "opencode")) return &c.opencode;
  if (model::is_kind(kind, "opencode-go")) return &c.opencode_go;
  return nullptr;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

const rec::Spec<ApiKeyCredential>& ApiKeyCredential::record_spec() {
  // The spec is allocated once, on first use, and never freed, so references to it stay valid even
  // while other statics are destroyed at exit.
  static const auto& spec = *new auto(rec::Spec<ApiKeyCredential>::record("ApiKeyCredential")
                               .no_array_form()
                               .required("api_key", &ApiKeyCredential::api_key)
                               .optional("base_url", &ApiKeyCredential::base_url)
                               .required("connected_at", &ApiKeyCredential::connected_at));
  return spec;
}

const rec::Spec<Credentials>& Credentials::record_spec() {
  // A removed kind is written as null while its time stays in changed_at. That map is keyed by the
  // kind string, so the entry "opencode_go" has its time under "opencode-go".
  static const auto& spec = *new auto(rec::Spec<Credentials>::record("Credentials")
                               .no_array_form()
                               .optional("deepseek", &Credentials::deepseek, Emit::NullWhenAbsent)
                               .optional("anthropic", &Credentials::anthropic, Emit::NullWhenAbsent)
                               .optional("opencode", &Credentials::opencode, Emit::NullWhenAbsent)
                               .optional("opencode_go", &Credentials::opencode_go, Emit::NullWhenAbsent)
                               .optional("chatgpt", &Credentials::chatgpt, Emit::NullWhenAbsent)
                               .optional("grok", &Credentials::grok, Emit::NullWhenAbsent)
                               .defaulted("changed_at", &Credentials::changed_at));
  return spec;
}

std::filesystem::path Credentials::path_in(const std::filesystem::path& home) { return home / "credentials.json"; }

Credentials Credentials::load(const std::filesystem::path& home) {
  const auto path = path_in(home);
  Credentials c = config::read_key_file<Credentials>(path).value_or(Credentials{});
  std::vector<std::string> unstamped;
  for (const auto& kind : c.connected_kinds()) {
    if (!c.changed_at.count(kind)) unstamped.push_back(kind);
  }
  // An ordinary load ends here without writing, as does the empty record that a missing or damaged
  // file gives.
  if (unstamped.empty()) return c;
  for (const auto& kind : unstamped) c.touch(kind);
  // If this write fails, the stamps hold in memory only and the caller still gets a usable record.
  auto written = config::write_json_private(path, c);
  if (!written) {
    tavrin_platform::log::error("tavrin::credentials", "saving credentials", {{"error", written.message()}});
  }
  return c;
}

bool Credentials::is_connected(std::string_view kind) const {
  if (const auto* entry = api_entry(*this, kind)) return entry->has_value();
  if (model::is_kind(kind, "chatgpt")) return chatgpt.has_value();
  if (model::is_kind(kind, "grok")) return grok.has_value();
  return false;
}

Merge Credentials::merge(const Credentials& incoming) {
  Merge result;
  for (const std::string_view kind_view : PROVIDER_KINDS) {
    const std::string kind(kind_view);
    const auto mine = changed_at.find(kind);
    const auto theirs = incoming.changed_at.find(kind);
    if (theirs == incoming.changed_at.end()) {
      if (mine != changed_at.end()) result.local_newer = true;
      continue;
    }
    // With grok at 100.0 here and 200.5 there, the incoming side wins; if its grok is empty, the
    // local sign-in is dropped. Equal times take nothing and do not set local_newer.
    if (mine == changed_at.end() || mine->second < theirs->second) {
      if (auto* entry = api_entry(*this, kind)) {
        *entry = *api_entry(incoming, kind);
      } else if (model::is_kind(kind, "chatgpt")) {
        chatgpt = incoming.chatgpt;
      } else {
        grok = incoming.grok;
      }
      // The incoming time is copied, not replaced by now, so both records agree on this kind and
      // repeating the merge takes nothing.
      changed_at[kind] = theirs->second;
      result.taken.push_back(kind);
    } else if (theirs->second < mine->second) {
      result.local_newer = true;
    }
  }
  return result;
}

void Credentials::touch(std::string_view kind) { changed_at[std::string(kind)] = config::now_secs(); }

std::vector<model::ProviderStatus> Credentials::statuses() const {
  std::vector<model::ProviderStatus> out;
  for (const std::string_view kind : PROVIDER_KINDS) {
    model::ProviderStatus s;
    s.kind = std::string(kind);
    s.is_connected = is_connected(kind);
    if (!s.is_connected) {
      s.detail = "Not connected";
    } else if (const auto* entry = api_entry(*this, kind)) {
      // Dereferencing is valid because is_connected has just found this same entry filled; the
      // sign-in branch below relies on that too.
      const ApiKeyCredential& key = **entry;
      s.detail = key.base_url ? mask_key(key.api_key) + " \u00b7 " + *key.base_url : mask_key(key.api_key);
      s.base_url = key.base_url;
    } else {
      const std::optional<std::string>& email = model::is_kind(kind, "chatgpt") ? chatgpt->email : grok->email;
      s.detail = email ? *email : "Signed in";
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Credentials::connected_kinds() const {
  std::vector<std::string> out;
  for (const std::string_view kind : PROVIDER_KINDS) {
    if (is_connected(kind)) out.emplace_back(kind);
  }
  return out;
}

std::optional<ApiKeyCredential> Credentials::api_key(std::string_view kind) const {
  const auto* entry = api_entry(*this, kind);
  return entry ? *entry : std::nullopt;
}

// The pointer leads into this record, so it must not outlive it, and a write through it does not
// stamp the kind.
std::optional<ApiKeyCredential>* Credentials::api_key_entry(std::string_view kind) { return api_entry(*this, kind); }

std::string mask_key(std::string_view key) {
  const std::string_view k = tavrin_platform::unicode::trim(key);
  // Showing 7 bytes of a key this short would give nearly all of it away. A 12-byte "sk-abcdefghi"
  // has head 3 and tail 8, giving "sk-…fghi".
  if (k.size() <= 8) return "\u2022\u2022\u2022\u2022";
  // A cut inside a multi-byte character would leave invalid UTF-8 in every
  // later write of the status list, so each cut moves to the nearest
  // character boundary inside its piece (fewer bytes, never more).
  std::size_t head = 3;
  while (head > 0 && is_utf8_continuation(k[head])) --head;
  std::size_t tail = k.size() - 4;
  while (tail < k.size() && is_utf8_continuation(k[tail])) ++tail;
  return std::string(k.substr(0, head)) + "\u2026" + std::string(k.substr(tail));
}

}  // namespace tavrin::credentials
