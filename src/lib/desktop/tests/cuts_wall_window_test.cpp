// The Cuts screen's camera cells in the program's window, in-process under a private Xvfb: the
// interface's own bundle over the stand-in backend's "Night" (ui/test/standin/nightCuts.mjs),
// with the audio engine on a silent output and the native video wall laid over the page as the
// program lays them. Frames of the window, taken while Cuts opens until its cells are laid out
// and their badges shown, never show the window's own background over the cells.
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

#include "engine/output/null_output.h"
#include "engine/sleep/sleep_watcher.h"
#include "lib/desktop/commands.h"
#include "lib/desktop/context.h"
#include "lib/desktop/engine_host.h"
#include "lib/desktop/shell_events.h"
#include "lib/desktop/tests/bus_window.h"
#include "lib/desktop/tests/local_backend.h"
#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"
#include "platform/wall_view/gtk_wall_view.h"
#include "video/ipc/ipc.h"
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
using desktop::test::takes_connections;

// The program's display set-up, before GTK starts on the private Xvfb.
class ProgramDisplay : public testing::Environment {
public:
    void SetUp() override { desktop::Shell::paint_without_gl(); }
};

const auto* const kDisplay = testing::AddGlobalTestEnvironment(new ProgramDisplay);
const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);



// The stand-in backend with Night, on the port with the run's key.
struct Standin {
    pid_t pid = -1;
    Standin(uint16_t port, const std::string& key)
        : pid(start_standin({QUARN_TEST_NODE, QUARN_TEST_NIGHT_CUTS}, port, key)) {}
    ~Standin() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// The program's command table, audio engine and video wall for the backend at `port`, under
// the interface's own bundle in a 1280 × 800 main window.
struct ProgramWindow {
    native_host::ManagedState states;
    native_host::MainLoop loop;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    std::shared_ptr<desktop::Shell> shell;
    video::wall_view::GtkWallViewHost wall_view{[this](std::string_view label) { return shell ? shell->window(label) : nullptr; }};
    std::shared_ptr<video::WallHost> wall = std::make_shared<video::WallHost>();
    std::unique_ptr<quarn_ko::desktop_app::EngineHost> engine;
    std::unique_ptr<quarn_ko::desktop_app::AppContext> context;
    WebKitWebView* view = nullptr;
    std::string error;

    ProgramWindow(uint16_t port, const std::string& key) {
        states.manage(std::make_shared<quarn_ko::desktop_app::BackendEndpoint>(
            quarn_ko::desktop_app::BackendEndpoint{port, key}));
        states.manage(std::make_shared<quarn_ko::desktop_app::PendingOpen>());
        states.manage(std::make_shared<video::VideoState>());
        wall->loop = &loop;
        wall->host = &wall_view;
        wall->app_data = [] { return std::optional<std::filesystem::path>(); };
        wall->backend_digest = [] { return std::optional<std::string>(); };
        quarn_ko::desktop_app::CommandHooks hooks;
        hooks.wall = wall;
        quarn_ko::desktop_app::register_commands(bus, hooks);
        engine = std::make_unique<quarn_ko::desktop_app::EngineHost>(
            bus, std::make_unique<engine::output::NullAudioSystem>(engine::output::Pacing::Paced),
            std::make_unique<engine::sleep::FakeSleepWatcher>());
        states.manage(engine->state());
        context = quarn_ko::desktop_app::build_context();
        shell = desktop::test::bus_shell(&context->permissions, bus, runtime, &states);
        // a page data store of this run's alone: the tour's progress starts afresh
        shell->set_data_folders(std::nullopt);
        view = desktop::test::open_main_window(*shell, &error, 1280, 800);
        if (view) desktop::test::add_menu_bar(*shell);
    }
    ~ProgramWindow() {
        video::shutdown(wall.get());
        engine->on_exit();
    }
};

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// One frame of the window as the X server shows it.
struct Frame {
    GdkPixbuf* pixels = nullptr;
    explicit Frame(GtkWidget* window) {
        GdkWindow* gw = gtk_widget_get_window(window);
        pixels = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
        if (pixels) g_object_unref(pixels);
    }
    uint32_t at(int x, int y) const {
        const guchar* p = gdk_pixbuf_get_pixels(pixels) + size_t(y) * gdk_pixbuf_get_rowstride(pixels) +
                          size_t(x) * gdk_pixbuf_get_n_channels(pixels);
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

bool near(uint32_t a, uint32_t c) {
    for (int s : {0, 8, 16})
        if (std::abs(int((a >> s) & 0xff) - int((c >> s) & 0xff)) > 6) return false;
    return true;
}

// The tallest run of rows of `b` (window pixels) that are `rgb` across at least 90 % of its width.
int band_rows(const Frame& f, const Box& b, uint32_t rgb) {
    if (!f.pixels) return 0;
    const int w = gdk_pixbuf_get_width(f.pixels), h = gdk_pixbuf_get_height(f.pixels);
    int run = 0, tallest = 0;
    for (int y = std::max(b.y, 0); y < std::min(b.y + b.height, h); ++y) {
        int hits = 0, n = 0;
        for (int x = std::max(b.x, 0); x < std::min(b.x + b.width, w); ++x, ++n) hits += near(f.at(x, y), rgb);
        run = n > 0 && hits * 10 >= n * 9 ? run + 1 : 0;
        tallest = std::max(tallest, run);
    }
    return tallest;
}

// The window's own background colour, as its theme paints it.
uint32_t window_background(GtkWidget* window) {
    GdkRGBA* c = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, "background-color", &c, nullptr);
    if (!c) return 0;
    const auto byte = [](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    const uint32_t rgb = byte(c->red) << 16 | byte(c->green) << 8 | byte(c->blue);
    gdk_rgba_free(c);
    return rgb;
}

}  // namespace

TEST(CutsWallWindow, EnteringCutsShowsNoBackgroundBandOverTheCameraCells) {
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    const std::string key(64, 'd');
    Standin standin(port, key);
    // the page composited as in the program (the other window tests draw without compositing)
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    ASSERT_TRUE(pump_until([&] { return takes_connections(port); }, std::chrono::seconds(30)));
    ProgramWindow window(port, key);
    WebKitWebView* view = window.view;
    ASSERT_TRUE(view) << window.error;
    GtkWidget* top = window.shell->window("main");
    const uint32_t background = window_background(top);

    // Home without the tour: every chapter seen, then the page again.
    const std::string night = "[...document.querySelectorAll('button')].find((b) => /Night/.test(b.textContent))";
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!" + night) == "true"; }, std::chrono::seconds(60)));
    run_js(view, "localStorage.setItem('quarn.tour.v1', JSON.stringify({seen: ['start', 'ingest', 'ingest.first-camera', "
                 "'setlist', 'crowd', 'bangers', 'cuts', 'cuts.new-033', 'setlist.new-033', 'setlist.first-matches', "
                 "'setlist.first-render', 'sync', 'sync.first-results', 'export']})); window.__stale = true; location.reload(); return 1");
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return !window.__stale && !!" + night + " && !document.querySelector('.tour-layer')") == "true"; },
                           std::chrono::seconds(60)));
    run_js(view, night + ".click(); return 1");
    const std::string cuts_tab = "[...document.querySelectorAll('[role=\"tab\"]')].find((t) => /^Cuts/.test(t.textContent))";
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return !!" + cuts_tab) == "true"; }, std::chrono::seconds(60)))
        << run_js(view, "return document.body.innerText");

