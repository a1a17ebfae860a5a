// How long the free-text names the roster carries may be. Each rides in
// every roster or machine blob the other Devices receive and in prompts
// that name the team, so a name the app or a person gives is refused past
// its cap with a message that says so. Lengths count Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/unicode.hpp"

namespace tavrin::model {

inline constexpr std::size_t kMaxBotNameChars = 24;
inline constexpr const char* kBotNameTooLong = "Keep the name under 24 characters";

inline constexpr std::size_t kMaxDeviceNameChars = 64;
inline constexpr const char* kDeviceNameTooLong = "Keep the Device name under 64 characters";

inline constexpr std::size_t kMaxChatTitleChars = 100;
inline constexpr const char* kChatTitleTooLong = "Keep the title under 100 characters";

// The refusal of a name longer than `max` characters; none when it fits.
inline std::optional<tavrin_platform::Error> too_long(std::string_view name, std::size_t max, const char* message) {
  if (tavrin_platform::unicode::count_chars(name) <= max) return std::nullopt;
  return tavrin_platform::Error{message};
}

// The refusal of a given Device name that does not fit; none when it fits
// or is not given.
inline std::optional<tavrin_platform::Error> device_name_problem(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return too_long(tavrin_platform::unicode::trim(*name), kMaxDeviceNameChars, kDeviceNameTooLong);
}

}  // namespace tavrin::model
