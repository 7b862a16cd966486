#include "values.h"

#include <cmath>

namespace cropsheet {
namespace {

constexpr double kRadPerDeg = 0.017453292519943295;  // the one double nearest pi / 180

bool similar(const End& e, double angle, double W, double H) {
    const auto [a, b, tx, c, d, ty] = e.raw_to_sequence;
    const double s = e.scale_px_per_px;
    const double expected[4] = {s * std::cos(angle), (-s) * std::sin(angle), s * std::sin(angle), s * std::cos(angle)};
    // The image of the raw picture centre under the map.
    const double center_px[2] = {(a * W) / 2 + (b * H) / 2 + tx, (c * W) / 2 + (d * H) / 2 + ty};
    const double linear[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (!near(linear[i], expected[i])) return false;
    return near(center_px[0], e.image_center_px[0]) && near(center_px[1], e.image_center_px[1]);
}

}  // namespace

bool near(double x, double y) {
    // The document's figures and ours are a few roundings of the same products (cos and sin
    // within an ulp): 1e-12 of their size holds thousands of u, and 1e-9 (a billionth of a
    // pixel) the figures near zero; a motion that differs visibly is far beyond both.
    const double by_size = 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
    return std::fabs(x - y) <= (by_size > 1e-9 ? by_size : 1e-9);
}

Values motion_values(const Input& in) {
    Values out;
    out.scale = {in.start.scale_px_per_px * 100, in.end.scale_px_per_px * 100};
    const End* ends[2] = {&in.start, &in.end};
    for (int k = 0; k < 2; ++k) {
        const auto& p = ends[k]->image_center_px;
        out.center[k] = {(p[0] - in.seq_w / 2) / in.raw_w, (p[1] - in.seq_h / 2) / in.raw_h};
    }
    if (in.resolve) {
        // The factor that fits the raw picture inside the sequence; both are divided by it.
        const double by_w = in.seq_w / in.raw_w, by_h = in.seq_h / in.raw_h;
        const double fit = by_h < by_w ? by_h : by_w;
        for (double& s : out.scale) s = s / fit;
        for (auto& point : out.center)
            for (double& v : point) v = v / fit;
    }

    // Only what the effect shows exactly: finite values, scales in (0, 1000], at most 24 turns.
    bool finite = std::isfinite(in.rotation_cw);
    for (double v : out.scale) finite = finite && std::isfinite(v);
    for (const auto& point : out.center) finite = finite && std::isfinite(point[0]) && std::isfinite(point[1]);
    for (const End* e : ends)
        for (double v : e->raw_to_sequence) finite = finite && std::isfinite(v);
    const bool in_range = out.scale[0] > 0 && out.scale[0] <= 1000 && out.scale[1] > 0 && out.scale[1] <= 1000 &&
                          -8640 <= in.rotation_cw && in.rotation_cw <= 8640;
    if (!finite || !in_range) {
        out.refusal = Refusal::not_representable;
        return out;
    }
    const double angle = in.rotation_cw * kRadPerDeg;
    for (const End* e : ends) {
        if (!similar(*e, angle, in.raw_w, in.raw_h)) {
            out.refusal = Refusal::not_similarity;
            return out;
        }
    }
    return out;
}

}  // namespace cropsheet
