// Running a helper program to its end for what it prints: a listing or a
// query whose output is read whole, bounded, and given up on cancellation.
#pragma once

#include <cstddef>
#include <string>

#include "platform/cancel.hpp"
#include "platform/child_process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::child_process {

struct Output {
  ExitStatus status;
  std::string out;   // what it wrote to its standard output
  bool cut = false;  // it wrote more than the limit and was killed
};

// Runs `options` (its standard input and error the null device, its output
// a pipe read here) in a process group of its own and waits for its end.
// Past `limit` bytes of output the group is killed and `cut` set. Fails
// when the program cannot start, and when `cancel` fires (the group is
// killed and reaped first).
Task<Result<Output>> run_for_output(SpawnOptions options, std::size_t limit, CancellationToken cancel);

}  // namespace tavrin_platform::child_process
