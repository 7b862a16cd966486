/*
 * Works in units of the frame's height, where the frame is frame_aspect wide and 1 high, so that
 * tilting keeps true proportions; results are divided by the drawn size only at the end. solve
 * turns a request into a framing, frame_to_source turns a framing into an affine map, and the
 * remaining map functions narrow, invert or test such a map. The small helpers at the top fix what
 * happens for zero divisors, NaN and crossed bounds. Nothing is shared between calls.
 */
#include "geometry.h"

#include <cmath>

namespace reframe {
namespace {

// The one double nearest pi / 180.
constexpr double kRadPerDeg = 0.017453292519943295;

struct Turn {
    double c, s;
};

Turn turn(double degrees) {
    // std::cos would return NaN for an infinity, so the refusal must be explicit. A NaN angle
    // passes through. solve bounds its angle first, but frame_to_source hands over the caller's
    // angle as it is.
    if (std::isinf(degrees)) throw DomainError();
    const double t = degrees * kRadPerDeg;
    return {std::cos(t), std::sin(t)};
}

}  // namespace

// Negative zero compares equal to 0.0 and is refused too; a NaN divisor goes through and gives
// NaN.
double divide(double a, double b) {
    if (b == 0.0) throw ZeroDivision();
    return a / b;
}

double clamp(double value, double lower, double upper) {
    const double r = value > lower ? value : lower;
    return r < upper ? r : upper;
}

// An infinity takes rest, not the bound nearest to it.
double bounded(double value, double lower, double upper, double rest) {
    return std::isfinite(value) ? clamp(value, lower, upper) : clamp(rest, lower, upper);
}

// The wider aspect sets the width. A 4:3 source in a 16:9 frame gives (1.778, 1.333), filling the
// width and overhanging in height; a source of aspect 2.4 gives (2.4, 1).
std::array<double, 2> base_size(double src_aspect, double frame_aspect) {
    const double w0 = frame_aspect > src_aspect ? frame_aspect : src_aspect;
    return {w0, divide(w0, src_aspect)};
}

// Undoes shift, tilt and size to find which source point a frame point shows. With equal aspects,
// no tilt, scale 200 and x = 10, a is 0.5 and tx is 0.25 - 0.05 = 0.2, so the frame shows u from
// 0.2 to 0.7.
Map6 frame_to_source(const Framing& f, double src_aspect, double frame_aspect, double zoom) {
    const auto [w0, h0] = base_size(src_aspect, frame_aspect);
    const auto [c, s] = turn(f.rotation);
    const double dx = (f.x / 100) * frame_aspect;
    const double dy = f.y / 100;
    const double ux = (dx * c) + (dy * s);
    const double uy = ((-dx) * s) + (dy * c);
    const double sw = (f.scale / 100) * w0;
    const double sh = (f.scale / 100) * h0;
    const double z = zoom > 1.0 ? zoom : 1.0;
    const double a = divide(c * frame_aspect, z * sw);
    const double b = divide(s, z * sw);
    const double c2 = divide((-s) * frame_aspect, z * sh);
    const double d2 = divide(c, z * sh);
    // The shift is divided by sw without z, because zooming about the frame's centre must leave
    // the source point shown there unchanged.
    const double tx = (0.5 - (a + b) / 2) - divide(ux, sw);
    const double ty = (0.5 - (c2 + d2) / 2) - divide(uy, sh);
    return {a, b, tx, c2, d2, ty};
}

// Substitutes X = left + w * X' into the map, and likewise for Y. On the identity map, a centred
// 0.5 by 0.5 window at zoom 2 has w = 0.25 and left = 0.375.
Map6 compose_window(const Map6& m, double center_x, double center_y, double window_w, double window_h,
                    double zoom) {
    const auto [a, b, tx, c2, d2, ty] = m;
    const double z = zoom > 1.0 ? zoom : 1.0;
    const double w = window_w / z;
    const double h = window_h / z;
    const double left = center_x - w / 2;
    const double top = center_y - h / 2;
    return {a * w, b * h, ((a * left) + (b * top)) + tx, c2 * w, d2 * h, ((c2 * left) + (d2 * top)) + ty};
}

// Solves the two linear equations by Cramer's rule.
std::array<double, 2> source_to_frame_point(const Map6& m, double u, double v) {
    const auto [a, b, tx, c2, d2, ty] = m;
    const double determinant = (a * d2) - (b * c2);
    const double du = u - tx;
    const double dv = v - ty;
    const double X = divide((d2 * du) - (b * dv), determinant);
    return {X, divide((a * dv) - (c2 * du), determinant)};
}

// With equal aspects, no tilt and x = 10, the frame's edge lies 1.2 half widths from the picture's
// centre, so a request for scale 100 is granted 120.
Solved solve(const Framing& ask, double src_aspect, double frame_aspect) {
    const double scale = bounded(ask.scale, kScaleMin, kScaleMax, kScaleMin);
    const double x = bounded(ask.x, -kPosMax, kPosMax, 0.0);
    const double y = bounded(ask.y, -kPosMax, kPosMax, 0.0);
    const double rotation = bounded(ask.rotation, -kRotMax, kRotMax, 0.0);
    const auto [w0, h0] = base_size(src_aspect, frame_aspect);
    const auto [c, s] = turn(rotation);
    const double dx = (x / 100) * frame_aspect;
    const double dy = y / 100;
    double ux = (dx * c) + (dy * s);
    double uy = ((-dx) * s) + (dy * c);
    // Half extents of the frame's bounding box along the picture's axes.
    const double ax = ((frame_aspect * c) + std::fabs(s)) / 2;
    // Only s needs its absolute value: the angle is held within 10 degrees, so c is positive.
    const double ay = ((frame_aspect * std::fabs(s)) + c) / 2;
    const double maximum = kScaleMax / 100;
    // Largest shifts that the largest scale still covers: pull the shift in to them.
    const double limit_x = (maximum * w0) / 2 - ax;
    const double limit_y = (maximum * h0) / 2 - ay;
    ux = clamp(ux, -limit_x, limit_x);
    uy = clamp(uy, -limit_y, limit_y);
    const double need_x = divide(ax + std::fabs(ux), w0 / 2);
    const double need_y = divide(ay + std::fabs(uy), h0 / 2);
    const double need = need_y > need_x ? need_y : need_x;
    double drawn = need > scale / 100 ? need : scale / 100;
    // The shifts were pulled in beforehand so that this cap does not uncover the frame. need
    // itself is returned uncapped.
    drawn = drawn < maximum ? drawn : maximum;
    // Turns the shift back from the picture's axes to the frame's, the reverse of the rotation
    // above.
    const double gx = divide(100 * ((ux * c) - (uy * s)), frame_aspect);
    return {100 * drawn, 100 * need, gx, 100 * ((ux * s) + (uy * c)), rotation};
}

// An affine map takes the frame to a parallelogram, so if its four corners lie within the source
// rectangle, everything between them does too. The test is written as a negation so that NaN
// counts as outside.
bool covers(const Map6& m, double eps) {
    const auto [a, b, tx, c2, d2, ty] = m;
    static constexpr double kCorners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& [X, Y] : kCorners) {
        const double u = (a * X + b * Y) + tx;
        const double v = (c2 * X + d2 * Y) + ty;
        if (!(-eps <= u && u <= 1 + eps && -eps <= v && v <= 1 + eps)) return false;
    }
    return true;
}

// need does not depend on the requested scale, so the default framing serves. At 10 degrees with
// both aspects 16:9 the height decides, giving about 129.35.
double min_scale(double rotation, double src_aspect, double frame_aspect) {
    return solve(Framing{.rotation = rotation}, src_aspect, frame_aspect).need;
}

double sharp_scale(double src_h100, double h0, double out_h) {
    return divide(src_h100, h0 * out_h);
}

}  // namespace reframe
