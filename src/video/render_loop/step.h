// The decision at the centre of a live render round: from one observation per cell (the
// clip under the cell's target, what its feeder was last asked, what could be picked, how far
// behind the ring is) to an ordered list of actions: park the feeders of cells with nothing to
// show, send seeks to feeders that will not reach the wanted picture by themselves, and either
// present a new picture or stay idle. Pure: no shared state, no side effects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/frames.h"
#include "engine/transport.h"
#include "video/layout.h"
#include "video/timeline.h"

namespace video::render_loop {

struct CellObservation {
    std::optional<int64_t> target;   // the session sample the cell should show (exact clips only)
    std::optional<int64_t> seek_to;  // target + lead_ahead
    std::optional<std::pair<size_t, int64_t>> clip;  // (clip index, source position) at the target
    std::optional<size_t> requested_clip;
    std::optional<int64_t> requested_samples;
    std::optional<int64_t> picked_pts;
    std::optional<int64_t> ring_oldest;
    std::optional<int64_t> shown_pts;
    std::optional<engine::SourceFrame> exact;
    std::optional<engine::SourceFrame> lead_exact;
    double frame_period = 0;  // samples per source frame; 0 when unknown
    int64_t locate_lead = 0;
    int64_t lead_ahead = 0;
    bool behind = false;
    bool same_request = false;
    bool new_picture = false;
    bool frozen = false;
    bool failed_a_while = false;
    bool request_aged = false;
    bool hold = false;
    bool repaint = false;
    bool preroll = false;
    bool stuck = false;
    bool in_window = false;
};

struct Seek {
    timeline::VideoSeekTarget request;
    std::optional<int64_t> until;  // end of the session window the request covers
    size_t cell = 0;
    size_t clip = 0;
};
struct Park {
    size_t cell = 0;
};
// Paint the wall; the entries (one per cell: the clip whose picked frame may be shown, or
// none) are in `Decisions::entries`.
struct Present {};
struct Idle {};
using Action = std::variant<Seek, Park, Present, Idle>;

// The result of one tick; its lists keep their room from round to round.
struct Decisions {
    std::vector<Action> actions;
    std::vector<std::optional<size_t>> entries;

    // Scratch of the tick.
    std::vector<Action> foreground, background;
};

// Decides a round: `[Idle]` without an anchor, with a faulted engine or a stale anchor;
// otherwise the parks (cell order), the foreground seeks, the background seeks, then Present
// when any cell needs painting, else Idle. Observations past the layout's cells count as
// background cells.
void tick(const std::optional<engine::SessionAnchor>& anchor, uint64_t host_target, uint64_t latency_ns, bool faulted,
          std::span<const layout::CellLayout> cells, std::span<const CellObservation> observations, Decisions& out);

}  // namespace video::render_loop
