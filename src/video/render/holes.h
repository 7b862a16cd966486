// The parts of a cell that holes leave visible.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "video/layout.h"

namespace video::render {

// `rect` minus each hole in turn, as at most 16 rectangles: the band above a hole, the band
// below, the part left and the part right. When a cut would make a 17th piece, the pieces
// before that hole are returned and that hole and later ones are not cut. Edges saturate.
std::vector<layout::PxRect> minus_holes(const layout::PxRect& rect, const std::vector<layout::PxRect>& holes);

// The same pieces without allocating: at most 16, in order.
struct Pieces {
    std::array<layout::PxRect, 16> rects;
    size_t count = 0;
    const layout::PxRect* begin() const { return rects.data(); }
    const layout::PxRect* end() const { return rects.data() + count; }
    bool empty() const { return count == 0; }
};
void minus_holes(const layout::PxRect& rect, const layout::PxRect* holes, size_t hole_count, Pieces& out);

}  // namespace video::render
