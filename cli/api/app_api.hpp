// The operations of the application state that the local API methods
// built so far call, under the application's own names.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin::api {

using tavrin_platform::Json;

class AppApi {
 public:
  virtual ~AppApi() = default;

  virtual bool has_identity() const = 0;
  virtual bool is_identity_device() const = 0;
  virtual std::optional<std::string> this_device_id() const = 0;
  // The relay URL in force (the environment outranks the settings file).
  virtual std::optional<std::string> relay_url() const = 0;
  virtual bool relay_connected() const = 0;
  virtual bool relay_update_required() const = 0;
  // The current relay problem record, or null.
  virtual Json relay_error() const = 0;

  // Refills the process-wide bot-name cache from the roster.
  virtual void prime_names() = 0;
  virtual Json snapshot() = 0;
  virtual void wake_sync() = 0;
  virtual tavrin_platform::Result<void> set_relay_url(std::optional<std::string> url) = 0;
  virtual void set_watched_chat(std::optional<std::string> chat_id) = 0;
  virtual tavrin_platform::Result<void> rename_device(const std::string& name) = 0;
};

}  // namespace tavrin::api
