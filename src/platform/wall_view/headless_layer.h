// The wall's layer without a window: the render thread takes BGRA drawables of the current
// size from a pool of three, draws and presents them; presented drawables are shown in order
// at display pace (a manual vsync, or a 60 Hz clock), and a drawable returns to the pool once
// a newer one has been shown. Tests set the size, scale and hidden flag and read the picture
// last shown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/compositor/cpu_renderer.h"

namespace video::wall_view {

// One BGRA8 premultiplied picture of the layer's size when it was taken.
struct Drawable {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    compositor::Target target() { return {pixels.data(), width, height, size_t{width} * 4}; }
};

struct Presented {
    std::shared_ptr<const Drawable> image;
    uint64_t count = 0;     // pictures shown so far
    uint64_t host_ns = 0;   // CLOCK_MONOTONIC time it was shown
};

class HeadlessLayer {
public:
    static constexpr size_t kInFlight = 3;

    HeadlessLayer(uint32_t width, uint32_t height);
    ~HeadlessLayer();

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

    // The host's side.
    void set_size(uint32_t width, uint32_t height);
    // Shows the oldest queued drawable, if any; the one it replaces returns to the pool.
    void vsync();
    // Calls vsync() 60 times a second until stopped.
    void start_60hz();
    void stop_60hz();
    std::optional<Presented> last_presented() const;
    // Writes the picture last shown as PNG; an error text on failure.
    std::optional<std::string> write_png(const std::string& path) const;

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
    std::optional<Presented> last_;
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

}  // namespace video::wall_view
