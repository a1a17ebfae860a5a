// Building the one App at start-up from the data directory.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/app/app.hpp"

namespace tavrin::app {

namespace fs = std::filesystem;
using tavrin_platform::Error;

namespace {

// Files of an earlier storage layout, deleted when they are regular files.
constexpr const char* kLegacyFiles[] = {"state.json", "transcript.sqlite3", "transcript.sqlite3-wal",
                                        "transcript.sqlite3-shm"};
constexpr const char* kLockFile = "serve.lock";

Result<void> prepare_home(const fs::path& home) {
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return Error{"creating " + home.string() + ": " + ec.message()};
  (void)fs::status(home, ec);
  if (ec) return Error{"reading " + home.string() + ": " + ec.message()};
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Error{"setting the mode of " + home.string() + ": " + ec.message()};
  for (const char* name : kLegacyFiles) {
    const auto path = home / name;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    if (!fs::remove(path, ec) && ec) return Error{"deleting " + path.string() + ": " + ec.message()};
  }
  return {};
}

// An exclusive, non-blocking flock on the lock file, kept open by the App.
Result<int> lock_home(const fs::path& home) {
  const auto path = home / kLockFile;
  // Never through a link: a dangling one would create its target wherever
  // it points, outside the data directory.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP)
    return Error{path.string() + " is a symbolic link; move it away or replace it with the file itself"};
  if (fd < 0) return Error{"opening " + path.string() + ": " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Error{"Another tavrin serve is already using the data directory " + home.string() +
                   ". Stop it first."};
    return Error{"locking " + path.string() + ": " + std::strerror(err)};
  }
  return fd;
}

template <class F>
auto store_step(const char* what, F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return Error{std::string(what) + ": " + e.what()};
  }
}

}  // namespace

App::App(Token, config::Config config)
    : config_(std::move(config)), store_(local_store::LocalStore::open(config_.home / "tavrin.sqlite3")) {}

App::~App() {
  if (has_unsaved()) save_before_exit();
  events_.close();
  if (home_lock_fd_ >= 0) ::close(home_lock_fd_);
}

Result<std::shared_ptr<App>> App::load(config::Config config, LoadOptions options) {
  const fs::path home = config.home;
  if (auto r = prepare_home(home); !r) return r.error();

  int lock_fd = -1;
  if (options.exclusive) {
    auto fd = lock_home(home);
    if (!fd) return fd.error();
    lock_fd = *fd;
  }
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } fd_guard{lock_fd};

  auto settings = config::Settings::load(home);
  auto identity = config::read_key_file<keys::IdentityFile>(home / "identity.json");
  auto machine = config::read_key_file<keys::MachineFile>(home / "machine.json");
  auto creds = credentials::Credentials::load(home);
  auto plugin_store = plugins::Store::load(home);

  // The store is opened by the constructor; its failure is a load failure.
  auto app_r = store_step("opening the local store", [&] { return std::make_shared<App>(Token{}, config); });
  if (!app_r) return app_r.error();
  std::shared_ptr<App> app = std::move(*app_r);

  auto loaded = store_step("loading the saved state", [&] { return app->store_.load_state(); });
  if (!loaded) return loaded.error();
  State state = std::move(*loaded);
  for (auto& bot : state.bots) bot.normalize_description();
  std::vector<std::string> chat_ids;
  chat_ids.reserve(state.chats.size());
  for (const auto& c : state.chats) chat_ids.push_back(c.id);
  auto retained = store_step("dropping the history of deleted chats", [&] {
    app->store_.retain_chats(chat_ids);
    return true;
  });
  if (!retained) return retained.error();
  state.machine_blob_hash.reset();
  // The subsystems' parts, in the caller's order. Nothing but this load
  // has the App yet, so the slots fill without a lock and are read without
  // one from here on.
  for (const auto& install : options.installers) {
    if (auto installed = install(*app); !installed) return installed.error();
  }
  app->slots_.seal();

  auto http = store_step("building the HTTP client", [] {
    tavrin_platform::http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(60);
    return std::make_shared<tavrin_platform::http::Client>(opts);
  });
  if (!http) return http.error();
  auto relay_http = store_step("building the relay client", [&] { return app->relay_.http_client(); });
  if (!relay_http) return relay_http.error();

  app->settings_ = std::move(settings);
  app->identity_ = std::move(identity);
  app->machine_ = std::move(machine);
  app->credentials_ = std::move(creds);
  app->plugins_ = std::move(plugin_store);
  app->state_ = std::move(state);
  app->http_ = std::move(*http);
  app->home_lock_fd_ = lock_fd;
  lock_fd = -1;

  app->save_state_now();
  return app;
}

}  // namespace tavrin::app
