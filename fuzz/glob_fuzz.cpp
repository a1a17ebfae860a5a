// A glob as a model sends it to the find and grep tools (the first line),
// matched against paths (each further line), in both dialects: compiling
// fails only with GlobError, and matching any path ends.
#include "fuzz_support.hpp"
#include "platform/glob.hpp"

using tavrin_platform::Glob;
using tavrin_platform::GlobError;
using tavrin_platform::GlobSyntax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, rest] = tavrin_fuzz::first_line_and_rest(tavrin_fuzz::text_of(data, size));
  std::vector<Glob> globs;
  try {
    globs.push_back(Glob::compile(pattern));
  } catch (const GlobError& e) {
    tavrin_fuzz::refused(e);
  }
  globs.push_back(Glob::compile(pattern, GlobSyntax::git));
  std::string_view paths = rest;
  while (true) {
    const auto [path, more] = tavrin_fuzz::first_line_and_rest(paths);
    for (const auto& g : globs) (void)g.matches(path);
    if (more.empty()) break;
    paths = more;
  }
  return 0;
}
