// The Runner's side of the requests between Devices: each pulled request is
// done by its verb and answered with a response sealed to the asking
// Device, and its blob is deleted from the relay.
//
// Safeguards: a request id is served once (the relay chooses blob ids, so a
// copy under a new blob id is caught only here); typing, stopping and
// permission answers older than two minutes are refused, since the asker
// gave up long ago and the command or question may have moved on. A request
// that is dropped or refused is neither done nor answered; a warning names
// its verb and its blob is deleted. Nothing the request carries (typed
// text, memory text) and nothing answered is logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cli/model/request.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::requests {

inline constexpr std::chrono::seconds kStaleAfter{120};

// The work of one verb on this Device, as a request from another Device
// asks it; an unknown verb gives "Unknown request {verb}".
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::Json>> answer(app::App& app, std::string verb,
                                                                             tavrin_platform::Json body);

// Serves one request to its end: checks, work, sealed response, deletion
// of the consumed blob.
tavrin_platform::Task<void> serve_now(std::shared_ptr<app::App> app, model::Request request, std::string blob_id);

// The applier's entry: starts `serve_now` in a task of its own and returns
// at once, so that pulling goes on.
void serve(std::shared_ptr<app::App> app, model::Request request, std::string blob_id, tavrin_platform::Executor ex);

}  // namespace tavrin::requests
