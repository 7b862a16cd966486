// Camera feeders: one worker thread per camera that drives a frame source and keeps the
// camera's frame ring filled up to three frames ahead of the picture. The video wall writes
// requests into the feeder's control block, reads its ring and health, and retires it; the
// worker carries the requests out (locating, reopening when the decode settings or the file
// change), reports every failure in the health record, and learns how long locating takes per
// source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "video/feeder_ctl.h"
#include "video/ring.h"
#include "video/source.h"
#include "video/timeline.h"

namespace video {

class CellFeeder {
public:
    // Creates the feeder and starts its worker thread ("video-feeder-wall-CAM2",
    // "video-feeder-program-CAM2"). The source gets the feeder's stop flag first. `initial`
    // gives the control's first values (its request, serial and marks are reset). A thread
    // that cannot start leaves the feeder without thread and its health Failed.
    CellFeeder(FeederKey key, ClipList clips, std::unique_ptr<FrameSource<DecodedFrame>> source, FeederCtl initial);
    // Drop: stops the worker and waits 200 ms for it; a worker that has not ended by then is
    // let go with one log line.
    ~CellFeeder();
    CellFeeder(const CellFeeder&) = delete;
    CellFeeder& operator=(const CellFeeder&) = delete;

    const FeederKey key;
    const std::shared_ptr<FrameRing> ring = std::make_shared<FrameRing>();
    const std::shared_ptr<Guarded<FeederCtl>> ctl = std::make_shared<Guarded<FeederCtl>>();
    const std::shared_ptr<Guarded<Health>> health = std::make_shared<Guarded<Health>>();
    const std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> thread;
    // Set by the worker as the last thing it does (joiners join only ended workers).
    const std::shared_ptr<std::atomic<bool>> worker_ended = std::make_shared<std::atomic<bool>>(false);

    std::pair<uint32_t, uint32_t> decoded_size() const;
    // True when the control's lane is that very binding and its serial is `serial`.
    bool accepts_origin(const std::shared_ptr<const LaneBinding>& lane, uint64_t serial) const;
    // The state with its text (empty unless Unsupported or Failed).
    std::pair<FeederState, std::string> state() const;
    const char* reason() const;

    // Sets the stop flag, the control's stop and wakes the ring (what every stop begins with).
    void signal_stop();
};

// Stops all feeders at once and joins their workers on "quarn-video-feeder-join" threads
// until `deadline`; workers that have not ended by then are let go with one log line.
void stop_all_by(std::vector<std::unique_ptr<CellFeeder>>& feeders, std::chrono::steady_clock::time_point deadline);
// Stops all feeders, releases them, and joins their workers on one joiner thread within
// `limit` without waiting for it (the video wall uses 10 s).
void stop_all_detached_within(std::vector<std::unique_ptr<CellFeeder>> feeders, std::chrono::milliseconds limit);
struct RetiredWorker {
    std::string device_id;
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
};
// The joiner's body: passes over the workers joining the ended ones, every 2 ms for 200 ms,
// then every 50 ms, until none is left or `limit` has passed (the rest are let go).
void join_retired(std::vector<RetiredWorker> workers, std::chrono::milliseconds limit);

// The learned time to locate, per cost key and source kind.
struct LocateCost {
    std::chrono::nanoseconds average{0};
    std::chrono::nanoseconds peak{0};
    uint32_t samples = 0;
    bool operator==(const LocateCost&) const = default;
};
std::optional<LocateCost> locate_cost(const std::string& key, bool from_proxy);
// A new pair starts at the elapsed time; later samples: average 0.7 a + 0.3 e, peak the
// largest of the new average, e and 0.875 of the old peak.
void record_locate_cost(const std::string& key, bool from_proxy, std::chrono::nanoseconds elapsed);

// What a proxy's sidecar says: kind 1 attached (with the rotation the original had when it
// was attached, when known), 0 attached by a symbolic link or without rotation, 2 not attached.
struct AttachedProxy {
    uint8_t kind = 2;
    std::optional<int32_t> rotation;
    bool operator==(const AttachedProxy&) const = default;
};
AttachedProxy attached_proxy(const std::string& proxy_path);

// "codec" for Start, Read and Unsupported. For Open and NoVideoTrack: "network" for a path on
// a volume root (/Volumes/<v>, /media/<user>/<label>, /run/media/<user>/<label>, /mnt/<v>)
// that can no longer be read, else "container".
const char* reason_for_open(const DecodeError& e, const std::string& path);

// The transform that turns decoded pictures upright (a quarter turn, a half turn or the
// identity; or the file's own transform where it already is upright).
Transform transform_to_draw(const SourceInfo& info, bool from_proxy, const AttachedProxy& proxy, int32_t rotation_deg,
                            std::optional<engine::timeline::ProxyKind> proxy_kind, int32_t rotation_delta_deg);

// The rotation a frame carries, from the drawing transform: 0, 90, 180 or 270.
int16_t rotation_of(const Transform& t);

}  // namespace video
