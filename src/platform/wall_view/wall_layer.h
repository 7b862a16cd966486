// The wall's layer as the render thread sees it: BGRA drawables of the current drawable size
// from a pool of three, presented without blocking and shown in order at display pace by the
// host; a drawable returns to the pool once a newer one has been shown. The scale cell, the
// hidden flag and the drawable size are written by the host (its backing-scale sync and
// visibility rules) and read by the render thread every round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/compositor/cpu_renderer.h"

namespace video::wall_view {

// One BGRA8 premultiplied picture of the layer's size when it was taken.
struct Drawable {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    compositor::Target target() { return {pixels.data(), width, height, size_t{width} * 4}; }
};

class WallLayer {
public:
    static constexpr size_t kInFlight = 3;

    virtual ~WallLayer() = default;

    // The render thread's side.
    // A drawable of the current size, waiting up to `timeout` for one to come back; none for a
    // 0x0 size or when none came back in time.
    std::shared_ptr<Drawable> next_drawable(std::chrono::nanoseconds timeout);
    // Queues `d` to be shown; never blocks.
    void present(std::shared_ptr<Drawable> d);

    // Shared cells read by the render thread every round.
    std::atomic<float>& scale() { return scale_; }
    std::atomic<bool>& hidden() { return hidden_; }
    std::pair<uint32_t, uint32_t> drawable_size() const;

protected:
    // The host's side.
    void set_drawable_size(uint32_t width, uint32_t height);
    // Shows the oldest queued drawable, if any (the one it replaces returns to the pool) and
    // answers it; null when nothing was queued.
    std::shared_ptr<const Drawable> show_next();
    // The drawable on screen, if any.
    std::shared_ptr<const Drawable> shown() const;
    bool queued() const;
    // Called on the render thread after `present` queued a drawable, with no lock held.
    virtual void presented() {}

private:
    mutable std::mutex m_;
    std::condition_variable returned_;
    std::atomic<float> scale_{1.0f};
    std::atomic<bool> hidden_{false};
    std::atomic<uint64_t> size_{0};  // width << 32 | height
    size_t out_ = 0;                 // drawables handed out and not yet back
    std::vector<std::shared_ptr<Drawable>> free_;
    std::deque<std::shared_ptr<Drawable>> queue_;
    std::shared_ptr<Drawable> shown_;
};

}  // namespace video::wall_view
