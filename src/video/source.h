// The frame-source contract the camera feeders drive, the ring element with what it was
// decoded for, and the identity of a feeder.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/frames.h"
#include "video/types.h"

namespace video {

// What a feeder currently serves: its camera and video lane. Frames carry the binding they
// were decoded for and are compared with the current one by identity (same allocation).
struct LaneBinding {
    std::string device_id;
    std::string lane_key;
};

struct FrameOrigin {
    std::shared_ptr<const LaneBinding> lane;
    uint64_t clip_index = 0;
    uint64_t serial = 0;
    int64_t frame_len_samples = 0;
    int16_t rotation_deg = 0;
};

template <class T>
struct SourcedFrame {
    std::optional<engine::SourceFrame> source_frame;
    T frame;
    std::optional<FrameOrigin> origin;
    bool from_proxy = false;
};

struct FeederKey {
    std::string device_id;
    std::string lane_key;
    bool program = false;
    bool operator==(const FeederKey&) const = default;
};

// One camera's decoder, built on the render thread (with its stop signal), then used only by
// its feeder thread, `on_thread_start` first.
template <class T>
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Closes any open clip first (also when the open then fails), then opens `path`.
    virtual Result<SourceInfo, DecodeError> open(const std::string& path, const DecodeSpec& spec) = 0;
    // The next frame in presentation order; none at the end.
    virtual Result<std::optional<T>, DecodeError> next() = 0;
    virtual Result<void, DecodeError> seek(double seconds) = 0;
    // Like `open`, always through the system reader (frames addressed exactly).
    virtual Result<SourceInfo, DecodeError> open_frame(const std::string& path, const DecodeSpec& spec) = 0;
    virtual Result<void, DecodeError> seek_frame(const engine::SourceFrame& frame) = 0;
    virtual std::optional<engine::SourceFrame> source_frame() const = 0;
    virtual void on_thread_start() = 0;
    virtual void set_stop_signal(std::shared_ptr<std::atomic<bool>> stop) = 0;
};

}  // namespace video
