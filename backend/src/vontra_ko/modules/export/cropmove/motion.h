#pragma once
// The physical motion of a stored camera picture in the editing sequence, without Python: from
// the linear part of a frame-to-source map (normalised frame to normalised upright source), the
// picture's own quarter turn and the pixel sizes, the affine map from raw picture pixels to
// sequence pixels, the picture centre's position and the pixel scale at one end of a zoom.
// Expressions are evaluated in the order and grouping written (no fused multiply-add).
#include <array>
#include <stdexcept>

namespace cropmove {

// A division whose divisor is zero (Python's ZeroDivisionError).
struct ZeroDivision : std::domain_error {
    ZeroDivision() : std::domain_error("float division by zero") {}
};

// The linear map (qa, qb, qc, qd) from a step in normalised raw coordinates to the step in
// normalised coordinates of the upright picture, for a clockwise turn theta of 0, 90, 180 or
// 270 degrees (y down); nullptr for any other theta.
const std::array<double, 4>* quarter_turn(long theta);

struct EndpointInput {
    std::array<double, 4> linear;  // a, b, c, d of the frame-to-source map
    double solved_x, solved_y, solved_scale;
    double raw_w, raw_h, seq_w, seq_h;
    std::array<double, 4> quarter;
    double cover_scale;
    double z;  // the zoom, already at least 1
};

struct Endpoint {
    std::array<double, 6> raw_to_sequence;  // la, lb, tx, lc, ld, ty
    double scale_px_per_px;
    std::array<double, 2> image_center_px;
};

Endpoint endpoint(const EndpointInput& in);

}  // namespace cropmove
