/*
 * Turns a list of old/new text pairs into one rewrite of a file. The execute method parses the
 * arguments, reads the file, has edit_file_bytes build the new content and writes it back, with
 * the reading, splicing and writing each run as a blocking job. Matching happens on a normalized
 * copy, with LF endings and U+FFFD for invalid bytes, while the output is assembled from the
 * original bytes, so two offsets must advance in step. Nothing is written until every edit has
 * been placed, so one edit that cannot be placed leaves the file untouched.
 */
#include "agent/tools/edit.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "agent/tools/file_access.hpp"
#include "agent/tools/os_error.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/write.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::tools::edit {

namespace {

using tool::ToolError;
using tool::ToolOutcome;
using tool::ToolResult;

// One candidate value: "oldText" (else "old_text") and "newText" (else
// "new_text"), both strings. A present key of the first spelling is never
// replaced by the second.
std::optional<Edit> one_edit(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto pick = [&v](const char* primary, const char* alternative) -> const Json* {
    auto it = v.find(primary);
    if (it == v.end()) it = v.find(alternative);
    return it == v.end() ? nullptr : &*it;
  };
  const Json* old_text = pick("oldText", "old_text");
  const Json* new_text = pick("newText", "new_text");
  if (!old_text || !new_text || !old_text->is_string() || !new_text->is_string()) return std::nullopt;
  return Edit{old_text->get<std::string>(), new_text->get<std::string>()};
}

// Takes an array of candidates or a single one. Array elements that one_edit rejects are skipped
// without an error, and the order of the others is kept.
void add_from(const Json& v, std::vector<Edit>& out) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (auto edit = one_edit(e)) out.push_back(std::move(*edit));
  } else if (auto edit = one_edit(v)) {
    out.push_back(std::move(*edit));
  }
}

// One unit of the file body: a line ending (CRLF, lone CR or LF), a valid
// UTF-8 character, or a maximal invalid subpart. `normalized` is its length
// in the normalized decoded text.
struct Unit {
  // LineEnd and Invalid are the kinds whose normalized length can differ from their byte length; a
  // Char has the same length in both texts.
  enum class Kind { LineEnd, Char, Invalid };
  Kind kind;
  std::size_t length;
  std::size_t normalized;
  bool crlf = false;
  bool lf = false;  // the unit holds a line feed
};

// The index i must lie inside body. Callers step by the returned length: "\r\n" gives length 2 but
// normalized 1, which is why both numbers are carried.
Unit unit_at(std::string_view body, std::size_t i) {
  const char c = body[i];
  if (c == '\r') {
    if (i + 1 < body.size() && body[i + 1] == '\n') return {Unit::Kind::LineEnd, 2, 1, true, true};
    return {Unit::Kind::LineEnd, 1, 1, false, false};
  }
  if (c == '\n') return {Unit::Kind::LineEnd, 1, 1, false, true};
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for ASCII.
  if (static_cast<unsigned char>(c) < 0x80) return {Unit::Kind::Char, 1, 1};
  char32_t cp;
  std::size_t bad;
  const std::size_t n = tavrin_platform::unicode::decode_at(body, i, cp, bad);
  if (n == 0) return {Unit::Kind::Invalid, bad, 3};  // U+FFFD is three bytes
  return {Unit::Kind::Char, n, n};
}

// The byte-order mark in UTF-8. It is cut off before matching, so span offsets count from the
// first byte after it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::vector<Edit> parse_edits(const Json& args) {
  std::vector<Edit> out;
  if (!args.is_object()) return out;
  if (auto it = args.find("edits"); it != args.end()) {
    if (it->is_string()) {
      // With the last argument false, malformed JSON yields a discarded value instead of an
      // exception, and then adds no edits.
      const Json parsed = Json::parse(it->get_ref<const std::string&>(), nullptr, false);
      if (!parsed.is_discarded()) add_from(parsed, out);
    } else {
      add_from(*it, out);
    }
  }
  if (auto edit = one_edit(args)) out.push_back(std::move(*edit));
  return out;
}

