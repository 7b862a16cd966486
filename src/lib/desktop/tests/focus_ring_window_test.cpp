// The focus ring in the program's window, in-process under a private Xvfb: the interface's own
// bundle over the backend's stand-in, pressed and typed at through the X server as a user would.
// A dialog opened with the mouse has its control focused without a ring; Shift+Tab, a key, draws
// the ring round the control it leaves the focus on, in the window's own drawing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/desktop/commands.h"
#include "lib/desktop/context.h"
#include "lib/desktop/tests/bus_window.h"
#include "lib/desktop/tests/local_backend.h"
#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"
#include "platform/desktop/tests/xtest_pointer.h"
#include "testing/child_of_test.h"

// Font and text-rendering caches of the system libraries and WebKit's live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0\nleak:libgobject-2.0\n";
}

using desktop::test::pump_until;
using desktop::test::run_js;

namespace {

using desktop::test::free_port;
using desktop::test::start_standin;

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);


// The user's own backend: the stand-in with the run's key, listening on the port.
pid_t start_backend(uint16_t port, const std::string& key) {
    return start_standin({QUARN_TEST_PYTHON, QUARN_TEST_STANDIN}, port, key);
}

// The program's command table for the backend at `port` with `key`, under the interface's own
// bundle in the main window.
struct ProgramWindow {
    native_host::ManagedState states;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    std::unique_ptr<quarn_ko::desktop_app::AppContext> context;
    std::shared_ptr<desktop::Shell> shell;
    WebKitWebView* view = nullptr;
    std::string error;

    ProgramWindow(uint16_t port, const std::string& key) {
        states.manage(std::make_shared<quarn_ko::desktop_app::BackendEndpoint>(
            quarn_ko::desktop_app::BackendEndpoint{port, key}));
        quarn_ko::desktop_app::register_commands(bus, {});
        context = quarn_ko::desktop_app::build_context();
        shell = desktop::test::bus_shell(&context->permissions, bus, runtime, &states);
        view = desktop::test::open_main_window(*shell, &error);
    }
};

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The page box of the element `selector` names, or an empty box.
Box box_of(WebKitWebView* view, const std::string& selector) {
    const std::string json = run_js(view, "const r = document.querySelector(" + selector +
                                              ")?.getBoundingClientRect(); return r ? [r.x, r.y, r.width, r.height].map(Math.round).join(' ') : ''");
    Box b;
    if (std::sscanf(json.c_str(), "\"%d %d %d %d\"", &b.x, &b.y, &b.width, &b.height) != 4) return {};
    return b;
}

// The window's pixels around `b` (page points), `margin` points wider on each side, as the X
// server shows them now; and the share of the pixels of the ring's band (2 to 4 points outside
// the box, where the style sheet draws the ring) that are `rgb`.
struct Shot {
    GdkPixbuf* pixels = nullptr;
    ~Shot() {
        if (pixels) g_object_unref(pixels);
    }
};

double ring_share(WebKitWebView* view, GtkWidget* window, const Box& b, uint32_t rgb, const char* save_as) {
    GdkWindow* gw = gtk_widget_get_window(window);
    GtkAllocation web;
    gtk_widget_get_allocation(GTK_WIDGET(view), &web);
    Shot shot{gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw))};
    if (!shot.pixels) return -1;
    gdk_pixbuf_save(shot.pixels, (std::filesystem::temp_directory_path() / save_as).c_str(), "png", nullptr, nullptr);
    const int k = gdk_pixbuf_get_width(shot.pixels) / gdk_window_get_width(gw);
    const int n = gdk_pixbuf_get_n_channels(shot.pixels), stride = gdk_pixbuf_get_rowstride(shot.pixels);
    const guchar* px = gdk_pixbuf_get_pixels(shot.pixels);
    const auto at = [&](int x, int y) {
        const guchar* p = px + size_t(y) * stride + size_t(x) * n;
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    const auto near = [](uint32_t a, uint32_t c) {
        for (int s : {0, 8, 16})
            if (std::abs(int((a >> s) & 0xff) - int((c >> s) & 0xff)) > 24) return false;
        return true;
    };
    int band = 0, hits = 0;
    for (int y = (b.y - 4) * k; y < (b.y + b.height + 4) * k; ++y)
        for (int x = (b.x - 4) * k; x < (b.x + b.width + 4) * k; ++x) {
            const int px_x = web.x * k + x, px_y = web.y * k + y;
            const bool inside = x >= (b.x - 2) * k && x < (b.x + b.width + 2) * k && y >= (b.y - 2) * k &&
                                y < (b.y + b.height + 2) * k;
            if (inside || px_x < 0 || px_y < 0 || px_x >= gdk_pixbuf_get_width(shot.pixels) ||
                px_y >= gdk_pixbuf_get_height(shot.pixels))
                continue;
            ++band;
            hits += near(at(px_x, px_y), rgb);
        }
    return band ? double(hits) / band : -1;
}

}  // namespace

