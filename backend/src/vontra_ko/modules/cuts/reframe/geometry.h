#pragma once
// The geometry of reframing, without Python: the cover size of a source picture, the map from
// normalised frame coordinates to normalised source coordinates for a framing, windows of such
// a map and its inverse at a point, and the solving of a request into the framing that keeps
// the frame covered. Every expression is evaluated in the order and grouping written (the
// build keeps products and sums apart: no fused multiply-add), so the results match the same
// arithmetic in Python bit for bit, signed zeros included.
#include <array>
#include <stdexcept>

namespace reframe {

// A division whose divisor is zero (Python's ZeroDivisionError).
struct ZeroDivision : std::domain_error {
    ZeroDivision() : std::domain_error("float division by zero") {}
};

// cos or sin of an infinite angle (Python's math module refuses it).
struct DomainError : std::domain_error {
    DomainError() : std::domain_error("math domain error") {}
};

constexpr double kFrameAspect = 16.0 / 9.0;
constexpr double kScaleMin = 100.0;
constexpr double kScaleMax = 300.0;
constexpr double kPosMax = 100.0;
constexpr double kRotMax = 10.0;
constexpr double kStep = 0.1;

// (a, b, tx, c2, d2, ty): u = a X + b Y + tx, v = c2 X + d2 Y + ty.
using Map6 = std::array<double, 6>;

// A framing: scale in percent of the cover size, x and y in percent of the frame's width and
// height, rotation in degrees clockwise.
struct Framing {
    double scale = 100.0, x = 0.0, y = 0.0, rotation = 0.0;
};

struct Solved {
    double scale, need, x, y, rotation;
};

// a / b, refusing a zero divisor.
double divide(double a, double b);

// value when above lower, else lower; then that when below upper, else upper.
double clamp(double value, double lower, double upper);
// clamp of value when finite, else clamp of rest.
double bounded(double value, double lower, double upper, double rest);
// The cover size (w0, h0) in frame-height units.
std::array<double, 2> base_size(double src_aspect, double frame_aspect);

Map6 frame_to_source(const Framing& f, double src_aspect, double frame_aspect, double zoom);
Map6 compose_window(const Map6& m, double center_x, double center_y, double window_w, double window_h,
                    double zoom);
std::array<double, 2> source_to_frame_point(const Map6& m, double u, double v);

Solved solve(const Framing& ask, double src_aspect, double frame_aspect);
bool covers(const Map6& m, double eps);
double min_scale(double rotation, double src_aspect, double frame_aspect);
// The scale at which the drawn picture is exactly `src_h` output rows tall, from the cover
// height h0 (sharp_limit's last step).
double sharp_scale(double src_h100, double h0, double out_h);

}  // namespace reframe
