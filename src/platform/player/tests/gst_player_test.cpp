// The clip preview on GStreamer under a private Xvfb: ffmpeg-made clips (a red box in the
// top-left corner of a blue picture) played through the preview's commands, the screen read
// back to find where the red corner went; an HLS stream served on 127.0.0.1 by Python's
// http.server; a truncated MP4. QUARN_PREVIEW_SHOTS=<folder> keeps the screenshots.
#include "platform/player/gst_player.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/desktop/tests/xvfb.h"
#include "platform/player/tests/box_clip.h"
#include "support.h"
#include "testing/child_of_test.h"
#include "testing/local_port.h"

// Font and text-rendering caches of the system libraries, and GStreamer's registry, live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\nleak:libgstreamer-1.0\n"
           "leak:libglib-2.0\nleak:libgobject-2.0\n";
}

using namespace quarn_ko::native_player;
namespace fs = std::filesystem;

namespace {

const native_host::ViewRect kRect{40, 40, 322, 182};  // the frame inside: 41, 41, 320 x 180

// A test platform that keeps the views it makes and the events it emits.
struct Recorder : player::GstPlatform {
    explicit Recorder(GtkWidget* page)
        : GstPlatform([page] { return player::Page{page, true}; }, nullptr) {}
    std::shared_ptr<View> make_view(const native_host::Frame& f) override {
        views.push_back(GstPlatform::make_view(f));
        return views.back();
    }
    std::optional<std::string> emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> taken() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::shared_ptr<View>> views;
};

class PreviewOnScreen : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new desktop::test::Xvfb;
        ASSERT_TRUE(xvfb->start());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        dir = new engine::test::TempDir;
        auto ffmpeg = [](std::vector<std::string> args) {
            args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
            return engine::test::run(args);
        };
        ASSERT_EQ(player::test::make_box_clip(clip("box.mp4"), 2), 0);
        // ffmpeg's "rotate" on a stream copy: a display matrix that turns the picture a quarter
        // counterclockwise (ffmpeg's own autorotation puts the red corner bottom-left).
        ASSERT_EQ(ffmpeg({"-i", clip("box.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", clip("own_turn.mp4")}), 0);
        fs::create_directories(*dir / "hls");
        ASSERT_EQ(player::test::make_box_clip((*dir / "hls" / "index.m3u8").string(), 2,
                                              {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0"}),
                  0);
        // A playlist whose segments are missing.
        fs::create_directories(*dir / "broken");
        fs::copy_file(*dir / "hls" / "index.m3u8", *dir / "broken" / "index.m3u8");
        ASSERT_TRUE(player::test::write_truncated(*dir / "box.mp4", *dir / "truncated.mp4"));
        start_server();
    }
    static void TearDownTestSuite() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        delete dir;
        delete xvfb;
    }
    static std::string clip(const char* n) { return (*dir / n).string(); }

    // Python's http.server on a free port of 127.0.0.1, serving the temporary folder; waits
    // until it takes connections or has ended.
    static void start_server() {
        port = test_support::free_port();
        ASSERT_GT(port, 0);
        std::vector<std::string> args = {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                         "--directory", dir->path().string()};
        server = test_support::spawn_child(args, [] { test_support::open_onto(2, "/dev/null", O_WRONLY); });
        ASSERT_GT(server, 0);
        while (!test_support::takes_connections(port)) {
            int status = 0;
            if (waitpid(server, &status, WNOHANG) == server) {
                server = -1;
                FAIL() << "http.server ended before it took connections (status " << status << ")";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void SetUp() override {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        GtkWidget* overlay = gtk_overlay_new();
        page = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(overlay), page);
        gtk_container_add(GTK_CONTAINER(window), overlay);
        gtk_widget_show_all(window);
        platform = std::make_shared<Recorder>(page);
        preview = std::make_unique<Preview>(loop, platform, &compose, [this](std::string_view l) { log += l; });
        pump_until([&] { return gtk_widget_get_allocated_width(page) == 480; });
    }
    void TearDown() override {
        preview->stop();
        EXPECT_TRUE(pump_until([&] { return preview->running_threads() == 0; }, std::chrono::seconds(8)));
        platform->views.clear();
        gtk_widget_destroy(window);
        pump_until([] { return false; }, std::chrono::milliseconds(50));
    }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits until the red corner shows where expected; the last corner seen.
    std::string wait_for_corner(const std::string& want, const std::string& shot) {
        std::string seen;
        pump_until([&] { return (seen = player::test::red_corner(41, 41, 320, 180, shot)) == want; });
        return seen;
    }

    std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    static desktop::test::Xvfb* xvfb;
    static engine::test::TempDir* dir;
    static pid_t server;
    static uint16_t port;
    native_host::MainLoop loop;
    GtkWidget* window = nullptr;
    GtkWidget* page = nullptr;
    std::shared_ptr<Recorder> platform;
    std::unique_ptr<Preview> preview;
    std::string log;
};

desktop::test::Xvfb* PreviewOnScreen::xvfb = nullptr;
engine::test::TempDir* PreviewOnScreen::dir = nullptr;
pid_t PreviewOnScreen::server = -1;
uint16_t PreviewOnScreen::port = 0;

}  // namespace

TEST(GstTurns, FlipMethods) {
    EXPECT_EQ(player::flip_method(1, 0, 0, 1), 0);
    EXPECT_EQ(player::flip_method(0, 1, -1, 0), 1);  // clockwise, y down
    EXPECT_EQ(player::flip_method(-1, 0, 0, -1), 2);
    EXPECT_EQ(player::flip_method(0, -1, 1, 0), 3);
    EXPECT_EQ(player::flip_method(0, -1, -1, 0), 7);
    EXPECT_EQ(player::flip_method(0.5, 0.5, -0.5, 0.5), -1);
}

// Where the red corner goes: the file's own turn alone, a requested quarter turn composed on
// top of the plain picture (clockwise), and the same on top of the file's own turn (upright).
TEST_F(PreviewOnScreen, FilesTurnTheRedCorner) {
    EXPECT_EQ(preview->play(clip("box.mp4"), kRect, std::nullopt, 0), std::nullopt);
    EXPECT_EQ(wait_for_corner("top-left", "plain"), "top-left");
    EXPECT_EQ(preview->play(clip("own_turn.mp4"), kRect, std::nullopt, 0), std::nullopt);
    EXPECT_EQ(wait_for_corner("bottom-left", "own_turn"), "bottom-left");
    EXPECT_EQ(preview->play(clip("box.mp4"), kRect, std::nullopt, 90), std::nullopt);
    EXPECT_EQ(wait_for_corner("top-right", "rotation90"), "top-right");
    EXPECT_EQ(preview->play(clip("own_turn.mp4"), kRect, std::nullopt, 90), std::nullopt);
    EXPECT_EQ(wait_for_corner("top-left", "own_turn_rotation90"), "top-left");
    EXPECT_EQ(preview->play(clip("box.mp4"), kRect, std::nullopt, 180), std::nullopt);
    EXPECT_EQ(wait_for_corner("bottom-right", "rotation180"), "bottom-right");
    ASSERT_EQ(platform->views.size(), 1u);  // one view, reused by every play
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(platform->taken().empty());
    EXPECT_TRUE(log.empty());
    // Playing from the view's control.
    auto player = platform->views[0]->player();
    player::PlayerProbe::set_playing(*player, true);
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(player->current_item()->failed());
}

// An HLS stream turns the view itself; moving keeps the turn.
TEST_F(PreviewOnScreen, StreamTurnsTheView) {
    EXPECT_EQ(preview->play(url("/hls/index.m3u8"), kRect, std::nullopt, 90), std::nullopt);
    EXPECT_EQ(wait_for_corner("top-right", "hls90"), "top-right");
    EXPECT_EQ(preview->set_rect(kRect, std::nullopt), std::nullopt);
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(wait_for_corner("top-right", "hls90_moved"), "top-right");
    EXPECT_TRUE(platform->taken().empty());
}

// A stream whose segments are missing: the demuxer's first complaint as the error-log
// diagnostic, then the item's failure gives the clip up.
TEST_F(PreviewOnScreen, StreamWithoutSegments) {
    const std::string address = url("/broken/index.m3u8");
    EXPECT_EQ(preview->play(address, kRect, std::nullopt, 0), std::nullopt);
    ASSERT_TRUE(pump_until([&] {
        for (auto& [event, payload] : platform->taken())
            if (payload.starts_with("{\"diagnosticOnly\":false")) return true;
        return false;
    }));
    const auto events = platform->taken();
    EXPECT_TRUE(events.front().second.starts_with(R"({"diagnosticOnly":true,"path":")" + address +
                                                  R"(","reason":"HLS errorLog: domain=)"))
        << events.front().second;
}

// Only an HLS address is fetched: any other text is a path in the file system, so the clip's
// address on the local server and its file address are no clips, and the player gives them up.
TEST_F(PreviewOnScreen, AddressesThatAreNoStreamsArePaths) {
    for (const std::string& address : {url("/box.mp4"), "file://" + clip("box.mp4")}) {
        const size_t before = platform->taken().size();
        EXPECT_EQ(preview->play(address, kRect, std::nullopt, 0), std::nullopt);
        ASSERT_TRUE(pump_until([&] {
            const auto events = platform->taken();
            return events.size() > before && events.back().second.starts_with(R"({"diagnosticOnly":false,"path":")" + address);
        })) << address;
    }
}

// A truncated MP4 asked to turn: the composition is refused with the reader's reason (a
// diagnostic and the rotation fallback), then the plain item fails and the clip is given up.
TEST_F(PreviewOnScreen, TruncatedFile) {
    const std::string path = clip("truncated.mp4");
    EXPECT_EQ(preview->play(path, kRect, std::nullopt, 90), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return platform->taken().size() == 3; }));
    const auto events = platform->taken();
    EXPECT_EQ(events[0].first, kPlaybackFallbackEvent);
    EXPECT_EQ(events[0].second,
              playback_fallback_payload(path,
                                        "composition rejected: nessuna traccia video: domain=libavformat code=unavailable "
                                        "description=" + path + ": Invalid data found when processing input",
                                        true));
    EXPECT_EQ(events[1].first, kRotationFallbackEvent);
    EXPECT_EQ(events[2].first, kPlaybackFallbackEvent);
    // The pipeline's error or the file's reading, whichever comes first.
    const std::string given_up = R"({"diagnosticOnly":false,"path":")" + path + R"(","reason":"domain=)";
    EXPECT_TRUE(events[2].second.starts_with(given_up + "gst-") || events[2].second.starts_with(given_up + "libavformat"))
        << events[2].second;
    EXPECT_EQ(log, rotation_log_line(path, 90));
}
