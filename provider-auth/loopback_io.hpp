// Small text helpers the loopback callback servers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin_provider_auth::loopback {

// The first line of a text: up to LF, one CR before it dropped.
std::string_view first_line(std::string_view text);
// Words separated by ASCII white space.
std::vector<std::string_view> words(std::string_view line);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tavrin_provider_auth::loopback
