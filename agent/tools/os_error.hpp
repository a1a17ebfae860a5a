#pragma once

#include <string>

namespace tavrin_agent::tools {

// The text shown to a model for a failed system call: the system's own
// description followed by the error number, e.g.
// "No such file or directory (os error 2)". Built from the error number so it
// reads the same whichever library call failed.
std::string os_error_text(int error_number);

}  // namespace tavrin_agent::tools
