/*
 * Lays a drawing area over the page's web view inside its GtkOverlay and paints a layer's queued
 * pictures on it. A presented picture wakes the main context, which asks the frame clock for an
 * update; the update takes the next picture and queues a draw, and the draw paints it. The host
 * attaches, moves, hides and detaches the widget on the GTK thread, and an attach must come before
 * the moves and the hiding. Toplevel events keep the layer's hidden flag current, and the measured
 * rectangle and height are cached under a mutex for other threads.
 */
#include "platform/wall_view/gtk_wall_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "video/wake.h"

namespace video::wall_view {

// ---- the layer ----

GtkWallLayer::GtkWallLayer(GtkWidget* widget) : widget_(widget) {
    g_signal_connect(widget_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) {
                         return on_draw(w, cr, self);
                     }), this);
    g_signal_connect(widget_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer self) { on_realize(w, self); }), this);
    g_signal_connect(widget_, "unrealize", G_CALLBACK(+[](GtkWidget* w, gpointer self) { on_unrealize(w, self); }), this);
    // A widget that is already realized sends no further "realize", so the clock is hooked up by
    // hand.
    if (gtk_widget_get_realized(widget_)) on_realize(widget_, this);
}

// Disconnects nothing: the signal handlers hold a plain `this`, so `forget_widget` has to run
// before the layer dies, as `detach` does.
GtkWallLayer::~GtkWallLayer() = default;

// Lets the layer outlive its widget. The clock is a separate object, so its handler is removed
// through `on_unrealize` and not by the disconnect on the widget. The layer ends up hidden for
// whoever still holds it; a second call does nothing.
void GtkWallLayer::forget_widget() {
    if (!widget_) return;
    on_unrealize(widget_, this);
    g_signal_handlers_disconnect_by_data(widget_, this);
    widget_ = nullptr;
    hidden().store(true);
}

void GtkWallLayer::sync_backing() {
    if (!widget_) return;
    const int scale = std::max(gtk_widget_get_scale_factor(widget_), 1);
    GtkAllocation a;
    gtk_widget_get_allocation(widget_, &a);
    // The drawable is sized in device pixels: a 320 x 180 widget at scale factor 2 gets 640 x 360.
    set_drawable_size(uint32_t(std::max(a.width, 0)) * uint32_t(scale), uint32_t(std::max(a.height, 0)) * uint32_t(scale));
    this->scale().store(float(scale));
}

void GtkWallLayer::presented() {
    // While a wake-up is pending, further pictures add none. The callback clears the flag before
    // it requests the update, so a picture presented after that posts again.
    if (posted_.exchange(true)) return;
    // The layer may be gone when the callback runs, so it carries a weak pointer, freed by the
    // destroy notify. This needs a layer owned by a shared_ptr.
    auto* weak = new std::weak_ptr<GtkWallLayer>(weak_from_this());
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<GtkWallLayer>*>(data)->lock()) {
                self->posted_.store(false);
                self->request_update();
            }
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWallLayer>*>(data); });
}

void GtkWallLayer::request_update() {
    // Without a clock the request is dropped; `on_realize` makes one itself, which picks up
    // pictures queued in the meantime.
    if (clock_) gdk_frame_clock_request_phase(clock_, GDK_FRAME_CLOCK_PHASE_UPDATE);
}

void GtkWallLayer::on_update(GdkFrameClock*, void* data) {
    auto* self = static_cast<GtkWallLayer*>(data);
    if (!self->widget_) return;
    // Takes at most one picture per clock tick. Another tick is requested while pictures remain,
    // and the clock can rest once the queue is empty.
    if (self->show_next()) {
        ++self->shown_count_;
        gtk_widget_queue_draw(self->widget_);
    }
    if (self->queued()) self->request_update();
}

