// Reading the avatar of a bot method: the image is stored before the rest
// of the request is read; its blob for the other Devices goes with the
// bot's commit.
#pragma once

#include <optional>

#include <vector>

#include "cli/model/body.hpp"
#include "cli/model/outbox_item.hpp"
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
  // The image's blob for the other Devices, queued with the bot's change.
  std::vector<app::OutboxItem> blobs;
};

// "avatar" absent keeps the avatar, null removes it; otherwise the value is
// a file to attach, which must be an image.
tavrin_platform::Result<AvatarChange> store_avatar(app::App& app, const tavrin_platform::Json& params);

}  // namespace tavrin::api
