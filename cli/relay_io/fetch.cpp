/*
 * Makes an attachment available as a local file. A file already present is returned at once;
 * otherwise it is downloaded with a relay token, decrypted under the account key and written to
 * its place. Relay errors and cancellation are thrown inside the download and become error results
 * at its caller, so prefetching can log a failure and go on.
 */
#include "cli/relay_io/fetch.hpp"

#include <fmt/format.h>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/files/attachments.hpp"
#include "cli/relay/relay.hpp"
#include "cli/relay_io/registration.hpp"
#include "platform/log.hpp"

namespace tavrin::files {

namespace fs = std::filesystem;
namespace log = tavrin_platform::log;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

// The download and its opening; throws what the relay client throws.
Task<Result<fs::path>> download(std::shared_ptr<app::App> app, model::Attachment attachment,
                                CancellationToken cancel) {
  const fs::path home = app->config().home;
  auto relay = app->relay_url();
  if (!relay) co_return Error{"no relay configured"};
  auto machine = app->machine_file();
  if (!machine) co_return Error{"not paired"};
  auto key = machine->dek();
  if (!key) co_return key.error();
  const std::string token = co_await sync::token_or_register(*app, *relay, cancel);
  auto body = co_await app->relay().get_file(*relay, token, attachment.id, cancel);
  // An empty result means the relay has no such file; other relay failures arrive as exceptions.
  if (!body) {
    keys::wipe(*key);
    co_return Error{"the relay no longer has " + attachment.name};
  }
  auto plain = crypto::decrypt(*key, model::blob_kind::kFile, *body);
  // Decryption was the key's last use, so it is wiped before the result is checked and a failed
  // opening wipes it too.
  keys::wipe(*key);
  // Gives up the ciphertext before the write, so a large file is not held in memory twice for
  // longer than needed.
  body->clear();
  body->shrink_to_fit();
  if (!plain) co_return plain.error();
  auto written = write_local(home, attachment.id, crypto::as_text(*plain));
  if (!written) co_return written.error();
  // Dereferenced without a check because ensure_local has already rejected ids that have no local
  // path.
  co_return *local_path(home, attachment.id);
}

}  // namespace

Task<Result<fs::path>> ensure_local(std::shared_ptr<app::App> app, model::Attachment attachment,
                                    CancellationToken cancel) {
  const fs::path home = app->config().home;
  auto path = local_path(home, attachment.id);
  // An id that could name another path, or another relay address, is a
  // file that cannot be fetched.
  if (!path) co_return Error{fmt::format("{} is not an attachment id", attachment.id)};
  if (is_local(home, attachment.id)) co_return *path;
  // Tested after the local lookup, so a cancelled call still returns a file that is already here.
  if (cancel.is_cancelled()) co_return Error{"Operation aborted"};
  try {
    // Awaited inside the try, so that exceptions from the download are caught here.
    co_return co_await download(app, std::move(attachment), cancel);
  } catch (const relay::RelayError& e) {
    // A cancelled transfer can also surface as a relay error; the token decides which message is
    // given.
    if (cancel.is_cancelled()) co_return Error{"Operation aborted"};
    co_return Error{e.message()};
  } catch (const tavrin_platform::Cancelled& e) {
    co_return Error{e.what()};
  }
}

Task<void> prefetch(std::shared_ptr<app::App> app, std::vector<model::Attachment> attachments,
                    CancellationToken cancel) {
  for (auto& a : attachments) {
    if (is_local(app->config().home, a.id)) continue;
    // Copied first, because the attachment is moved away before the log line needs its name. After
    // a cancel the loop still visits the rest, but each missing file fails without a download.
    const std::string name = a.name;
    auto got = co_await ensure_local(app, std::move(a), cancel);
    if (!got) log::warn("tavrin::files", "fetching an attachment", {{"error", got.message()}, {"name", name}});
  }
}

}  // namespace tavrin::files
