// The part of the application state that the sign-ins, the token sources
// and provider construction use: the credential record behind its lock,
// the one way to change it, and the process's shared HTTP client. The
// application state implements it; tests use a fake.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "cli/config/credentials.hpp"
#include "cli/model/provider_kinds.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/task_group.hpp"

namespace tavrin::app {

class CredentialHost {
 public:
  using Edit = std::function<void(credentials::Credentials&)>;
  using Read = std::function<void(const credentials::Credentials&)>;

  virtual ~CredentialHost() = default;

  // Runs `read` under the credential lock; keep it short and synchronous
  // (copy what is needed).
  virtual void read_credentials(const Read& read) const = 0;

  // Applies the edit to the kind's entry and stamps the kind's change time
  // under the lock, then saves credentials.json (its failure is returned,
  // and then nothing is pushed or announced), pushes the record to the
  // other Devices and announces the change.
  virtual tavrin_platform::Result<void> update_credentials(std::string_view kind, const Edit& edit) = 0;

  // The HTTP client the whole process sends through.
  virtual std::shared_ptr<tavrin_platform::http::Client> http_client() const = 0;

  // The owner of the background requests made for the credentials (a
  // revocation after a disconnect).
  virtual tavrin_platform::TaskGroup& tasks() = 0;

  // One lock per sign-in kind, shared by every client of that kind, so a
  // refresh token is never spent twice.
  tavrin_platform::AsyncMutex renewal_lock(std::string_view kind) const {
    return model::is_kind(kind, "grok") ? grok_renewal_ : chatgpt_renewal_;
  }

 private:
  tavrin_platform::AsyncMutex grok_renewal_;
  tavrin_platform::AsyncMutex chatgpt_renewal_;
};

}  // namespace tavrin::app
