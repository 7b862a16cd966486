/*
 * Puts separately solved components on one time axis by way of per-device clock offsets. The
 * function bridge picks a reference component and keeps its positions, then sweeps over the rest,
 * gathering clips and anchors for each one and asking bridge_shift for the offset to add. A
 * component bridged in one step can supply anchors to the next, so the sweeps repeat until one
 * places nothing. Components that stay unreached get absent positions, and finally the present
 * positions are moved so that the earliest is 0.0.
 */
#include "bridge.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "pykit/pysum.h"

namespace anchorlink {
using pykit::statistics_median;

// Taking a median per device first keeps a device with many clips from outvoting one with few.
// Example: anchors created at 100 and 110 with global positions 5 and 15 both differ by -95, so a
// clip created at 130 with within 2 proposes -95 + 130 - 2 = 33.
std::optional<double> bridge_shift(std::span<const Clip> clips, std::span<const Anchor> anchors) {
    std::vector<int> devices;  // first appearance among the clips
    for (const Clip& c : clips)
        if (std::find(devices.begin(), devices.end(), c.device) == devices.end()) devices.push_back(c.device);

    std::vector<double> contributions;
    std::vector<double> diffs, shifts;
    for (int device : devices) {
        diffs.clear();
        for (const Anchor& a : anchors)
            if (a.device == device) diffs.push_back(a.global - a.creation_time);
        // A device without anchors is left out, not counted as zero. Past this check neither
        // median sees an empty list, because each device here came from at least one clip.
        if (diffs.empty()) continue;
        const double mapping = statistics_median(diffs);
        shifts.clear();
        for (const Clip& c : clips)
            if (c.device == device) shifts.push_back(mapping + c.creation_time - c.within);
        contributions.push_back(statistics_median(shifts));
    }
    if (contributions.empty()) return std::nullopt;
    return statistics_median(contributions);
}

Timeline bridge(std::span<const Node> nodes, std::span<const Placed> ids,
                std::span<const Component> components) {
    const std::size_t n_comps = components.size();
    std::unordered_map<std::int64_t, std::size_t> comp_index;
    for (std::size_t c = 0; c < n_comps; ++c) comp_index.emplace(components[c].number, c);

    // Reference: the earliest creation time, then more ids, then the smaller number.
    std::optional<std::size_t> ref;
    {
        double best_ct = 0.0;
        std::int64_t best_size = 0, best_number = 0;
        for (std::size_t c = 0; c < n_comps; ++c) {
            const Component& comp = components[c];
            std::optional<double> earliest;
            for (int id : comp.ids) {
                const auto& ct = nodes[ids[id].node].creation_time;
                if (ct && (!earliest || *ct < *earliest)) earliest = ct;
            }
            if (!earliest) continue;
            // The size is negated so that smaller wins for all three keys: 3 ids give -3, which
            // beats the -2 of 2 ids.
            const std::int64_t size = -static_cast<std::int64_t>(comp.ids.size());
            const bool smaller = !ref || *earliest < best_ct ||
                                 (*earliest == best_ct &&
                                  (size < best_size || (size == best_size && comp.number < best_number)));
            if (smaller) {
                ref = c;
                best_ct = *earliest;
                best_size = size;
                best_number = comp.number;
            }
        }
        if (!ref) {  // no creation time anywhere: the largest, then the smaller number
            // Component 0 is taken without a check, and placed[*ref] indexes it below, which is
            // why components must not be empty.
            ref = 0;
            for (std::size_t c = 1; c < n_comps; ++c) {
                const auto size = components[c].ids.size(), ref_size = components[*ref].ids.size();
                if (size > ref_size || (size == ref_size && components[c].number < components[*ref].number))
                    ref = c;
            }
        }
    }

    Timeline out{std::vector<std::optional<double>>(ids.size()), {}};
    std::vector<char> entered(ids.size(), 0);
    // An id joins the order at its first put; a later put for the same id only replaces its value.
    auto put = [&](int id, std::optional<double> value) {
        out.position[id] = value;
        if (!entered[id]) {
            entered[id] = 1;
            out.order.push_back(id);
        }
    };
    std::vector<char> placed(n_comps, 0);
    placed[*ref] = 1;
    for (int id : components[*ref].ids) put(id, ids[id].within);

    // Anchor candidates per device, in node order: placed nodes with a creation time.
    std::unordered_map<int, std::vector<int>> candidates;
    // Built once for all sweeps. Whether a candidate is on the timeline changes from step to step,
    // so that is tested where the anchors are gathered.
    for (std::size_t k = 0; k < nodes.size(); ++k)
        if (nodes[k].id >= 0 && nodes[k].creation_time)
            candidates[nodes[k].device].push_back(static_cast<int>(k));

    std::vector<std::size_t> ascending(n_comps);
    std::iota(ascending.begin(), ascending.end(), std::size_t{0});
    std::sort(ascending.begin(), ascending.end(),
              [&](std::size_t x, std::size_t y) { return components[x].number < components[y].number; });

    std::vector<Clip> clips;
    std::vector<int> devices;
    std::vector<Anchor> anchors;
    // Every sweep but the last places a component, so the loop ends. Example: component 1 shares a
    // device only with 2, and 2 with the reference 3. The first sweep passes over 1 and places 2,
    // the second places 1, and the third changes nothing.
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t c : ascending) {
            if (placed[c]) continue;
            clips.clear();
            devices.clear();
            for (int id : components[c].ids) {
                const Node& node = nodes[ids[id].node];
                // A clip without a creation time proposes no shift, but it still moves with its
                // component once one is found.
                if (!node.creation_time) continue;
                clips.push_back({node.device, *node.creation_time, ids[id].within});
                if (std::find(devices.begin(), devices.end(), node.device) == devices.end())
                    devices.push_back(node.device);
            }
            // Anchors: clips of those devices that are on the timeline by now.
            anchors.clear();
            for (int device : devices) {
                auto found = candidates.find(device);
                if (found == candidates.end()) continue;
                for (int k : found->second) {
                    const int aid = nodes[k].id;
                    if (!placed[comp_index.at(ids[aid].component)] || !out.position[aid]) continue;
                    anchors.push_back({device, *nodes[k].creation_time, *out.position[aid]});
                }
            }
            const std::optional<double> shift = bridge_shift(clips, anchors);
            // This is not final: a component placed later may bring an anchor for one of these
            // devices, and the next sweep tries again.
            if (!shift) continue;
            for (int id : components[c].ids) put(id, ids[id].within + *shift);
            placed[c] = 1;
            progress = true;
        }
    }
    for (std::size_t c = 0; c < n_comps; ++c)
        if (!placed[c])
            for (int id : components[c].ids) put(id, std::nullopt);

    // Move the earliest position (the first one on ties, as min() finds it) to 0.0.
    std::optional<double> low;
    for (int id : out.order)
        if (out.position[id] && (!low || *out.position[id] < *low)) low = out.position[id];
    // Absent positions stay absent: 33, -4 and absent become 37, 0 and absent.
    if (low)
        for (int id : out.order)
            if (out.position[id]) out.position[id] = *out.position[id] - *low;
    return out;
}

}  // namespace anchorlink
