// The hand-off of one camera's decoded frames from its feeder thread to the render thread:
// at most three frames in decode order under one mutex, and the test by which the render
// thread decides whether a frame was decoded for what the feeder serves now.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "video/source.h"

namespace video {

using RingFrame = SourcedFrame<DecodedFrame>;

class FrameRing {
public:
    static constexpr size_t kCapacity = 3;
    FrameRing() { frames_.reserve(kCapacity); }

    // Refused (the frame released) when the ring is full; never notifies.
    bool push(RingFrame frame);
    // The frame to show at `target` (choose_frame); older frames than it are dropped.
    std::optional<RingFrame> pick(int64_t target, int64_t frame_len);
    // The oldest frame of exactly that source frame; older frames are dropped.
    std::optional<RingFrame> pick_frame(const engine::SourceFrame& target);
    // The nearest acceptable frame to an exact target while seeking; the ring is unchanged.
    std::optional<RingFrame> pick_preview_frame(const engine::SourceFrame& target,
                                                const std::function<bool(const RingFrame&)>& accept);
    std::optional<int64_t> oldest_pts() const;
    std::optional<RingFrame> oldest_frame() const;
    // Blocks until the generation differs from `seen`.
    void wait_for_change(uint64_t seen) const;
    uint64_t generation() const;
    size_t len() const;
    void wake();
    void flush();

private:
    void changed();  // under the lock

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RingFrame> frames_;
    uint64_t generation_ = 0;
};

}  // namespace video
