/*
 * Looks a provider kind up by exact, case-sensitive match in the fixed table; the two helpers
 * share that lookup, so an unknown kind needs no API key and displays as itself.
 */
#include "cli/model/provider_kinds.hpp"

namespace tavrin::model {

const ProviderKind* find_provider_kind(std::string_view kind) {
  for (const auto& row : PROVIDER_KIND_TABLE)
    if (row.kind == kind) return &row;
  return nullptr;
}

bool uses_api_key(std::string_view kind) {
  const auto* row = find_provider_kind(kind);
  return row && row->sign_in == ProviderSignIn::ApiKey;
}

std::string provider_display_name(std::string_view kind) {
  const auto* row = find_provider_kind(kind);
  return std::string(row ? row->display_name : kind);
}

}  // namespace tavrin::model
