// The wall view's host without a window: one virtual page (a flipped web view, 1440x900 unless
// told otherwise) per window label it knows, a headless layer sized from the placed frame and the
// backing scale, and the means to simulate what a desktop does to a wall: covering the window,
// moving it to a screen of another scale, and displacing the wall.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/wall_view/headless_layer.h"
#include "platform/wall_view/view_host.h"

namespace video::wall_view {

class HeadlessViewHost : public WallViewHost {
public:
    // Knows the window "main"; the calling thread is the main thread.
    explicit HeadlessViewHost(double page_width = 1440, double page_height = 900);

    Attached attach(std::string_view window, const native_host::ViewRect& rect, std::optional<double> page_height,
                    std::optional<double> top_guard) override;
    void detach() override;
    std::optional<std::string> set_rect(std::string_view window, const native_host::ViewRect& rect,
                                        std::optional<double> page_height, std::optional<double> top_guard) override;
    std::optional<std::string> set_hidden(bool hidden) override;
    std::optional<std::string> refresh_hidden() override;
    std::optional<native_host::ViewRect> live_wall_rect() const override;
    std::optional<double> host_height() const override;
    std::optional<native_host::HostViewport> host_viewport() const override;

    // Simulations. A window label the host knows (its page exists).
    void add_window(std::string label) {
        std::lock_guard lock(m_);
        windows_.insert(std::move(label));
    }
    // The window covered (or uncovered): the hidden flag follows and the render loop is woken.
    void set_occluded(bool occluded);
    // The window on a screen of another backing scale: the scale cell and the drawable size follow.
    void set_backing_scale(float scale);
    // The wall moved by (dx, dy) page points without a command.
    void displace(double dx, double dy);
    // The layer of the attached wall; null when detached.
    std::shared_ptr<HeadlessLayer> layer() const {
        std::lock_guard lock(m_);
        return layer_;
    }

private:
    native_host::Frame place(const native_host::ViewRect& rect, std::optional<double> page_height,
                             std::optional<double> top_guard) const;
    void sync_backing();
    void refresh();
    void detach_locked();

    mutable std::mutex m_;  // the measurements are read from any thread

    std::thread::id main_ = std::this_thread::get_id();
    native_host::View page_;
    std::set<std::string, std::less<>> windows_{"main"};
    std::shared_ptr<HeadlessLayer> layer_;
    native_host::Frame frame_;
    double dx_ = 0, dy_ = 0;
    float scale_ = 1;
    bool shown_ = true, occluded_ = false;
};

}  // namespace video::wall_view
