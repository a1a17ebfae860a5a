// Where the data directory is and which port the local API uses, the user's
// settings.json, the relay URL helpers, the owner-only JSON files of the data
// directory, and the two clocks records are stamped with.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/model/keys.hpp"
#include "platform/beneath.hpp"
#include "platform/record.hpp"
#include "platform/result.hpp"

namespace tavrin::config {

using tavrin_platform::Error;
using tavrin_platform::Result;

inline constexpr std::uint16_t kDefaultPort = 4862;
inline constexpr std::uint16_t kDevRelayPort = 8787;
// Where lan_ip's fallback points a UDP socket to learn the local address;
// connecting a UDP socket sends nothing.
inline constexpr std::string_view kLanProbeAddress = "8.8.8.8";

// The user's home folder: $HOME when set, else the password database's.
std::optional<std::filesystem::path> user_home();

struct Config {
  std::filesystem::path home;
  std::uint16_t port = kDefaultPort;

  // The option when given, else TAVRIN_HOME / TAVRIN_PORT, else the defaults
  // (~/.tavrin, 4862). Never fails.
  static Config load(std::optional<std::filesystem::path> home, std::optional<std::uint16_t> port);
};

struct Settings {
  std::optional<std::string> relay_url;
  std::optional<std::string> marketplace_url;
  // The client id of the OAuth application registered for this program,
  // given to the built-in github preset's sign-in; none by default.
  std::optional<std::string> github_client_id;

  // home/settings.json, or the defaults when it is missing or does not read.
  // The defaults when the file is missing; a file that cannot be read as
  // settings is set aside (logged, kept beside as "settings.json.damaged-…")
  // and gives them too.
  static Settings load(const std::filesystem::path& home);
  static Result<void> save(const Settings& settings, const std::filesystem::path& home);

  // TAVRIN_RELAY_URL when it holds anything but white space, else the
  // settings' relay URL; normalised, none when empty.
  std::optional<std::string> effective_relay_url() const;

  static const tavrin_platform::record::Spec<Settings>& record_spec();
};

// Trims white space and every trailing "/"; none when nothing is left.
std::optional<std::string> normalize_relay_url(std::string_view url);

// "http://{lan address}:8787" when TAVRIN_DEV is set to anything but "" or "0".
std::optional<std::string> dev_relay_url();
// TAVRIN_DEFAULT_RELAY_URL, normalised.
std::optional<std::string> default_relay_url();

// An IPv4 address as a 32-bit number in host order (10.0.0.5 = 0x0a000005).
struct Ipv4 {
  std::uint32_t value = 0;
  std::string to_string() const;
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

struct InterfaceAddress {
  std::string name;
  Ipv4 address;
};

// This machine's address on the local network: the best interface address,
// else the local address of a UDP socket routed to the internet.
std::optional<Ipv4> lan_ip();
// The interface choice alone: private before public, then the lowest;
// loopback, link-local and tunnel or virtual interfaces never count.
std::optional<Ipv4> pick_lan_ip(const std::vector<InterfaceAddress>& interfaces);

// Unix time in seconds as a float; 0 before the epoch.
double now_secs();
// Unix time in whole seconds; 0 before the epoch.
std::int64_t now_unix();

// The sibling temporary name of a private write: the target's extension
// replaced by "tmp-{pid}-{n}".
std::filesystem::path private_temp_path(const std::filesystem::path& target, std::uint64_t n);

// Every file and folder the program writes in its data directory lies
// beneath a root folder, most often the data directory itself: the root
// is taken as named (made when missing), and from it on no link is
// followed on any component. A link found on the way is an error naming
// it, and a folder's mode is only set through a descriptor opened so.
// The forms without a root take the folder that holds `path` as the root.

// The folder `dir` beneath `root` (or root itself), opened with no link
// followed from root on; missing folders are made owner-only as they are
// made. An error when `dir` is not inside `root`.
Result<tavrin_platform::beneath::Dir> open_private_dir(const std::filesystem::path& root,
                                                       const std::filesystem::path& dir);

// A fresh owner-only file `name` in `dir` holding `text`, flushed to disk;
// a stale file or link of that name is replaced, never followed.
Result<void> write_private_file_at(const tavrin_platform::beneath::Dir& dir, const std::string& name,
                                   std::string_view text);

// Writes text to `path` as an owner-only file: into a fresh sibling
// temporary created with mode 0600, flushed to disk, then renamed over the
// target. A reader never sees a half-written target; on failure the target
// is unchanged (a temporary may be left behind). Missing folders on the way
// are made owner-only.
Result<void> write_private_text(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::string_view text);
Result<void> write_private_text(const std::filesystem::path& path, std::string_view text);
// The same through a temporary name the caller chooses, in the folder of
// `path`; a stale file or link of that name is replaced, never followed.
Result<void> write_private_text_via(const std::filesystem::path& root, const std::filesystem::path& path,
                                    const std::filesystem::path& tmp, std::string_view text);
Result<void> write_private_text_via(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                    std::string_view text);

// How place_new_private_file ended.
enum class NewFile {
  placed,       // the file is at path, whole
  exists,       // something was at path already and is left as it is
  unsupported,  // the file system cannot place without replacing; nothing changed
};
// Puts a new owner-only file holding `bytes` at path as write_private_text
// does, written whole and flushed before it appears under its name, but
// never over anything at path, not even a dangling link. The temporary is
// removed in every case (but a crash).
Result<NewFile> place_new_private_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                       std::string_view bytes);
Result<NewFile> place_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// The owner-only rule, set through a descriptor of `path` itself (a link
// there is refused): 0700 for a directory, 0600 for anything else.
Result<void> make_private(const std::filesystem::path& path);
// Opens the directory `path` beneath `root` as open_private_dir does,
// then makes the directory itself owner-only.
Result<void> create_private_dir(const std::filesystem::path& root, const std::filesystem::path& path);
// The same with `path` as its own root: it and its missing parents.
Result<void> create_private_dir(const std::filesystem::path& path);

// The whole regular file at `path` (links followed), read without ever
// waiting on it: the open does not block, and a FIFO, device or socket is
// refused ("Could not read {path}: Not a regular file") before a byte is
// read. Other failures give "Could not read {path}: {system text}".
Result<std::string> read_regular_file(const std::filesystem::path& path);

// The whole file, or none when it cannot be read (read_regular_file; a
// path that holds something other than a file or directory is also logged
// as a warning).
std::optional<std::string> read_file(const std::filesystem::path& path);

// The plugins' secret values ("secrets.json" in the plugins directory): a
// JSON object keyed by plugin whose values are objects of secret names to
// JSON values. Kept sorted by key; a key given twice keeps its last value.
using PluginSecrets = std::map<std::string, std::map<std::string, tavrin_platform::Json>>;

// The record in the file, or none when the file is missing, unreadable or
// not exactly the record's JSON. Errors are dropped: callers treat none as
// a missing file.
template <class T>
std::optional<T> read_json(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto record = tavrin_platform::record::try_from_text<T>(*text);
  keys::wipe(*text);  // it may hold secrets
  return record;
}

// Moves a file that cannot be read as what it should hold to a free name
// beside it ("{name}.damaged-{unix seconds}", then "-2", "-3"...), made
// owner-only, and logs an error naming both; the name kept aside, or none
// when the move failed (also logged).
std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path, std::string_view why);

