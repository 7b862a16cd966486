// What the video commands remember of the wall view besides the host's own measurements: the
// rectangle the page last asked for, and whether the wall went out of place and came back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "native_host/geometry.h"

namespace video::view {

using native_host::ViewRect;

// The last requested wall rectangle (page coordinates); none while detached.
std::optional<ViewRect> wall_rect();
void set_wall_rect(std::optional<ViewRect> r);

// Compares the live rectangle with the requested one (off when a coordinate differs by 0.5 or
// more), keeps the largest offset of an episode and counts the episodes that ended with the
// wall back in place. Returns (live, asked).
std::pair<std::optional<ViewRect>, std::optional<ViewRect>> wall_halves(const std::optional<ViewRect>& live);
uint32_t wall_fixups();
std::optional<std::array<double, 2>> wall_last_fixup();
// Forgets the tracking (tests).
void reset_tracking();

}  // namespace video::view
