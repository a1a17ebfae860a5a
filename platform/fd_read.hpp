// Reading an open descriptor to its end.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin_platform {

// Reads everything left in `fd` into `out` from byte `at` on, retrying
// interrupted reads; `out` then ends at the last byte read (what it held
// past `at` is overwritten). The bytes go straight into the string: its
// size is first grown to `at + room` (never shrunk, so a string reused for
// files of about one size is zero-filled only where it grows) and doubled
// whenever a read fills it. `room` is best the bytes left and one more, so
// that the read which fills them also meets the end. Returns 0 at the end
// of the file, or the errno of the failed read (what was read before it
// stays in `out`). With `wipe`, a room outgrown is cleared before it is
// let go, for files that hold secrets.
int read_to_end_at(int fd, std::string& out, std::size_t at, std::size_t room, bool wipe = false);

// Appends everything left in `fd` to `out`, as above, with the room what
// is left of a regular file asks for.
int read_to_end(int fd, std::string& out, bool wipe = false);

// The same, but over what `out` held, from its start: a string reused for
// many files keeps its room.
int read_over(int fd, std::string& out, bool wipe = false);

}  // namespace tavrin_platform
