// The clip preview from the page, in-process under a private Xvfb: the window's bridge, the
// command table and the preview player on GStreamer over the web view, as the program wires
// them. A turned clip played from the page shows its red corner where a clockwise turn puts
// it; a truncated file reaches the page as a fallback event that gives the clip up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "lib/desktop/commands.h"
#include "native_host/async_runtime.h"
#include "native_host/command_bus.h"
#include "native_host/main_loop.h"
#include "native_player/preview.h"
#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"
#include "platform/desktop/window.h"
#include "platform/player/gst_player.h"
#include "support.h"

// Font and text-rendering caches of the system libraries, WebKit's and GStreamer's, live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libgstreamer-1.0\nleak:libglib-2.0\nleak:libgobject-2.0\n";
}

using desktop::test::pump_until;
using desktop::test::run_js;
namespace fs = std::filesystem;

namespace {

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);

// Where the red box of a blue picture lies on the screen inside the player's frame; "" when
// no picture is there.
std::string red_corner(int x, int y, int w, int h) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
    if (!pb) return "";
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int x0 = w, y0 = h, x1 = -1, y1 = -1, reds = 0;
    double rx = 0, ry = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const guchar* p = px + j * stride + i * n;
            const bool red = p[0] > 150 && p[1] < 90 && p[2] < 90, blue = p[2] > 150 && p[0] < 90 && p[1] < 90;
            if (red || blue) x0 = std::min(x0, i), y0 = std::min(y0, j), x1 = std::max(x1, i), y1 = std::max(y1, j);
            if (red) rx += i, ry += j, ++reds;
        }
    if (const char* keep = std::getenv("QUARN_PREVIEW_SHOTS"))
        gdk_pixbuf_save(pb, (fs::path(keep) / "page_rotation90.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    if (reds < 50) return "";
    return std::string(ry / reds > (y0 + y1) / 2.0 ? "bottom" : "top") + "-" +
           (rx / reds > (x0 + x1) / 2.0 ? "right" : "left");
}

}  // namespace

TEST(PreviewFromThePage, PlaysTurnedAndReportsFailures) {
    engine::test::TempDir dir;
    const std::string clip = (dir / "box.mp4").string(), truncated = (dir / "truncated.mp4").string();
    ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "color=blue:size=160x90:rate=10:duration=1,drawbox=x=0:y=0:w=40:h=30:color=red:t=fill",
                                 "-c:v", "libx264", "-pix_fmt", "yuv420p", clip}),
              0);
    const std::string whole = engine::test::read_file(clip);
    // Cut before its index (the moov atom, written last).
    ASSERT_NE(whole.rfind("moov"), std::string::npos);
    engine::test::write_file(truncated, std::string_view(whole).substr(0, whole.rfind("moov") - 4));

    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::MainLoop loop;
    desktop::Permissions perms;
    perms.permit("plugin:event|listen", {"main", true});
    std::shared_ptr<desktop::Shell> shell;
    shell = desktop::Shell::create(&perms, {"Ruxo", "0.4.0", "tech.tolvey.quarn-ko"}, [&](desktop::Invocation inv) {
        native_host::CommandContext ctx;
        ctx.window = inv.window;
        auto reply = std::make_shared<std::future<native_host::Reply>>(bus.invoke(inv.command, inv.args_json, std::move(ctx)));
        runtime.spawn_blocking([reply, respond = inv.respond] {
            const native_host::Reply r = reply->get();
            respond({r.ok, r.body});
            return 0;
        });
    });
    desktop::WindowSpec spec;
    spec.title = "Ruxo";
    spec.width = 800;
    spec.height = 600;
    spec.url = "quarn://localhost/index.html";
    std::string error;
    ASSERT_TRUE(shell->open_window(spec, nullptr, &error)) << error;
    WebKitWebView* view = shell->web_view("main");
    quarn_ko::native_player::Preview preview(
        loop, std::make_shared<player::GstPlatform>([view] { return player::Page{GTK_WIDGET(view), true}; },
                                                    [&](std::string_view e, std::string_view p) { return shell->emit(e, p); }));
    quarn_ko::desktop_app::CommandHooks hooks;
    hooks.preview = &preview;
    quarn_ko::desktop_app::register_commands(bus, hooks);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));

    const std::string q = "const q = window.__QUARN_INTERNALS__;";
    EXPECT_EQ(run_js(view, q + "window.fallbacks = []; await q.listen('xray://playback-fallback', (e) => "
                               "window.fallbacks.push(e.payload)); return 1"),
              "1");
    EXPECT_EQ(run_js(view, q + "return await q.invoke('xray_native_play', {path: '" + clip +
                               "', rect: {x: 40, y: 40, width: 322, height: 182}, rotation: 90})"),
              "null");
    std::string corner;
    EXPECT_TRUE(pump_until([&] { return (corner = red_corner(41, 41, 320, 180)) == "top-right"; })) << corner;

    EXPECT_EQ(run_js(view, q + "return await q.invoke('xray_native_play', {path: '" + truncated +
                               "', rect: [40, 40, 322, 182]})"),
              "null");
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.fallbacks.length") != "0"; }));
    EXPECT_EQ(run_js(view, "return window.fallbacks.map((f) => [f.diagnosticOnly, f.path, f.reason.slice(0, 7)])"),
              R"([[false,")" + truncated + R"(","domain="]])");
    EXPECT_EQ(run_js(view, q + "return await q.invoke('xray_native_stop')"), "null");
    EXPECT_TRUE(pump_until([&] { return preview.running_threads() == 0; }, std::chrono::seconds(8)));
    EXPECT_TRUE(pump_until([&] { return red_corner(41, 41, 320, 180).empty(); }));
    shell.reset();
}
