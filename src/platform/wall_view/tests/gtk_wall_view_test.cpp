// The wall in a real GTK window under a private Xvfb: laid over a web page inside the window's
// overlay, it shows the composited cells, lets the page show through its holes and bars, and
// lets clicks reach the page; placement, the hidden flag, a second attach and detach.
#include "platform/wall_view/gtk_wall_view.h"

#include "platform/desktop/tests/gtk_xvfb.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "platform/wall_view/tests/pictures.h"
#include "support.h"

// Font and text-rendering caches of the system libraries live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace video::wall_view {
namespace {

using namespace std::chrono_literals;

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);
using desktop::test::pump_until;

// A window as the shell builds it: a strip for the menu bar above an overlay with the web view
// inside. The page is magenta and puts the position of every click into its title.
struct Window {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* overlay = gtk_overlay_new();
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    Window() {
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 500);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* menu = gtk_drawing_area_new();
        gtk_widget_set_size_request(menu, -1, 25);
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
        gtk_box_pack_start(GTK_BOX(box), menu, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        webkit_web_view_load_html(view,
                                  "<html><body style='margin:0;background:#ff00ff;height:3000px'><script>"
                                  "document.title='none';addEventListener('click',e=>{document.title=e.clientX+','+e.clientY})"
                                  "</script></body></html>",
                                  "about:blank");
        gtk_widget_show_all(window);
        pump_until([&] { return !webkit_web_view_is_loading(view) && std::string(title()) == "none"; });
    }
    ~Window() { gtk_widget_destroy(window); }
    const char* title() const {
        const char* t = webkit_web_view_get_title(view);
        return t ? t : "";
    }
    GdkRectangle allocation(GtkWidget* w) const {
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        return a;
    }
};

using test::Flat;
using test::pure;
using test::rgb_at;

TEST(GtkWall, CellsOverThePageWithItsHolesBarsAndClicks) {
    Window w;
    GtkWallViewHost host([&](std::string_view) { return w.window; });
    const native_host::ViewRect wall{100, 80, 480, 270};
    auto attached = host.attach("main", wall, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<WallLayer>>(attached)) << std::get<std::string>(attached);
    auto layer = std::get<std::shared_ptr<WallLayer>>(attached);
    ASSERT_TRUE(pump_until([&] { return layer->drawable_size() == std::pair<uint32_t, uint32_t>{480, 270}; }));
    EXPECT_FALSE(layer->hidden().load());
    // Four cells, a hole in the middle; the last picture is 4:3, so its cell shows bars.
    layout::Layout l;
    l.view_rect = wall;
    const layout::ViewRect cells[4] = {{100, 80, 240, 135}, {340, 80, 240, 135}, {100, 215, 240, 135}, {340, 215, 240, 135}};
    for (int i = 0; i < 4; ++i) l.cells.push_back({"c" + std::to_string(i), "cam", cells[i], layout::CellRole::Idle});
    l.holes = {{300, 175, 80, 80}};
    const Flat red(64, 36, 81, 90, 240), green(64, 36, 145, 54, 34), blue(64, 36, 41, 240, 110), white(48, 36, 235, 128, 128);
    const std::vector<std::optional<compositor::CellFrame>> frames{
        compositor::CellFrame{red.pic}, compositor::CellFrame{green.pic}, compositor::CellFrame{blue.pic}, compositor::CellFrame{white.pic}};
    const navigator::Visual nav{{{{0.3, 0.3}, {0.7, 0.3}, {0.7, 0.7}, {0.3, 0.7}}}, {110, 90, 96, 54}, 0.8};
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread render([&] {
        compositor::CpuRenderer r;
        while (!stop.load()) {
            auto d = layer->next_drawable(1s);
            if (!d) continue;
            r.render_live(d->target(), [&] { return layer->present(d), true; }, l, frames, {}, layer->scale().load(), {}, {},
                          std::pair{nav, size_t{0}}, [&](const compositor::PassReport& p) { reports += p.overlay_drawn; });
        }
    });
    auto* gtk_layer = static_cast<GtkWallLayer*>(layer.get());
    const bool shown = pump_until([&] { return gtk_layer->shown_count() >= 3; });
    pump_until([] { return false; }, 300ms);
    GdkWindow* gw = gtk_widget_get_window(w.window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    ASSERT_TRUE(shot);
    const GdkRectangle web = w.allocation(GTK_WIDGET(w.view));
    gdk_pixbuf_save(shot, WALL_SHOT_DIR "/wall_over_page.png", "png", nullptr, nullptr);
    auto page = [&](int x, int y) { return rgb_at(shot, web.x + x, web.y + y); };
    EXPECT_TRUE(shown);
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(page(50, 50), 0xff00ffu);                   // the page beside the wall
    EXPECT_EQ(pure(page(250, 190)), 0) << std::hex << page(250, 190);  // the red cell
    EXPECT_EQ(pure(page(450, 120)), 1) << std::hex << page(450, 120);  // green
    EXPECT_EQ(pure(page(200, 300)), 2) << std::hex << page(200, 300);  // blue
    EXPECT_GT(page(110, 110) & 255, 180u);                // the navigator's outline, white at 0.8 over red
    EXPECT_EQ(pure(page(110, 82)), 0) << std::hex << page(110, 82);    // the red cell's top edge, below the menu strip
    EXPECT_EQ(page(110, 77), 0xff00ffu);                  // the page just above the wall
    EXPECT_EQ(page(340, 215), 0xff00ffu);                 // the hole
    EXPECT_EQ(page(350, 300), 0xff00ffu);                 // a bar beside the 4:3 picture
    EXPECT_EQ(page(460, 300), 0xffffffu);                 // the 4:3 picture
    g_object_unref(shot);
    // A click over a cell reaches the page.
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w.view)), &ox, &oy);
    const std::string x = std::to_string(ox + 200), y = std::to_string(oy + 150);
    ASSERT_EQ(engine::test::run({"xdotool", "mousemove", "--sync", x, y, "click", "1"}), 0);
    EXPECT_TRUE(pump_until([&] { return std::string(w.title()) == "200,150"; }, 10s)) << w.title();
    stop = true;
    render.join();
}

