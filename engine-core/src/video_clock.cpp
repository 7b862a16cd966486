/*
 * Turns a clock reading into a sample position, finds the clip span that holds a position, and
 * picks the frame to show for a target time. The functions share no state and depend only on their
 * arguments. Sums and products that could leave 64 bits are taken in 128 bits or saturated.
 */
#include "engine/video_clock.h"

#include <algorithm>
#include <limits>

#include "saturate.h"

namespace engine::video_clock {
namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kNsPerSecond = 1000000000;

}  // namespace

int64_t session_pos_at(const SessionAnchor& a, uint64_t latency_ns, uint64_t now, uint32_t numer,
                       uint32_t denom) {
    const PositionReference& ref = a.position;
    if (ref.position_kind == PositionKind::Editorial) return ref.position_floor_samples.value_or(a.pos_now);
    const int64_t floor = ref.position_floor_samples.value_or(std::numeric_limits<int64_t>::min());
    const auto latency =
        static_cast<__int128>(static_cast<unsigned __int128>(latency_ns) * kRate / kNsPerSecond);
    __int128 m;
    if (a.rate != 0) {
        // The unsigned difference wraps, and the cast turns it negative when `now` is before the
        // anchor: 90 - 100 gives -10.
        const auto dt = static_cast<int64_t>(now - a.host_ticks);
        const __int128 n = denom != 0 ? numer : 1;
        const __int128 d = std::max<uint32_t>(denom, 1);
        // |dt| x n' x 48000 stays far inside 128 bits; division truncates toward zero.
        const __int128 advance = static_cast<__int128>(dt) * n * kRate / (d * kNsPerSecond);
        __int128 v = a.rate * advance + a.pos_samples;
        // Capped before latency comes off: with a stop at 96000 and 10 ms of latency, which is 480
        // samples, the result is at most 95520 unless the floor is higher.
        if (a.stop_at) v = std::min<__int128>(v, *a.stop_at);
        m = v - latency;
    } else {
        m = static_cast<__int128>(a.pos_now) - latency;
    }
    return std::max(saturate(m), floor);
}

bool is_stale(const SessionAnchor& a, uint64_t now, uint32_t numer, uint32_t denom) {
    if (a.rate == 0) return false;
    const auto dt = static_cast<int64_t>(now - a.host_ticks);
    const __int128 n = denom != 0 ? numer : 1;
    const __int128 d = std::max<uint32_t>(denom, 1);
    return static_cast<__int128>(dt) * n / d > kNsPerSecond;
}

std::optional<std::pair<size_t, int64_t>> clip_time(std::span<const ClipSpan> spans, int64_t p) {
    for (size_t i = 0; i < spans.size(); ++i) {
        const ClipSpan& s = spans[i];
        if (s.length <= 0) continue;
        // Half-open: a span with start 1000, length 500 and offset 200 maps 1499 to 699 and does
        // not hold 1500. Where spans overlap, the first in order wins.
        if (s.start <= p && static_cast<__int128>(p) < static_cast<__int128>(s.start) + s.length) {
            return std::pair{
                i, saturate(static_cast<__int128>(s.offset) + (static_cast<__int128>(p) - s.start))};
        }
    }
    return std::nullopt;
}

std::optional<size_t> choose_frame(std::span<const int64_t> pts, int64_t target, int64_t duration) {
    const int64_t limit = sat_add(target, std::max<int64_t>(duration, 0) / 2);
    std::optional<size_t> best;
    for (size_t i = 0; i < pts.size(); ++i) {
        // `pts` need not be sorted. With target 100 and duration 40 the limit is 120, so 80, 120,
        // 160 gives index 1; of equal times the first is kept.
        if (pts[i] <= limit && (!best || pts[i] > pts[*best])) best = i;
    }
    return best;
}

}  // namespace engine::video_clock
