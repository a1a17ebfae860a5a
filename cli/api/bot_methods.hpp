// Reading the avatar of a bot method: the image is stored and queued for
// the other Devices before the rest of the request is read.
#pragma once

#include <optional>

#include "cli/model/body.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::api {

struct AvatarChange {
  enum class Kind { Keep, Remove, Set };
  Kind kind = Kind::Keep;
  model::Attachment avatar;  // for Set
};

// "avatar" absent keeps the avatar, null removes it; otherwise the value is
// a file to attach, which must be an image.
tavrin_platform::Result<AvatarChange> store_avatar(app::App& app, const tavrin_platform::Json& params);

}  // namespace tavrin::api
