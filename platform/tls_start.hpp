// The start of the TLS library, which every HTTP client waits for when it
// is made (see http::Client), begun ahead of the first client so that it
// runs beside the rest of a start-up instead of inside it.
#pragma once

namespace tavrin_platform::http {

// Begins the start on a thread of its own; later calls do nothing. A
// client made later waits for it, so the order at exit stays that of a
// start made by the first client.
void begin_tls_start();

// Waits for the start, beginning it first when nothing has; at once when
// it is over. Any number of threads may wait at once.
void await_tls_start();

}  // namespace tavrin_platform::http
