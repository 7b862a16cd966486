/*
 * Takes queued drawables one at a time and keeps a copy of the latest with its running count and
 * time. A tick comes from a direct vsync() call or from the ticker thread, and both take the same
 * path. last_m_ guards the record, so last_presented() and write_png() can run while the ticker
 * does.
 */
#include "platform/wall_view/headless_layer.h"

#include <cairo.h>
#include <time.h>

namespace video::wall_view {
namespace {

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

HeadlessLayer::HeadlessLayer(uint32_t width, uint32_t height) { set_size(width, height); }

// The ticker uses this object, so it must be joined before the members go.
HeadlessLayer::~HeadlessLayer() { stop_60hz(); }

void HeadlessLayer::vsync() {
    const std::shared_ptr<const Drawable> next = show_next();
    if (!next) return;
    std::lock_guard lock(last_m_);
    const uint64_t count = last_ ? last_->count + 1 : 1;
    // The image handed out is a copy: the drawable itself goes back to the pool.
    last_ = Presented{std::make_shared<const Drawable>(*next), count, monotonic_ns()};
}

void HeadlessLayer::start_60hz() {
    // Assigning over a joinable std::thread would end the process, so a second start returns here.
    if (ticking_.exchange(true)) return;
    ticker_ = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        while (ticking_.load()) {
            // Stepping the deadline rather than the current time keeps the time spent in vsync()
            // from adding up as drift.
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
            vsync();
        }
    });
}

void HeadlessLayer::stop_60hz() {
    if (!ticking_.exchange(false)) return;
    ticker_.join();
}

std::optional<Presented> HeadlessLayer::last_presented() const {
    std::lock_guard lock(last_m_);
    return last_;
}

std::optional<std::string> HeadlessLayer::write_png(const std::string& path) const {
    const auto shown = last_presented();
    if (!shown) return std::string("no picture shown yet");
    const Drawable& d = *shown->image;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(d.width));
    if (stride != int(d.width) * 4) return std::string("unexpected cairo stride");
    // The surface borrows the pixels; `shown` keeps them alive even if a tick replaces last_
    // meanwhile.
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<uint8_t*>(d.pixels.data()), CAIRO_FORMAT_ARGB32,
                                                             int(d.width), int(d.height), stride);
    const cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS) return std::string(cairo_status_to_string(st));
    return std::nullopt;
}

}  // namespace video::wall_view
