#include "platform/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <thread>

#include "platform/log.hpp"

namespace tavrin_platform::curl {

namespace {

constexpr std::string_view kLibraryLogTarget = "tavrin_platform::http";
// The library the program was built against (its soname, from the build).
constexpr const char* kSoname = TAVRIN_CURL_SONAME;

[[noreturn]] void missing(const std::string& why) {
  const std::string message = fmt::format("The HTTP library {} could not be loaded: {}", kSoname, why);
  log::error(kLibraryLogTarget, "loading the HTTP library", {{"library", kSoname}, {"error", why}});
  throw LibraryMissing(message);
}

template <class F>
void bind(void* handle, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (!slot) missing(fmt::format("it has no {}", name));
}

Functions load() {
  // Never unloaded: libcurl and the TLS library below it keep state in
  // their globals until the process ends.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    missing(why ? why : "unknown reason");
  }
  Functions f{};
  bind(handle, f.easy_init, "curl_easy_init");
  bind(handle, f.easy_cleanup, "curl_easy_cleanup");
  bind(handle, f.easy_setopt, "curl_easy_setopt");
  bind(handle, f.easy_getinfo, "curl_easy_getinfo");
  bind(handle, f.easy_pause, "curl_easy_pause");
  bind(handle, f.easy_strerror, "curl_easy_strerror");
  bind(handle, f.multi_init, "curl_multi_init");
  bind(handle, f.multi_cleanup, "curl_multi_cleanup");
  bind(handle, f.multi_add_handle, "curl_multi_add_handle");
  bind(handle, f.multi_remove_handle, "curl_multi_remove_handle");
  bind(handle, f.multi_perform, "curl_multi_perform");
  bind(handle, f.multi_info_read, "curl_multi_info_read");
  bind(handle, f.multi_poll, "curl_multi_poll");
  bind(handle, f.multi_wakeup, "curl_multi_wakeup");
  bind(handle, f.slist_append, "curl_slist_append");
  bind(handle, f.slist_free_all, "curl_slist_free_all");
  bind(handle, f.url, "curl_url");
  bind(handle, f.url_cleanup, "curl_url_cleanup");
  bind(handle, f.url_set, "curl_url_set");
  bind(handle, f.url_get, "curl_url_get");
  bind(handle, f.url_strerror, "curl_url_strerror");
  bind(handle, f.free_string, "curl_free");
  CURLcode (*global_init)(long) = nullptr;
  bind(handle, global_init, "curl_global_init");
  // On a thread of its own: the TLS library keeps per-thread error state
  // from its start-up, which it frees only when that thread ends.
  CURLcode rc = CURLE_OK;
  std::thread([&] { rc = global_init(CURL_GLOBAL_DEFAULT); }).join();
  if (rc != CURLE_OK) missing(fmt::format("its initialisation failed ({})", f.easy_strerror(rc)));
  return f;
}

}  // namespace

const Functions& library() {
  // A failed load leaves this unset, and the next call tries again.
  static const Functions loaded = load();
  return loaded;
}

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
  std::string s(out);
  lib_.free_string(out);
  return s;
}

}  // namespace tavrin_platform::curl
