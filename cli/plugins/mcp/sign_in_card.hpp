// The sign-in card: a permission message whose tool is "connect", asking
// the user to sign in to a plugin and then following that sign-in. Every
// change of a card is written here.
#pragma once

#include <optional>
#include <string>

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::mcp {

inline constexpr const char* kSignInTool = "connect";

// Where a card is: its chat and message.
struct CardRef {
  std::string chat_id;
  std::string message_id;
  bool operator==(const CardRef&) const = default;
};

// Writes the state word, the summary when one is given (else the text
// stays), and the link and code (absent unless given); stored, announced
// and queued for the other Devices. A card that is gone is left alone.
void set_card(app::App& app, const std::string& chat_id, const std::string& message_id, const std::string& state,
              std::optional<std::string> summary = std::nullopt, std::optional<std::string> link = std::nullopt,
              std::optional<std::string> code = std::nullopt);

}  // namespace tavrin::plugins::mcp
