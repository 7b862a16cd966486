#pragma once
// Creation-time placement per device: the epoch of a camera's clock (its reading at the
// session's zero) fitted from the clips it has placed, and where that epoch puts a clip.
// No Python here; arithmetic is in doubles as Python's floats do it (no contraction).
#include <cstddef>
#include <optional>
#include <vector>

namespace vontra::anchorseat {

// One anchor of a device: its creation time and its epoch estimate (creation time minus
// its offset on the session timeline). Both finite.
struct Anchor {
    double ct = 0.0;
    double estimate = 0.0;
};

struct FitLimits {
    double min_anchors = 3.0;  // least anchors, and least members of the agreeing group
    double spread = 10.0;      // largest estimate distance from the group's centre, inclusive
    double min_span = 60.0;    // least creation-time span of the group's members
};

struct Epoch {
    double epoch = 0.0;       // median estimate of the group
    std::size_t anchors = 0;  // members of the group
    double spread = 0.0;      // largest minus smallest estimate of the group
};

// The agreeing group with the most members (then the smallest spread, then the earliest
// centre) and its median estimate; nothing when there are too few anchors, the group is
// too small, or its creation times lie too close together.
std::optional<Epoch> fit_epoch(const std::vector<Anchor>& anchors, const FitLimits& limits);

// A clip of the same camera that may stand where a prediction lands.
struct Obstacle {
    int clip = 0;           // clip id, numbered
    int device = 0;         // device, numbered
    bool occupies = false;  // its status holds a place on the timeline
    bool placed = false;    // its offset is a finite number
    double offset = 0.0;
    double duration = 0.0;  // its duration, or the fallback when absent or 0
};

enum class Outcome { out_of_set, unhooked, clock_positioned };

struct Classify {
    double prior = 0.0;         // predicted start
    double duration = 0.0;      // the clip's duration, or the fallback
    double lo = 0.0, hi = 0.0;  // audio coverage
    int clip = 0, device = 0;
    double overlap_tolerance = 2.0;
};

// Outside the coverage (touching an end counts as outside), colliding with a placed clip
// of the same device by more than the tolerance, or placed by the clock.
Outcome classify(const Classify& c, const std::vector<Obstacle>& others);

}  // namespace vontra::anchorseat
