#include "cli/local_review/safe_git_form.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/local_review/review_words.hpp"
#include "platform/text.hpp"

namespace tavrin::local_review {
namespace {

// Programs a configuration can name for a reading command: a file-system
// monitor, hooks (an index refresh runs one), an external diff, signature
// checks (log.showSignature, or a format asking for the signature), any
// transport a lazy fetch would start, and the pager. Each is switched off
// here, where no configuration file can switch it back on. Filters and
// textconv drivers go by names a configuration chooses: textconv is off by
// option below, and a repository whose own configuration defines a filter
// is asked about before the line runs.
constexpr std::string_view kGlobal =
    " -c core.fsmonitor= -c core.hooksPath=/dev/null -c diff.external= -c log.showSignature=false"
    " -c gpg.program= -c gpg.openpgp.program= -c gpg.x509.program= -c gpg.ssh.program= -c protocol.allow=never"
    " --no-pager";
// A submodule's work tree is read by a git started inside it, under the
// submodule's own configuration: its dirt is not looked at (a setting in
// .gitmodules or the configuration cannot bring that back; only this
// option on the command line outranks them).
constexpr std::string_view kDiffing = " --no-textconv --no-ext-diff";
constexpr std::string_view kWorkTreeDiffing = " --no-textconv --no-ext-diff --ignore-submodules=dirty";
constexpr std::string_view kStatus = " --ignore-submodules=dirty";
constexpr std::string_view kBlame = " --no-textconv";

struct Span {
  std::size_t end;   // just after the word, in the command's text
  std::string text;  // quoting removed
};

// The words of one simple command with where each ends; split as
// `review_words` splits (at blanks outside quotes), empty words dropped.
std::vector<Span> spans(std::string_view s) {
  std::vector<Span> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  auto finish = [&](std::size_t end) {
    if (in_word && !word.empty()) out.push_back({end, word});
    word.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      word.push_back(s[++i]);
      in_word = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0; else word.push_back(c);
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      finish(i);
      continue;
    }
    word.push_back(c);
    in_word = true;
  }
  finish(s.size());
  return out;
}

bool keyword(std::string_view w) {
  for (std::string_view k : {"!", "{", "do", "if", "then", "else", "elif", "while", "until"})
    if (w == k) return true;
  return false;
}

}  // namespace

std::optional<std::string> with_safe_git(std::string_view line, const ParsedShell& parsed) {
  std::vector<std::pair<std::size_t, std::string_view>> inserts;  // (place in the line, text)
  for (std::size_t k = 0; k < parsed.commands.size(); ++k) {
    const std::string& text = parsed.commands[k];
    const ReviewCommand cmd = review_command(text);
    if (cmd.kind != ReviewCommand::Kind::command || cmd.name != "git") continue;
    const std::vector<Span> words = spans(text);
    std::size_t i = 0;
    while (i < words.size() && keyword(words[i].text)) ++i;
    if (i >= words.size()) return std::nullopt;
    const std::string& word = words[i].text;
    const std::size_t slash = word.rfind('/');
    if (tavrin_platform::text::ascii_lower(slash == std::string::npos ? word : word.substr(slash + 1)) != "git")
      return std::nullopt;
    std::size_t last = words[i].end;  // the text up to here must be the line's own
    const std::size_t command_end = words[i].end;
    std::size_t sub = i + 1;
    while (sub < words.size() && !words[sub].text.empty() && words[sub].text[0] == '-') ++sub;
    std::string_view after_sub;
    if (sub < words.size()) {
      const std::string& name = words[sub].text;
      if (name == "log" || name == "show") after_sub = kDiffing;
      if (name == "diff") after_sub = kWorkTreeDiffing;
      if (name == "status") after_sub = kStatus;
      if (name == "blame") after_sub = kBlame;
      if (!after_sub.empty()) last = words[sub].end;
    }
    const std::size_t at = k < parsed.offsets.size() ? parsed.offsets[k] : line.size();
    if (at > line.size() || line.size() - at < last || line.substr(at, last) != std::string_view(text).substr(0, last))
      return std::nullopt;
    inserts.emplace_back(at + command_end, kGlobal);
    if (!after_sub.empty()) inserts.emplace_back(at + words[sub].end, after_sub);
  }
  std::stable_sort(inserts.begin(), inserts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(line.size() + inserts.size() * kGlobal.size());
  std::size_t from = 0;
  for (const auto& [place, piece] : inserts) {
    out.append(line.substr(from, place - from));
    out.append(piece);
    from = place;
  }
  out.append(line.substr(from));
  return out;
}

}  // namespace tavrin::local_review
