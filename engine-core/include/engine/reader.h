// What an I/O reader keeps per clip and per lane, as far as reading sidecars needs: the
// clip's readable extent and state, and the lane's clips ordered by start with the running
// maximum of their ends, from which the clips touching a session range are found by two
// bisections. Reading a sidecar updates this state, so it lives here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/timeline.h"

namespace engine {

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
