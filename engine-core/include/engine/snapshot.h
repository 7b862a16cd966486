// The lane-group snapshot: the immutable record through which a loaded timeline reaches the
// render thread (its lanes with their rings, DSP slots, identities and envelopes, the crowd
// bed, the timeline length), and the atomic cell that holds the current one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/dsp/envelope.h"
#include "engine/reader.h"

namespace engine {

// The lane id of the crowd bed (-1 as a signed id).
inline constexpr uint32_t kBedLaneId = 4294967295u;

struct LoadedLane {
    std::string device_id;
    std::string lane_hash;
    std::shared_ptr<LaneSlots> slots;  // the lane slots of its group
    size_t ring = 0;                   // its position among them
    size_t dsp_slot = 0;
    uint64_t lane_uid = 0;
    uint64_t source_uid = 0;
    std::vector<dsp::envelope::Envelope> envelopes;
    uint32_t lane_id = 0;

    LaneRing& lane_ring() const { return (*slots)[ring]->ring; }
};

// One bed tile as the bed lane plays it: [start, end) at a linear gain.
struct BedSpan {
    int64_t start = 0;
    int64_t end = 0;
    float gain = 1;
    bool operator==(const BedSpan&) const = default;
};

struct LoadedBed {
    std::shared_ptr<LaneSlots> slots;
    size_t ring = 0;
    size_t dsp_slot = 0;
    uint64_t lane_uid = 0;
    uint64_t source_uid = 0;
    std::vector<dsp::envelope::Envelope> envelopes;
    std::vector<BedSpan> spans;  // sorted by start

    LaneRing& lane_ring() const { return (*slots)[ring]->ring; }
};

// Immutable once stored. An empty one (no lanes, no bed, length 0) is what an engine starts
// with.
struct Loaded {
    std::string generation;
    std::vector<LoadedLane> lanes;
    std::optional<LoadedBed> bed;
    int64_t length_samples = 0;
};

// Holds the current snapshot. The control side stores and loads shared references; the render
// thread reads plain pointers protected by two hazard slots (the snapshot it uses and the one
// it is about to take), so it never frees a snapshot and never allocates. A replaced snapshot
// may be freed only once `in_use` is false for it and nobody else holds it.
class SnapshotCell {
public:
    explicit SnapshotCell(std::shared_ptr<const Loaded> initial);
    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;

    // Control side: installs `next` and returns the snapshot it replaces.
    std::shared_ptr<const Loaded> store(std::shared_ptr<const Loaded> next);
    // Control side: the current snapshot.
    std::shared_ptr<const Loaded> load() const;
    // True while the render thread uses `s` or may be about to.
    bool in_use(const Loaded* s) const;

    // Render thread only: the current snapshot, or `cached` (which the render thread keeps
    // using) when no consistent one could be taken in 16 tries. Allocates nothing.
    const Loaded* acquire_for_render(const Loaded* cached);

private:
    mutable std::mutex owner_mutex_;  // control side only
    std::shared_ptr<const Loaded> owner_;
    std::atomic<const Loaded*> current_;
    std::atomic<const Loaded*> hazard_used_{nullptr};
    std::atomic<const Loaded*> hazard_next_{nullptr};
};

}  // namespace engine
