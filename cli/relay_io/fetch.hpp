// Bringing an attachment's file to this Device: downloading it from the
// relay and opening it under the account key when it is not here yet.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "cli/model/body.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::files {

// The local path of the attachment's file, downloading it first when it is
// missing. Errors in this order: "no relay configured", "not paired", the
// account key's and the sign-in's, "the relay no longer has {name}", the
// relay client's, a ciphertext that does not open, the write. A cut or
// failed download leaves no file. `cancel` ends a download at once
// ("Operation aborted").
tavrin_platform::Task<tavrin_platform::Result<std::filesystem::path>> ensure_local(
    std::shared_ptr<app::App> app, model::Attachment attachment, tavrin_platform::CancellationToken cancel);

// Makes each attachment local in order; a failure is logged and the next
// one is tried.
tavrin_platform::Task<void> prefetch(std::shared_ptr<app::App> app, std::vector<model::Attachment> attachments,
                                     tavrin_platform::CancellationToken cancel);

}  // namespace tavrin::files
