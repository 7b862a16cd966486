// The wall in a GTK window: a window-less widget laid over the page's web view inside the
// window's GtkOverlay (input passes through to the page), placed over a page rectangle through
// the overlay's child-position query, painting the layer's drawables at the frame clock's pace;
// and the host that attaches, moves, hides and detaches it on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_host/geometry.h"
#include "platform/wall_view/view_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkFrameClock GdkFrameClock;

namespace video::wall_view {

// The layer of a GTK wall view. The render thread never calls GTK: `present` queues the
// drawable and posts one coalesced call to the main loop that asks the widget's frame clock for
// an update; the update shows the next drawable and queues a draw, which paints it over the page
// (stretched to the widget until a drawable of the new size arrives).
class GtkWallLayer : public WallLayer, public std::enable_shared_from_this<GtkWallLayer> {
public:
    // Main thread. The widget is owned by the host.
    explicit GtkWallLayer(GtkWidget* widget);
    ~GtkWallLayer() override;

    // Main thread: the scale cell and the drawable size from the widget's scale factor and size.
    void sync_backing();
    // Main thread: the widget is gone; later posted calls do nothing.
    void forget_widget();
    // Pictures shown by frame-clock updates so far.
    uint64_t shown_count() const { return shown_count_.load(); }

private:
    void presented() override;
    void request_update();
    static void on_update(GdkFrameClock* clock, void* self);
    static int on_draw(GtkWidget* widget, void* cr, void* self);
    static void on_realize(GtkWidget* widget, void* self);
    static void on_unrealize(GtkWidget* widget, void* self);

    GtkWidget* widget_;
    GdkFrameClock* clock_ = nullptr;
    unsigned long update_handler_ = 0;
    std::atomic<bool> posted_{false};
    std::atomic<uint64_t> shown_count_{0};
};

class GtkWallViewHost : public WallViewHost {
public:
    // `window_of` answers the toplevel of a window label (null when there is none). The host
    // takes the calling thread as the main thread.
    explicit GtkWallViewHost(std::function<GtkWidget*(std::string_view)> window_of);
    ~GtkWallViewHost() override;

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

    // The wall's widget, for tests; null when detached.
    GtkWidget* widget() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace video::wall_view
