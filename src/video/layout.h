// The wall layout: cells (which camera, where, in what role) and holes in page coordinates,
// the one conversion of page rectangles to pixel rectangles of the wall's drawable, and the
// digest that tells two layouts apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native_host/geometry.h"

namespace video::layout {

// A page rectangle (CSS pixels, origin top left, y down): the engine host's geometry record.
using ViewRect = native_host::ViewRect;

enum class CellRole : uint8_t { OnAir = 0, Hover = 1, Idle = 2, Program = 3, Standby = 4 };

struct CellLayout {
    std::string id;
    std::string device_id;
    ViewRect rect;
    CellRole role = CellRole::Idle;
};

// A pixel rectangle relative to the wall view's top-left pixel.
struct PxRect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PxRect&) const = default;
};

struct Layout {
    std::vector<CellLayout> cells;  // drawing order
    std::vector<ViewRect> holes;
    ViewRect view_rect;
    double scale = 1;

    // `r` in pixels at scale `k` (not finite or not positive counts as 1), cut at the view's edges.
    PxRect rect_px(const ViewRect& r, double k) const;
    // Cell `index` in pixels; (0, 0, 0, 0) past the last cell.
    PxRect cell_px(size_t index, double k) const;
    std::vector<PxRect> holes_px(double k) const;
    // SipHash-1-3 (zero keys) of the layout's bit patterns: equal layouts, equal digests.
    uint64_t digest() const;
};

// SipHash-1-3 with two zero keys.
uint64_t siphash13(const uint8_t* data, size_t len);

}  // namespace video::layout
