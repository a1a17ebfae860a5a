// The processes below a process, read from /proc, for tests that check
// what a stopped daemon leaves running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin_test {

// Every process below `root`, from the parent links of /proc.
std::vector<pid_t> descendants(pid_t root);

// Ended: reaped, or a zombie that only its new parent has still to reap
// (the process that started it has exited, so that parent is init's).
bool gone(pid_t pid);

// The command line of a process, its arguments joined by spaces; empty
// when it is gone.
std::string command_line(pid_t pid);

// The processes below `root` once one of them runs `command` (its command
// line starts with it), looked at until it does; what is there when a
// minute passes first.
std::vector<pid_t> await_descendant(pid_t root, const std::string& command);

// Every live process whose command line starts with `command`, wherever
// it sits in the tree (one that outlived its parent hangs below init).
std::vector<pid_t> running(const std::string& command);

}  // namespace tavrin_test
