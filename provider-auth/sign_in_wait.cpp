#include "provider-auth/sign_in_wait.hpp"

#include "provider-auth/callback_pages.hpp"

namespace tavrin_provider_auth {

using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

Task<std::optional<Outcome>> boxed_outcome(Task<Outcome> task) { co_return co_await std::move(task); }

Task<Outcome> SignInWait::open_and_wait(const BrowserOpener& open, std::string url,
                                        tavrin_platform::CancellationToken cancel) {
  Result<void> opened = Error{std::string(kSignInCancelled)};
  if (!cancel.is_cancelled()) opened = co_await open(std::move(url));
  // A failed open stops the wait at once; it is still awaited so that its
  // listener is closed before the sign-in returns.
  if (!opened) guard_.abort();
  Outcome code = Error{std::string(kSignInCancelled)};
  try {
    auto boxed = co_await handle_.join();
    if (boxed) code = std::move(*boxed);
  } catch (const std::exception& e) {
    code = Error{e.what()};
  }
  if (!opened) co_return opened.error();
  if (code && cancel.is_cancelled()) co_return Error{std::string(kSignInCancelled)};
  co_return code;
}

}  // namespace tavrin_provider_auth
