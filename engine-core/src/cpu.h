// What the processor offers, read once when the library loads. The render path's wide loops
// are compiled twice (AVX2 and the baseline) and pick one with this flag: no resolver runs at
// load time, which sanitizers' instrumentation could not survive.
#pragma once

namespace engine::cpu {

inline const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace engine::cpu
