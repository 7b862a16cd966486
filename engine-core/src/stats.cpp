#include "engine/stats.h"

#include <bit>

namespace engine {

StatsSnapshot Stats::snapshot() const {
    StatsSnapshot s;
    s.callbacks = callbacks.load(std::memory_order_relaxed);
    s.xrun_total = xrun_total.load(std::memory_order_relaxed);
    s.stall_total = stall_total.load(std::memory_order_relaxed);
    s.max_frames = max_frames.load(std::memory_order_relaxed);
    for (size_t i = 0; i < interval_hist.size(); ++i)
        s.interval_hist[i] = interval_hist[i].load(std::memory_order_relaxed);
    s.last_play_latency_ns = last_play_latency_ns.load(std::memory_order_relaxed);
    s.last_param_latency_ns = last_param_latency_ns.load(std::memory_order_relaxed);
    s.nudges = nudges.load(std::memory_order_relaxed);
    s.seeks_in_render = seeks_in_render.load(std::memory_order_relaxed);
    s.grains = grains.load(std::memory_order_relaxed);
    s.realigns = realigns.load(std::memory_order_relaxed);
    s.nonfinite = nonfinite.load(std::memory_order_relaxed);
    s.parked = parked.load(std::memory_order_relaxed);
    return s;
}

size_t Stats::bucket_of(uint64_t ns) {
    if (ns < 1000) return 0;
    // floor(log2(us)) of at least 1 us is at most 54 for a 64-bit count of nanoseconds; the
    // clamp keeps a wider time base inside the histogram.
    const auto b = static_cast<size_t>(std::bit_width(ns / 1000) - 1);
    return b > 63 ? 63 : b;
}

}  // namespace engine
