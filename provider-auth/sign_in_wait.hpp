// The waiting task of one browser sign-in: started under its own guard, so
// that every way out of the sign-in stops it and closes its listener.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"
#include "provider-auth/browser_opener.hpp"

namespace tavrin_provider_auth {

// The authorization code, or the failure message that ends the sign-in.
using Outcome = tavrin_platform::Result<std::string>;

// A task's outcome in a default-constructible box, as spawning needs.
tavrin_platform::Task<std::optional<Outcome>> boxed_outcome(tavrin_platform::Task<Outcome> task);

class SignInWait {
 public:
  // Spawns `start(token)` on `ex`; the token fires with `cancel` and when
  // this object is dropped, and the started wait must end when it fires.
  template <class Start>
  SignInWait(tavrin_platform::Executor ex, const tavrin_platform::CancellationToken& cancel, Start&& start)
      : guard_(cancel.child()), handle_(tavrin_platform::spawn(ex, boxed_outcome(start(guard_.token())))) {}

  // Opens the browser (not when `cancel` has fired) and waits for the task:
  // the code, or the message that ends the sign-in (the opener's failure
  // first). The task has ended, and its listener is closed, on return.
  tavrin_platform::Task<Outcome> open_and_wait(const BrowserOpener& open, std::string url,
                                               tavrin_platform::CancellationToken cancel);

 private:
  tavrin_platform::AbortOnDrop guard_;
  tavrin_platform::JoinHandle<std::optional<Outcome>> handle_;
};

}  // namespace tavrin_provider_auth
