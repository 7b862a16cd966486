// What the processor offers, read once when the library loads. The render path's wide loops
// are compiled twice (AVX2 and the baseline) and pick one with this flag: no resolver runs at
// load time, which sanitizers' instrumentation could not survive.
#pragma once

namespace engine::cpu {

inline const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Runs `body` (a lambda marked always_inline, so that its code is compiled into each caller)
// compiled for AVX2 when the processor has it, else for the baseline. The body's plain loops
// and its generic vector types then use the wider registers; an operation on a float gives
// the same bits in either (no fused multiply-add: AVX2 alone does not enable it).
template <class Body>
__attribute__((target("avx2"))) void run_avx2(Body& body) {
    body();
}

template <class Body>
void run_baseline(Body& body) {
    body();
}

template <class Body>
void dispatch(Body&& body) {
    if (kAvx2) {
        run_avx2(body);
    } else {
        run_baseline(body);
    }
}

}  // namespace engine::cpu
