// The control block a camera feeder reads its requests from and the health record it
// reports in: plain structs with public fields, each behind its own mutex, which the video
// wall writes directly (one lock at a time; control before health before ring).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <vector>

#include "video/ring.h"
#include "video/timeline.h"

namespace video {

template <class T>
struct Guarded {
    std::mutex mu;
    T value;
};

struct LocateRequest {
    std::variant<double, engine::SourceFrame> target;
    std::chrono::steady_clock::time_point asked_at;
    uint64_t clip_index = 0;
};

// A video lane's clips in lane order, shared and never changed; indices into it are the clip
// indices of requests and frame origins.
using ClipList = std::shared_ptr<const std::vector<timeline::VideoClip>>;

struct FeederCtl {
    std::optional<LocateRequest> request;
    DecodeSpec spec;
    std::shared_ptr<const LaneBinding> lane;
    std::shared_ptr<const std::string> cost_key;
    uint64_t serial = 0;
    ClipList new_clips;  // taken by the worker
    bool exact = false;
    bool prefer_proxy = false;
    bool reopen = false;
    bool stop = false;
    bool idle = false;
    uint8_t demand = 0;  // 0 and 1: needed; 2: not needed
};

enum class FeederState : uint8_t { Idle, Active, Parked, Unsupported, Failed };

struct Health {
    FeederState state = FeederState::Idle;
    std::string error;                // the text of Unsupported and Failed
    const char* reason = nullptr;     // "container", "codec", "network", "system"
    uint32_t width = 0, height = 0;   // decoded size
    Transform transform;              // the drawing transform
    float nominal_fps = 0;
    std::optional<bool> from_proxy;
};

// Whether a frame in a ring was decoded for what the feeder serves now: same camera and lane,
// the clip asked for, and (under the control lock) the current lane binding and serial.
bool frame_belongs_to(const FeederKey& key, Guarded<FeederCtl>& ctl, const RingFrame& frame, uint64_t clip_index);

}  // namespace video
