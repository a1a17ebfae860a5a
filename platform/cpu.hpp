// What the processor the program runs on offers beyond the instructions
// the program is built for, told once.
#pragma once

namespace tavrin_platform::cpu {

// Whether functions built for AVX2 (GCC's and Clang's target attribute)
// may run here: always false where the program is not built for x86-64.
bool has_avx2();

}  // namespace tavrin_platform::cpu
