/*
 * Works out the numbers of a crowd bed: tile gain, crossfade length, linear peak gain and the gain
 * envelope over time. envelope_points limits its arguments, lays out rise, hold and fall, and
 * rounds last; envelope_expr turns those same points into text, so both forms describe one curve.
 * The functions share no state and can be called in any order.
 */
#include "core.h"

#include <cmath>

#include "pykit/pyfloat.h"

namespace beds {

double r6(double x) { return pykit::round_ndigits(x, 6); }

std::string num_text(double x) {
    // The point stops the first loop, so "100.000000" becomes "100", not "1". A tiny negative such
    // as -0.0000001 comes out as "-0" and reads "0".
    std::string s = pykit::format_fixed(x, 6);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    if (s.empty() || s == "-0") return "0";
    return s;
}

double tile_gain_db(double loudness_db) {
    // A loudness of -30 gives +7 dB; -50 would need +27 and is held at +12.
    double g = kTileTargetRmsDb - loudness_db;
    g = g < kTileGainClampDb ? g : kTileGainClampDb;
    g = g > -kTileGainClampDb ? g : -kTileGainClampDb;
    return r6(g);
}

double pair_xfade_sec(double dur_a, double dur_b) {
    const double shortest = dur_b < dur_a ? dur_b : dur_a;
    // Tiles of 5 and 3 s give 1.2 s; a 1 s tile is raised to 0.8, a 10 s pair lowered to 2.5.
    double x = kXfadeFraction * shortest;
    x = x > kXfadeSec ? x : kXfadeSec;
    x = x < kXfadeMaxSec ? x : kXfadeMaxSec;
    return r6(x);
}

double peak_gain_linear(double peak_gain_db) {
    // A NaN or infinite gain would reach ffmpeg as "nan"/"inf" and render NaN samples.
    if (!std::isfinite(peak_gain_db)) throw ValueError("peak_gain_db must be finite");
    const double v = std::pow(10.0, peak_gain_db / 20.0);
    if (std::isinf(v)) throw OverflowError("(34, 'Numerical result out of range')");
    return r6(v);
}

std::vector<Point> envelope_points(const EnvelopeArgs& a) {
    // Comparisons written so that NaN takes the lower limit.
    const double pre = a.pre_sec > 0 ? a.pre_sec : 0.0;
    const double post = a.post_sec > 0 ? a.post_sec : 0.0;
    double gamma = a.buildup_gamma > 1.0 ? a.buildup_gamma : 1.0;
    gamma = gamma < 4.0 ? gamma : 4.0;
    double sustain = a.sustain_sec > 0.0 ? a.sustain_sec : 0.0;
    sustain = sustain < 6.0 ? sustain : 6.0;
    const double g = peak_gain_linear(a.peak_gain_db);

    std::vector<Point> pts;
    if (pre > 0) {
        pts.emplace_back(0.0, 0.0);
        for (double f : kBuildupFractions) pts.emplace_back(f * pre, r6(std::pow(f, gamma)) * g);
        pts.emplace_back(pre, g);
    } else {
        pts.emplace_back(0.0, g);
    }
    // The hold needs a longer post: with post 2 and sustain 2.5 the fall starts right at the drop.
    const double plateau_end = post > sustain ? pre + sustain : pre;
    if (plateau_end > pre) pts.emplace_back(plateau_end, g);
    const double end = pre + post;
    if (end > pts.back().first) {
        if (a.natural) {
            const double tail_start = pts.back().first;
            const double span = end - tail_start;
            for (double f : kDecayFractions)
                pts.emplace_back(tail_start + f * span, r6(std::pow(1.0 - f, 2.0)) * g);
        }
        pts.emplace_back(end, 0.0);
    }

    std::vector<Point> kept;
    // Rounding can make neighbouring times equal; the first point stays, so t1 - t0 in
    // envelope_expr is never zero.
    for (const Point& p : pts) {
        const Point q{r6(p.first), r6(p.second)};
        if (!kept.empty() && !(q.first > kept.back().first)) continue;
        kept.push_back(q);
    }
    return kept;
}

std::string envelope_expr(const EnvelopeArgs& a) {
    const std::vector<Point> pts = envelope_points(a);
    if (pts.size() == 1) return num_text(pts[0].second);
    std::string expr = "0";
    // Built from the last segment backwards, so the earliest test ends up outermost. Points (0, 0)
    // and (2, 1) give if(lt(t,2),(0+0.5*(t-0)),0).
    for (std::size_t i = pts.size() - 1; i-- > 0;) {
        const auto [t0, g0] = pts[i];
        const auto [t1, g1] = pts[i + 1];
        std::string seg;
        if (g1 == g0) {
            seg = num_text(g0);
        } else {
            const double slope = r6((g1 - g0) / (t1 - t0));
            seg = "(" + num_text(g0) + (slope < 0 ? "-" : "+") + num_text(std::fabs(slope)) + "*(t-" +
                  num_text(t0) + "))";
        }
        expr = "if(lt(t," + num_text(t1) + ")," + seg + "," + expr + ")";
    }
    return expr;
}

}  // namespace beds
