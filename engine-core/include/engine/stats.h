// Engine counters and level meters, written by the render thread (and a few by the service
// thread) and read by anyone: every field is a relaxed atomic, read one by one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace engine {

// Peak and RMS of one chunk, per side.
struct LaneMeter {
    float peak_left = 0, peak_right = 0, rms_left = 0, rms_right = 0;
    bool operator==(const LaneMeter&) const = default;
};

// A LaneMeter several threads share; the four values are not read as one.
class AtomicLaneMeter {
public:
    void store(const LaneMeter& m) {
        v_[0].store(m.peak_left, std::memory_order_relaxed);
        v_[1].store(m.peak_right, std::memory_order_relaxed);
        v_[2].store(m.rms_left, std::memory_order_relaxed);
        v_[3].store(m.rms_right, std::memory_order_relaxed);
    }
    LaneMeter load() const {
        return {v_[0].load(std::memory_order_relaxed), v_[1].load(std::memory_order_relaxed),
                v_[2].load(std::memory_order_relaxed), v_[3].load(std::memory_order_relaxed)};
    }

private:
    std::array<std::atomic<float>, 4> v_{};
};
static_assert(std::atomic<float>::is_always_lock_free);

// A plain copy of the counters, in the order the engine reports them.
struct StatsSnapshot {
    uint64_t callbacks = 0;
    uint64_t xrun_total = 0;
    uint64_t stall_total = 0;
    uint32_t max_frames = 0;
    std::array<uint32_t, 64> interval_hist{};
    uint64_t last_play_latency_ns = 0;
    uint64_t last_param_latency_ns = 0;
    uint64_t nudges = 0;
    uint64_t seeks_in_render = 0;
    uint64_t grains = 0;
    uint64_t realigns = 0;
    uint64_t nonfinite = 0;
    uint64_t parked = 0;
    bool operator==(const StatsSnapshot&) const = default;
};

struct Stats {
    std::atomic<uint64_t> callbacks{0};    // render calls
    std::atomic<uint64_t> xrun_total{0};   // growth of every lane ring's xruns, and output underflows
    std::atomic<uint64_t> stall_total{0};  // growth of every lane ring's stalls
    std::atomic<uint32_t> max_frames{0};   // largest frame count of one render call
    // Intervals between the host times of successive render calls: bucket 0 under 1000 ns,
    // else floor(log2(whole microseconds)), at most 63.
    std::array<std::atomic<uint32_t>, 64> interval_hist{};
    std::atomic<uint64_t> last_play_latency_ns{0};
    std::atomic<uint64_t> last_param_latency_ns{0};
    std::atomic<uint64_t> nudges{0};           // never advanced
    std::atomic<uint64_t> seeks_in_render{0};  // position jumps inside one epoch
    std::atomic<uint64_t> grains{0};           // scrub grains made
    std::atomic<uint64_t> realigns{0};         // lane reads behind the play position
    std::atomic<uint64_t> nonfinite{0};        // non-finite samples replaced by silence
    std::atomic<uint64_t> parked{0};           // retired lane groups waiting to be freed

    // Each counter loaded on its own (no consistency across fields).
    StatsSnapshot snapshot() const;
    // The bucket of an interval in nanoseconds.
    static size_t bucket_of(uint64_t ns);
};

}  // namespace engine
