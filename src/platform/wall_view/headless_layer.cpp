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

HeadlessLayer::~HeadlessLayer() { stop_60hz(); }

std::pair<uint32_t, uint32_t> HeadlessLayer::drawable_size() const {
    const uint64_t s = size_.load();
    return {uint32_t(s >> 32), uint32_t(s)};
}

void HeadlessLayer::set_size(uint32_t width, uint32_t height) { size_.store(uint64_t{width} << 32 | height); }

std::shared_ptr<Drawable> HeadlessLayer::next_drawable(std::chrono::nanoseconds timeout) {
    const auto [w, h] = drawable_size();
    if (w == 0 || h == 0) return nullptr;
    std::unique_lock lock(m_);
    if (!returned_.wait_for(lock, timeout, [&] { return out_ < kInFlight; })) return nullptr;
    ++out_;
    std::shared_ptr<Drawable> d;
    if (!free_.empty()) {
        d = std::move(free_.back());
        free_.pop_back();
    } else {
        d = std::make_shared<Drawable>();
    }
    if (d->width != w || d->height != h) {
        d->width = w;
        d->height = h;
        d->pixels.assign(size_t{w} * h * 4, 0);
    }
    return d;
}

void HeadlessLayer::present(std::shared_ptr<Drawable> d) {
    if (!d) return;
    std::lock_guard lock(m_);
    queue_.push_back(std::move(d));
}

void HeadlessLayer::vsync() {
    {
        std::lock_guard lock(m_);
        if (queue_.empty()) return;
        std::shared_ptr<Drawable> next = std::move(queue_.front());
        queue_.pop_front();
        if (shown_) {
            free_.push_back(std::move(shown_));
            --out_;
        }
        shown_ = next;
        const uint64_t count = last_ ? last_->count + 1 : 1;
        // The image handed out is a copy: the drawable itself goes back to the pool.
        last_ = Presented{std::make_shared<const Drawable>(*next), count, monotonic_ns()};
    }
    returned_.notify_all();
}

void HeadlessLayer::start_60hz() {
    if (ticking_.exchange(true)) return;
    ticker_ = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        while (ticking_.load()) {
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
    std::lock_guard lock(m_);
    return last_;
}

std::optional<std::string> HeadlessLayer::write_png(const std::string& path) const {
    const auto shown = last_presented();
    if (!shown) return std::string("no picture shown yet");
    const Drawable& d = *shown->image;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(d.width));
    if (stride != int(d.width) * 4) return std::string("unexpected cairo stride");
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<uint8_t*>(d.pixels.data()), CAIRO_FORMAT_ARGB32,
                                                             int(d.width), int(d.height), stride);
    const cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS) return std::string(cairo_status_to_string(st));
    return std::nullopt;
}

}  // namespace video::wall_view