// One pass is enough, because a CR consumes an LF directly behind it: "a\r\n\rb" becomes "a\n\nb".
// The output is never longer than the input, so the reserve suffices.
std::string normalize_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Expects content to be LF-normalized already, since each needle is normalized before the search
// and would miss text that still has CRLF. Offsets refer to content as passed in, whatever the
// other edits do. Error messages quote old_text as it was sent, not the normalized needle.
Result<std::vector<Span>, std::string> locate_edits(std::string_view content, const std::vector<Edit>& edits,
                                                    std::string_view path) {
  std::vector<Span> spans;
  spans.reserve(edits.size());
  for (std::size_t k = 0; k < edits.size(); ++k) {
    const std::string needle = normalize_to_lf(edits[k].old_text);
    // An empty needle would be found at every position, and the search below, which advances by
    // the needle's length, would never end.
    if (needle.empty()) return Err(fmt::format("Could not edit file: {}. oldText must not be empty.", path));
    std::size_t count = 0;
    std::size_t first = std::string_view::npos;
    // The search resumes behind each hit, so hits are counted without overlap: "aa" in "aaaa"
    // counts as 2. It runs to the end even after a second hit because the error message gives the
    // total.
    for (std::size_t at = content.find(needle); at != std::string_view::npos;
         at = content.find(needle, at + needle.size())) {
      if (count++ == 0) first = at;
    }
    if (count == 0)
      return Err(fmt::format(
          "Could not find oldText in {}. The text must match exactly, including whitespace and indentation.\n"
          "Searched for:\n{}",
          path, edits[k].old_text));
    if (count > 1)
      return Err(fmt::format(
          "Found {} occurrences of oldText in {}. It must be unique; include more surrounding context.\n"
          "Searched for:\n{}",
          count, path, edits[k].old_text));
    spans.push_back(Span{first, first + needle.size(), k});
  }
  // Splicing runs from left to right, so spans need text order rather than request order; the
  // stored index k still leads back to the right new_text.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  // After sorting, comparing neighbours finds an overlap if there is one. Spans that merely touch
  // pass: [0,3) and [3,5) are accepted, while [0,3) and [2,5) are refused. Two edits with the same
  // oldText get the same span and are refused too.
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].start < spans[i - 1].end)
      return Err(fmt::format("Overlapping edits in {}. Merge edits that touch the same region into one.", path));
  return spans;
}

namespace {

std::size_t line_of(std::string_view content, std::size_t pos) {
  return 1 + static_cast<std::size_t>(std::count(content.begin(), content.begin() + pos, '\n'));
}

}  // namespace

// Works purely on normalized text and writes LF endings. With "one two" and an edit from "two" to
// "2", the span is [4,7): "one " is copied, "2" is added, and the empty rest follows.
Result<Applied, std::string> apply_edits(std::string_view content, const std::vector<Edit>& edits,
                                         std::string_view path) {
  auto located = locate_edits(content, edits, path);
  if (!located.ok()) return Err(std::move(located.error()));
  const auto& spans = located.value();
  Applied out;
  std::size_t from = 0;
  for (const auto& s : spans) {
    out.text.append(content.substr(from, s.start - from));
    out.text += normalize_to_lf(edits[s.edit].new_text);
    from = s.end;
  }
  out.text.append(content.substr(from));
  // Text before the first span is unchanged, so this line number holds in both the old and the new
  // text.
  out.first_changed_line = spans.empty() ? 1 : line_of(content, spans.front().start);
  return out;
}

Result<Applied, std::string> edit_file_bytes(std::string_view bytes, const std::vector<Edit>& edits,
                                             std::string_view path) {
  // substr clamps to the available length, so a file shorter than the mark compares unequal
  // instead of failing.
  const bool bom = bytes.substr(0, kBom.size()) == kBom;
  const std::string_view body = bom ? bytes.substr(kBom.size()) : bytes;

  // The normalized decoded text the edits are matched against, and the
  // counts that decide the line-ending style.
  std::string normalized;
  normalized.reserve(body.size());
  std::size_t crlf_count = 0, lf_count = 0;
  for (std::size_t i = 0; i < body.size();) {
    const Unit u = unit_at(body, i);
    switch (u.kind) {
      case Unit::Kind::LineEnd:
        normalized.push_back('\n');
        crlf_count += u.crlf;
        lf_count += u.lf;
        break;
      case Unit::Kind::Char:
        normalized.append(body.substr(i, u.length));
        break;
      case Unit::Kind::Invalid:
        tavrin_platform::unicode::append_utf8(normalized, tavrin_platform::unicode::kReplacement);
        break;
    }
    i += u.length;
  }
  // lf_count includes the LF of each CRLF, so the difference is the number of bare LFs. Three
  // CRLFs and two bare LFs give 3 > 5 - 3, hence CRLF; a tie gives LF. Lone CRs have no vote.
  const bool crlf_style = crlf_count > lf_count - crlf_count;
  const std::string_view ending = crlf_style ? "\r\n" : "\n";

  auto located = locate_edits(normalized, edits, path);
  if (!located.ok()) return Err(std::move(located.error()));
  const auto& spans = located.value();

  // The file again, unit by unit: the original bytes outside the spans
  // (line endings in the file's style), each span's new text in its place.
  Applied out;
  out.text.reserve(bytes.size() + 64);
  if (bom) out.text.append(kBom);
  // Expects LF-only text. A CR left in it would be copied as it is and, in a CRLF file, end up in
  // front of the added CRLF.
  auto put_styled = [&](std::string_view text) {
    for (char c : text) {
      if (c == '\n')
        out.text.append(ending);
      else
        out.text.push_back(c);
    }
  };
  // i counts bytes in body, pos counts bytes in normalized, and k is the next span to place. They
  // drift apart at CRLFs and invalid bytes: after one "\r\n", i is 2 and pos is 1. Each step must
  // therefore advance both by the same unit.
  std::size_t i = 0, pos = 0, k = 0;
  for (;;) {
    // A loop rather than a single test, because adjacent spans leave pos exactly at the start of
    // the next one; copying a unit first would write text that the next edit replaces.
    while (k < spans.size() && pos >= spans[k].start) {
      put_styled(normalize_to_lf(edits[spans[k].edit].new_text));
      // Steps over the replaced original units without writing them, until pos reaches the end of
      // the span.
      while (i < body.size() && pos < spans[k].end) {
        const Unit u = unit_at(body, i);
        i += u.length;
        pos += u.normalized;
      }
      ++k;
    }
    if (i >= body.size()) break;
    const Unit u = unit_at(body, i);
    // Endings outside the edits are rewritten as well, so a file with mixed endings comes out
    // uniform, lone CRs included.
    if (u.kind == Unit::Kind::LineEnd)
      out.text.append(ending);
    else
      out.text.append(body.substr(i, u.length));
    i += u.length;
    pos += u.normalized;
  }
  out.first_changed_line = spans.empty() ? 1 : line_of(normalized, spans.front().start);
  return out;
}

