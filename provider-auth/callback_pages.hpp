// The pages a browser is shown at the end of a sign-in, each the whole body
// of an answer from a loopback callback server.
#pragma once

#include <string_view>

namespace tavrin_provider_auth {

inline constexpr std::string_view kGrokSuccessPage =
    "<html><body style=\"font-family:-apple-system\"><h2>Signed in to Grok</h2>"
    "<p>You can close this window and return to Tavrin.</p></body></html>";
inline constexpr std::string_view kChatGptSuccessPage =
    "<html><body style=\"font-family:-apple-system\"><h2>Signed in to ChatGPT</h2>"
    "<p>You can close this window and return to Tavrin.</p></body></html>";
inline constexpr std::string_view kFailurePage =
    "<html><body style=\"font-family:-apple-system\"><h2>Sign-in failed</h2>"
    "<p>Go back to Tavrin and try again.</p></body></html>";
inline constexpr std::string_view kNotFoundPage = "<!doctype html><title>Not found</title>Not found.";

// Messages the waits end with.
inline constexpr std::string_view kTimedOut = "Timed out waiting for the browser";
inline constexpr std::string_view kStateMismatch = "Sign-in state mismatch";
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled";

}  // namespace tavrin_provider_auth
