// A routine's schedule as a bot or the app writes it: a text that reads
// has a canonical text that reads as the same schedule, a description, and
// a next run after any moment that lies after it.
#include "cli/model/schedule.hpp"
#include "fuzz_support.hpp"

namespace schedule = tavrin::schedule;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  const auto parsed = schedule::parse(text);
  (void)schedule::in_words(std::string(text));
  if (!parsed) {
    tavrin_fuzz::require(!parsed.error.empty(), "an unreadable schedule is explained");
    return 0;
  }
  const auto& s = *parsed.schedule;
  const auto again = schedule::parse(s.canonical());
  tavrin_fuzz::require(again && *again.schedule == s, "the canonical text reads as the same schedule");
  (void)s.describe();
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1767225600}, std::int64_t{-1}, INT64_MAX - 1, INT64_MIN}) {
    if (auto next = s.next_after(t)) tavrin_fuzz::require(*next > t, "the next run comes after the moment");
  }
  return 0;
}
