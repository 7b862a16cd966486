/*
 * Names transport states and carries a position reference or an anchor between threads without
 * locks. Both slots use a sequence count: write makes it odd, stores the fields and makes it even
 * again, while read accepts its copy only if the count was even and has not moved. After
 * kReadTries failed attempts a reader gives up and returns nothing. The count does not keep
 * writers apart, so each slot needs one writer at a time.
 */
#include "engine/transport.h"

namespace engine {

// Values 0 to 3 are cast as they are, while 4 and above become Stopped.
TransportState transport_state_of(uint8_t v) {
    return v > 3 ? TransportState::Stopped : static_cast<TransportState>(v);
}

std::string_view debug_name(TransportState s) {
    switch (s) {
        case TransportState::Located:
            return "Located";
        case TransportState::Playing:
            return "Playing";
        case TransportState::Scrubbing:
            return "Scrubbing";
        default:
            return "Stopped";
    }
}

std::string_view wire_name(TransportState s) {
    switch (s) {
        case TransportState::Located:
            return "located";
        case TransportState::Playing:
            return "playing";
        case TransportState::Scrubbing:
            return "scrubbing";
        default:
            return "stopped";
    }
}

std::string_view debug_name(PositionKind k) {
    return k == PositionKind::Audible ? "Audible" : "Editorial";
}

void PositionSlot::write(const PositionReference& r) {
    seq.fetch_add(1, std::memory_order_relaxed);
    // Keeps the field stores from being seen ahead of the odd count: a reader that picks up a new
    // field finds the count changed at its final check.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    epoch_.store(r.position_epoch, std::memory_order_relaxed);
    // A missing floor is stored as 0; `floor_present_` tells it from a real floor of 0.
    floor_.store(r.position_floor_samples.value_or(0), std::memory_order_relaxed);
    editorial_.store(r.position_kind == PositionKind::Editorial, std::memory_order_relaxed);
    floor_present_.store(r.position_floor_samples.has_value(), std::memory_order_relaxed);
    seq.fetch_add(1, std::memory_order_release);
}

std::optional<PositionReference> PositionSlot::read() const {
    for (int i = 0; i < kReadTries; ++i) {
        const uint32_t s = seq.load(std::memory_order_acquire);
        if (s & 1) continue;
        PositionReference r;
        r.position_epoch = epoch_.load(std::memory_order_relaxed);
        const int64_t floor = floor_.load(std::memory_order_relaxed);
        r.position_kind =
            editorial_.load(std::memory_order_relaxed) ? PositionKind::Editorial : PositionKind::Audible;
        if (floor_present_.load(std::memory_order_relaxed)) r.position_floor_samples = floor;
        // Keeps the relaxed field loads above from sliding past the second look at the count,
        // which would let a torn copy through.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load(std::memory_order_relaxed) == s) return r;
    }
    return std::nullopt;
}

void AnchorSlot::write(const Anchor& a) {
    seq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    pos_.store(a.pos, std::memory_order_relaxed);
    host_ticks_.store(a.host_ticks, std::memory_order_relaxed);
    playing_.store(a.playing, std::memory_order_relaxed);
    rate_epoch_.store(a.rate_epoch, std::memory_order_relaxed);
    count_.store(a.count, std::memory_order_relaxed);
    seq.fetch_add(1, std::memory_order_release);
}

std::optional<Anchor> AnchorSlot::read() const {
    for (int i = 0; i < kReadTries; ++i) {
        const uint32_t s = seq.load(std::memory_order_acquire);
        // A count of 0 means no write has begun, so there is no anchor yet. PositionSlot::read
        // makes no such exception and returns the fields as they stand.
        if (s == 0) return std::nullopt;
        if (s & 1) continue;
        Anchor a;
        a.pos = pos_.load(std::memory_order_relaxed);
        a.host_ticks = host_ticks_.load(std::memory_order_relaxed);
        a.playing = playing_.load(std::memory_order_relaxed);
        a.count = count_.load(std::memory_order_relaxed);
        a.rate_epoch = rate_epoch_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq.load(std::memory_order_relaxed) == s) return a;
    }
    return std::nullopt;
}

}  // namespace engine
