#include "motion.h"

namespace cropmove {
namespace {

double divide(double a, double b) {
    if (b == 0.0) throw ZeroDivision();
    return a / b;
}

}  // namespace

const std::array<double, 4>* quarter_turn(long theta) {
    static constexpr std::array<double, 4> kTurns[4] = {{1, 0, 0, 1}, {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0}};
    if (theta < 0 || theta > 270 || theta % 90 != 0) return nullptr;
    return &kTurns[theta / 90];
}

Endpoint endpoint(const EndpointInput& in) {
    const auto [a, b, c, d] = in.linear;
    const auto [qa, qb, qc, qd] = in.quarter;
    // Inverse of the linear part: normalised source back to normalised frame.
    const double determinant = a * d - b * c;
    const double ia = divide(d, determinant);
    const double ib = divide(-b, determinant);
    const double ic = divide(-c, determinant);
    const double id = divide(a, determinant);
    // Raw pixels to normalised raw, turned upright, through the inverse, to sequence pixels.
    const double sw = in.seq_w, sh = in.seq_h, rw = in.raw_w, rh = in.raw_h;
    const double la = divide(sw * (ia * qa + ib * qc), rw);
    const double lb = divide(sw * (ia * qb + ib * qd), rh);
    const double lc = divide(sh * (ic * qa + id * qc), rw);
    const double ld = divide(sh * (ic * qb + id * qd), rh);
    const double px = sw / 2 + ((in.z * in.solved_x) * sw) / 100;
    const double py = sh / 2 + ((in.z * in.solved_y) * sh) / 100;
    // The translation that puts the raw centre on the picture centre's position.
    const double tx = (px - (la * rw) / 2) - (lb * rh) / 2;
    const double ty = (py - (lc * rw) / 2) - (ld * rh) / 2;
    return {{la, lb, tx, lc, ld, ty}, ((in.cover_scale * in.solved_scale) / 100) * in.z, {px, py}};
}

}  // namespace cropmove
