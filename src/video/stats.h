// The wall's statistics cells that the transport commands stamp: the focus role copied into
// the gesture role and the host time of the last user gesture (relaxed atomics: tallies for
// the latency statistics, not signals).
#pragma once

#include <atomic>
#include <cstdint>

namespace video::stats {

inline std::atomic<uint8_t> FOCUS_ROLE{0};
inline std::atomic<uint8_t> GESTURE_ROLE{0};
inline std::atomic<uint64_t> GESTURE_TICKS{0};

}  // namespace video::stats
