#include "cli/app/services.hpp"

#include "cli/app/app.hpp"
#include "cli/crypto.hpp"
#include "agent/tools/bash_session.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <map>

namespace tavrin::plugins::mcp {
tavrin_platform::Result<bool> answer_sign_in(app::App&, const std::string&, const std::string&, Decision) {
  return false;
}

tavrin_platform::Result<std::string> connect_oauth_for_card(app::App& app, const std::string& plugin_id,
                                                            const std::string& server, std::optional<std::string>) {
  auto found = app.with_plugins([&](const Store& store) -> tavrin_platform::Result<std::string> {
    const Installed* entry = store.get(plugin_id);
    if (!entry) return tavrin_platform::Error{"Unknown plugin"};
    const auto it = entry->manifest.servers.find(server);
    if (it == entry->manifest.servers.end())
      return tavrin_platform::Error{entry->manifest.name + " has no server " + server};
    if (!it->second.is_oauth()) return tavrin_platform::Error{server + " does not sign in with OAuth."};
    return entry->manifest.name;
  });
  if (!found) return found.error();
  return tavrin_platform::Error{"Signing in to " + *found + " is not available on this Runner yet."};
}
}  // namespace tavrin::plugins::mcp

