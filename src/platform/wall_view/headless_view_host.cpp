/*
 * Places a wall on a virtual page and passes the resulting pixel size, scale and hidden flag to a
 * headless layer. Public calls take m_ and then use place(), sync_backing(), refresh() and
 * detach_locked(), which expect it held and do not lock again. Scale and occlusion outlive a wall:
 * they can be set while detached and apply at the next attach.
 */
#include "platform/wall_view/headless_view_host.h"

#include <cmath>

#include "video/wake.h"

namespace video::wall_view {

HeadlessViewHost::HeadlessViewHost(double page_width, double page_height) {
    page_.bounds = {0, 0, page_width, page_height};
    page_.flipped = true;
    page_.is_webview = true;
}

native_host::Frame HeadlessViewHost::place(const native_host::ViewRect& rect, std::optional<double> page_height,
                                           std::optional<double> top_guard) const {
    return native_host::frame_in_page(page_, rect, page_height, top_guard, 0);
}

void HeadlessViewHost::sync_backing() {
    if (!layer_) return;
    // Points to pixels: 300 at scale 1.5 gives 450. Negative or NaN input becomes 0, and the upper
    // clamp is needed because converting an out-of-range double to uint32_t is undefined.
    auto px = [&](double points) {
        const double v = std::round(std::fmax(points, 0.0) * scale_);
        return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
    };
    layer_->set_size(px(frame_.width), px(frame_.height));
    layer_->scale().store(scale_);
}

void HeadlessViewHost::refresh() {
    // Either cause hides the wall, so uncovering the window does not show one hidden by
    // set_hidden(true).
    if (layer_) layer_->hidden().store(!shown_ || occluded_);
}

WallViewHost::Attached HeadlessViewHost::attach(std::string_view window, const native_host::ViewRect& rect,
                                                std::optional<double> page_height, std::optional<double> top_guard) {
    if (std::this_thread::get_id() != main_) return std::string(kOffMainText);
    std::lock_guard lock(m_);
    // Checked before detach_locked(), so a refused attach leaves the current wall in place.
    if (!windows_.count(window)) return std::string(kNoWebViewAttachText);
    detach_locked();
    frame_ = place(rect, page_height, top_guard);
    // Starts at 0x0; sync_backing() below sizes it from the new frame.
    layer_ = std::make_shared<HeadlessLayer>(0, 0);
    dx_ = dy_ = 0;
    shown_ = true;
    sync_backing();
    refresh();
    return std::shared_ptr<WallLayer>(layer_);
}

void HeadlessViewHost::detach() {
    std::lock_guard lock(m_);
    detach_locked();
}

void HeadlessViewHost::detach_locked() {
    if (!layer_) return;
    // Others may still hold the layer after the reset, so the flag tells them it is no longer
    // visible.
    layer_->hidden().store(true);
    layer_.reset();
}

std::optional<std::string> HeadlessViewHost::set_rect(std::string_view window, const native_host::ViewRect& rect,
                                                      std::optional<double> page_height, std::optional<double> top_guard) {
    std::lock_guard lock(m_);
    if (!windows_.count(window)) return std::string(kNoWebViewMoveText);
    if (!layer_) return std::string(kNoViewText);
    // dx_ and dy_ are kept, so an earlier displacement still shifts the moved wall.
    frame_ = place(rect, page_height, top_guard);
    sync_backing();
    return std::nullopt;
}

std::optional<std::string> HeadlessViewHost::set_hidden(bool hidden) {
    std::lock_guard lock(m_);
    if (!layer_) return std::string(kNoViewText);
    shown_ = !hidden;
    refresh();
    return std::nullopt;
}

std::optional<std::string> HeadlessViewHost::refresh_hidden() {
    std::lock_guard lock(m_);
    if (!layer_) return std::string(kNoViewText);
    refresh();
    return std::nullopt;
}

std::optional<native_host::ViewRect> HeadlessViewHost::live_wall_rect() const {
    std::lock_guard lock(m_);
    if (!layer_) return std::nullopt;
    // The remembered top is subtracted from y, counting as 0 when unset: frame y 130, dy_ 5 and
    // top 30 give 105.
    const double top = native_host::viewport_top_memory().get().value_or(0.0);
    return native_host::ViewRect{frame_.x + dx_, frame_.y + dy_ - top, frame_.width, frame_.height};
}

std::optional<double> HeadlessViewHost::host_height() const {
    std::lock_guard lock(m_);
    if (!layer_) return std::nullopt;
    return page_.bounds.height;
}

std::optional<native_host::HostViewport> HeadlessViewHost::host_viewport() const {
    std::lock_guard lock(m_);
    if (!layer_) return std::nullopt;
    return native_host::HostViewport{native_host::viewport_top_memory().get(), page_.bounds.height, 0};
}

void HeadlessViewHost::set_occluded(bool occluded) {
    std::lock_guard lock(m_);
    occluded_ = occluded;
    refresh();
    // The flag is stored first, so the woken loop can already read the new value.
    render_loop::wake();
}

void HeadlessViewHost::set_backing_scale(float scale) {
    std::lock_guard lock(m_);
    scale_ = std::isfinite(scale) && scale > 0 ? scale : 1.0f;
    sync_backing();
}

void HeadlessViewHost::displace(double dx, double dy) {
    std::lock_guard lock(m_);
    // Displacements add up, and only live_wall_rect() applies them; frame_ and the drawable size
    // stay as placed.
    dx_ += dx;
    dy_ += dy;
}

}  // namespace video::wall_view
