// The block-at-a-time scans over text from outside (a file a tool reads, a
// model's reply, an MCP server's tool descriptions), each beside the plain
// byte-by-byte loop it stands for: UTF-8 checking with and without telling
// whether a character folds onto ASCII, folded search, and the whole-word
// counts of the tool ranking, which also ranks the lines of the input as
// tools. The first line is the needle and the query, the rest the text.
#include <memory>

#include "cli/plugins/mcp/rank.hpp"
#include "fuzz_support.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace {

using tavrin_fuzz::require;
namespace text = tavrin_platform::text;
namespace unicode = tavrin_platform::unicode;

struct Decoded {
  bool valid = true;
  bool folds = false;
};

Decoded decode_each(std::string_view bytes) {
  Decoded d;
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = unicode::decode_at(bytes, i, cp, bad);
    if (n == 0) {
      d.valid = false;
      return d;
    }
    if (cp == 0x130 || cp == 0x131 || cp == 0x17F || cp == 0x212A) d.folds = true;
    i += n;
  }
  return d;
}

std::size_t find_folded_plainly(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (text::equals_ascii_folded(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool alnum_byte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t count_words_plainly(std::string_view hay, std::string_view term) {
  if (term.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + term.size() <= hay.size();) {
    const std::size_t end = i + term.size();
    if (text::equals_ascii_folded(hay.substr(i, term.size()), term) && (i == 0 || !alnum_byte(hay[i - 1])) &&
        (end == hay.size() || !alnum_byte(hay[end]))) {
      ++n;
      i = end;
    } else {
      ++i;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tavrin_fuzz::text_of(data, size);
  const auto [first, hay] = tavrin_fuzz::first_line_and_rest(input);

  // Every offset, so that the blocks start at each alignment and end at
  // each distance from the text's end.
  for (std::size_t skip = 0; skip < 33 && skip <= input.size(); ++skip) {
    const auto bytes = input.substr(skip);
    const Decoded plain = decode_each(bytes);
    require(unicode::is_valid_utf8(bytes) == plain.valid, "UTF-8 checking agrees with decoding each character");
    bool folds = false;
    require(unicode::is_valid_utf8(bytes, folds) == plain.valid, "UTF-8 checking that tells folds agrees too");
    if (plain.valid) {
      require(folds == plain.folds, "the folding characters told are those decoded");
      require(text::folds_into_ascii(bytes) == plain.folds, "folds_into_ascii agrees on valid text");
    }
  }

  // The needle as the callers give it: ASCII letters lower-cased.
  const std::string needle = text::ascii_lower(first.substr(0, 40));
  for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{17}, hay.size()}) {
    require(text::find_ascii_folded(hay, needle, from) == find_folded_plainly(hay, needle, from),
            "folded search finds the first place the plain loop finds");
  }

  namespace mcp = tavrin::plugins::mcp;
  for (const auto& term : mcp::query_terms(first)) {
    require(mcp::term_frequency(hay, term) == count_words_plainly(hay, term),
            "whole-word counts agree with the plain loop");
  }

  // Three lines a tool: its name, its description, its schema text.
  std::vector<mcp::CatalogEntry> tools;
  std::string_view rest = hay;
  while (!rest.empty() && tools.size() < 64) {
    auto tool = std::make_shared<mcp::CatalogTool>();
    std::string* fields[] = {&tool->dynamic_name, &tool->description, &tool->schema_text};
    for (std::string* field : fields) {
      const auto [line, more] = tavrin_fuzz::first_line_and_rest(rest);
      *field = std::string(line);
      rest = more;
    }
    tool->mcp_name = tool->dynamic_name;
    tools.push_back(std::move(tool));
  }
  const auto ranked = mcp::rank_tools(first, tools, false);
  require(ranked.size() <= tools.size(), "ranking keeps no more tools than it was given");
  return 0;
}
