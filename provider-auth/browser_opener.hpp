// How a sign-in opens its authorize page: a function given the URL that
// gives nothing, or the failure message that ends the sign-in.
#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_provider_auth {

using BrowserOpener = std::function<tavrin_platform::Task<tavrin_platform::Result<void>>(std::string url)>;

}  // namespace tavrin_provider_auth
