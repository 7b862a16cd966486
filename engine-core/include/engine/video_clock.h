// The video clock: the session position heard at a host time, the staleness of an anchor,
// the clip under a position and the decoded frame to show. Pure functions; overflow
// saturates instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "engine/transport.h"

namespace engine::video_clock {

// The session position heard at host time `now`, `latency_ns` after it left the engine:
// the request's floor (or the transport position) while the reference is editorial; else
// the anchor extrapolated at 48 kHz while rolling (never past stop_at), or the transport
// position when paused, minus the latency, never below the floor.
int64_t session_pos_at(const SessionAnchor& a, uint64_t latency_ns, uint64_t now, uint32_t numer,
                       uint32_t denom);

// True when a rolling anchor is more than 1 s old.
bool is_stale(const SessionAnchor& a, uint64_t now, uint32_t numer, uint32_t denom);

struct ClipSpan {
    int64_t start = 0;
    int64_t offset = 0;  // source position at `start`
    int64_t length = 0;
};

// The first span (in list order, length > 0) that holds `p`: its index and the source
// position there.
std::optional<std::pair<size_t, int64_t>> clip_time(std::span<const ClipSpan> spans, int64_t p);

// The index of the frame to show for `target`: the latest presentation time at or before
// target + duration / 2 (the first of equal ones); none when no frame qualifies.
std::optional<size_t> choose_frame(std::span<const int64_t> pts, int64_t target, int64_t duration);

}  // namespace engine::video_clock
