#include "platform/required_texts.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>

namespace tavrin_platform {

std::optional<std::vector<std::string>> required_texts(const re2::RE2& pattern, std::size_t most) {
  // Even one byte is worth a pass: a vector scan for it costs far less
  // than running the expression over text that lacks it.
  re2::FilteredRE2 filter(1);
  int id = 0;
  RE2::Options options = pattern.options();
  options.set_log_errors(false);
  if (filter.Add(pattern.pattern(), options, &id) != RE2::NoError) return std::nullopt;
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  if (atoms.empty() || atoms.size() > most) return std::nullopt;
  // A pattern the prefilter cannot narrow passes with no text present.
  std::vector<int> passing;
  filter.AllPotentials({}, &passing);
  if (!passing.empty()) return std::nullopt;
  for (const auto& atom : atoms) {
    const bool usable = !atom.empty() && std::all_of(atom.begin(), atom.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x80 && c != '\n' && c != '\r';
    });
    if (!usable) return std::nullopt;
  }
  return atoms;
}

}  // namespace tavrin_platform
