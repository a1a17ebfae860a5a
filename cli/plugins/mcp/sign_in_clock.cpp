/*
 * Puts a default SignInClock in the App's slot and hands out a reference to it.
 */
#include "cli/plugins/mcp/sign_in_clock.hpp"

#include "cli/app/app.hpp"

namespace tavrin::plugins::mcp {

SignInClock& sign_in_clock(app::App& app) { return app.slot<SignInClock>(); }

tavrin_platform::Result<void> install_sign_in_clock(app::App& app) {
  app.install<SignInClock>();
  return {};
}

}  // namespace tavrin::plugins::mcp
