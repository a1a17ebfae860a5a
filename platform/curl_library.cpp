/*
 * Opens libcurl at run time, fills a table of function pointers from it and initialises it, so
 * that callers reach libcurl through the table instead of linking to it. Every failure on the way
 * logs and throws LibraryMissing, so a table that is returned is complete and ready. One table is
 * shared by the whole process, and each Url keeps a reference to it for its parse calls.
 */
#include "platform/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <thread>

#include "platform/log.hpp"

namespace tavrin_platform::curl {

namespace {

constexpr std::string_view kLibraryLogTarget = "tavrin_platform::http";
[[noreturn]] void missing(const std::string& soname, const std::string& why) {
  const std::string message = fmt::format("The HTTP library {} could not be loaded: {}", soname, why);
  log::error(kLibraryLogTarget, "loading the HTTP library", {{"library", soname}, {"error", why}});
  throw LibraryMissing(message);
}

}  // namespace

Functions load_library(const std::string& soname) {
  // Never unloaded: libcurl and the TLS library below it keep state in
  // their globals until the process ends.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    missing(soname, why ? why : "unknown reason");
  }
  // The slot's own type gives the cast, so nothing checks a name against its signature: each name
  // below must be paired with the slot declared for it.
  auto bind = [&]<class F>(F& slot, const char* name) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (!slot) missing(soname, fmt::format("it has no {}", name));
  };
  Functions f{};
  bind(f.easy_init, "curl_easy_init");
  bind(f.easy_cleanup, "curl_easy_cleanup");
  bind(f.easy_reset, "curl_easy_reset");
  bind(f.easy_setopt, "curl_easy_setopt");
  bind(f.easy_getinfo, "curl_easy_getinfo");
  bind(f.easy_pause, "curl_easy_pause");
  bind(f.easy_strerror, "curl_easy_strerror");
  bind(f.multi_init, "curl_multi_init");
  bind(f.multi_cleanup, "curl_multi_cleanup");
  bind(f.multi_add_handle, "curl_multi_add_handle");
  bind(f.multi_remove_handle, "curl_multi_remove_handle");
  bind(f.multi_perform, "curl_multi_perform");
  bind(f.multi_info_read, "curl_multi_info_read");
  bind(f.multi_poll, "curl_multi_poll");
  bind(f.multi_wakeup, "curl_multi_wakeup");
  bind(f.slist_append, "curl_slist_append");
  bind(f.slist_free_all, "curl_slist_free_all");
  bind(f.url, "curl_url");
  bind(f.url_cleanup, "curl_url_cleanup");
  bind(f.url_set, "curl_url_set");
  bind(f.url_get, "curl_url_get");
  bind(f.url_strerror, "curl_url_strerror");
  bind(f.free_string, "curl_free");
  CURLcode (*global_init)(long) = nullptr;
  bind(global_init, "curl_global_init");
  // On a thread of its own: the TLS library keeps per-thread error state
  // from its start-up, which it frees only when that thread ends.
  CURLcode rc = CURLE_OK;
  // The join comes before `rc` is read and before the captured locals go out of scope.
  std::thread([&] { rc = global_init(CURL_GLOBAL_DEFAULT); }).join();
  // Initialisation comes after the binding because this message already needs `easy_strerror`.
  if (rc != CURLE_OK) missing(soname, fmt::format("its initialisation failed ({})", f.easy_strerror(rc)));
  return f;
}

// Threads that make the first call together wait for a single load, as the language guarantees for
// a local static.
const Functions& library() {
  // A failed load leaves this unset, and the next call tries again.
  static const Functions loaded = load_library(TAVRIN_CURL_SONAME);
  return loaded;
}

// `lib_` must stay declared before `handle_`: members are initialised in that order, and making
// the handle reads `lib_`.
Url::Url() : lib_(library()), handle_(lib_.url()) {}

Url::~Url() { lib_.url_cleanup(handle_); }

CURLUcode Url::set(const std::string& url, unsigned flags) {
  if (!handle_) return CURLUE_OUT_OF_MEMORY;
  return lib_.url_set(handle_, CURLUPART_URL, url.c_str(), flags);
}

std::optional<std::string> Url::get(CURLUPart part, unsigned flags) const {
  char* out = nullptr;
  if (!handle_) return std::nullopt;
  if (lib_.url_get(handle_, part, &out, flags) != CURLUE_OK || !out) {
    lib_.free_string(out);
    return std::nullopt;
  }
  // The text is libcurl's allocation, so it is copied first and then given back through curl_free.
  std::string s(out);
  lib_.free_string(out);
  return s;
}

}  // namespace tavrin_platform::curl
