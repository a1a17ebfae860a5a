// The TLS library (libssl and libcrypto), loaded when first called instead
// of with the program.
//
// Mapping and relocating the two libraries before `main` (each of their
// thousands of symbol bindings resolved at once) is the larger part of the
// daemon's start before its own code runs, and nothing on the way to the
// readiness line needs them: the first call is the TLS start that
// http::begin_tls_start runs on a thread of its own. The daemon's
// executable links, in their place, one small entry point per function it
// calls (tls_library.S, from tls_functions.inc); the first call of each
// loads both libraries (once, for every entry point), binds that entry
// point to the library's function and continues into it, and later calls
// jump straight there.
//
// They are still the system's shared libraries, found by their sonames as
// the loader would: libcurl, loaded later, uses the same copy, and an
// update of the system's libraries reaches the daemon at its next start.
// They are never unloaded. Where they cannot be loaded the process ends
// with the loader's message and status 127, as a start without them did.
//
// Only the daemon's executable is linked this way; the libraries and the
// tests link the TLS library as usual.
#pragma once

extern "C" {

// Loads the TLS library (once), stores the address of the function `name`
// in `slot` and returns it. Called by the entry points only.
void* tavrin_tls_bind(const char* name, void** slot);
}
