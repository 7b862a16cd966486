/*
 * Collects the wall's figures and turns them into the `video_stats` reply. Each presented frame is
 * counted and its latency filed in one of three rings by role class, while the render loop
 * replaces the whole cell list at once. A snapshot joins that list with the layout it is given,
 * derives the latency verdict, and is then written out as JSON. The list and each ring have their
 * own mutex and the other figures are relaxed atomics, so one snapshot may mix values from
 * slightly different moments.
 */
#include "video/stats.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/json/writer.h"

namespace video::stats {

namespace json = engine::json;

// Turns a rank counted from 1 into an index: n = 128 gives ceil(121.6) = 122, so index 121; n = 10
// gives ceil(9.5) = 10, so index 9. For n = 0 the result is 0 instead of an unsigned wrap.
size_t p95_index(size_t n) {
    const double c = std::ceil(0.95 * static_cast<double>(n));
    const size_t k = std::min(static_cast<size_t>(c), n);
    return k == 0 ? 0 : k - 1;
}

void LateRing::push(uint64_t ns) {
    std::lock_guard lock(m_);
    samples_[index_] = ns;
    // Once 128 samples are in, index_ wraps and the next push overwrites the oldest, while count_
    // stays at kSize.
    index_ = (index_ + 1) % kSize;
    count_ = std::min(count_ + 1, kSize);
}

void LateRing::clear() {
    std::lock_guard lock(m_);
    // The old samples stay in the array; a zero count_ keeps p95 from reading them.
    index_ = 0;
    count_ = 0;
}

// Copies under the lock and sorts afterwards, so a push is not held up by the sort. The first n
// slots are the filled ones even before the ring has wrapped, because index_ and count_ start from
// zero together.
uint64_t LateRing::p95() const {
    std::array<uint64_t, kSize> copy;
    size_t n;
    {
        std::lock_guard lock(m_);
        n = count_;
        std::copy_n(samples_.begin(), n, copy.begin());
    }
    if (n == 0) return 0;
    std::sort(copy.begin(), copy.begin() + n);
    return copy[p95_index(n)];
}

void Stats::mark_presented(uint8_t role_class, uint64_t latency_ns) {
    // Counted before the switch, so a frame whose class records no sample still adds to the total.
    frames_presented_.fetch_add(1, std::memory_order_relaxed);
    switch (role_class) {
        case 0:
        case 3: late_on_air_.push(latency_ns); break;
        case 1: late_hover_.push(latency_ns); break;
        case 2:
        case 4: late_idle_.push(latency_ns); break;
        default: break;
    }
}

void Stats::publish_cells(std::vector<CellRuntime> cells, uint32_t readers_open, float decode_fps_aggregate) {
    // Receives the previous list and outlives the inner lock scope, so its strings are freed
    // without holding up readers of the cells.
    std::vector<CellRuntime> old;
    {
        std::lock_guard lock(cells_m_);
        old = std::exchange(cells_, std::move(cells));
    }
    readers_open_.store(readers_open, std::memory_order_relaxed);
    decode_fps_aggregate_.store(decode_fps_aggregate, std::memory_order_relaxed);
}

// The caller gets back the previous list with its old entries still in it, and must overwrite or
// clear them before publishing that vector again.
void Stats::exchange_cells(std::vector<CellRuntime>& cells, uint32_t readers_open, float decode_fps_aggregate) {
    {
        std::lock_guard lock(cells_m_);
        cells_.swap(cells);
    }
    readers_open_.store(readers_open, std::memory_order_relaxed);
    decode_fps_aggregate_.store(decode_fps_aggregate, std::memory_order_relaxed);
}

// The parts are cleared one after another, not as one step, so a frame marked meanwhile may
// survive in some of them. FOCUS_ROLE and GESTURE_ROLE keep their values.
void Stats::reset() {
    frames_presented_.store(0, std::memory_order_relaxed);
    frames_dropped.store(0, std::memory_order_relaxed);
    late_on_air_.clear();
    late_hover_.clear();
    late_idle_.clear();
    over_budget.store(false, std::memory_order_relaxed);
    std::vector<CellRuntime> old;
    {
        std::lock_guard lock(cells_m_);
        old.swap(cells_);
    }
    readers_open_.store(0, std::memory_order_relaxed);
    decode_fps_aggregate_.store(0, std::memory_order_relaxed);
    GESTURE_TICKS.store(0, std::memory_order_relaxed);
}

std::vector<CellRuntime> Stats::cells() const {
    std::lock_guard lock(cells_m_);
    return cells_;
}

VideoStatsWire Stats::snapshot(const layout::Layout& layout, uint32_t resolution_denom, bool proxy,
                               double scale) const {
    VideoStatsWire w;
    w.late_ns_p95_on_air = late_on_air_.p95();
    uint64_t budget = 0;
    {
        std::lock_guard lock(cells_m_);
        w.cells.reserve(layout.cells.size());
        // The layout decides which cells appear and in what order. A cell with no runtime entry
        // keeps the wire defaults, "opening" and "original"; a runtime entry whose id is not in
        // the layout is left out.
        for (const auto& cell : layout.cells) {
            CellStatsWire c;
            c.id = cell.id;
            c.device_id = cell.device_id;
            const auto rt = std::find_if(cells_.begin(), cells_.end(), [&](const CellRuntime& r) { return r.id == cell.id; });
            if (rt != cells_.end()) {
                c.state = rt->state ? rt->state : "opening";
                if (rt->reason) c.reason = rt->reason;
                // A source not yet known (2) is also reported as "original".
                c.source = rt->source == 1 ? "proxy" : "original";
                c.fps = rt->fps;
                c.queue_len = rt->queue_len;
                c.decoded_w = rt->decoded_w;
                c.decoded_h = rt->decoded_h;
            }
            w.cells.push_back(std::move(c));
        }
        const size_t n = std::min(w.cells.size(), layout.cells.size());
        for (size_t i = 0; i < n; ++i) {
            const auto role = layout.cells[i].role;
            if (role != layout::CellRole::OnAir && role != layout::CellRole::Program) continue;
            const bool fast = w.cells[i].source == "proxy" || w.cells[i].state == "opening";
            // The most lenient on-air or program cell sets the budget: one proxy cell (50 ms)
            // beside one decoding original (150 ms) gives 150 ms.
            budget = std::max<uint64_t>(budget, fast ? 50'000'000 : 150'000'000);
        }
    }
    // Without an on-air or program cell the short budget applies.
    if (budget == 0) budget = 50'000'000;
    // Strictly greater: a p95 of exactly 50 ms against a 50 ms budget is not over, and neither is
    // an empty ring, whose p95 is 0.
    w.over_a7 = w.late_ns_p95_on_air > budget;
    w.frames_presented = frames_presented();
    w.frames_dropped = frames_dropped.load(std::memory_order_relaxed);
    w.late_ns_p95_hover = late_hover_.p95();
    w.late_ns_p95_idle = late_idle_.p95();
    w.decode_fps_aggregate = decode_fps_aggregate_.load(std::memory_order_relaxed);
    w.readers_open = readers_open_.load(std::memory_order_relaxed);
    w.over_budget = over_budget.load(std::memory_order_relaxed);
    w.wall_base = layout.view_rect;
    w.scale = scale;
    w.proxy = proxy;
    w.resolution_denom = resolution_denom;
    return w;
}

namespace {
void key(std::string& out, const char* k) {
    // Only the first member follows a '{', so all later ones get a comma. `out` must not be empty,
    // and the previous member's value must already be written.
    if (out.back() != '{') out += ',';
    json::write_string(out, k);
    out += ':';
}
void boolean(std::string& out, bool v) { out += v ? "true" : "false"; }
void opt_f64(std::string& out, const std::optional<double>& v) {
    if (v) json::write_f64(out, *v);
    else out += "null";
}
void opt_rect(std::string& out, const std::optional<layout::ViewRect>& r) {
    if (r) native_host::write_view_rect(out, *r);
    else out += "null";
}
}  // namespace

// Absent optionals are written as null instead of being skipped, so the object has the same keys
// in every reply.
std::string VideoStatsWire::to_json() const {
    std::string out = "{";
    key(out, "frames_presented"), json::write_u64(out, frames_presented);
    key(out, "frames_dropped"), json::write_u64(out, frames_dropped);
    key(out, "late_ns_p95_on_air"), json::write_u64(out, late_ns_p95_on_air);
    key(out, "late_ns_p95_hover"), json::write_u64(out, late_ns_p95_hover);
    key(out, "late_ns_p95_idle"), json::write_u64(out, late_ns_p95_idle);
    key(out, "over_a7"), boolean(out, over_a7);
    key(out, "decode_fps_aggregate"), json::write_f32(out, decode_fps_aggregate);
    key(out, "readers_open"), json::write_u64(out, readers_open);
    key(out, "over_budget"), boolean(out, over_budget);
    key(out, "scale"), json::write_f64(out, scale);
    key(out, "proxy"), boolean(out, proxy);
    key(out, "resolution_denom"), json::write_u64(out, resolution_denom);
    key(out, "cells");
    out += '[';
    for (size_t i = 0; i < cells.size(); ++i) {
        const auto& c = cells[i];
        // Array elements need their own comma, as key() separates only the members of an object.
        if (i) out += ',';
        out += '{';
        key(out, "id"), json::write_string(out, c.id);
        key(out, "device_id"), json::write_string(out, c.device_id);
        key(out, "state"), json::write_string(out, c.state);
        key(out, "reason");
        if (c.reason) json::write_string(out, *c.reason);
        else out += "null";
        key(out, "source"), json::write_string(out, c.source);
        key(out, "fps"), json::write_f32(out, c.fps);
        key(out, "queue_len"), json::write_u64(out, c.queue_len);
        key(out, "decoded_w"), json::write_u64(out, c.decoded_w);
        key(out, "decoded_h"), json::write_u64(out, c.decoded_h);
        out += '}';
    }
    out += ']';
    key(out, "wall_asked"), opt_rect(out, wall_asked);
    key(out, "wall_real"), opt_rect(out, wall_real);
    key(out, "wall_base"), native_host::write_view_rect(out, wall_base);
    key(out, "wall_fixups"), json::write_u64(out, wall_fixups);
    key(out, "wall_last_fixup");
    if (wall_last_fixup) {
        out += '[';
        json::write_f64(out, (*wall_last_fixup)[0]);
        out += ',';
        json::write_f64(out, (*wall_last_fixup)[1]);
        out += ']';
    } else {
        out += "null";
    }
    key(out, "host_height"), opt_f64(out, host_height);
    key(out, "host_viewport_top"), opt_f64(out, host_viewport_top);
    key(out, "host_safe_area_top"), opt_f64(out, host_safe_area_top);
    out += '}';
    return out;
}

}  // namespace video::stats
