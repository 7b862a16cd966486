/*
 * Chooses the reframe for a camera and turns it into a matrix for sampling the source picture. The
 * installed table is an immutable snapshot replaced as a whole: set_table() and clear() swap it,
 * and a caller takes one from table() and passes it to the ask_for functions. The ask found goes
 * to uv_map(), whose matrix compose_window() can narrow to a crop.
 */
#include "video/reframe.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "video/snapshot_cell.h"
#include "video/wake.h"

namespace video::reframe {
namespace {

SnapshotCell<ReframeTable>& store() {
    return immortal_cell<ReframeTable>(+[] { return std::make_shared<const ReframeTable>(); });
}

// clamp for values that may be NaN: a non-finite value gives `fallback`.
double clamp_or(double v, double lo, double hi, double fallback) {
    // Infinity takes the fallback too, not the nearer limit: an infinite scale gives 100, not 300.
    if (!std::isfinite(v)) return fallback;
    return std::fmin(std::fmax(v, lo), hi);
}

// A pan clamp whose limit may be negative (an extreme aspect with a turn): a negative limit
// counts as 0, centring the pan on that axis.
double clamp_sym(double v, double limit) {
    const double l = std::fmax(limit, 0.0);
    return std::fmin(std::fmax(v, -l), l);
}

}  // namespace

bool set_table(ReframeTable wire) {
    // Corrected before the comparison, since a NaN aspect would never equal the installed table
    // and each call would store and wake again.
    if (!(std::isfinite(wire.frame_aspect) && wire.frame_aspect > 0)) wire.frame_aspect = kDefaultAspect;
    if (*store().load() == wire) return false;
    store().store(std::make_shared<const ReframeTable>(std::move(wire)));
    render_loop::wake();
    return true;
}

std::shared_ptr<const ReframeTable> table() { return store().load(); }
void clear() { store().store(std::make_shared<const ReframeTable>()); }

// A live reframe with both ends set is passed over here, because the wall has no position to test
// it against; the camera's standing ask applies instead.
std::optional<ReframeAsk> ask_for_wall(const ReframeTable& t, const std::string& device_id) {
    if (t.bypass) return std::nullopt;
    if (t.live && t.live->device_id == device_id && (!t.live->start_sample || !t.live->end_sample)) return t.live->ask;
    if (auto it = t.cameras.find(device_id); it != t.cameras.end()) return it->second;
    return std::nullopt;
}

std::optional<ReframeAsk> ask_for_program(const ReframeTable& t, bool has_position, int64_t position,
                                          const std::string& device_id) {
    if (t.bypass) return std::nullopt;
    bool cuts = has_position;
    if (t.live && t.live->device_id == device_id) {
        // A live reframe missing either end applies at any position, and even without one.
        if (!t.live->start_sample || !t.live->end_sample) return t.live->ask;
        if (has_position && *t.live->start_sample <= position && position < *t.live->end_sample) return t.live->ask;
    }
    if (cuts) {
        // Spans holding the position go before spans merely held past their end. With one span
        // 0..48000 held to 60000 and another 48000..96000 on the same camera, position 50000 gets
        // the second.
        for (const ReframeSpan& s : t.cuts)
            if (s.device_id == device_id && s.start_sample <= position && position < s.end_sample) return s.ask;
        for (const ReframeSpan& s : t.cuts)
            if (s.device_id == device_id && s.end_sample <= position && position < s.hold_sample) return s.ask;
    }
    if (auto it = t.cameras.find(device_id); it != t.cameras.end()) return it->second;
    return std::nullopt;
}

// Works in units of the frame height: the frame is F by 1 and the source, scaled to cover it, m by
// a2. The zoom f grows beyond the asked scale until the turned, panned window fits inside the
// source. With both aspects 16/9, scale 100, x 50 and no turn, C is 0.889 and f becomes 2, giving
// u = 0.5x and v = 0.5y + 0.25.
UvMatrix uv_map(const ReframeAsk& ask, double source_aspect, double frame_aspect, float z) {
    const double F = std::isfinite(frame_aspect) && frame_aspect > 0 ? frame_aspect : kDefaultAspect;
    const double S = std::isfinite(source_aspect) && source_aspect > 0 ? source_aspect : F;
    const double theta = clamp_or(ask.rotation, -10, 10, 0) * (std::numbers::pi / 180.0);
    const double c = std::cos(theta), s = std::sin(theta);
    const double m = std::max(S, F), a2 = m / S;
    const double hw = (F * c + std::fabs(s)) / 2, hh = (c + F * std::fabs(s)) / 2;
    // The furthest the window centre can move at the top zoom of 3, where the source half-sizes
    // are 1.5 m and 1.5 a2. Limiting the pan here keeps the zoom needed below within that cap.
    const double r = 1.5 * m - hw, t = 1.5 * a2 - hh;
    const double X = clamp_or(ask.x, -100, 100, 0) / 100, Y = clamp_or(ask.y, -100, 100, 0) / 100;
    const double C = clamp_sym(F * c * X + s * Y, r);
    const double D = clamp_sym(c * Y - F * s * X, t);
    const double scale = clamp_or(ask.scale, 100, 300, 100) / 100;
    const double f = std::min(std::max({scale, (hw + std::fabs(C)) / (m / 2), (hh + std::fabs(D)) / (a2 / 2)}), 3.0);
    // max(z, 1) with a NaN zoom counting as 1.
    const double w = std::fmax(static_cast<double>(z), 1.0);
    const double a = F * c / (w * m * f);
    const double b = s / (w * m * f);
    // Places the box centre at 0.5 - C / (m f), which does not depend on z, so the extra zoom
    // closes in on the same point.
    const double cc = 0.5 - (a + b) / 2 - C / (m * f);
    const double d = -F * s / (w * a2 * f);
    const double e = c / (w * a2 * f);
    const double ff = 0.5 - (d + e) / 2 - D / (a2 * f);
    return UvMatrix{{static_cast<float>(a), static_cast<float>(b), static_cast<float>(cc), static_cast<float>(d),
                     static_cast<float>(e), static_cast<float>(ff)}};
}

// The zoom shrinks the window about its centre: with an identity base, centre 0.5, size 1 and z 2,
// u = 0.5x + 0.25. The window is not clamped to 0..1.
UvMatrix compose_window(const UvMatrix& base, float cx, float cy, float cw, float ch, float z) {
    // In f64, rounded to f32 at the end like `uv_map`.
    const double zz = std::fmax(static_cast<double>(z), 1.0);
    const double w = cw / zz, h = ch / zz;
    const double ox = cx - w / 2, oy = cy - h / 2;
    const double a = base.m[0], b = base.m[1], c = base.m[2], d = base.m[3], e = base.m[4], f = base.m[5];
    return UvMatrix{{static_cast<float>(a * w), static_cast<float>(b * h), static_cast<float>(a * ox + b * oy + c),
                     static_cast<float>(d * w), static_cast<float>(e * h), static_cast<float>(d * ox + e * oy + f)}};
}

}  // namespace video::reframe
