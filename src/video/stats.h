// The wall's statistics: frames presented and lost, how long after a user gesture the first
// new frame reached the screen (by the role of the cell in focus), and each cell's camera
// reader as the render loop last saw it. The render thread writes; `video_stats` reads a
// snapshot. Also the process-wide gesture cells that the transport commands stamp: the focus
// role copied into the gesture role and the host time of the last gesture (relaxed atomics:
// tallies for the latency statistics, not signals).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "video/layout.h"

namespace video::stats {

inline std::atomic<uint8_t> FOCUS_ROLE{0};
inline std::atomic<uint8_t> GESTURE_ROLE{0};
inline std::atomic<uint64_t> GESTURE_TICKS{0};

// The last 128 gesture-to-frame latencies (ns).
class LateRing {
public:
    static constexpr size_t kSize = 128;
    void push(uint64_t ns);
    void clear();
    // The sample at min(ceil(0.95 n), n) - 1 of the sorted samples; 0 when empty.
    uint64_t p95() const;

private:
    mutable std::mutex m_;
    std::array<uint64_t, kSize> samples_{};
    size_t index_ = 0, count_ = 0;
};

// The 95th percentile's index among n sorted samples (n > 0).
size_t p95_index(size_t n);

// One layout cell's reader as the render loop saw it.
struct CellRuntime {
    std::string id;
    const char* state = "opening";  // "opening", "decoding", "frozen", "unsupported", "failed"
    const char* reason = nullptr;
    uint32_t decoded_w = 0, decoded_h = 0;
    float fps = 0;
    uint8_t source = 2;  // 1 proxy, 0 original, 2 not known
    uint8_t queue_len = 0;
};

struct CellStatsWire {
    std::string id, device_id;
    std::string state = "opening";
    std::optional<std::string> reason;
    std::string source = "original";
    float fps = 0;
    uint32_t queue_len = 0, decoded_w = 0, decoded_h = 0;
    bool operator==(const CellStatsWire&) const = default;
};

// The `video_stats` reply. The wall_ and host_ fields are the command's to fill.
struct VideoStatsWire {
    uint64_t frames_presented = 0, frames_dropped = 0;
    uint64_t late_ns_p95_on_air = 0, late_ns_p95_hover = 0, late_ns_p95_idle = 0;
    bool over_a7 = false;
    float decode_fps_aggregate = 0;
    uint32_t readers_open = 0;
    bool over_budget = false;
    double scale = 1;
    bool proxy = false;
    uint32_t resolution_denom = 1;
    std::vector<CellStatsWire> cells;
    std::optional<layout::ViewRect> wall_asked, wall_real;
    layout::ViewRect wall_base;
    uint64_t wall_fixups = 0;
    std::optional<std::array<double, 2>> wall_last_fixup;
    std::optional<double> host_height, host_viewport_top, host_safe_area_top;

    // The compact JSON object, keys in the reply's order.
    std::string to_json() const;
};

// Role classes of `mark_presented`: the cell role's index; 5 and above record no sample.
inline constexpr uint8_t kNoSample = 5;

class Stats {
public:
    // Counts a presented frame; classes 0 and 3 record `latency_ns` as on air, 1 as hover,
    // 2 and 4 as idle.
    void mark_presented(uint8_t role_class, uint64_t latency_ns);
    void publish_cells(std::vector<CellRuntime> cells, uint32_t readers_open, float decode_fps_aggregate);
    // Like publish_cells, handing the previous list back in `cells` for reuse.
    void exchange_cells(std::vector<CellRuntime>& cells, uint32_t readers_open, float decode_fps_aggregate);
    // Everything back to zero and empty, the gesture stamp too.
    void reset();
    VideoStatsWire snapshot(const layout::Layout& layout, uint32_t resolution_denom, bool proxy, double scale) const;

    // Written by the render loop (relaxed: figures, not signals).
    std::atomic<uint64_t> frames_dropped{0};
    std::atomic<bool> over_budget{false};

    uint64_t frames_presented() const { return frames_presented_.load(std::memory_order_relaxed); }
    std::vector<CellRuntime> cells() const;

private:
    LateRing late_on_air_, late_hover_, late_idle_;
    std::atomic<uint64_t> frames_presented_{0};
    mutable std::mutex cells_m_;
    std::vector<CellRuntime> cells_;
    std::atomic<uint32_t> readers_open_{0};
    std::atomic<float> decode_fps_aggregate_{0};
};

}  // namespace video::stats