int GtkWallLayer::on_draw(GtkWidget* widget, void* cr_ptr, void* data) {
    auto* self = static_cast<GtkWallLayer*>(data);
    auto* cr = static_cast<cairo_t*>(cr_ptr);
    // The surface below borrows these pixels without copying, so this reference must last until
    // the surface is destroyed.
    const std::shared_ptr<const Drawable> d = self->shown();
    if (!d || d->width == 0 || d->height == 0) return FALSE;
    const double scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<uint8_t*>(d->pixels.data()), CAIRO_FORMAT_ARGB32,
                                                             int(d->width), int(d->height), int(d->width) * 4);
    // Makes the picture count in widget units: 640 x 360 pixels at scale 2 measure 320 x 180. On a
    // widget of 480 x 270 the factor below is then 1.5 both ways.
    cairo_surface_set_device_scale(s, scale, scale);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    cairo_save(cr);
    // A drawable of an older size is stretched over the widget until one of its size comes.
    cairo_scale(cr, a.width / (d->width / scale), a.height / (d->height / scale));
    cairo_set_source_surface(cr, s, 0, 0);
    // Blends by alpha, so the page shows through where the picture is transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(s);
    return FALSE;
}

void GtkWallLayer::on_realize(GtkWidget* widget, void* data) {
    auto* self = static_cast<GtkWallLayer*>(data);
    // Both the constructor and the signal come here; the check keeps the update handler from being
    // connected twice.
    if (self->clock_) return;
    self->clock_ = gtk_widget_get_frame_clock(widget);
    if (!self->clock_) return;
    // Our own reference keeps the clock alive until `on_unrealize` has disconnected from it.
    g_object_ref(self->clock_);
    self->update_handler_ = g_signal_connect(self->clock_, "update", G_CALLBACK(+[](GdkFrameClock* c, gpointer s) {
                                                 on_update(c, s);
                                             }), self);
    self->request_update();
}

void GtkWallLayer::on_unrealize(GtkWidget*, void* data) {
    auto* self = static_cast<GtkWallLayer*>(data);
    if (!self->clock_) return;
    g_signal_handler_disconnect(self->clock_, self->update_handler_);
    g_object_unref(self->clock_);
    self->clock_ = nullptr;
    self->update_handler_ = 0;
}

// ---- the host ----

