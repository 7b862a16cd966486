// The navigator's visual: the reframe window's four corners in the displayed picture's
// coordinates, the overlay's page rectangle and its alpha, and the test every visual passes
// before it is bound or drawn.
#pragma once

#include <array>

#include "engine/json/reader.h"
#include "native_host/geometry.h"

namespace video::navigator {

struct Visual {
    std::array<std::array<double, 2>, 4> polygon{};
    native_host::ViewRect rect_css;
    double alpha = 0;
    bool operator==(const Visual&) const = default;
};

// Every number finite; |rect x|, |rect y| <= 1e6; 0 < width, height <= 16384; each polygon
// number within [-16, 16]; alpha in [0, 1].
bool valid_visual(const Visual& v);

// {"rect_css": ViewRect, "polygon": [[x, y] ×4], "alpha": number}, all required.
Visual read_visual(engine::json::Reader& r);

}  // namespace video::navigator
