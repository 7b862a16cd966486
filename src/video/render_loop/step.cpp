/*
 * Turns one observation per cell into the ordered actions of a round. A missing, faulted or stale
 * anchor yields a lone Idle; otherwise every observation adds an entry, and possibly a park or a
 * seek. Parks go straight into the action list, while seeks wait in two lists so that foreground
 * cells come first. One paint flag gathered over the cells picks the closing Present or Idle.
 */
#include "video/render_loop/step.h"

#include <algorithm>

#include "engine/video_clock.h"

namespace video::render_loop {

using layout::CellRole;

namespace {

bool background(std::span<const layout::CellLayout> cells, size_t i) {
    return i >= cells.size() || cells[i].role == CellRole::Idle || cells[i].role == CellRole::Standby;
}

// Whether a cell with a request for the same clip wants a new seek.
bool wants_seek_same_clip(const CellObservation& o, int64_t h) {
    // A pre-roll seeks at once when its target moves; an unchanged target is asked again only once
    // the request has aged and the feeder is stuck.
    if (o.preroll) {
        if (o.requested_samples != h) return true;
        return o.request_aged && o.stuck;
    }
    if (!o.request_aged) return false;
    if (o.stuck) return true;
    if (o.behind && !o.in_window) return !o.same_request;
    bool close;
    if (o.frame_period <= 0) {
        close = true;
    } else if (o.picked_pts) {
        // With 1920 samples per frame and a locate lead of 9600, a gap of 9600 is still close and
        // 9601 seeks; a picture ahead of h gives a negative gap and stays close.
        const double gap = static_cast<double>(h) - static_cast<double>(*o.picked_pts);
        close = std::max(2 * o.frame_period, static_cast<double>(o.locate_lead)) >= gap;
    } else {
        // With nothing picked, an empty ring counts as close, so it causes no seek here.
        close = !o.ring_oldest || 2 * o.frame_period >= static_cast<double>(*o.ring_oldest) - static_cast<double>(h) ||
                o.in_window;
    }
    if (!close) return true;
    if (o.failed_a_while && o.requested_samples != h) return true;
    return o.frozen && !o.picked_pts;
}

Seek seek_for(const CellObservation& o, size_t cell, size_t clip, int64_t h) {
    Seek s;
    s.cell = cell;
    s.clip = clip;
    const bool from_target = o.preroll || o.requested_clip != clip;
    if (from_target) {
        if (o.exact) s.request.target = *o.exact;
        else s.request.target = timeline::Seconds{static_cast<double>(h) / 48000.0};
        s.until = o.target;
    } else {
        if (o.lead_exact) {
            s.request.target = *o.lead_exact;
        } else {
            // Aims past h by the lead, a negative one counting as zero: h 48000 with lead 4800
            // asks for 1.1 s.
            const double ahead = static_cast<double>(h) + static_cast<double>(std::max<int64_t>(o.lead_ahead, 0));
            s.request.target = timeline::Seconds{ahead / 48000.0};
        }
        s.until = o.seek_to;
    }
    return s;
}

}  // namespace

void tick(const std::optional<engine::SessionAnchor>& anchor, uint64_t host_target,
          [[maybe_unused]] uint64_t latency_ns, bool faulted, std::span<const layout::CellLayout> cells,
          std::span<const CellObservation> observations, Decisions& out) {
    out.actions.clear();
    out.entries.clear();
    out.foreground.clear();
    out.background.clear();
    if (!anchor || faulted || engine::video_clock::is_stale(*anchor, host_target, 1, 1)) {
        out.actions.emplace_back(Idle{});
        return;
    }
    const bool scrubbing = anchor->state == engine::TransportState::Scrubbing;
    bool paint = false;
    for (size_t i = 0; i < observations.size(); ++i) {
        const CellObservation& o = observations[i];
        const bool bg = background(cells, i);
        if (!o.clip) {
            out.entries.emplace_back(std::nullopt);
            // A cell with nothing shown, buffered or requested is not parked again.
            if (o.shown_pts || o.ring_oldest || o.requested_clip) {
                out.actions.emplace_back(Park{i});
                paint = true;
            }
            paint = paint || o.repaint;
            continue;
        }
        const auto [g, h] = *o.clip;
        out.entries.emplace_back(g);
        if (o.hold) {
            paint = paint || o.repaint;
            continue;
        }
        const bool wanted = o.requested_clip != g || wants_seek_same_clip(o, h);
        // While scrubbing, background cells send no seeks.
        if (wanted && !(bg && scrubbing)) (bg ? out.background : out.foreground).emplace_back(seek_for(o, i, g, h));
        if (o.repaint || o.new_picture || (o.picked_pts && o.picked_pts != o.shown_pts)) paint = true;
    }
    out.actions.insert(out.actions.end(), out.foreground.begin(), out.foreground.end());
    out.actions.insert(out.actions.end(), out.background.begin(), out.background.end());
    if (paint) out.actions.emplace_back(Present{});
    else out.actions.emplace_back(Idle{});
}

}  // namespace video::render_loop
