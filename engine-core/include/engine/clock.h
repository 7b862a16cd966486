// Clocks of the engine. The host clock: times in host clock ticks, converted to nanoseconds
// with the host time base (ticks x numerator / denominator, in 128-bit integers). The
// monotonic clock of the engine's own threads (deadlines, retry times, refresh periods),
// behind an interface so that tests can drive it by hand; and the engine's timing constants.
#pragma once

#include <atomic>
#include <chrono>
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

using Nanos = std::chrono::nanoseconds;
using std::chrono::milliseconds;

// A monotonic time source.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;
};

// The system's monotonic clock.
const Clock& system_clock();

// A clock that moves only when told (tests).
class ManualClock : public Clock {
public:
    Nanos now() const override { return Nanos(ns_.load(std::memory_order_acquire)); }
    void advance(Nanos d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

private:
    std::atomic<int64_t> ns_{1'000'000'000};
};

// The engine's periods and time limits, with the values the engine uses; tests shorten or
// lengthen them.
struct Timings {
    milliseconds reader_wait{10};       // an I/O reader's wait for a command
    milliseconds refresh{500};          // sidecar re-reads and the open-file window
    milliseconds retry{500};            // no new open of a failed clip before this
    milliseconds prefill{50};           // a reader's own prefill limit at a locate
    milliseconds service_wait{20};      // the service thread's idle wait
    milliseconds service_busy_wait{1};  // ... while a latency measurement is pending
    milliseconds lane_scan{20};         // the lane watch period
    milliseconds grain_interval{30};    // at most one scrub grain per interval
    milliseconds grain_deadline{200};   // the readers' time to answer a grain
    milliseconds quiet{500};            // no render call for this long: the render thread is idle
    milliseconds watchdog{100};         // a pause fade with no render call ends after this
    milliseconds stamp_expiry{2000};    // a latency stamp not measured by then is dropped
    milliseconds exit_drain{200};       // the service thread's last sweeps
    milliseconds meter_period{50};      // the meter thread's sleep
};

}  // namespace engine::clock
