// The credentials of every provider kind: an API key for four kinds, the
// tokens of a browser sign-in for the other two, and the time each kind
// last changed on any Device. Stored as credentials.json in the data
// directory and sent to the identity's other Devices, where `merge`
// reconciles the copies kind by kind by change time.
//
// The record has no lock of its own: the application state guards it and
// copies it before any file or network work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/model/device.hpp"
#include "cli/model/provider_kinds.hpp"
#include "platform/record.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"

namespace tavrin::credentials {

using tavrin_provider_auth::chatgpt::ChatGptTokens;
using tavrin_provider_auth::grok::GrokTokens;

// The provider kinds in the fixed order statuses, connected_kinds and merge
// walk. The record's JSON key of "opencode-go" is "opencode_go".
using model::PROVIDER_KINDS;

struct ApiKeyCredential {
  std::string api_key;
  std::optional<std::string> base_url;  // a custom API root
  std::int64_t connected_at = 0;        // whole Unix seconds

  bool operator==(const ApiKeyCredential&) const = default;
  static const tavrin_platform::record::Spec<ApiKeyCredential>& record_spec();
};

// What a merge took from the other Device's record.
struct Merge {
  std::vector<std::string> taken;  // kinds, in PROVIDER_KINDS order
  bool local_newer = false;        // the local record holds changes the other lacks
};

struct Credentials {
  std::optional<ApiKeyCredential> deepseek;
  std::optional<ApiKeyCredential> anthropic;
  std::optional<ApiKeyCredential> opencode;
  std::optional<ApiKeyCredential> opencode_go;
  std::optional<ChatGptTokens> chatgpt;
  std::optional<GrokTokens> grok;
  // Unix seconds with fraction of each kind's last set or removal; a kind
  // with a time and no entry was removed then. Unknown keys are kept.
  std::map<std::string, double> changed_at;

  bool operator==(const Credentials&) const = default;

  // home/credentials.json; the default record when it is missing or does
  // not read. Connected kinds without a change time are stamped now and
  // the file is written back.
  static Credentials load(const std::filesystem::path& home);
  static std::filesystem::path path_in(const std::filesystem::path& home);

  // Takes every kind whose incoming change time is newer than the local
  // one (an absent incoming entry removes the local one).
  Merge merge(const Credentials& incoming);
  // Stamps the kind's change time with now.
  void touch(std::string_view kind);

  // One status per kind, in PROVIDER_KINDS order.
  std::vector<model::ProviderStatus> statuses() const;
  std::vector<std::string> connected_kinds() const;
  // The stored key of "deepseek", "anthropic", "opencode" or "opencode-go".
  std::optional<ApiKeyCredential> api_key(std::string_view kind) const;
  // The entry an API-key kind's key is kept in; nullptr for the sign-in
  // kinds and unknown strings.
  std::optional<ApiKeyCredential>* api_key_entry(std::string_view kind);

  bool is_connected(std::string_view kind) const;

  Credentials copy() const { return *this; }

  static const tavrin_platform::record::Spec<Credentials>& record_spec();
};

// "abc…wxyz" (the first 3 and last 4 bytes of the trimmed key, never
// cutting a character) for keys longer than 8 bytes, else "••••".
std::string mask_key(std::string_view key);

}  // namespace tavrin::credentials

// The change-time map: an object of numbers, a key given twice is invalid.
template <>
struct tavrin_platform::record::Codec<std::map<std::string, double>> {
  using Map = std::map<std::string, double>;
  static Map read(Value& v, const Context& c) {
    if (v.type != Value::Type::Object) c.invalid_type(v, "a map");
    Map out;
    for (auto& m : v.members) {
      if (out.count(m.key)) c.fail("duplicate key `" + m.key + "`", m.key_end);
      out[m.key] = Codec<double>::read(m.value, c);
    }
    return out;
  }
  static void write(Writer& w, const Map& map) {
    w.begin_object();
    for (const auto& [k, d] : map) {
      w.key(k);
      w.float64(d);
    }
    w.end_object();
  }
};