    // Cuts entered three times (from Audio after the first): frames until both cells are laid out
    // and show their badges, then thirty more of the frame clock's.
    const std::string audio_tab = "[...document.querySelectorAll('[role=\"tab\"]')].find((t) => /^Audio/.test(t.textContent))";
    const std::string cells =
        "const g = document.querySelector('.cam-grid[data-mode=\"native\"] .cam-grid-cells');"
        "const r = g?.getBoundingClientRect(); const n = g ? g.querySelectorAll('.cam-cell').length : 0;"
        "const badges = g ? g.querySelectorAll('.cam-badge').length : 0;"
        "return r && n === 2 ? [r.x, r.y, r.width, r.height, badges].map(Math.round).join(' ') : ''";
    GdkFrameClock* clock = gtk_widget_get_frame_clock(top);
    int frames = 0, worst = 0, k = 1;
    Box grid;
    const auto take_frame = [&] {
        GtkAllocation web;
        gtk_widget_get_allocation(GTK_WIDGET(view), &web);
        k = gtk_widget_get_scale_factor(top);
        Frame f(top);
        ++frames;
        if (grid.width <= 0) return;
        const int rows = band_rows(f, {(web.x + grid.x) * k, (web.y + grid.y) * k, grid.width * k, grid.height * k}, background);
        if (rows > worst) {
            worst = rows;
            gdk_pixbuf_save(f.pixels, (std::filesystem::temp_directory_path() / "quarn_cuts_band.png").c_str(), "png",
                            nullptr, nullptr);
        }
    };
    for (int entry = 0; entry < 3; ++entry) {
        if (entry > 0) {
            run_js(view, audio_tab + ".click(); return 1");
            // the wall hidden or gone with the screen
            ASSERT_TRUE(pump_until([&] {
                GtkWidget* wall = window.wall_view.widget();
                return (!wall || !gtk_widget_get_visible(wall)) && run_js(view, "return " + audio_tab + ".getAttribute('aria-selected')") == "\"true\"";
            }));
        }
        grid = {};
        run_js(view, cuts_tab + ".click(); return 1");
        int64_t settled_at = -1;
        std::string shown;
        ASSERT_TRUE(pump_until(
            [&] {
                take_frame();
                shown = run_js(view, cells);
                int badges = 0;
                Box b;
                if (std::sscanf(shown.c_str(), "\"%d %d %d %d %d\"", &b.x, &b.y, &b.width, &b.height, &badges) == 5) grid = b;
                if (badges >= 2 && settled_at < 0) settled_at = gdk_frame_clock_get_frame_counter(clock);
                return settled_at >= 0 && gdk_frame_clock_get_frame_counter(clock) > settled_at + 30;
            },
            std::chrono::seconds(90)))
            << "entry " << entry << ", cells: " << shown;
    }
    // The wall went where the page asked each time: the page never had to put it back.
    EXPECT_EQ(run_js(view, "return (await window.__QUARN_INTERNALS__.invoke('video_stats')).wall_fixups"), "0");
    EXPECT_LT(worst, 8 * k) << "a band of " << worst << " rows of the window's background (#" << std::hex << background
                            << std::dec << ") over the cells, in " << frames << " frames (quarn_cuts_band.png)";
}
