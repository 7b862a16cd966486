// Saturating arithmetic on session positions. Positions arrive from documents and commands
// unchecked; sums and differences that would leave the signed 64-bit range stop at its ends
// instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace engine {

inline int64_t saturate(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

inline int64_t sat_add(int64_t a, int64_t b) {
    return saturate(static_cast<__int128>(a) + b);
}

inline int64_t sat_sub(int64_t a, int64_t b) {
    return saturate(static_cast<__int128>(a) - b);
}

}  // namespace engine
