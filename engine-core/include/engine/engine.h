// The audio engine: `Engine::new` builds the shared state, the render core, the parameter
// hand-offs and the control handle, and starts the service thread "engine-service".
// Everything but the render core talks to the engine through `EngineControl`, a cheap,
// copyable, thread-safe handle whose operations never wait for the render thread: transport
// changes reach it through atomics and sequence counters, parameters through three-slot
// hand-offs, timelines through the snapshot cell; slow work (locates, scrub grains, lane
// watching, latency measures, freeing retired lane groups) runs on the service thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/channel.h"
#include "engine/clock.h"
#include "engine/files.h"
#include "engine/mixer.h"
#include "engine/reader.h"
#include "engine/result.h"
#include "engine/snapshot.h"
#include "engine/timeline.h"

namespace engine {

struct EngineConfig {
    std::chrono::nanoseconds locate_deadline = std::chrono::milliseconds(250);
    size_t max_block_frames = 4096;
    size_t lanes = 128;  // lane capacity: lane ids with channel parameters
    uint32_t timebase_numer = 1;
    uint32_t timebase_denom = 1;
    // Seams of the engine's threads: their periods and limits, their clock and file access.
    clock::Timings timings;
    const clock::Clock* clock = &clock::system_clock();
    FileOps* files = &system_files();
};

// An engine failure; displays as its message.
struct EngineError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const EngineError&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const EngineError& e) { return os << e.message; }
};

// One lane's health.
struct LaneState {
    std::string device_id;  // "bed" for the crowd bed
    LaneStatus status = LaneStatus::Ok;
    int32_t io_errno = 0;       // with Io
    int64_t avail_samples = 0;  // the hole that stopped the last fill, or the largest position
    int64_t read_position = 0;
    int64_t buffered = 0;
    uint32_t lane_id = 0;  // kBedLaneId for the bed
    uint32_t xruns = 0;
    uint32_t stalls = 0;
    bool ready = false;
    bool operator==(const LaneState&) const = default;
};

namespace event {
struct Lane {
    std::string device_id;
    std::optional<std::string> error;  // "Missing", ..., "Io(5)" for the error statuses
    LaneStatus status = LaneStatus::Ok;
    int64_t avail_samples = 0;
    uint32_t lane_id = 0;
    uint32_t xruns = 0;
    bool operator==(const Lane&) const = default;
};
struct Underrun {
    uint32_t lane_id = 0;
    uint32_t count = 0;  // the ring's new xruns value
    bool operator==(const Underrun&) const = default;
};
struct Error {
    std::string code;  // "lane-id", "lanes-cap"
    std::string message;
    bool fatal = false;
    bool operator==(const Error&) const = default;
};
}  // namespace event
using EngineEvent = std::variant<event::Lane, event::Underrun, event::Error>;

// The reply of a locate.
struct LocateReport {
    PositionReference position;  // read back after the move
    int64_t pos = 0;             // the transport position after the move
    uint64_t lanes = 0;
    uint64_t ready_lanes = 0;       // ready and holding at least 12288 samples
    std::vector<uint32_t> starved;  // lane ids not Ok when the wait ended
    uint64_t took_ms = 0;
    bool timed_out = false;
    bool operator==(const LocateReport&) const = default;
};

// The receiving end of a posted locate's report.
class LocateHandle {
public:
    explicit LocateHandle(OneShot<LocateReport>::Receiver r) : r_(std::move(r)) {}
    // The report if it has arrived.
    std::optional<LocateReport> poll() const { return r_.poll(); }
    // Waits up to `limit`; none on time-out or when no report will come.
    std::optional<LocateReport> wait(std::chrono::nanoseconds limit) && { return r_.wait_for(limit); }

private:
    OneShot<LocateReport>::Receiver r_;
};

// The result of a timeline load.
struct LoadReport {
    std::string generation;
    std::vector<LaneState> lanes;    // sorted by lane id
    std::vector<uint32_t> swapped;   // lanes whose content is new or changed
    std::vector<uint32_t> reopened;  // unchanged lanes re-opened because their volume is rebuilt
    bool timed_out = false;
};

struct ControlInner;

class EngineControl {
public:
    explicit EngineControl(std::shared_ptr<ControlInner> inner) : inner_(std::move(inner)) {}

    std::string generation() const;
    std::optional<LaneMeter> lane_meter(uint32_t lane_id) const;
    LaneMeter master_meter() const;
    void set_master(const MasterParams& m) const;
    void set_channel(uint32_t lane_id, const ChannelParams& p) const;
    std::vector<LaneState> lane_states() const;
    // Wakes every running I/O reader for a refill pass at once (as at the end of its wait for
    // commands); a reader that has ended is skipped.
    void hint_refill() const;
    // A lane id (the bed is -1), or none.
    void set_meter_focus(std::optional<int32_t> lane_id) const;
    TransportState state() const;
    int64_t position() const;
    void stop_at(std::optional<int64_t> position) const;
    bool faulted() const;
    StatsSnapshot stats() const;
    // Underflows of the audio output while playing (also counted in the stats' xrun_total).
    uint64_t output_underruns() const;
    Channel<EngineEvent>::Receiver events() const;

    LocateHandle post_locate(std::optional<int64_t> target, bool play) const;
    LocateHandle locate(int64_t target) const { return post_locate(target, false); }
    LocateHandle seek(int64_t target) const { return post_locate(target, true); }
    LocateHandle restore(bool play) const;
    // Whether a locate asked to play afterwards (a seek, a restore while playing, a play from
    // Stopped) has not finished yet: the transport reads Located but is on its way to Playing.
    bool resume_pending() const;
    void play() const;
    void pause() const;
    void scrub(int64_t position) const;

    std::optional<SessionAnchor> session_anchor() const;
    std::optional<PositionedAnchor> positioned_anchor() const;
    std::optional<std::pair<PositionReference, int64_t>> position_snapshot() const;

    Result<LoadReport, EngineError> load_timeline_timed(std::string_view json) const;
    Result<LoadReport, EngineError> load_timeline(std::string_view json) const {
        return load_timeline_timed(json);
    }

    // Ends the service thread (joined within `limit` or let go), frees every lane group,
    // stops the transport; later loads fail with "motore gia' spento".
    void shutdown(std::chrono::nanoseconds limit) const;

    const std::shared_ptr<ControlInner>& inner() const { return inner_; }

private:
    std::shared_ptr<ControlInner> inner_;
};

struct Engine {
    std::optional<RenderCore> core;
    EngineControl control;

    static Engine create(const EngineConfig& config);
};

// The volume key of a lane's clips: the device of the first clip file that exists; else a
// SipHash-1-3 (zero key) over the first three components of the first clip's path; 0 for no
// clips.
uint64_t volume_of(const std::vector<timeline::Clip>& clips, FileOps& files = system_files());
// SipHash-1-3 with a zero key.
uint64_t siphash13(std::string_view bytes);
// A timeline envelope's points as the render core applies them (stably sorted by position).
dsp::envelope::Envelope to_dsp_envelope(const timeline::Envelope& e);

}  // namespace engine
