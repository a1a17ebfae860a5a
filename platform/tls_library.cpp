#include "platform/tls_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

struct Handles {
  void* ssl = nullptr;
  void* crypto = nullptr;
};

// Ends the process the way the loader ends one whose libraries are missing:
// an entry point has no way to report a failure to its caller.
[[noreturn]] void fail(const char* what, const char* name) {
  const char* why = ::dlerror();
  std::fprintf(stderr, "tavrin: %s %s: %s\n", what, name, why ? why : "unknown reason");
  std::fflush(stderr);
  ::_exit(127);
}

void* open_library(const char* soname) {
  // Never unloaded: the TLS library keeps state in its globals (and its
  // clean-up at exit) until the process ends.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) fail("cannot load", soname);
  return handle;
}

const Handles& handles() {
  static std::once_flag once;
  static Handles h;
  std::call_once(once, [] {
    h.crypto = open_library(TAVRIN_CRYPTO_SONAME);
    h.ssl = open_library(TAVRIN_SSL_SONAME);
  });
  return h;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* tavrin_tls_bind(const char* name, void** slot) {
  const Handles& h = handles();
  void* address = ::dlsym(h.ssl, name);
  if (!address) address = ::dlsym(h.crypto, name);
  if (!address) fail("the TLS library has no", name);
  // Another thread may be jumping through the slot meanwhile: the store is
  // of one aligned word, and either value leads to the same function.
  __atomic_store_n(slot, address, __ATOMIC_RELEASE);
  return address;
}
