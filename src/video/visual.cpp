/*
 * Reads a visual from JSON and tests its numbers as two separate steps: read_visual does not call
 * valid_visual, so an alpha of 5 is stored as it stands and only valid_visual turns it down.
 */
#include "video/visual.h"

#include <cmath>
#include <string_view>

namespace video::navigator {
namespace {

// read_visual's callback gets an index into this list, so the order here and the branches there
// must change together.
constexpr std::array<std::string_view, 3> kFields{"rect_css", "polygon", "alpha"};
const engine::json::StructShape kVisual{"struct Visual", kFields, engine::json::all_fields(3)};

}  // namespace

bool valid_visual(const Visual& v) {
    const auto& r = v.rect_css;
    for (const auto& p : v.polygon)
        for (double c : p)
            if (!std::isfinite(c) || std::fabs(c) > 16) return false;
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || std::fabs(r.x) > 1e6 || std::fabs(r.y) > 1e6) return false;
    if (!std::isfinite(r.width) || !std::isfinite(r.height) || !(r.width > 0) || !(r.height > 0) || r.width > 16384 ||
        r.height > 16384)
        return false;
    return std::isfinite(v.alpha) && v.alpha >= 0 && v.alpha <= 1;
}

Visual read_visual(engine::json::Reader& r) {
    Visual v;
    engine::json::read_struct(r, kVisual, [&](size_t i) {
        if (i == 0) {
            v.rect_css = native_host::read_view_rect(r);
        } else if (i == 1) {
            size_t n = 0;
            engine::json::read_array(r, [&] {
                // Tested before the write because polygon has four rows: a fifth point would land
                // outside the array. The test on k guards the two coordinates of a point in the
                // same way.
                if (n == 4) r.fail_at("invalid length 5, expected an array of 4 points", r.offset());
                size_t k = 0;
                engine::json::read_array(r, [&] {
                    if (k == 2) r.fail_at("invalid length 3, expected a point [x, y]", r.offset());
                    v.polygon[n][k++] = r.read_f64();
                });
                if (k != 2) r.fail_at("invalid length " + std::to_string(k) + ", expected a point [x, y]", r.offset());
                ++n;
            });
            // Too few points are refused as well; otherwise the missing corners would stay at 0,
            // 0.
            if (n != 4) r.fail_at("invalid length " + std::to_string(n) + ", expected an array of 4 points", r.offset());
        } else {
            v.alpha = r.read_f64();
        }
    });
    return v;
}

}  // namespace video::navigator
