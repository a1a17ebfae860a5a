// Gives every library target at least one source so it can reuse the
// precompiled header even before its own sources exist.
namespace tavrin_platform::detail {
void pch_anchor() {}
}  // namespace tavrin_platform::detail
