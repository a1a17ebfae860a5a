// libcurl, loaded when first needed instead of with the program.
//
// libcurl brings some thirty shared libraries of its own (LDAP, Kerberos,
// GnuTLS, SSH, RTMP...) that the dynamic loader would map and relocate
// before `main`, and whose pages would stay resident, in every process,
// including an idle daemon that never sends a request. Loaded with
// dlopen on first use, they cost that only once something goes out (or
// a URL is read the way requests read it).
//
// The library stays loaded until the process ends (it is never unloaded),
// so what libcurl and the TLS library keep in their globals stays
// reachable at exit.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin_platform::curl {

// libcurl could not be loaded or set up; the message names the library
// and the loader's reason.
class LibraryMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entry points of libcurl the program uses.
struct Functions {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free_string)(void*);  // curl_free
};

// The loaded and initialised library; the first call loads it. Throws
// LibraryMissing (and logs why) when it cannot be loaded or initialised;
// a later call tries again.
const Functions& library();

// Loads and initialises the library `soname` names (`library` loads the
// one the program was built against, once). Throws LibraryMissing.
Functions load_library(const std::string& soname);

// One URL as libcurl's parser reads it: the reading the requests get.
// Throws LibraryMissing when libcurl cannot be loaded.
class Url {
 public:
  Url();
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // False when libcurl could not make the handle (out of memory).
  bool valid() const { return handle_ != nullptr; }
  // Sets the whole URL (relative to the one set before, if any);
  // CURLUE_OUT_OF_MEMORY when the handle could not be made.
  CURLUcode set(const std::string& url, unsigned flags = 0);
  // One part of it; nullopt when it has none (or it cannot be read).
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const;

 private:
  const Functions& lib_;
  CURLU* handle_;
};

}  // namespace tavrin_platform::curl