namespace {

// The first web view under `w`, depth first in child order.
GtkWidget* find_web_view(GtkWidget* w) {
    if (!w) return nullptr;
    if (WEBKIT_IS_WEB_VIEW(w)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    // Stops at the first match. The list is ours to free, the widgets in it are not.
    for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

native_host::View view_of(GtkWidget* web_view) {
    GtkAllocation a;
    gtk_widget_get_allocation(web_view, &a);
    native_host::View v;
    // The origin is 0, 0, so the frame computed from this view is relative to the web view's
    // corner; `placed` adds the offset in the overlay.
    v.bounds = {0, 0, double(a.width), double(a.height)};
    v.flipped = true;  // GTK is y-down
    v.safe_area_top = 0;
    v.is_webview = true;
    return v;
}

int to_int(double v) {
    // NaN fails the comparison too, so it lands here and gives 0. Clamping to a billion keeps the
    // conversion defined and leaves room to add an offset without overflow. In range, halves round
    // away from zero: 2.5 gives 3.
    if (!(v > -1e9)) return v > 0 ? 1000000000 : (std::isnan(v) ? 0 : -1000000000);
    return v > 1e9 ? 1000000000 : int(std::lround(v));
}

}  // namespace

struct GtkWallViewHost::Impl {
    std::function<GtkWidget*(std::string_view)> window_of;
    // Taken when the host is built, so it must be built on the GTK main thread; `attach` compares
    // against it.
    std::thread::id main = std::this_thread::get_id();
    GtkWidget* widget = nullptr;  // our reference
    GtkWidget* overlay = nullptr;
    GtkWidget* web_view = nullptr;
    GtkWidget* toplevel = nullptr;
    std::shared_ptr<GtkWallLayer> layer;
    native_host::ViewRect rect;
    std::optional<double> page_height, top_guard;
    bool obscured = false;
    GdkWindowState state{};
    // Handlers by the slot that holds their instance: the overlay, the web view and the toplevel
    // are watched through weak pointers, so a window destroyed before the detach leaves nothing
    // to disconnect.
    std::vector<std::pair<GtkWidget**, gulong>> handlers;

    // What the measurements read: refreshed on the main thread, read from any.
    mutable std::mutex measured_m;
    // Written together under the lock: both are set while the wall is placed and both are empty
    // otherwise.
    std::optional<native_host::ViewRect> live;
    std::optional<double> height;

    void measure() {
        std::optional<native_host::ViewRect> now;
        std::optional<double> h;
        // The overlay gives each of its children a window of its own, so the position comes
        // from a translation into the web view, not from the allocation.
        int x = 0, y = 0;
        // The translation fails while the widgets are not realized; the cached values are then
        // cleared, not left stale.
        if (widget && web_view && gtk_widget_get_parent(widget) &&
            gtk_widget_translate_coordinates(widget, web_view, 0, 0, &x, &y)) {
            GtkAllocation a, web;
            gtk_widget_get_allocation(widget, &a);
            gtk_widget_get_allocation(web_view, &web);
            const double top = native_host::viewport_top_memory().get().value_or(0.0);
            // Subtracting the strip above the page makes y count from the page's top: 140 in the
            // web view with a strip of 40 gives 100.
            now = native_host::ViewRect{double(x), double(y) - top, double(a.width), double(a.height)};
            h = double(web.height);
        }
        // GTK is queried before the lock is taken, so a reader on another thread waits for two
        // assignments at most.
        std::lock_guard lock(measured_m);
        live = now;
        height = h;
    }

    // Right after a placement the widget still has its old (or no) allocation until the overlay
    // lays it out: the wall reads where it was placed, as a view's frame does once it is set,
    // so a layout sent at once is not taken against a stale rectangle.
    void measure_placed() {
        if (!widget || !web_view || !gtk_widget_get_parent(widget)) return measure();
        const GdkRectangle p = placed();
        const GdkPoint web_at = web_view_in_overlay();
        GtkAllocation web;
        gtk_widget_get_allocation(web_view, &web);
        const double top = native_host::viewport_top_memory().get().value_or(0.0);
        std::lock_guard lock(measured_m);
        // `placed` counts from the overlay, so the web view's offset comes off again; the result
        // is in the same coordinates as in `measure`.
        live = native_host::ViewRect{double(p.x - web_at.x), double(p.y - web_at.y) - top, double(p.width), double(p.height)};
        height = double(web.height);
    }

    // Where the web view's top left corner lies in the overlay. Allocations are counted from the
    // toplevel (a menu bar above the overlay moves both), while the overlay counts its children's
    // positions from its own corner.
    GdkPoint web_view_in_overlay() const {
        if (!web_view || !overlay) return {0, 0};
        GtkAllocation web, box;
        gtk_widget_get_allocation(web_view, &web);
        gtk_widget_get_allocation(overlay, &box);
        // With a menu bar 25 high above the overlay, both allocations have y 25 and the difference
        // is 0.
        return {web.x - box.x, web.y - box.y};
    }

    // The placed frame of `rect` in the overlay, as the overlay's child position.
    GdkRectangle placed() const {
        if (!web_view) return {0, 0, 0, 0};
        const GdkPoint web_at = web_view_in_overlay();
        const native_host::Frame f = native_host::frame_in_page(view_of(web_view), rect, page_height, top_guard, 0);
        // A negative width or height becomes 0, since an allocation cannot be negative.
        return {web_at.x + to_int(f.x), web_at.y + to_int(f.y), std::max(to_int(f.width), 0), std::max(to_int(f.height), 0)};
    }

    void refresh() {
        if (!layer) return;
        // One reason is enough to hide: the widget or a parent not visible, the toplevel gone,
        // unmapped, iconified or withdrawn, or the window fully covered.
        bool hidden = !widget || !gtk_widget_is_visible(widget) || !toplevel || !gtk_widget_get_mapped(toplevel) ||
                      (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) || obscured;
        layer->hidden().store(hidden);
    }

    template <class F>
    void connect(GtkWidget** slot, const char* signal, F callback) {
        // Stores the slot and not the widget, so `detach` sees null for a widget that has been
        // destroyed. The callbacks get a plain `this`, which is why the host's destructor
        // detaches.
        handlers.emplace_back(slot, g_signal_connect(*slot, signal, G_CALLBACK(callback), this));
    }
    void watch(GtkWidget** slot) { g_object_add_weak_pointer(G_OBJECT(*slot), reinterpret_cast<gpointer*>(slot)); }
    void unwatch(GtkWidget** slot) {
        // The weak pointer has to go before the slot is reused, or the old widget's destruction
        // would later null a new one. A slot already null was cleared by that destruction.
        if (*slot) g_object_remove_weak_pointer(G_OBJECT(*slot), reinterpret_cast<gpointer*>(slot));
        *slot = nullptr;
    }
};

GtkWallViewHost::GtkWallViewHost(std::function<GtkWidget*(std::string_view)> window_of) : impl_(std::make_unique<Impl>()) {
    impl_->window_of = std::move(window_of);
}

GtkWallViewHost::~GtkWallViewHost() { detach(); }

GtkWidget* GtkWallViewHost::widget() const { return impl_->widget; }

WallViewHost::Attached GtkWallViewHost::attach(std::string_view window, const native_host::ViewRect& rect,
                                               std::optional<double> page_height, std::optional<double> top_guard) {
    if (std::this_thread::get_id() != impl_->main) return std::string(kOffMainText);
    GtkWidget* web_view = find_web_view(impl_->window_of(window));
    GtkWidget* overlay = web_view ? gtk_widget_get_parent(web_view) : nullptr;
    // The shell puts the page's web view inside an overlay; without one there is nowhere to lay
    // the wall.
    if (!web_view || !GTK_IS_OVERLAY(overlay)) return std::string(kNoWebViewAttachText);
    // Comes after the checks, so a refused attach leaves the wall that is already there untouched.
    detach();
    Impl& s = *impl_;
    s.rect = rect;
    s.page_height = page_height;
    s.top_guard = top_guard;
    s.web_view = web_view;
    s.overlay = overlay;
    s.toplevel = gtk_widget_get_toplevel(web_view);
    s.watch(&s.overlay);
    s.watch(&s.web_view);
    s.watch(&s.toplevel);
    s.widget = gtk_drawing_area_new();
    // A new widget's reference is floating; sinking it makes it ours, so the widget survives its
    // removal from the overlay until `detach` releases it.
    g_object_ref_sink(s.widget);
    gtk_widget_set_has_window(s.widget, FALSE);
    // Created before the widget enters the overlay, so the layer is connected in time for
    // "realize".
    s.layer = std::make_shared<GtkWallLayer>(s.widget);
    s.connect(&s.overlay, "get-child-position", +[](GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        // FALSE leaves the overlay's other children to its default placement. Ours is computed
        // anew at each layout and so follows the web view when that moves or grows.
        if (child != self->widget) return FALSE;
        *out = self->placed();
        return TRUE;
    });
    s.connect(&s.widget, "size-allocate", +[](GtkWidget*, GdkRectangle*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->layer) self->layer->sync_backing();
        self->measure();
    });
    s.connect(&s.web_view, "size-allocate", +[](GtkWidget*, GdkRectangle*, gpointer data) { static_cast<Impl*>(data)->measure(); });
    s.connect(&s.widget, "notify::scale-factor", +[](GObject*, GParamSpec*, gpointer data) {
        if (auto& l = static_cast<Impl*>(data)->layer) l->sync_backing();
    });
    // The toplevel's state, mapping and X11 visibility decide the hidden flag; each change wakes
    // the render loop.
    gtk_widget_add_events(s.toplevel, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    s.connect(&s.toplevel, "window-state-event", +[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->state = e->new_window_state;
        self->refresh();
        render_loop::wake();
        return FALSE;
    });
    for (const char* signal : {"map-event", "unmap-event"})
        s.connect(&s.toplevel, signal, +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            static_cast<Impl*>(data)->refresh();
            render_loop::wake();
            return FALSE;
        });
    s.connect(&s.toplevel, "visibility-notify-event", +[](GtkWidget*, GdkEventVisibility* e, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        // A partly covered window still counts as visible.
        self->obscured = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
        self->refresh();
        render_loop::wake();
        return FALSE;
    });
    // A window that already exists sends no event for the state it is in, so that is read once
    // here.
    if (GdkWindow* gw = gtk_widget_get_window(s.toplevel)) s.state = gdk_window_get_state(gw);
    gtk_overlay_add_overlay(GTK_OVERLAY(s.overlay), s.widget);
    // Pointer events go through the wall to the page beneath.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(s.overlay), s.widget, TRUE);
    gtk_widget_show(s.widget);
    // The widget is shown by now, which `refresh` checks. It has no allocation from the overlay
    // yet, so the rectangle is taken from the placement.
    s.layer->sync_backing();
    s.refresh();
    s.measure_placed();
    return std::shared_ptr<WallLayer>(s.layer);
}

void GtkWallViewHost::detach() {
    Impl& s = *impl_;
    // Handlers go first, so that removing the widget calls none of them.
    for (auto& [slot, id] : s.handlers)
        if (*slot) g_signal_handler_disconnect(*slot, id);
    s.handlers.clear();
    if (!s.widget) return;
    if (GtkWidget* parent = gtk_widget_get_parent(s.widget)) gtk_container_remove(GTK_CONTAINER(parent), s.widget);
    // The layer holds a plain pointer to the widget and must drop it before our reference is
    // released.
    s.layer->forget_widget();
    g_object_unref(s.widget);
    s.widget = nullptr;
    s.unwatch(&s.overlay);
    s.unwatch(&s.web_view);
    s.unwatch(&s.toplevel);
    // With the widget slot null this clears the cached rectangle and height, so other threads stop
    // seeing a wall.
    s.measure();
    s.layer.reset();
    s.obscured = false;
}

std::optional<std::string> GtkWallViewHost::set_rect(std::string_view window, const native_host::ViewRect& rect,
                                                     std::optional<double> page_height, std::optional<double> top_guard) {
    // A missing web view is reported ahead of a missing wall, and in both cases the stored
    // rectangle stays as it was.
    if (!find_web_view(impl_->window_of(window))) return std::string(kNoWebViewMoveText);
    Impl& s = *impl_;
    if (!s.widget) return std::string(kNoViewText);
    s.rect = rect;
    s.page_height = page_height;
    s.top_guard = top_guard;
    // Makes the overlay ask for the child position again at its next layout; the measurement below
    // gives readers the new place before that.
    gtk_widget_queue_resize(s.widget);
    s.measure_placed();
    return std::nullopt;
}

std::optional<std::string> GtkWallViewHost::set_hidden(bool hidden) {
    Impl& s = *impl_;
    if (!s.widget) return std::string(kNoViewText);
    // The widget keeps its place while hidden. Showing it again does not by itself clear the
    // layer's flag, since the toplevel may still be iconified or covered.
    gtk_widget_set_visible(s.widget, !hidden);
    s.refresh();
    return std::nullopt;
}

std::optional<std::string> GtkWallViewHost::refresh_hidden() {
    Impl& s = *impl_;
    if (!s.widget) return std::string(kNoViewText);
    s.refresh();
    return std::nullopt;
}

std::optional<native_host::ViewRect> GtkWallViewHost::live_wall_rect() const {
    std::lock_guard lock(impl_->measured_m);
    return impl_->live;
}

std::optional<double> GtkWallViewHost::host_height() const {
    std::lock_guard lock(impl_->measured_m);
    return impl_->height;
}

std::optional<native_host::HostViewport> GtkWallViewHost::host_viewport() const {
    const std::optional<double> h = host_height();
    // No height means no placed wall. The strip is read at the time of the call, the height is the
    // last one cached.
    if (!h) return std::nullopt;
    // GTK has no safe area; the strip above the page is the one last measured on the web view.
    return native_host::HostViewport{native_host::viewport_top_memory().get(), *h, 0};
}

}  // namespace video::wall_view
