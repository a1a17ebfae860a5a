#include "cli/app/services.hpp"

#include "cli/app/app.hpp"
#include "cli/crypto.hpp"
#include "agent/tools/bash_session.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <map>

