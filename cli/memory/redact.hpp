// Redaction of secrets in memory text: every piece shaped like a credential
// becomes a marker that only says how many characters it replaced.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::memory {

// "«redacted {} chars»", counting Unicode scalar values.
std::string redaction_marker(std::size_t chars);

// The text with every secret shape replaced: private-key blocks, provider
// API keys, cloud access key ids, code-host and chat-app tokens, bearer
// credentials, web tokens, then the values of key-like assignments
// ("password: ..."). Never fails; scrubbing its own output changes nothing.
std::string scrub(std::string_view text);

// False when `scrub` would surely change nothing: no shape can start in the
// text. One fast pass, for callers that scrub many pieces of one text.
bool may_hold_secret(std::string_view text);

}  // namespace tavrin::memory
