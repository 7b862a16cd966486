// The geometry of a turned clip in the preview player: whether a play needs a composition,
// and the transform and render size that put the turned picture upright at the origin.
#pragma once

#include <cstdint>
#include <optional>

#include "video/types.h"

namespace quarn_ko::native_player {

// Streams are turned by the view; a file needs a composition unless the rotation is a whole turn.
bool needs_composition(bool is_stream, int32_t rotation);

struct Composition {
    video::Transform transform;
    double width = 0, height = 0;
    bool operator==(const Composition&) const = default;
};

// The track's transform followed by the quarter turn of `rotation` (90, 180, 270 after taking it
// into 0..359; any other angle turns nothing), moved so that the picture starts at the origin;
// the size rounded half away from zero. None for an empty track or a whole turn.
std::optional<Composition> rotated_composition(const video::Transform& t, int32_t rotation, double width,
                                               double height);

}  // namespace quarn_ko::native_player