TEST(GtkWall, PlacementHiddenFlagAttachTwiceAndDetach) {
    Window w;
    GtkWidget* bare = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWallViewHost host([&](std::string_view label) { return label == "main" ? w.window : label == "bare" ? bare : nullptr; });
    // Refusals: off the main thread, and a window without a web view.
    std::string off;
    std::thread([&] { off = std::get<std::string>(host.attach("main", {0, 0, 10, 10}, std::nullopt, std::nullopt)); }).join();
    EXPECT_EQ(off, "il muro video si attacca solo dal main thread");
    EXPECT_EQ(std::get<std::string>(host.attach("bare", {0, 0, 10, 10}, std::nullopt, std::nullopt)),
              "nessuna WKWebView in questa finestra: il muro video non si attacca");
    EXPECT_EQ(host.set_rect("nowhere", {0, 0, 10, 10}, std::nullopt, std::nullopt),
              "nessuna WKWebView in questa finestra: il muro video non si sposta");
    gtk_widget_destroy(bare);
    bare = nullptr;
    EXPECT_EQ(host.set_hidden(true), "no view attached");
    // A rectangle above the guard line is pushed down to it, its size kept.
    auto first = std::get<std::shared_ptr<WallLayer>>(host.attach("main", {20, 10, 300, 200}, std::nullopt, 50.0));
    auto second = std::get<std::shared_ptr<WallLayer>>(host.attach("main", {20, 10, 300, 200}, std::nullopt, 50.0));
    EXPECT_TRUE(first->hidden().load());  // the first wall was detached
    GList* children = gtk_container_get_children(GTK_CONTAINER(w.overlay));
    EXPECT_EQ(g_list_length(children), 2u);  // the page and one wall
    g_list_free(children);
    // The live rectangle is the placed one at once; the drawable size follows the allocation.
    EXPECT_EQ(host.live_wall_rect(), (native_host::ViewRect{20, 50, 300, 200}));
    auto at = [&](native_host::ViewRect want) {
        const std::pair<uint32_t, uint32_t> size{uint32_t(want.width), uint32_t(want.height)};
        return pump_until([&] { return host.live_wall_rect() == want && second->drawable_size() == size; }, 5s);
    };
    EXPECT_TRUE(at({20, 50, 300, 200})) << host.live_wall_rect()->x << " " << host.live_wall_rect()->y;
    // Measurements from another thread.
    std::optional<native_host::ViewRect> seen;
    std::optional<double> height;
    std::thread([&] { seen = host.live_wall_rect(), height = host.host_height(); }).join();
    EXPECT_EQ(seen, (native_host::ViewRect{20, 50, 300, 200}));
    EXPECT_EQ(height, double(w.allocation(GTK_WIDGET(w.view)).height));
    EXPECT_EQ(host.host_viewport()->height, *height);
    // A move follows, and the drawable size with it.
    EXPECT_EQ(host.set_rect("main", {40, 60, 320, 180}, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(host.live_wall_rect(), (native_host::ViewRect{40, 60, 320, 180}));
    EXPECT_TRUE(at({40, 60, 320, 180}));
    // Hiding the wall, or its window, sets the flag.
    EXPECT_FALSE(second->hidden().load());
    EXPECT_EQ(host.set_hidden(true), std::nullopt);
    EXPECT_TRUE(second->hidden().load());
    EXPECT_EQ(host.set_hidden(false), std::nullopt);
    EXPECT_FALSE(second->hidden().load());
    gtk_widget_hide(w.window);
    EXPECT_TRUE(pump_until([&] { return second->hidden().load(); }, 5s));
    gtk_widget_show(w.window);
    EXPECT_TRUE(pump_until([&] { return !second->hidden().load(); }, 5s));
    // Detached: the flag reads hidden, nothing is left in the overlay, nothing to move.
    host.detach();
    EXPECT_TRUE(second->hidden().load());
    EXPECT_EQ(host.live_wall_rect(), std::nullopt);
    EXPECT_EQ(host.host_height(), std::nullopt);
    EXPECT_EQ(host.set_rect("main", {0, 0, 10, 10}, std::nullopt, std::nullopt), "no view attached");
    children = gtk_container_get_children(GTK_CONTAINER(w.overlay));
    EXPECT_EQ(g_list_length(children), 1u);
    g_list_free(children);
    // A render thread still holding the layer presents harmlessly.
    auto d = second->next_drawable(0ms);
    second->present(d);
    pump_until([] { return false; }, 50ms);
    // A window destroyed before the detach.
    auto doomed = std::make_unique<Window>();
    GtkWallViewHost other([&](std::string_view) { return doomed->window; });
    auto third = std::get<std::shared_ptr<WallLayer>>(other.attach("main", {0, 0, 100, 100}, std::nullopt, std::nullopt));
    doomed.reset();
    pump_until([] { return false; }, 50ms);
    other.detach();
    EXPECT_TRUE(third->hidden().load());
}

// The backing scale: the drawable is the wall's size in device pixels and the scale cell the
// screen's scale; a drawable of that size fills the wall. Run also with GDK_SCALE=2.
TEST(GtkWall, BackingScale) {
    Window w;
    GtkWallViewHost host([&](std::string_view) { return w.window; });
    auto layer = std::get<std::shared_ptr<WallLayer>>(host.attach("main", {10, 10, 300, 200}, std::nullopt, std::nullopt));
    const char* env = std::getenv("GDK_SCALE");
    const uint32_t want = env && std::string(env) == "2" ? 2 : 1;
    EXPECT_TRUE(pump_until([&] { return layer->drawable_size() == std::pair{300 * want, 200 * want}; }, 5s));
    EXPECT_EQ(layer->scale().load(), float(want));
    // A white wall, drawn at the layer's size and scale.
    const Flat white(32, 18, 235, 128, 128);
    layout::Layout l;
    l.view_rect = {10, 10, 300, 200};
    l.cells = {{"c", "cam", {10, 10, 300, 200}, layout::CellRole::Idle}};
    const std::vector<compositor::CellMapping> fill{reframe::UvMatrix{{1, 0, 0, 0, 1, 0}}};
    auto d = layer->next_drawable(1s);
    ASSERT_TRUE(d);
    compositor::CpuRenderer r(1);
    EXPECT_EQ(r.render_into(d->target(), l, {compositor::CellFrame{white.pic}}, {}, layer->scale().load(), fill, std::nullopt).drawn, 1u);
    layer->present(d);
    auto* gtk_layer = static_cast<GtkWallLayer*>(layer.get());
    EXPECT_TRUE(pump_until([&] { return gtk_layer->shown_count() >= 1; }, 5s));
    pump_until([] { return false; }, 200ms);
    GdkWindow* gw = gtk_widget_get_window(w.window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    ASSERT_TRUE(shot);
    const int k = gdk_pixbuf_get_width(shot) / gdk_window_get_width(gw);
    EXPECT_EQ(k, int(want));
    const GdkRectangle web = w.allocation(GTK_WIDGET(w.view));
    EXPECT_EQ(rgb_at(shot, (web.x + 12) * k, (web.y + 12) * k), 0xffffffu);
    EXPECT_EQ(rgb_at(shot, (web.x + 308) * k, (web.y + 208) * k), 0xffffffu);
    EXPECT_EQ(rgb_at(shot, (web.x + 312) * k, (web.y + 100) * k), 0xff00ffu);
    g_object_unref(shot);
}

}  // namespace
}  // namespace video::wall_view
