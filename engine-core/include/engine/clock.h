// The host clock: times in host clock ticks, converted to nanoseconds with the host time
// base (ticks x numerator / denominator, in 128-bit integers).
#pragma once

#include <cstdint>
#include <limits>

namespace engine::clock {

// Nanoseconds of `ticks`; unchanged when the numerator equals the denominator or the
// denominator is 0; saturates at the largest unsigned 64-bit value.
inline uint64_t ticks_to_ns(uint64_t ticks, uint32_t numer, uint32_t denom) {
    if (numer == denom || denom == 0) return ticks;
    const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * numer / denom;
    return ns > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(ns);
}

}  // namespace engine::clock
