/*
 * Circulates drawables between a render thread that paints them and a host that shows them. One
 * mutex guards the free list, the queue and the shown drawable, while the size is a separate
 * atomic. Only show_next refills the free list, so painting waits once the host stops showing.
 */
#include "platform/wall_view/wall_layer.h"

namespace video::wall_view {

std::pair<uint32_t, uint32_t> WallLayer::drawable_size() const {
    const uint64_t s = size_.load();
    return {uint32_t(s >> 32), uint32_t(s)};
}

// Both halves share one atomic, so a reader can't pair a new width with an old height.
void WallLayer::set_drawable_size(uint32_t width, uint32_t height) { size_.store(uint64_t{width} << 32 | height); }

std::shared_ptr<Drawable> WallLayer::next_drawable(std::chrono::nanoseconds timeout) {
    const auto [w, h] = drawable_size();
    if (w == 0 || h == 0) return nullptr;
    std::unique_lock lock(m_);
    // out_ counts drawables being painted, queued or on screen; one taken but not presented keeps
    // its place for good.
    if (!returned_.wait_for(lock, timeout, [&] { return out_ < kInFlight; })) return nullptr;
    ++out_;
    std::shared_ptr<Drawable> d;
    if (!free_.empty()) {
        d = std::move(free_.back());
        free_.pop_back();
    } else {
        d = std::make_shared<Drawable>();
    }
    // A recycled drawable of the right size keeps its old pixels; only a resized one is zeroed.
    if (d->width != w || d->height != h) {
        d->width = w;
        d->height = h;
        d->pixels.assign(size_t{w} * h * 4, 0);
    }
    return d;
}

void WallLayer::present(std::shared_ptr<Drawable> d) {
    if (!d) return;
    {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(d));
    }
    presented();
}

std::shared_ptr<const Drawable> WallLayer::show_next() {
    std::shared_ptr<const Drawable> now;
    {
        std::lock_guard lock(m_);
        if (queue_.empty()) return nullptr;
        std::shared_ptr<Drawable> next = std::move(queue_.front());
        queue_.pop_front();
        if (shown_) {
            free_.push_back(std::move(shown_));
            --out_;
        }
        shown_ = next;
        now = std::move(next);
    }
    returned_.notify_all();
    return now;
}

std::shared_ptr<const Drawable> WallLayer::shown() const {
    std::lock_guard lock(m_);
    return shown_;
}

bool WallLayer::queued() const {
    std::lock_guard lock(m_);
    return !queue_.empty();
}

}  // namespace video::wall_view
