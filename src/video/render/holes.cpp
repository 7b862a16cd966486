/*
 * Cuts holes out of a rectangle, leaving pieces that do not overlap. Holes are taken in order,
 * each splitting the pieces left by the ones before; the vector overload runs the same cut and
 * copies the result.
 */
#include "video/render/holes.h"

#include <algorithm>
#include <cstdint>

namespace video::render {
namespace {

// Stops at the maximum instead of wrapping, which would put a far edge before its near one.
uint32_t sat_add(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

}  // namespace

void minus_holes(const layout::PxRect& rect, const layout::PxRect* holes, size_t hole_count, Pieces& out) {
    Pieces next;
    out.rects[0] = rect;
    out.count = 1;
    for (size_t i = 0; i < hole_count; ++i) {
        const layout::PxRect& h = holes[i];
        const uint32_t hr = sat_add(h.x, h.width), hb = sat_add(h.y, h.height);
        next.count = 0;
        bool full = false;
        auto push = [&](layout::PxRect r) {
            if (next.count == next.rects.size()) {
                full = true;
                return;
            }
            next.rects[next.count++] = r;
        };
        for (const layout::PxRect& p : out) {
            const uint32_t pr = sat_add(p.x, p.width), pb = sat_add(p.y, p.height);
            if (!(h.y < pb && hb > p.y && hr > p.x && h.x < pr)) {
                push(p);
            } else {
                // Top and bottom strips take the full width, side strips just the shared rows. A
                // 100x100 piece at 0,0 with a 20x20 hole at 40,40 leaves 100x40 above and below
                // and 40x20 on either side.
                const uint32_t y0 = std::max(p.y, h.y), y1 = std::min(pb, hb);
                if (h.y > p.y) push({p.x, p.y, p.width, h.y - p.y});
                if (hb < pb) push({p.x, hb, p.width, pb - hb});
                if (h.x > p.x) push({p.x, y0, h.x - p.x, y1 - y0});
                if (hr < pr) push({hr, y0, pr - hr, y1 - y0});
            }
            // A 17th piece: the pieces as they were before this hole.
            if (full) return;
        }
        // Replaced only after every piece was cut, so running out of room leaves this hole and the
        // later ones uncut.
        out = next;
        if (out.empty()) return;
    }
}

std::vector<layout::PxRect> minus_holes(const layout::PxRect& rect, const std::vector<layout::PxRect>& holes) {
    Pieces pieces;
    minus_holes(rect, holes.data(), holes.size(), pieces);
    return {pieces.begin(), pieces.end()};
}

}  // namespace video::render
