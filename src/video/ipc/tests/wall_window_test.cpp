// The wall in the program's window, in-process under a private Xvfb: the window's bridge, the
// command table and the GTK wall view host as the program wires them. The page attaches the
// wall and lays out four cells around a hole; the screenshot shows the pictures, the page
// through the hole and beside a narrower picture, and a click over the wall reaches the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>

#include "lib/desktop/commands.h"
#include "lib/desktop/tests/bus_window.h"
#include "native_host/async_runtime.h"
#include "native_host/command_bus.h"
#include "native_host/main_loop.h"
#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"
#include "platform/desktop/window.h"
#include "platform/wall_view/gtk_wall_view.h"
#include "platform/wall_view/tests/pictures.h"
#include "support.h"
#include "video/ipc/ipc.h"
#include "video/wake.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0\nleak:libgobject-2.0\n";
}

using desktop::test::pump_until;
using desktop::test::run_js;
using namespace std::chrono_literals;

namespace video {
namespace {

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);

using wall_view::test::Flat;
using wall_view::test::pure;
using wall_view::test::rgb_at;

// A render thread standing in for the real one, which needs an engine and feeders: it paints the
// current layout with red, green, blue and a 4:3 white picture until the stop flag is set.
std::optional<std::thread> painter(render_loop::ThreadInputs in, std::atomic<int>* threads) {
    ++*threads;
    return std::thread([in, threads] {
        const Flat red(64, 36, 81, 90, 240), green(64, 36, 145, 54, 34), blue(64, 36, 41, 240, 110),
            white(48, 36, 235, 128, 128);
        const std::vector<std::optional<compositor::CellFrame>> frames{
            compositor::CellFrame{red.pic}, compositor::CellFrame{green.pic}, compositor::CellFrame{blue.pic},
            compositor::CellFrame{white.pic}};
        compositor::CpuRenderer r(1);
        while (!in.stop->load(std::memory_order_acquire)) {
            const uint64_t seen = render_loop::wake_count();
            auto l = in.layout_store->load();
            if (!l->cells.empty() && !in.layer->hidden().load())
                if (auto d = in.layer->next_drawable(100ms))
                    r.render_live(d->target(), [&] { return in.layer->present(d), true; }, *l, frames, {},
                                  in.layer->scale().load(), {}, {}, std::nullopt, nullptr);
            render_loop::wait_wake(seen, 50ms);
        }
        --*threads;
    });
}

TEST(WallInTheWindow, FromThePage) {
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::MainLoop loop;
    native_host::ManagedState states;
    states.manage(std::make_shared<VideoState>());
    desktop::Permissions perms;
    std::shared_ptr<desktop::Shell> shell = desktop::test::bus_shell(&perms, bus, runtime, &states);
    std::string error;
    WebKitWebView* view = desktop::test::open_main_window(*shell, &error);
    ASSERT_TRUE(view) << error;
    // The program's window has its menu bar above the page.
    GtkWidget* bar = desktop::test::add_menu_bar(*shell);
    wall_view::GtkWallViewHost host([&](std::string_view label) { return shell->window(label); });
    std::atomic<int> threads{0};
    auto wall = std::make_shared<WallHost>();
    wall->loop = &loop;
    wall->host = &host;
    wall->spawn = [&threads](render_loop::ThreadInputs in) { return painter(std::move(in), &threads); };
    quarn_ko::desktop_app::CommandHooks hooks;
    hooks.wall = wall;
    quarn_ko::desktop_app::register_commands(bus, hooks);
    ASSERT_TRUE(desktop::test::page_loaded(view, desktop::test::kMainPage));

    const std::string q = "const q = window.__QUARN_INTERNALS__;";
    run_js(view, "document.documentElement.style.background = '#ff00ff'; document.body.style.background = '#ff00ff';"
                 "document.body.style.minHeight = '100vh'; window.clicks = [];"
                 "addEventListener('click', (e) => window.clicks.push([e.clientX, e.clientY])); return 1");
    // Bad input from the page: the framework's text, nothing attached.
    EXPECT_EQ(run_js(view, q + "try { await q.invoke('video_attach', {rect: {x: 0, y: 0}}) } catch (e) { return String(e) }"),
              "\"invalid args `rect` for command `video_attach`: missing field `width`\"");
    EXPECT_FALSE(host.widget());
    EXPECT_EQ(run_js(view, q + "return await q.invoke('video_available')"), "true");
    const std::string attach = q + "return await q.invoke('video_attach', {rect: {x: 100, y: 80, width: 480, height: 270}})";
    ASSERT_EQ(run_js(view, attach), "null");
    // Attaching twice leaves one wall in the window and one render thread.
    ASSERT_EQ(run_js(view, attach), "null");
    EXPECT_TRUE(pump_until([&] { return threads.load() == 1; }));
    // The wall reads where it was placed at once, before the overlay has laid it out.
    EXPECT_EQ(run_js(view, q + "const r = (await q.invoke('video_stats')).wall_real; return [r.x, r.y, r.width, r.height]"),
              "[100,80,480,270]");
    GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(view));
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    EXPECT_EQ(g_list_length(children), 2u);  // the page and one wall
    g_list_free(children);
    EXPECT_EQ(run_js(view, q + "return await q.invoke('video_set_layout', {view_rect: {x: 100, y: 80, width: 480, height: 270},"
                               "cells: [{id: 'a', device_id: 'A', rect: {x: 100, y: 80, width: 240, height: 135}, role: 'program'},"
                               "{id: 'b', device_id: 'B', rect: {x: 340, y: 80, width: 240, height: 135}, role: 'idle'},"
                               "{id: 'c', device_id: 'C', rect: {x: 100, y: 215, width: 240, height: 135}, role: 'idle'},"
                               "{id: 'd', device_id: 'D', rect: {x: 340, y: 215, width: 240, height: 135}, role: 'idle'}],"
                               "holes: [{x: 300, y: 175, width: 80, height: 80}], scale: 1, program_zoom: null})"),
              "true");
    ASSERT_TRUE(pump_until([&] {
        GtkWidget* w = host.widget();
        return w && gtk_widget_get_mapped(w);
    }));
    GdkWindow* gw = gtk_widget_get_window(shell->window("main"));
    GtkAllocation web;
    gtk_widget_get_allocation(GTK_WIDGET(view), &web);
    GdkPixbuf* shot = nullptr;
    // The screenshot is in device pixels: twice the points on a screen of scale 2.
    auto page = [&](int x, int y) {
        const int k = gdk_pixbuf_get_width(shot) / gdk_window_get_width(gw);
        return rgb_at(shot, (web.x + x) * k, (web.y + y) * k);
    };
    // Until the pictures reach the screen.
    pump_until([&] {
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
        return shot && page(460, 300) == 0xffffffu && pure(page(200, 300)) == 2;
    }, 10s);
    ASSERT_TRUE(shot);
    gdk_pixbuf_save(shot, (std::string(WALL_SHOT_DIR) + (gtk_widget_get_scale_factor(GTK_WIDGET(view)) == 2 ? "/wall_in_window_x2.png" : "/wall_in_window.png")).c_str(),
                    "png", nullptr, nullptr);
    EXPECT_EQ(page(700, 400), 0xff00ffu);                              // the page beside the wall
    EXPECT_EQ(pure(page(110, 82)), 0) << std::hex << page(110, 82);    // the wall's top edge, where the page asked
    EXPECT_EQ(page(110, 77), 0xff00ffu);                               // the page just above it
    EXPECT_EQ(pure(page(200, 120)), 0) << std::hex << page(200, 120);  // red
    EXPECT_EQ(pure(page(450, 120)), 1) << std::hex << page(450, 120);  // green
    EXPECT_EQ(pure(page(200, 300)), 2) << std::hex << page(200, 300);  // blue
    EXPECT_EQ(page(340, 215), 0xff00ffu);                              // the hole
    EXPECT_EQ(page(350, 300), 0xff00ffu);                              // a bar beside the 4:3 picture
    EXPECT_EQ(page(460, 300), 0xffffffu);                              // the 4:3 picture
    g_object_unref(shot);
    // Laid out by the overlay, the wall is where the page asked: nothing for the page to put back.
    EXPECT_GT(gtk_widget_get_allocated_height(bar), 0);
    EXPECT_EQ(run_js(view, q + "const s = await q.invoke('video_stats'); const r = s.wall_real;"
                               "return [r.x, r.y, r.width, r.height, s.wall_fixups]"),
              "[100,80,480,270,0]");
    // A click over a cell reaches the page.
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));  // the X screen counts device pixels
    ASSERT_EQ(engine::test::run({"xdotool", "mousemove", "--sync", std::to_string((ox + 200) * s),
                                 std::to_string((oy + 150) * s), "click", "1"}),
              0);
    EXPECT_TRUE(pump_until([&] { return run_js(view, "return window.clicks") == "[[200,150]]"; }, 10s))
        << run_js(view, "return window.clicks");
    // Detached from the page: the wall and its thread are gone.
    EXPECT_EQ(run_js(view, q + "return await q.invoke('video_detach')"), "null");
    EXPECT_FALSE(host.widget());
    EXPECT_TRUE(pump_until([&] { return threads.load() == 0; }));
    shell.reset();
}

}  // namespace
}  // namespace video
