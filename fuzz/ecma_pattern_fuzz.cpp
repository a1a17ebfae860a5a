// A JSON Schema "pattern" as a tool's schema may hold one: its translation
// to RE2's syntax, compiled and run the way the validator runs it.
#include <re2/re2.h>

#include "agent/ecma_pattern.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, subject] = tavrin_fuzz::first_line_and_rest(tavrin_fuzz::text_of(data, size));
  auto text = tavrin_agent::schema::ecma_to_re2(pattern);
  if (!text) return 0;
  tavrin_fuzz::require(tavrin_agent::schema::ecma_to_re2(pattern) == text, "the translation is the same each time");
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(*text, o);
  if (re.ok()) (void)RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), re);
  return 0;
}
