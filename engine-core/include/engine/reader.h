// What an I/O reader shares and keeps: each lane's slot (its ring and reading state, shared
// with the render callback and the engine), and per clip and per lane the clip's readable
// extent and state, and the lane's clips ordered by start with the running maximum of their
// ends, from which the clips touching a session range are found by two bisections. Reading a
// sidecar updates this state, so it lives here.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ring.h"
#include "engine/timeline.h"

namespace engine {

// The reading state of one lane, in the order of the codes; codes 3 to 7 are errors.
enum class LaneStatus : uint8_t { Ok, Growing, Starved, Missing, Permission, Volume, Failed, Io };

// The shared state of one lane: its ring and what its reader reports about it. Shared by the
// reader thread, the engine's service and control threads and the render callback.
struct LaneSlot {
    explicit LaneSlot(std::string id) : lane_id(std::move(id)) {}
    std::string lane_id;
    LaneRing ring{LaneRing::kLaneCapacity};
    // The hole that stopped the last fill, or the largest position when there is none.
    std::atomic<int64_t> blocked_at{std::numeric_limits<int64_t>::max()};
    std::atomic<int32_t> io_errno{0};  // the errno that goes with Io
    std::atomic<int32_t> open_files{0};
    std::atomic<uint8_t> status{static_cast<uint8_t>(LaneStatus::Ok)};
};

// A reader's lane slots, in its lane order, shared with the snapshots that play them.
using LaneSlots = std::vector<std::unique_ptr<LaneSlot>>;

struct OpenClip {
    timeline::Clip clip;
    std::filesystem::path sidecar_path;
    int64_t readable_frames = 0;  // frames readable from the clip's start, 0..max(0, length)
    uint16_t channels = 0;
    bool sidecar_seen = false;      // a sidecar read was attempted
    bool nonfinite_logged = false;  // non-finite samples were found and logged
    timeline::ClipFormat format = timeline::ClipFormat::S24le;
    timeline::ClipState state = timeline::ClipState::Missing;

    // A clip as it starts: the timeline's state and initial readable extent, no sidecar read.
    OpenClip(timeline::Clip clip, timeline::ClipFormat format, uint16_t channels);

    // Applies the clip's sidecar to its readable extent and state. Unreadable or refused
    // sidecars change nothing and are not reported; a sidecar that disagrees with the clip
    // (rate, channels, format) fails the clip, logged on the first attempt only; after the
    // first attempt the extent only grows. WAV clips have none. `reader` and `lane_id` serve
    // the log line.
    void read_sidecar(uint64_t reader, std::string_view lane_id);

    // Records that `count` non-finite samples of this clip were read as silence; the first
    // time any are, one log line names the file. `reader` and `lane_id` serve the log line.
    void note_nonfinite(uint64_t count, uint64_t reader, std::string_view lane_id);
};

struct LaneWork {
    std::string lane_id;
    std::vector<OpenClip> clips;  // sorted by start_sample, stable
    std::vector<int64_t> ends;    // running maximum of start + max(0, length), saturating
    uint64_t reader = 0;

    LaneWork(std::string lane_id, std::vector<OpenClip> clips, uint64_t reader);

    // Index range [first, last) of the clips that may touch [from, to): from the first clip
    // whose running end exceeds `from` to the last clip starting before `to`.
    std::pair<size_t, size_t> candidates(int64_t from, int64_t to) const;

    // read_sidecar for every candidate clip of [from, to) not tried yet.
    void touch_sidecars(int64_t from, int64_t to);
};

}  // namespace engine
