// The wall's layer without a window: presented drawables are shown at a manual vsync or by a
// 60 Hz clock. Tests set the size, scale and hidden flag and read the picture last shown.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/wall_view/wall_layer.h"

namespace video::wall_view {

struct Presented {
    std::shared_ptr<const Drawable> image;
    uint64_t count = 0;     // pictures shown so far
    uint64_t host_ns = 0;   // CLOCK_MONOTONIC time it was shown
};

class HeadlessLayer : public WallLayer {
public:
    HeadlessLayer(uint32_t width, uint32_t height);
    ~HeadlessLayer() override;

    void set_size(uint32_t width, uint32_t height) { set_drawable_size(width, height); }
    // Shows the oldest queued drawable, if any; the one it replaces returns to the pool.
    void vsync();
    // Calls vsync() 60 times a second until stopped.
    void start_60hz();
    void stop_60hz();
    std::optional<Presented> last_presented() const;
    // Writes the picture last shown as PNG; an error text on failure.
    std::optional<std::string> write_png(const std::string& path) const;

private:
    mutable std::mutex last_m_;
    std::optional<Presented> last_;
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

}  // namespace video::wall_view
