/*
 * Builds the transform that shows a turned track upright from the origin. The angle is folded into
 * 0..359, its quarter turn is appended to the track's own transform, and the four mapped corners
 * give the shift and the render size.
 */
#include "native_player/rotated_composition.h"

#include <algorithm>
#include <cmath>

namespace quarn_ko::native_player {
namespace {

// The remainder keeps the sign in C++, hence the second step: -90 gives 270 and 450 gives 90.
int32_t turn(int32_t rotation) { return ((rotation % 360) + 360) % 360; }

// `t` followed by `r` (a point goes through t, then r).
video::Transform concat(const video::Transform& t, const video::Transform& r) {
    return {t.a * r.a + t.b * r.c,           t.a * r.b + t.b * r.d,           t.c * r.a + t.d * r.c,
            t.c * r.b + t.d * r.d,           t.tx * r.a + t.ty * r.c + r.tx, t.tx * r.b + t.ty * r.d + r.ty};
}

}  // namespace

bool needs_composition(bool is_stream, int32_t rotation) { return !is_stream && turn(rotation) != 0; }

std::optional<Composition> rotated_composition(const video::Transform& t, int32_t rotation, double width,
                                               double height) {
    const int32_t q = turn(rotation);
    // The negated comparison refuses NaN along with zero and negative sizes.
    if (!(width > 0) || !(height > 0) || q == 0) return std::nullopt;
    video::Transform r;
    if (q == 90) r = {0, 1, -1, 0, 0, 0};
    else if (q == 180) r = {-1, 0, 0, -1, 0, 0};
    else if (q == 270) r = {0, -1, 1, 0, 0, 0};
    video::Transform m = concat(t, r);
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    // With a 64x36 track and 90 degrees, (x, y) lands on (-y, x): x spans -36 to 0, so tx becomes
    // 36 and the size 36x64.
    for (auto [x, y] : {std::pair{0.0, 0.0}, {width, 0.0}, {0.0, height}, {width, height}}) {
        const double px = m.a * x + m.c * y + m.tx, py = m.b * x + m.d * y + m.ty;
        min_x = std::min(min_x, px), max_x = std::max(max_x, px);
        min_y = std::min(min_y, py), max_y = std::max(max_y, py);
    }
    m.tx -= min_x;
    m.ty -= min_y;
    return Composition{m, std::round(max_x - min_x), std::round(max_y - min_y)};
}

}  // namespace quarn_ko::native_player