TEST(FocusRingWindow, ShiftTabInADialogOpenedWithTheMouseDrawsTheRing) {
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    const std::string key(64, 'c');
    const pid_t backend = start_backend(port, key);
    ProgramWindow window(port, key);
    WebKitWebView* view = window.view;
    ASSERT_TRUE(view) << window.error;
    GtkWidget* top = window.shell->window("main");

    // Home (its list answered "Not Found" by the stand-in, which has no routes), without the
    // tour's card over it, then About pressed with the mouse through the X server.
    ASSERT_TRUE(pump_until(
        [&] {
            return run_js(view, "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'About')") == "true";
        },
        std::chrono::seconds(60)));
    // Home at 23:00, when the mascot nods without end: the waits below are for what ends.
    run_js(view, "window.__before = 1; localStorage.setItem('ruxo.debug.clock', '23:00'); location.reload(); return 1");
    ASSERT_TRUE(pump_until(
        [&] {
            return run_js(view, "return !window.__before && !!document.querySelector('.mascot.nodding') && "
                                "[...document.querySelectorAll('button')].some((b) => b.textContent === 'About')") == "true";
        },
        std::chrono::seconds(60)));
    run_js(view, "[...document.querySelectorAll('button')].find((b) => b.textContent === 'About').id = 'about-link';"
                 "addEventListener('pointermove', (e) => (window.__over = e.target.id || `${e.target.className} ${e.clientX},${e.clientY}`), true); return 1");
    const Box link = box_of(view, "'#about-link'");
    ASSERT_GT(link.width, 0);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    // the tour's first card, over a new user's Home, ended by Escape; then the press once the
    // page has seen the pointer over the link (the X server moves it first)
    const int px = (ox + link.x + link.width / 2) * s, py = (oy + link.y + link.height / 2) * s;
    desktop::test::pointer_move(px, py);
    ASSERT_TRUE(pump_until([&] {
        if (run_js(view, "return !!document.querySelector('.tour-layer')") == "false") return true;
        desktop::test::key_tap("Escape");
        return false;
    }));
    ASSERT_TRUE(pump_until([&] {
        desktop::test::pointer_move(px + 1, py);
        desktop::test::pointer_move(px, py);
        return run_js(view, "return window.__over ?? ''") == "\"about-link\"";
    })) << run_js(view, "return window.__over ?? ''") << " at " << px << "," << py << " box " << link.x << " " << link.y << " " << link.width << " " << link.height;
    desktop::test::pointer_button(1, true);
    desktop::test::pointer_button(1, false);
    const std::string focused = "const a = document.activeElement; return a?.closest('[role=\"dialog\"]') ? a.textContent.trim() : ''";
    ASSERT_TRUE(pump_until([&] { return run_js(view, focused) == "\"Close\""; }, std::chrono::seconds(20)))
        << run_js(view, focused);
    run_js(view, "document.activeElement.id = 'focused-control'; return 1");
    // the dialog laid out for good: the app info's failure told (the stand-in has no routes), its
    // opening animation over and the control where it was a moment ago
    Box close;
    ASSERT_TRUE(pump_until([&] {
        const Box before = close;
        close = box_of(view, "'#focused-control'");
        return run_js(view, std::string("return document.body.innerText.includes(\"Couldn't load the app info\") && ") +
                                desktop::test::kEndingAnimationsOver) == "true" &&
               close.width > 0 && close.x == before.x && close.y == before.y && close.width == before.width;
    }));
    const std::string accent = run_js(view, "return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()");
    uint32_t rgb = 0;
    ASSERT_EQ(std::sscanf(accent.c_str(), "\"#%6x\"", &rgb), 1) << accent;

    // Focused by the mouse's opening: no ring round it, once the window has drawn the dialog where
    // the page lays it out (a loaded machine draws it later than the page reports it laid out).
    double share = 1;
    EXPECT_TRUE(pump_until([&] {
        close = box_of(view, "'#focused-control'");
        return (share = ring_share(view, top, close, rgb, "quarn_focus_unringed.png")) < 0.05;
    })) << share << " of the ring's band is the accent with no ring asked for";

    // Shift+Tab twice round the dialog's two controls (Copy, unavailable without the app info,
    // still takes the focus): the focus is back on Close, now with its ring drawn.
    desktop::test::key_tap("Tab", true);
    ASSERT_TRUE(pump_until([&] { return run_js(view, focused) == "\"Copy\""; })) << run_js(view, focused);
    desktop::test::key_tap("Tab", true);
    EXPECT_TRUE(pump_until([&] {
        close = box_of(view, "'#focused-control'");
        return (share = ring_share(view, top, close, rgb, "quarn_focus_ringed.png")) > 0.6;
    }))
        << share << " of the ring's band is the accent (" << accent << ")";
    EXPECT_EQ(run_js(view, focused), "\"Close\"");
    kill(backend, SIGTERM);
    waitpid(backend, nullptr, 0);
}
