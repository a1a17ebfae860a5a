#include "platform/cpu.hpp"

namespace tavrin_platform::cpu {

bool has_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The library's own start may not have run yet when this is first asked.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return has;
#else
  return false;
#endif
}

}  // namespace tavrin_platform::cpu
