// The daemon the process benchmarks start: the one built with them, or
// another build named by TAVRIN_BENCH_SERVE_BINARY (a before/after pair in
// one sitting).
#pragma once

#include <cstdlib>
#include <string>

namespace tavrin_bench {

inline std::string serve_binary() {
  const char* other = std::getenv("TAVRIN_BENCH_SERVE_BINARY");
  return other && *other ? other : TAVRIN_BINARY;
}

}  // namespace tavrin_bench
