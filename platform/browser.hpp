// Opens a sign-in page in the user's default browser.
#pragma once

#include <string>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::browser {

// Starts `xdg-open` with the URL as its one argument (no shell, output
// discarded). Only http and https URLs are opened. Fails with "Cannot open
// the browser: {}" when the program cannot be started or reports failure
// within a few seconds; a program still running then counts as opened.
tavrin_platform::Task<tavrin_platform::Result<void>> open_url(std::string url);

// Whether the URL is one the opener will hand to the system.
bool is_openable(std::string_view url);

}  // namespace tavrin_platform::browser
