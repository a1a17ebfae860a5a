/*
 * Pulls one verdict out of free-form model text and tidies the rule that may come with it. Input
 * that does not fit gives none instead of an error. parse_verdict passes a rule string through
 * rule_text, so a rejected rule leaves the verdict itself standing.
 */
#include "cli/plugins/review/verdict.hpp"

#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace tavrin::plugins::review {

namespace {

namespace uni = tavrin_platform::unicode;
using tavrin_platform::Json;

constexpr std::size_t kRuleChars = 200;

}  // namespace

std::optional<std::string> rule_text(std::string_view text) {
  std::string out;
  for (auto piece : uni::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  if (out.empty()) return std::nullopt;
  static constexpr std::string_view kIdeographicStop = "\xE3\x80\x82";
  for (;;) {
    if (out.ends_with('.')) {
      out.pop_back();
    } else if (out.ends_with(kIdeographicStop)) {
      out.resize(out.size() - kIdeographicStop.size());
    } else {
      break;
    }
  }
  // The limit counts characters, not bytes, and applies after the stops are gone: 200 characters
  // plus a final stop still pass.
  if (out.empty() || uni::count_chars(out) > kRuleChars) return std::nullopt;
  return out;
}

std::optional<Verdict> parse_verdict(std::string_view reply) {
  // Takes the span from the first opening brace to the last closing one. Prose around the object
  // is dropped, but two separate objects form one span that does not parse and give none.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const Json object = Json::parse(reply.substr(open, close - open + 1), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto verdict = object.find("verdict");
  if (verdict == object.end() || !verdict->is_string()) return std::nullopt;
  std::string word(uni::trim(verdict->get<std::string>()));
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (word != "ask" && word != "allow") return std::nullopt;
  Verdict out;
  out.allow = word == "allow";
  // Stands when the reason is missing, not a string or blank.
  out.reason = "This action needs a look first.";
  if (auto reason = object.find("reason"); reason != object.end() && reason->is_string()) {
    std::string text(uni::trim(reason->get<std::string>()));
    if (!text.empty()) out.reason = std::move(text);
  }
  if (auto rule = object.find("rule"); rule != object.end() && rule->is_string()) {
    out.rule = rule_text(rule->get<std::string>());
  }
  return out;
}

}  // namespace tavrin::plugins::review
