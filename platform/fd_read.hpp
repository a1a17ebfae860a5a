// Reading an open descriptor to its end.
#pragma once

#include <string>

namespace tavrin_platform {

// Appends everything left in `fd` to `out`, retrying interrupted reads.
// Returns 0 at the end of the file, or the errno of the failed read (what
// was read before it stays in `out`). With `wipe`, the bounce buffer is
// cleared afterwards, for files that hold secrets.
int read_to_end(int fd, std::string& out, bool wipe = false);

}  // namespace tavrin_platform
