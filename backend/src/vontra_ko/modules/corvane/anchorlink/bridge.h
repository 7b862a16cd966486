#pragma once
// The numeric core of the creation-time bridge, free of Python. Clips are identified by
// dense indices of the distinct placement ids, devices by dense indices of the distinct
// device ids; the binding builds these tables from the caller's records with Python's
// dict semantics (a repeated id keeps its first position and its last value).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace anchorlink {

// A clip of the component being bridged, with its device's creation time.
struct Clip {
    int device;
    double creation_time;
    double within;  // position inside its own component
};

// A clip already on the common timeline, with a creation time on its device's clock.
struct Anchor {
    int device;
    double creation_time;
    double global;
};

// The shift that carries a component onto the timeline: per device the median of the
// anchors' (global - creation time) maps the clock, each clip proposes mapping +
// creation time - within, the device contributes the median of its clips' proposals,
// and the shift is the median of the contributions. Absent when no device of `clips`
// has an anchor. Devices are taken in order of first appearance in `clips`.
std::optional<double> bridge_shift(std::span<const Clip> clips, std::span<const Anchor> anchors);

// One entry of the node table, in the caller's node order.
struct Node {
    int device;
    std::optional<double> creation_time;
    int id;  // index of the placement id of this node, -1 when it has no placement
};

// One distinct placement id: its node and the id's (last) placement.
struct Placed {
    int node;  // index into the node table
    std::int64_t component;
    double within;
};

// One component in order of first appearance, with its ids in placement order.
struct Component {
    std::int64_t number;
    std::vector<int> ids;
};

// Global positions by id, and the order in which the ids were entered.
struct Timeline {
    std::vector<std::optional<double>> position;
    std::vector<int> order;
};

// Chooses the reference component, bridges the others pass by pass and moves the
// earliest position to 0.0. `components` must not be empty.
Timeline bridge(std::span<const Node> nodes, std::span<const Placed> ids,
                std::span<const Component> components);

}  // namespace anchorlink