// The record in a file that holds keys: none when the file is missing. A
// file that is there but cannot be read or decoded is set aside (never
// left to be written over) and reads as none.
template <class T>
std::optional<T> read_key_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto text = read_regular_file(path);
  if (!text) {
    set_aside_damaged(path, text.message());
    return std::nullopt;
  }
  // The decoder's message may quote the file's text, which may hold a
  // secret: it is not logged.
  auto record = tavrin_platform::record::try_from_text<T>(*text);
  keys::wipe(*text);
  if (!record) set_aside_damaged(path, "it does not hold a valid record");
  return record;
}

// Writes the record as indented JSON through write_private_text.
template <class T>
Result<void> write_json_private(const std::filesystem::path& root, const std::filesystem::path& path,
                                const T& record) {
  std::string text = tavrin_platform::record::to_pretty_text(record);
  auto r = write_private_text(root, path, text);
  keys::wipe(text);  // it may hold secrets
  return r;
}
template <class T>
Result<void> write_json_private(const std::filesystem::path& path, const T& record) {
  return write_json_private(path.parent_path(), path, record);
}

}  // namespace tavrin::config

template <>
struct tavrin_platform::record::Codec<tavrin::config::PluginSecrets> {
  using Secrets = tavrin::config::PluginSecrets;
  static Secrets read(Value& v, const Context& c) {
    if (v.type != Value::Type::Object) c.invalid_type(v, "a map");
    Secrets out;
    for (auto& plugin : v.members) {
      if (plugin.value.type != Value::Type::Object) c.invalid_type(plugin.value, "a map");
      auto& names = out[plugin.key];
      names.clear();
      for (auto& secret : plugin.value.members) names[secret.key] = to_json(std::move(secret.value));
    }
    return out;
  }
  static void write(Writer& w, const Secrets& secrets) {
    w.begin_object();
    for (const auto& [plugin, names] : secrets) {
      w.key(plugin);
      w.begin_object();
      for (const auto& [name, value] : names) {
        w.key(name);
        w.json(value);
      }
      w.end_object();
    }
    w.end_object();
  }
};
