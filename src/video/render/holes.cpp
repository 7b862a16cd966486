#include "video/render/holes.h"

#include <algorithm>
#include <cstdint>

namespace video::render {
namespace {

uint32_t sat_add(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

}  // namespace

std::vector<layout::PxRect> minus_holes(const layout::PxRect& rect, const std::vector<layout::PxRect>& holes) {
    constexpr size_t kMaxPieces = 16;
    std::vector<layout::PxRect> pieces{rect};
    for (const layout::PxRect& h : holes) {
        const uint32_t hr = sat_add(h.x, h.width), hb = sat_add(h.y, h.height);
        std::vector<layout::PxRect> next;
        bool full = false;
        auto push = [&](layout::PxRect r) {
            if (next.size() == kMaxPieces) {
                full = true;
                return;
            }
            next.push_back(r);
        };
        for (const layout::PxRect& p : pieces) {
            const uint32_t pr = sat_add(p.x, p.width), pb = sat_add(p.y, p.height);
            if (!(h.y < pb && hb > p.y && hr > p.x && h.x < pr)) {
                push(p);
            } else {
                const uint32_t y0 = std::max(p.y, h.y), y1 = std::min(pb, hb);
                if (h.y > p.y) push({p.x, p.y, p.width, h.y - p.y});
                if (hb < pb) push({p.x, hb, p.width, pb - hb});
                if (h.x > p.x) push({p.x, y0, h.x - p.x, y1 - y0});
                if (hr < pr) push({hr, y0, pr - hr, y1 - y0});
            }
            if (full) return pieces;
        }
        if (next.empty()) return next;
        pieces = std::move(next);
    }
    return pieces;
}

}  // namespace video::render
