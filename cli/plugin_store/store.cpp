/*
 * Loads the installed plugins and their secrets from two JSON files, answers questions about them
 * and writes both files back. Loading turns a file that does not read into an empty part plus a
 * remembered reason, and the next save uses that reason to move the old file away before writing.
 * In between, callers change the public members directly or through set_secret. A plugin's status
 * is computed on request from its manifest, its merged variable values and its stored sign-in
 * records, unless an override is set.
 */
#include "cli/plugin_store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/model/keys.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::plugins {

namespace fs = std::filesystem;
namespace rec = tavrin_platform::record;
namespace log = tavrin_platform::log;
namespace uni = tavrin_platform::unicode;

namespace {

constexpr std::string_view kPluginStoreTarget = "tavrin::plugins";

const rec::Spec<Installed>& installed_spec() {
  // The spec is built on first use and deliberately never destroyed, so it stays usable while
  // other static objects are torn down. Reading and writing both go through it, so a new saved
  // field has to be added here as well as to the struct; making it required would reject files
  // written without it.
  static const auto& spec = *new auto(rec::Spec<Installed>::record("Installed")
                               .required("manifest", &Installed::manifest)
                               .required("source", &Installed::source)
                               .required("installed_at", &Installed::installed_at)
                               .defaulted("variables", &Installed::variables));
  return spec;
}

const rec::Spec<InstalledFile>& file_spec() {
  static const auto& spec = *new auto(rec::Spec<InstalledFile>::record("InstalledFile").defaulted("plugins", &InstalledFile::plugins));
  return spec;
}

Error os_error(std::string_view what, const fs::path& path, int err) {
  return Error{"Could not " + std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

// Moves a file that did not read out of the way of the next write, as
// "<name>.corrupt-<unix seconds>", so that nothing the user had is lost.
Result<void> keep_aside(const fs::path& path, const std::string& why) {
  // A second file kept within the same second gets a suffix: "installed.json.corrupt-1000", then
  // "installed.json.corrupt-1000-1". The test does not follow links, so a dangling link also
  // counts as a taken name; rename would otherwise replace it.
  const std::string base = path.string() + ".corrupt-" + std::to_string(config::now_unix());
  fs::path kept = base;
  std::error_code ec;
  for (int n = 1; fs::symlink_status(kept, ec).type() != fs::file_type::not_found; ++n) {
    kept = base + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    if (errno == ENOENT) return {};  // gone meanwhile: nothing to keep
    return os_error("keep aside", path, errno);
  }
  ::chmod(kept.c_str(), 0600);
  // The reason ends up in the log, so it must not quote a secret. That is why load records just a
  // position for secrets.json.
  log::warn(kPluginStoreTarget, "kept a plugin file that did not read aside",
            {{"file", path.string()}, {"kept", kept.string()}, {"error", why}});
  return {};
}

// Looks at the entry itself, so a dangling symbolic link counts as existing. load uses this to
// tell a file that is absent from one that is there but could not be read.
bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Turns the reader's exception into a Result, so load can branch on the outcome without a try
// block.
Result<InstalledFile> read_installed(std::string_view text) {
  try {
    return rec::from_text<InstalledFile>(text);
  } catch (const rec::Error& e) {
    return Error{e.what()};
  }
}

std::string write_installed(const InstalledFile& file) { return rec::to_pretty_text(file); }

std::vector<std::string> unset_required(const Manifest& manifest, const Values& values) {
  std::vector<std::string> out;
  for (const auto& v : manifest.variables) {
    // Presence is what counts: a variable whose value is an empty string is not reported as
    // missing.
    if (v.required && !values.contains(v.name)) out.push_back(v.name);
  }
  return out;
}

fs::path plugins_dir(const fs::path& home) { return home / "plugins"; }

Result<fs::path> plugin_dir(const fs::path& home, std::string_view id) {
  // The check comes before the join because an absolute path on the right of "/" would replace the
  // folder, and ".." would lead out of it.
  if (!is_plugin_id(id)) return Error{"Not a plugin id: " + uni::quoted(id)};
  return plugins_dir(home) / std::string(id);
}

Result<void> ensure_plugins_dir(const fs::path& home) {
  std::error_code ec;
  // The home folder is created first, with its parents, and an existing one is no error. The
  // private folder is then made inside it.
  fs::create_directories(home, ec);
  if (ec) return os_error("create the directory", home, ec.value());
  return config::create_private_dir(home, plugins_dir(home));
}

Store Store::load(const fs::path& home) {
  Store store;
  const fs::path dir = plugins_dir(home);

  const fs::path installed_path = dir / "installed.json";
  if (auto text = config::read_file(installed_path)) {
    auto file = read_installed(*text);
    if (file) {
      for (auto& entry : file->plugins) {
        // A skipped entry does not mark the file as unread. The next save therefore writes the
        // list without that entry and keeps no copy aside.
        if (!is_plugin_id(entry.manifest.id)) {
          log::warn(kPluginStoreTarget, "skipping an installed plugin whose id is not a plugin id",
                    {{"plugin", uni::quoted(entry.manifest.id)}});
          continue;
        }
        store.installed.push_back(std::move(entry));
      }
    } else {
      store.unread_installed_ = file.message();
    }
  } else if (exists_no_follow(installed_path)) {
    store.unread_installed_ = "the file could not be read";
  }

  const fs::path secrets_path = dir / "secrets.json";
  if (auto text = config::read_file(secrets_path)) {
    try {
      store.secrets = rec::from_text<config::PluginSecrets>(*text);
    } catch (const rec::Error& e) {
      // The message may quote a secret; only its place is told.
      store.unread_secrets_ = "does not read at line " + std::to_string(e.line()) + " column " +
                              std::to_string(e.column());
    }
    // Clears the raw text once the parse is over, whether it succeeded or failed, so that this
    // buffer does not keep the secrets in memory.
    keys::wipe(*text);
  } else if (exists_no_follow(secrets_path)) {
    store.unread_secrets_ = "the file could not be read";
  }
  return store;
}

Result<void> Store::save(const fs::path& home) {
  if (auto ok = ensure_plugins_dir(home); !ok) return ok;
  const fs::path dir = plugins_dir(home);

  // The reason is cleared after the move has succeeded. If the move fails, the save ends before
  // the write, the old file stays in place and the next save tries the move again.
  if (unread_installed_) {
    if (auto ok = keep_aside(dir / "installed.json", *unread_installed_); !ok) return ok;
    unread_installed_.reset();
  }
  const InstalledFile file{installed};
  if (auto ok = config::write_json_private(home, dir / "installed.json", file); !ok) return ok;

  if (unread_secrets_) {
    if (auto ok = keep_aside(dir / "secrets.json", *unread_secrets_); !ok) return ok;
    unread_secrets_.reset();
  }
  return config::write_json_private(home, dir / "secrets.json", secrets);
}

// The pointer leads into the vector, so adding or removing installed plugins can invalidate it.
// Callers should not keep it across such a change.
const Installed* Store::get(std::string_view id) const {
  for (const auto& e : installed) {
    if (e.manifest.id == id) return &e;
  }
  return nullptr;
}

// Casting const away is valid here because this overload runs on a non-const Store.
Installed* Store::get(std::string_view id) { return const_cast<Installed*>(std::as_const(*this).get(id)); }

std::optional<Json> Store::secret(std::string_view id, std::string_view key) const {
  const auto p = secrets.find(std::string(id));
  if (p == secrets.end()) return std::nullopt;
  const auto k = p->second.find(std::string(key));
  if (k == p->second.end()) return std::nullopt;
  return k->second;
}

void Store::set_secret(const std::string& id, const std::string& key, std::optional<Json> value) {
  // The [] creates the plugin's map when there is none, even if the call then just removes a key.
  auto& names = secrets[id];
  if (value) {
    names.insert_or_assign(key, std::move(*value));
  } else {
    names.erase(key);
  }
}

Values Store::values(std::string_view id) const {
  Values out;
  // Secrets are merged last and win over a plain variable of the same name: plain "a" and secret
  // "b" give "b". Sign-in records are JSON objects, so the string test keeps them out of the
  // values.
  if (const Installed* e = get(id)) out = e->variables;
  if (const auto p = secrets.find(std::string(id)); p != secrets.end()) {
    for (const auto& [key, value] : p->second) {
      if (value.is_string()) out.insert_or_assign(key, value.get<std::string>());
    }
  }
  return out;
}

bool Store::needs_sign_in(std::string_view id, const std::string& server_name, const ServerSpec& server,
                          const Values& values) const {
  const HttpServer* http = server.http();
  if (!http || !http->auth) return false;
  const OauthAuth* oauth = http->auth->oauth();
  if (!oauth) return false;
  // A token supplied through the plugin's variable replaces the browser or device sign-in.
  // Otherwise the mere presence of a record decides; its expiry is not looked at here.
  if (oauth->token_variable && values.contains(*oauth->token_variable)) return false;
  return !secret(id, "oauth:" + server_name).has_value();
}

model::PluginStatus Store::status_of(const Installed& entry) const {
  const Manifest& m = entry.manifest;
  model::PluginStatus status{m.id, m.name, m.description, m.version, m.icon, "ready", "Ready"};
  // The order sets the priority: an override hides everything else, missing variables come before
  // a missing sign-in, and "ready" is what remains. With A and B unset the detail reads "Needs A,
  // B".
  if (const auto o = overrides.find(m.id); o != overrides.end()) {
    status.state = o->second.state;
    status.detail = o->second.label;
    return status;
  }
  const Values vals = values(m.id);
  if (const auto missing = unset_required(m, vals); !missing.empty()) {
    status.state = "needs_setup";
    status.detail = "Needs ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i) status.detail += ", ";
      status.detail += missing[i];
    }
    return status;
  }
  for (const auto& [name, server] : m.servers) {
    // The first server lacking a sign-in decides the status, so a plugin with several shows them
    // one at a time. The server's name is added to the text when the plugin has more than one
    // server.
    if (needs_sign_in(m.id, name, server, vals)) {
      status.state = "needs_auth";
      status.detail = m.servers.size() < 2 ? "Sign in" : "Sign in to " + name;
      return status;
    }
  }
  return status;
}

std::vector<model::PluginStatus> Store::statuses() const {
  std::vector<model::PluginStatus> out;
  out.reserve(installed.size());
  for (const auto& e : installed) out.push_back(status_of(e));
  return out;
}

}  // namespace tavrin::plugins

namespace tavrin_platform::record {

using tavrin::plugins::Installed;
using tavrin::plugins::InstalledFile;

Installed Codec<Installed>::read(Value& v, const Context& c) {
  Installed out;
  tavrin::plugins::read_strict(tavrin::plugins::installed_spec(), out, v, c);
  return out;
}
void Codec<Installed>::write(Writer& w, const Installed& x) { tavrin::plugins::installed_spec().write(w, x); }

InstalledFile Codec<InstalledFile>::read(Value& v, const Context& c) {
  InstalledFile out;
  tavrin::plugins::read_strict(tavrin::plugins::file_spec(), out, v, c);
  return out;
}
void Codec<InstalledFile>::write(Writer& w, const InstalledFile& x) { tavrin::plugins::file_spec().write(w, x); }

}  // namespace tavrin_platform::record
