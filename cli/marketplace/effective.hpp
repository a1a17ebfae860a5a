// The index in force: the built-in one merged with the remote index when a
// URL is configured. The remote document is fetched at most once an hour
// while fetches succeed (the application keeps the copy), and every build
// of the index refreshes the plugins installed from the marketplace.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cli/config/config.hpp"
#include "cli/marketplace/index.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin_platform::http {
class Client;
}

namespace tavrin::marketplace {

inline constexpr double kRemoteIndexTtlSeconds = 3600;

// The remote index URL: the setting when it is present (none when it is
// blank, and then the environment is not read), else
// TAVRIN_MARKETPLACE_URL when it is not blank; the text is kept untrimmed.
std::optional<std::string> remote_url(const config::Settings& settings);

// A fetched index decides what runs on this Device, so it is read only
// over https, or over http from this machine itself (127.0.0.0/8, ::1,
// "localhost"); anything else is refused before a request is made.
tavrin_platform::Result<void> check_remote_url(const std::string& url);

// GETs and reads a remote index document; no redirect is followed.
tavrin_platform::Task<tavrin_platform::Result<Index>> fetch(tavrin_platform::http::Client& client, std::string url,
                                                            tavrin_platform::CancellationToken cancel = {});

// Unix seconds; the process clock unless a test gives its own.
using Clock = std::function<double()>;

// The remote index last fetched, with the Unix seconds of its fetch, in the
// App's slot for it.
struct RemoteCache {
  std::mutex mu;
  std::optional<std::pair<double, Index>> fetched;
};
RemoteCache& remote_cache(app::App& app);
tavrin_platform::Result<void> install_remote_cache(app::App& app);

// The effective index; never fails (a failed fetch is logged as a warning
// and the built-in index stands alone). `app` must outlive the call.
tavrin_platform::Task<Index> index(app::App& app, tavrin_platform::CancellationToken cancel = {}, Clock now = {});

}  // namespace tavrin::marketplace