std::string EditTool::description() const {
  return "Edit a single file using exact text replacement. Every edits[].oldText must match a unique, "
         "non-overlapping region of the original file. If two changes affect the same block or nearby lines, merge "
         "them into one edit instead of emitting overlapping edits. Do not include large unchanged regions just to "
         "connect distant changes.";
}

// The schema advertises a narrower form than parse_edits accepts: the old_text and new_text
// spellings, "edits" as JSON text and a top-level edit also work, but are not announced.
Json EditTool::parameters() const {
  Json item{
      {"type", "object"},
      {"properties",
       {{"oldText",
         {{"type", "string"},
          {"description",
           "Exact text for one targeted replacement. It must be unique in the original file and must not overlap "
           "with any other edits[].oldText in the same call."}}},
        {"newText", {{"type", "string"}, {"description", "Replacement text for this targeted edit."}}}}},
      {"required", Json::array({"oldText", "newText"})}};
  return Json{
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "Path to the file to edit (relative or absolute)"}}},
        {"edits",
         {{"type", "array"},
          {"description",
           "One or more targeted replacements. Each edit is matched against the original file, not incrementally. "
           "Do not include overlapping or nested edits. If two changes touch the same block or nearby lines, merge "
           "them into one edit instead."},
          {"items", std::move(item)}}}}},
      {"required", Json::array({"path", "edits"})}};
}

Task<ToolOutcome> EditTool::execute(std::string, Json args, CancellationToken cancel, tool::OnUpdate) const {
  const std::string* path_arg = string_arg(args, "path");
  if (!path_arg) co_return ToolError::from("path is required");
  const std::string path = *path_arg;
  // Shared ownership lets the job keep the edits alive on its thread while this coroutine still
  // needs their count for the result.
  auto edits = std::make_shared<const std::vector<Edit>>(parse_edits(args));
  if (edits->empty())
    co_return ToolError::from("Edit tool input is invalid. edits must contain at least one replacement.");
  const auto resolved = resolve_to_cwd(path, cwd_);

  auto read_job = [resolved] { return file_access::read_regular_file(resolved); };
  // A placeholder until the read finishes. If the job throws, failure is set and the method
  // returns before loaded is used.
  Result<std::string, file_access::FileError> loaded = file_access::FileError{};
  std::string failure;
  try {
    loaded = co_await tavrin_platform::spawn_blocking(read_job);
    if (!loaded.ok()) failure = loaded.error().message();
  } catch (const std::exception&) {
    failure = "background task failed";
  }
  if (!failure.empty()) co_return ToolError::from(fmt::format("Could not edit file: {}. {}.", path, failure));
  // The last test of the token in this method; the splice and the write that follow do not consult
  // it.
  if (cancel.is_cancelled()) co_return ToolError::from("Operation aborted");

  // Matching and splicing a large file is real work: off the task threads.
  auto bytes = std::make_shared<const std::string>(std::move(loaded.value()));
  auto edit_job = [bytes, edits, path] { return edit_file_bytes(*bytes, *edits, path); };
  Result<Applied, std::string> applied = Err(std::string("background task failed"));
  try {
    applied = co_await tavrin_platform::spawn_blocking(edit_job);
  } catch (const std::exception& e) {
    applied = Err(fmt::format("background task failed: {}", e.what()));
  }
  if (!applied.ok()) co_return ToolError::from(std::move(applied.error()));

  // Moves out just the text member, so first_changed_line can still be read for the details below.
  auto text = std::make_shared<const std::string>(std::move(applied.value().text));
  auto write_job = [resolved, text] { return write::write_whole_file(resolved, *text); };
  failure.clear();
  try {
    if (int e = co_await tavrin_platform::spawn_blocking(write_job); e != 0) failure = os_error_text(e);
  } catch (const std::exception&) {
    failure = "background task failed";
  }
  if (!failure.empty()) co_return ToolError::from(fmt::format("Could not write {}: {}", path, failure));

  co_return ToolResult::text(fmt::format("Successfully replaced {} block(s) in {}.", edits->size(), path))
      .with_details(Json{{"summary", fmt::format("Edited {}", path)},
                         {"first_changed_line", applied.value().first_changed_line},
                         {"blocks", edits->size()}});
}

}  // namespace tavrin_agent::tools::edit
