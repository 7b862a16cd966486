// The clip preview from the page, in-process under a private Xvfb: the window's bridge, the
// command table and the preview player on GStreamer over the web view, as the program wires
// them. A turned clip played from the page shows its red corner where a clockwise turn puts
// it; a truncated file reaches the page as a fallback event that gives the clip up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "lib/desktop/commands.h"
#include "lib/desktop/tests/bus_window.h"
#include "native_host/async_runtime.h"
#include "native_host/command_bus.h"
#include "native_host/main_loop.h"
#include "native_player/preview.h"
#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"
#include "platform/desktop/window.h"
#include "platform/player/gst_player.h"
#include "platform/player/tests/box_clip.h"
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

}  // namespace

TEST(PreviewFromThePage, PlaysTurnedAndReportsFailures) {
    engine::test::TempDir dir;
    const std::string clip = (dir / "box.mp4").string(), truncated = (dir / "truncated.mp4").string();
    ASSERT_EQ(player::test::make_box_clip(clip, 1), 0);
    ASSERT_TRUE(player::test::write_truncated(clip, truncated));

    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::MainLoop loop;
    desktop::Permissions perms;
    perms.permit("plugin:event|listen", {"main", true});
    std::shared_ptr<desktop::Shell> shell = desktop::test::bus_shell(&perms, bus, runtime);
    std::string error;
    WebKitWebView* view = desktop::test::open_main_window(*shell, &error);
    ASSERT_TRUE(view) << error;
    quarn_ko::native_player::Preview preview(
        loop, std::make_shared<player::GstPlatform>([view] { return player::Page{GTK_WIDGET(view), true}; },
                                                    [&](std::string_view e, std::string_view p) { return shell->emit(e, p); }));
    quarn_ko::desktop_app::CommandHooks hooks;
    hooks.preview = &preview;
    quarn_ko::desktop_app::register_commands(bus, hooks);
    ASSERT_TRUE(desktop::test::page_loaded(view, desktop::test::kMainPage));

    const std::string q = "const q = window.__QUARN_INTERNALS__;";
    EXPECT_EQ(run_js(view, q + "window.fallbacks = []; await q.listen('xray://playback-fallback', (e) => "
                               "window.fallbacks.push(e.payload)); return 1"),
              "1");
    EXPECT_EQ(run_js(view, q + "return await q.invoke('xray_native_play', {path: '" + clip +
                               "', rect: {x: 40, y: 40, width: 322, height: 182}, rotation: 90})"),
              "null");
    std::string corner;
    EXPECT_TRUE(pump_until([&] { return (corner = player::test::red_corner(41, 41, 320, 180, "page_rotation90")) == "top-right"; })) << corner;
    // The page's box moved: the player follows it, still turned.
    EXPECT_EQ(run_js(view, q + "return await q.invoke('xray_native_set_rect', {rect: {x: 120, y: 90, width: 322, height: 182}, page_height: 900})"),
              "null");
    EXPECT_TRUE(pump_until([&] { return (corner = player::test::red_corner(121, 91, 320, 180, "page_moved")) == "top-right"; })) << corner;

    EXPECT_EQ(run_js(view, q + "return await q.invoke('xray_native_play', {path: '" + truncated +
                               "', rect: [40, 40, 322, 182]})"),
              "null");
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.fallbacks.length") != "0"; }));
    EXPECT_EQ(run_js(view, "return window.fallbacks.map((f) => [f.diagnosticOnly, f.path, f.reason.slice(0, 7)])"),
              R"([[false,")" + truncated + R"(","domain="]])");
    EXPECT_EQ(run_js(view, q + "return await q.invoke('xray_native_stop')"), "null");
    EXPECT_TRUE(pump_until([&] { return preview.running_threads() == 0; }, std::chrono::seconds(8)));
    EXPECT_TRUE(pump_until([&] { return player::test::red_corner(41, 41, 320, 180, "page_rotation90").empty(); }));
    shell.reset();
}
