// What the local WebSocket server needs of the application: the event
// broadcast, a fresh snapshot for a connection that fell behind, the watched
// chat to clear when a connection ends, and the method dispatcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/events/events.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::ws {

using tavrin_platform::Json;

// A method's outcome: its result value, or the error text sent to the app.
using Outcome = tavrin_platform::Result<Json>;

class Backend {
 public:
  virtual ~Backend() = default;

  // A receiver of every event emitted from now on.
  virtual tavrin_platform::BroadcastReceiver<events::Event> subscribe() = 0;
  // The text of the event "snapshot" (see snapshot_text in request.hpp):
  // the full picture, sent in place of lost events.
  virtual std::string snapshot_text() = 0;
  // Called with no chat when a connection ends.
  virtual void set_watched_chat(std::optional<std::string> chat_id) = 0;
  // Runs one request to completion; `params` is null when the request had none.
  virtual tavrin_platform::Task<Outcome> dispatch(std::string method, Json params) = 0;
  // Whether a request of `method` is answered at once: no store or other
  // blocking work and no wait. The connection then answers it itself,
  // before it reads its next frame, instead of starting a task for it.
  virtual bool answers_at_once(std::string_view method) const {
    (void)method;
    return false;
  }
  // Whether the result of `method` is written as text by dispatch_text
  // instead of as a value by dispatch: the same bytes, without the value
  // (a whole picture, say).
  virtual bool writes_text(std::string_view method) const {
    (void)method;
    return false;
  }
  // Runs a request of such a method: the text of its result, or the error
  // text sent to the app.
  virtual tavrin_platform::Task<tavrin_platform::Result<std::string>> dispatch_text(std::string method, Json params) {
    (void)params;
    co_return tavrin_platform::make_error("unknown method " + method);
  }
};

}  // namespace tavrin::ws
