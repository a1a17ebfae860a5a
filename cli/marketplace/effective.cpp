/*
 * Layers a configured remote index over the built-in one and refreshes installed plugins from the
 * result. index() picks the URL with remote_url(), takes the copy in RemoteCache while it is
 * fresh, and otherwise awaits fetch(), which checks the URL, sends the request and gives the body
 * to parse(). The merged plugins then go to the refresh in two groups, according to whether their
 * id came from the remote document. The cache is state shared between calls and is touched here
 * only under its mutex; install_remote_cache() sets up the slot that remote_cache() reads.
 */
#include "cli/marketplace/effective.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <set>

#include "cli/app/app.hpp"
#include "cli/plugin_store/operations.hpp"
#include "platform/curl_library.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::marketplace {

namespace http = tavrin_platform::http;
namespace log = tavrin_platform::log;
namespace uni = tavrin_platform::unicode;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

constexpr std::string_view kMarketplaceEffectiveTarget = "tavrin::marketplace";
// 8u << 20 is 8,388,608 bytes (8 MiB), the limit given to read_all() for the response body.
constexpr std::size_t kMaxIndexBytes = 8u << 20;

bool blank(std::string_view text) { return uni::trim(text).empty(); }

// The scheme and host as libcurl reads the URL, so the check sees the
// same host the request goes to.
struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> url_parts(const std::string& url) {
  tavrin_platform::curl::Url u;
  if (u.set(url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return UrlParts{uni::to_lower(*scheme), uni::to_lower(*host)};
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

std::optional<std::string> remote_url(const config::Settings& settings) {
  if (settings.marketplace_url) {
    if (blank(*settings.marketplace_url)) return std::nullopt;
    return settings.marketplace_url;
  }
  const char* env = std::getenv("TAVRIN_MARKETPLACE_URL");
  if (env && !blank(env)) return std::string(env);
  return std::nullopt;
}

Result<void> check_remote_url(const std::string& url) {
  const auto parts = url_parts(url);
  if (!parts) return Error{"The marketplace URL is not a valid URL"};
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return Error{"The marketplace index is fetched only over https, or over http from this machine"};
}

Task<Result<Index>> fetch(http::Client& client, std::string url, tavrin_platform::CancellationToken cancel) {
  if (auto allowed = check_remote_url(url); !allowed) co_return allowed.error();
  std::string body;
  try {
    http::Request request;
    request.url = url;
    request.header("Accept", "application/json");
    http::Response response = co_await client.send(std::move(request), cancel);
    // A 301 or 304 ends here as an error as well, and its body is not read.
    if (response.status() < 200 || response.status() > 299) {
      co_return Error{"The marketplace answered with status " + std::to_string(response.status())};
    }
    body = co_await response.read_all(kMaxIndexBytes);
  } catch (const http::HttpError& e) {
    co_return Error{e.what()};
  }
  co_return parse(body);
}

RemoteCache& remote_cache(app::App& app) { return app.slot<RemoteCache>(); }

tavrin_platform::Result<void> install_remote_cache(app::App& app) {
  app.install<RemoteCache>();
  return {};
}

Task<Index> index(app::App& app, tavrin_platform::CancellationToken cancel, Clock now) {
  if (!now) now = config::now_secs;
  // Held by value across the await below, so the client id and the URL come from the same
  // settings.
  const config::Settings settings = app.settings();
  Index merged = bundled(settings.github_client_id.value_or(""));
  const auto url = remote_url(settings);
  if (!url) {
    (void)plugins::refresh_installed(app, merged.plugins, plugins::IndexOrigin::BuiltIn);
    co_return merged;
  }

  auto& cached = remote_cache(app);
  std::optional<Index> remote;
  {
    // The scope ends before the co_await, since a std::mutex must be unlocked by the thread that
    // locked it and a coroutine may resume on another. Two callers can therefore both find the
    // copy stale and both fetch; the later store wins.
    std::lock_guard lock(cached.mu);
    const auto& cache = cached.fetched;
    // With a fetch at 1000, a call at 4599 still uses the copy and one at 4600 fetches again. The
    // entry is copied out because the merge below moves from `remote`.
    if (cache && now() - cache->first < kRemoteIndexTtlSeconds) remote = cache->second;
  }
  if (!remote) {
    const auto client = app.http_client();
    auto fetched = co_await fetch(*client, *url, cancel);
    if (fetched) {
      const double fetched_at = now();
      std::lock_guard lock(cached.mu);
      cached.fetched.emplace(fetched_at, *fetched);
      remote = std::move(*fetched);
    } else {
      log::warn(kMarketplaceEffectiveTarget, "fetching the marketplace index", {{"error", fetched.message()}, {"url", *url}});
      // An empty index lets the merge go on with nothing to add. The cache is left as it was, so
      // the next call tries the fetch again.
      remote.emplace();
    }
  }

  std::set<std::string> remote_ids;
  // Collected before the merge, which moves the entries out of `remote`.
  for (const auto& m : remote->plugins) remote_ids.insert(m.id);
  merged.merge(std::move(*remote));

  // A fetched entry may not change an installed plugin's servers; the
  // built-in ones may.
  std::vector<plugins::Manifest> built_in;
  std::vector<plugins::Manifest> fetched;
  // An id in both documents counts as fetched, because the merge put the remote entry in its
  // place: built-in a, b with remote b, c gives built_in {a} and fetched {b, c}.
  for (const auto& m : merged.plugins) (remote_ids.count(m.id) ? fetched : built_in).push_back(m);
  (void)plugins::refresh_installed(app, built_in, plugins::IndexOrigin::BuiltIn);
  if (!fetched.empty()) (void)plugins::refresh_installed(app, fetched, plugins::IndexOrigin::Remote);
  co_return merged;
}

}  // namespace tavrin::marketplace
