// Every shared data record in one include.
#pragma once

#include "cli/model/auto_review.hpp"
#include "cli/model/body.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/device.hpp"
#include "cli/model/job.hpp"
#include "cli/model/live_turn.hpp"
#include "cli/model/message.hpp"
#include "cli/model/request.hpp"
#include "cli/model/routine.hpp"
