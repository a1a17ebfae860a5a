// The installed plugins of this Device: installed.json (manifests and plain
// variable values), secrets.json (secret values and sign-in records), the
// in-memory status overrides and pending device sign-in codes, and the
// status every plugin shows.
//
// The store has no lock of its own: its owner keeps it behind one mutex and
// holds it for every call here, saves included.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/config.hpp"
#include "cli/model/device.hpp"
#include "cli/plugin_store/fill.hpp"
#include "cli/plugin_store/manifest.hpp"

namespace tavrin::plugins {

struct Installed {
  Manifest manifest;
  std::string source;  // "marketplace", "inline" or any other text
  double installed_at = 0;
  std::map<std::string, std::string> variables;  // values of the variables that are not secret
  bool operator==(const Installed&) const = default;
};

// The document of installed.json.
struct InstalledFile {
  std::vector<Installed> plugins;
  bool operator==(const InstalledFile&) const = default;
};

}  // namespace tavrin::plugins

// Read with the array-form length rules of the manifest (a fifth element of
// an entry is trailing text).
template <>
struct tavrin_platform::record::Codec<tavrin::plugins::Installed> {
  static tavrin::plugins::Installed read(Value& v, const Context& c);
  static void write(Writer& w, const tavrin::plugins::Installed& x);
};
template <>
struct tavrin_platform::record::Codec<tavrin::plugins::InstalledFile> {
  static tavrin::plugins::InstalledFile read(Value& v, const Context& c);
  static void write(Writer& w, const tavrin::plugins::InstalledFile& x);
};

namespace tavrin::plugins {

// A device sign-in waiting for the user to enter its code.
struct SignInCode {
  std::string server_name;
  std::string user_code;
  std::string link;
  bool operator==(const SignInCode&) const = default;
};

// A status shown instead of the computed one (never saved).
struct StatusOverride {
  std::string state;
  std::string label;
  bool operator==(const StatusOverride&) const = default;
};

// Reads installed.json's text: the entries, or the reader's message with
// its position.
Result<InstalledFile> read_installed(std::string_view text);
// The indented text of installed.json.
std::string write_installed(const InstalledFile& file);

// The required variables without a value, in manifest order.
std::vector<std::string> unset_required(const Manifest& manifest, const Values& values);

// "<home>/plugins".
std::filesystem::path plugins_dir(const std::filesystem::path& home);
// "<home>/plugins/<id>", or an error when the id is not a plugin id and
// would not name one folder inside it.
Result<std::filesystem::path> plugin_dir(const std::filesystem::path& home, std::string_view id);
// Creates "<home>/plugins" when missing and makes it owner-only; fails when
// it is a symbolic link or not a folder.
Result<void> ensure_plugins_dir(const std::filesystem::path& home);

class Store {
 public:
  std::vector<Installed> installed;               // in order of first installation
  config::PluginSecrets secrets;                  // plugin id -> key -> value
  std::map<std::string, StatusOverride> overrides;
  std::map<std::string, SignInCode> sign_in_codes;

  // Never fails: a missing or unreadable file counts as empty. An entry
  // whose manifest id is not a plugin id is skipped with a warning. A file
  // that exists but does not read is moved aside by the next save.
  static Store load(const std::filesystem::path& home);
  // Writes installed.json, then secrets.json (owner-only, in an owner-only
  // folder). The first failure ends the save.
  Result<void> save(const std::filesystem::path& home);

  const Installed* get(std::string_view id) const;
  Installed* get(std::string_view id);
  std::optional<Json> secret(std::string_view id, std::string_view key) const;
  // Stores the value, or removes the key when none (the plugin's map stays).
  void set_secret(const std::string& id, const std::string& key, std::optional<Json> value);
  // The plain variables, then every secret that is a JSON string.
  Values values(std::string_view id) const;
  bool needs_sign_in(std::string_view id, const std::string& server_name, const ServerSpec& server,
                     const Values& values) const;
  model::PluginStatus status_of(const Installed& entry) const;
  // One status per installed plugin, in installed order.
  std::vector<model::PluginStatus> statuses() const;

 private:
  // Reader messages of files that exist but did not read; such a file is
  // kept aside before it is first written again.
  std::optional<std::string> unread_installed_;
  std::optional<std::string> unread_secrets_;
};

}  // namespace tavrin::plugins
