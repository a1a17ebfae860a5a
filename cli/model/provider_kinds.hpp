// The provider kinds a bot can run on, and the facts about each that more
// than one part of the app needs: how its credentials are got, the name
// people see, and the models it uses unless told otherwise. The order is
// the one statuses, merges and the bot tools list the kinds in.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::model {

enum class ProviderSignIn {
  ApiKey,   // a pasted API key, kept in the credentials record
  Browser,  // tokens from a sign-in in the browser
};

struct ProviderKind {
  std::string_view kind;  // as bots and the credentials record name it
  std::string_view display_name;
  ProviderSignIn sign_in;
  std::string_view default_model;
  std::string_view review_model;    // the model Auto-review runs on
  const char* model_variable;  // the environment variable that overrides the model
};

inline constexpr std::array<ProviderKind, 6> PROVIDER_KIND_TABLE = {{
    {"deepseek", "DeepSeek", ProviderSignIn::ApiKey, "deepseek-flash", "deepseek-flash", "TAVRIN_DEEPSEEK_MODEL"},
    {"anthropic", "Anthropic", ProviderSignIn::ApiKey, "claude-opus-5", "claude-haiku-4-5", "TAVRIN_ANTHROPIC_MODEL"},
    {"opencode", "OpenCode Zen", ProviderSignIn::ApiKey, "deepseek-v4.1-flash", "deepseek-v4.1-flash",
     "TAVRIN_OPENCODE_MODEL"},
    {"opencode-go", "OpenCode Go", ProviderSignIn::ApiKey, "glm-5.3-flash", "deepseek-v4.1-flash",
     "TAVRIN_OPENCODE_GO_MODEL"},
    {"chatgpt", "ChatGPT", ProviderSignIn::Browser, "gpt-6-sol", "gpt-6-luna", "TAVRIN_CHATGPT_MODEL"},
    {"grok", "Grok", ProviderSignIn::Browser, "grok-4.7", "grok-4.7", "TAVRIN_GROK_MODEL"},
}};

// The kinds' names alone, in the table's order.
inline constexpr std::array<std::string_view, PROVIDER_KIND_TABLE.size()> PROVIDER_KINDS = [] {
  std::array<std::string_view, PROVIDER_KIND_TABLE.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = PROVIDER_KIND_TABLE[i].kind;
  return names;
}();

// The kind's row; nullptr for a string that names no kind.
const ProviderKind* find_provider_kind(std::string_view kind);

// The row of a kind named in code; a name that is no kind does not compile.
consteval const ProviderKind& provider_kind(std::string_view kind) {
  for (const auto& row : PROVIDER_KIND_TABLE)
    if (row.kind == kind) return row;
  throw "not a provider kind";
}

// A kind's name written in code: a literal that names no kind does not
// compile, so a comparison cannot drift from the table by a typo.
struct ProviderKindName {
  std::string_view name;
  consteval ProviderKindName(const char* literal) : name(provider_kind(literal).kind) {}
};

// Whether `kind` (from a bot, a record or the command line) is the kind named.
constexpr bool is_kind(std::string_view kind, ProviderKindName named) { return kind == named.name; }

// Whether the kind is one connected with a pasted API key.
bool uses_api_key(std::string_view kind);

// The name people see for the kind; an unknown kind shows as it is.
std::string provider_display_name(std::string_view kind);

}  // namespace tavrin::model
