/*
 * Maps the auto-review and roster records to their keys and keeps the rule list free of
 * duplicates. `add_rule` drops the rules a new one replaces before appending it, so the newest
 * stands last, and `rule_for` finds the rule tied to one tool of a plugin. Rules without a tool
 * are told apart by their text instead.
 */
#include "cli/model/auto_review.hpp"

#include <algorithm>

namespace tavrin::model {

namespace rec = tavrin_platform::record;

const rec::Spec<AutoReviewRule>& AutoReviewRule::record_spec() {
  // Built once on first use and never destroyed, so references to it stay valid until the process
  // ends.
  static const auto& spec = *new auto(rec::Spec<AutoReviewRule>::record("AutoReviewRule")
                               .required("id", &AutoReviewRule::id)
                               .required("text", &AutoReviewRule::text)
                               .required("behavior", &AutoReviewRule::behavior)
                               .optional("tool", &AutoReviewRule::tool));
  return spec;
}

const rec::Spec<AutoReview>& AutoReview::record_spec() {
  static const auto& spec = *new auto(rec::Spec<AutoReview>::record("AutoReview")
                               .required("is_enabled", &AutoReview::is_enabled)
                               .defaulted("rules", &AutoReview::rules));
  return spec;
}

const rec::Spec<RosterBlob>& RosterBlob::record_spec() {
  static const auto& spec = *new auto(rec::Spec<RosterBlob>::record("RosterBlob")
                               .required("bots", &RosterBlob::bots)
                               .required("chats", &RosterBlob::chats)
                               .defaulted("routines", &RosterBlob::routines)
                               .defaulted("auto_review", &RosterBlob::auto_review)
                               .required("updated_at", &RosterBlob::updated_at));
  return spec;
}

std::optional<AutoReviewRule> AutoReview::rule_for(const std::string& plugin, const std::string& tool) const {
  // The rule's `tool` must equal "plugin/tool" exactly, case included; the first match is returned
  // as a copy.
  const std::string key = plugin + "/" + tool;
  for (const auto& r : rules) {
    if (r.tool && *r.tool == key) return r;
  }
  return std::nullopt;
}

namespace {
bool equal_ascii_case(const std::string& a, const std::string& b) {
  // The four-iterator form also compares lengths, so a prefix is not equal. Bytes outside A-Z must
  // match exactly, whatever the locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

// Takes the rule by value, so passing an element of `rules` is fine although the erase moves
// elements.
void AutoReview::add_rule(AutoReviewRule rule) {
  if (rule.tool) {
    std::erase_if(rules, [&](const AutoReviewRule& r) { return r.tool == rule.tool; });
  } else {
    std::erase_if(rules, [&](const AutoReviewRule& r) { return !r.tool && equal_ascii_case(r.text, rule.text); });
  }
  rules.push_back(std::move(rule));
}

}  // namespace tavrin::model
