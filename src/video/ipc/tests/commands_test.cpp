/*
 * Drives the wall's commands through a real command bus with a headless view host and fake render
 * threads, so attach, halt and detach can be watched without drawing. Each test sends JSON
 * arguments, pumps the main loop until the reply comes, and then checks the reply together with
 * the shared state behind it. Because the runtime slot, the timeline and the view tracking belong
 * to the process, every fixture test ends with a shutdown and a reset. The last test checks the
 * backend folder alone and needs no fixture.
 */
#include "video/ipc/ipc.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "engine/log.h"
#include "native_host/channel.h"
#include "platform/wall_view/headless_view_host.h"
#include "video/ffmpeg.h"
#include "video/ipc/view.h"
#include "video/timeline.h"
#include "video/wake.h"

namespace video {
namespace {

using native_host::Reply;

// The sink is a plain function without access to the fixture, so the lines live in globals; the
// mutex allows logging from other threads.
std::mutex g_log_m;
std::vector<std::string> g_log;
void capture(std::string_view line) {
    std::lock_guard lock(g_log_m);
    g_log.emplace_back(line);
}

// A render thread standing in for the real one: it ends when the stop flag is set, or, when
// stubborn, only once the test lets it go.
struct FakeThreads {
    // The counters are atomic because the threads raise `ended` while the test reads it. A halted
    // thread that was joined has already been counted.
    std::atomic<int> started{0}, ended{0};
    bool stubborn = false;
    std::atomic<bool> let_go{false};
    bool refuse = false;
    std::optional<std::thread> spawn(render_loop::ThreadInputs in) {
        // Refusing comes before the count, so `started` tells how many threads really ran.
        if (refuse) return std::nullopt;
        ++started;
        // `stubborn` is copied when the thread starts, so later changes to the field do not affect
        // it. The other members are reached through `this`, so the object must outlive its
        // threads.
        return std::thread([this, in, stubborn = stubborn] {
            if (stubborn)
                while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            else
                while (!in.stop->load(std::memory_order_acquire)) render_loop::wait_wake(render_loop::wake_count(), std::chrono::milliseconds(5));
            ++ended;
        });
    }
};

class VideoCommands : public ::testing::Test {
protected:
    void SetUp() override {
        engine::set_log_sink(capture);
        auto w = std::make_shared<WallHost>();
        w->loop = &loop;
        w->host = &host;
        w->spawn = [this](render_loop::ThreadInputs in) { return threads.spawn(std::move(in)); };
        w->app_data = [] { return std::optional<std::filesystem::path>("/data/app"); };
        // The space and the newline around the 64 characters check that the digest is trimmed
        // before it names a folder.
        w->backend_digest = [] { return std::optional<std::string>(" " + std::string(64, 'a') + "\n"); };
        wall = w;
        register_video_commands(bus, wall);
        states.manage(state);
        // The navigator gets a wake that does nothing, so its requests do not reach the render
        // loop's wake.
        state->navigator->wake = [] {};
    }
    // The wall is shut down first, while loop, host and bus still work. The process-wide values
    // are reset next, or they would leak into the following test.
    void TearDown() override {
        call("video_shutdown", "{}");
        view::reset_tracking();
        timeline::clear();
        playback::clear();
        engine::set_log_sink(nullptr);
        // The sink is removed before the lines are cleared, so the next test starts with an empty
        // log.
        std::lock_guard lock(g_log_m);
        g_log.clear();
    }
    // Invokes on the bus and pumps the main loop until the reply comes.
    Reply call(std::string_view name, std::string args, std::string window = "main") {
        native_host::CommandContext ctx;
        ctx.states = &states;
        ctx.window = std::move(window);
        // Every call offers the one channel "ch-1"; any other name in the arguments is unknown.
        ctx.channels["ch-1"] = channel;
        auto f = bus.invoke(name, std::move(args), std::move(ctx));
        while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) loop.run_until_idle();
        return f.get();
    }
    std::vector<std::string> log() {
        std::lock_guard lock(g_log_m);
        return g_log;
    }

    // Members are destroyed in reverse order: the bus goes before the runtime it was built on, and
    // both go before the host and loop that the wall points to.
    native_host::MainLoop loop;
    wall_view::HeadlessViewHost host;
    FakeThreads threads;
    std::shared_ptr<const WallHost> wall;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::ManagedState states;
    std::shared_ptr<VideoState> state = std::make_shared<VideoState>();
    std::shared_ptr<native_host::CollectingChannel> channel = std::make_shared<native_host::CollectingChannel>();
};

const std::string kRect = R"("rect":{"x":10,"y":20,"width":640,"height":360})";
// Its view rectangle starts at 0,0 while kRect starts at 10,20, so a test can tell which of the
// two was stored. The null lists stand for absent ones.
const std::string kLayout =
    R"({"view_rect":{"x":0,"y":0,"width":640,"height":360},"cells":[{"id":"c1","device_id":"cam","rect":{"x":0,"y":0,"width":320,"height":180},"role":"program"}],"holes":null,"scale":1,"program_zoom":null})";

// The cases cover a missing key, wrong types, a number out of range (300 does not fit in a u8,
// which ends at 255) and an unknown channel. The checks after the loop show that none of them
// started a thread or attached a view.
TEST_F(VideoCommands, MalformedArgumentsChangeNothing) {
    const struct {
        const char* name;
        std::string args;
        std::string text;
    } cases[] = {
        {"video_attach", "{}", "invalid args `rect` for command `video_attach`: command video_attach missing required key rect"},
        {"video_attach", R"({"rect":{"x":0,"y":0,"width":"1","height":1}})",
         "invalid args `rect` for command `video_attach`: invalid type: string \"1\", expected f64"},
        {"video_set_rect", R"({"rect":{"x":0,"y":0,"width":1,"height":1},"page_height":"9"})",
         "invalid args `page_height` for command `video_set_rect`: invalid type: string \"9\", expected f64"},
        {"video_set_hidden", R"({"hidden":1})", "invalid args `hidden` for command `video_set_hidden`: invalid type: integer `1`, expected a boolean"},
        {"video_set_layout", R"({"view_rect":{"x":0,"y":0,"width":1,"height":1},"cells":{},"scale":1})",
         "invalid args `cells` for command `video_set_layout`: invalid type: map, expected a sequence"},
        {"video_set_reframe_navigator", R"({"request":{"op":"acquire","schema_version":300}})",
         "invalid args `request` for command `video_set_reframe_navigator`: invalid value: integer `300`, expected u8"},
        {"video_set_reframe_navigator", R"({"request":{"op":"acquire","schema_version":1},"channel":"nope"})",
         "invalid args `channel` for command `video_set_reframe_navigator`: unknown channel `nope`"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), Reply::error(c.text)) << c.name << " " << c.args;
    EXPECT_FALSE(has_runtime());
    EXPECT_EQ(threads.started.load(), 0);
    EXPECT_FALSE(host.layer());
}

TEST_F(VideoCommands, LayoutNeedsAnAttachedWall) {
    EXPECT_EQ(call("video_set_layout", kLayout), Reply::error("no view attached"));
    // The refused layout was not stored, so the default one without cells is still there.
    EXPECT_EQ(state->layout->load()->cells.size(), 0u);
    ASSERT_EQ(call("video_attach", "{" + kRect + "}"), Reply::null());
    EXPECT_TRUE(has_runtime());
    EXPECT_EQ(native_scale(), 1.0);
    EXPECT_EQ(call("video_set_layout", kLayout), Reply::json("true"));
    // The same call again finds an equal digest and an equal zoom, so neither setter reports a
    // change.
    EXPECT_EQ(call("video_set_layout", kLayout), Reply::json("false"));
    auto l = state->layout->load();
    ASSERT_EQ(l->cells.size(), 1u);
    EXPECT_TRUE(l->holes.empty());
    // The layout's view rectangle is the live wall, not the argument.
    EXPECT_EQ(l->view_rect, (native_host::ViewRect{10, 20, 640, 360}));
    // Program zoom alone changes too.
    std::string zoomed = kLayout;
    // 19 is the length of the replaced text: 14 characters for the quoted key, one for the colon
    // and four for null.
    zoomed.replace(zoomed.find(R"("program_zoom":null)"), 19,
                   R"("program_zoom":[{"device_id":"cam","start_sample":0,"end_sample":48000,"start_scale":1,"end_scale":2,"frame_rate":25}])");
    EXPECT_EQ(call("video_set_layout", zoomed), Reply::json("true"));
    EXPECT_EQ(timeline::program_zoom()->spans.size(), 1u);
    EXPECT_EQ(call("video_detach", "{}"), Reply::null());
    // Detaching resets the layout and the zoom, and it joined the thread before replying, which is
    // why `ended` can be read without waiting.
    EXPECT_EQ(state->layout->load()->cells.size(), 0u);
    EXPECT_TRUE(timeline::program_zoom()->spans.empty());
    EXPECT_FALSE(has_runtime());
    EXPECT_EQ(threads.ended.load(), 1);
}

TEST_F(VideoCommands, AttachTwiceLeavesOneRuntime) {
    ASSERT_EQ(call("video_attach", "{" + kRect + "}"), Reply::null());
    // Holding the first layer keeps it alive after its replacement, so its hidden flag can still
    // be checked.
    auto first = host.layer();
    ASSERT_EQ(call("video_attach", "{" + kRect + R"(,"page_height":900,"top_guard":40})"), Reply::null());
    EXPECT_EQ(threads.started.load(), 2);
    EXPECT_EQ(threads.ended.load(), 1);  // the first thread was halted before the second attach
    EXPECT_NE(host.layer(), first);
    EXPECT_TRUE(first->hidden().load());
    // The top guard pushed the wall down to 40.
    EXPECT_EQ(host.live_wall_rect(), (native_host::ViewRect{10, 40, 640, 360}));
    EXPECT_FALSE(set_bin_dir("/elsewhere"));  // the first attach set the folder for good
}

TEST_F(VideoCommands, WithoutAWall) {
    EXPECT_EQ(call("video_detach", "{}"), Reply::null());
    EXPECT_EQ(call("video_shutdown", "{}"), Reply::null());
    // The count is taken before the call, since hiding has to wake the render loop even when there
    // is no view to hide.
    const uint64_t woken = render_loop::wake_count();
    EXPECT_EQ(call("video_set_hidden", R"({"hidden":true})"), Reply::null());
    EXPECT_GT(render_loop::wake_count(), woken);
    EXPECT_EQ(call("video_set_rect", "{" + kRect + "}"), Reply::error("no view attached"));
    const Reply stats = call("video_stats", "{}");
    ASSERT_TRUE(stats.ok);
    // Without a wall these values must be null, not 0, so the page can tell an unknown position
    // from one at the top.
    for (const char* key : {R"("wall_real":null)", R"("host_height":null)", R"("host_viewport_top":null)",
                            R"("host_safe_area_top":null)", R"("wall_asked":null)"})
        EXPECT_NE(stats.body.find(key), std::string::npos) << key << " in " << stats.body;
    EXPECT_EQ(call("video_available", "{}"), Reply::json("true"));
    // The host has no web view for this window, so its own text comes back and no thread is
    // started.
    EXPECT_EQ(call("video_attach", "{" + kRect + "}", "other"),
              Reply::error("nessuna WKWebView in questa finestra: il muro video non si attacca"));
    EXPECT_FALSE(has_runtime());
}

TEST_F(VideoCommands, StatsFollowTheWall) {
    ASSERT_EQ(call("video_attach", "{" + kRect + "}"), Reply::null());
    // The offsets add up: x goes from 10 to 13 and then 14, y from 20 to 18, and the last move
    // returns both to 10,20. The reply then counts one correction of [4,-2], the whole distance
    // made good and not the last step of [1,-2].
    host.displace(3, 0);
    call("video_stats", "{}");
    host.displace(1, -2);
    const Reply off = call("video_stats", "{}");
    EXPECT_NE(off.body.find(R"("wall_real":{"x":14)"), std::string::npos) << off.body;
    host.displace(-4, 2);
    const Reply back = call("video_stats", "{}");
    EXPECT_NE(back.body.find(R"("wall_fixups":1,"wall_last_fixup":[4,-2])"), std::string::npos) << back.body;
    EXPECT_NE(back.body.find(R"("host_height":900)"), std::string::npos) << back.body;
}

TEST_F(VideoCommands, ARenderThreadThatIgnoresStop) {
    threads.stubborn = true;
    ASSERT_EQ(call("video_attach", "{" + kRect + "}"), Reply::null());
    // The detach comes back while the thread still runs: it was let go at the deadline.
    EXPECT_EQ(call("video_detach", "{}"), Reply::null());
    // The thread was not joined, yet the slot is empty, so a new attach would not be held up by
    // it.
    EXPECT_EQ(threads.ended.load(), 0);
    EXPECT_FALSE(has_runtime());
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    // The number of milliseconds depends on how much of the deadline was left, so just the text
    // around it is compared.
    EXPECT_TRUE(lines.back().starts_with("[video] il thread di render non si e' unito in ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" ms: lasciato andare, il processo sta chiudendo")) << lines.back();
    // The thread still uses the fixture's members, so it is released and awaited before the
    // fixture is destroyed.
    threads.let_go = true;
    while (threads.ended.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(VideoCommands, ThreadThatCannotStart) {
    threads.refuse = true;
    // The view attaches before the thread is asked for, so this failure also has to take the view
    // down again.
    EXPECT_EQ(call("video_attach", "{" + kRect + "}"), Reply::error("il thread di render non e' nato"));
    EXPECT_FALSE(has_runtime());
    EXPECT_FALSE(host.layer());  // shut down: the view is gone
}

TEST_F(VideoCommands, NavigatorThroughTheBus) {
    timeline::VideoTimeline t;
    t.generation = "g1";
    timeline::VideoClip c;
    c.clip_name = "A";
    c.length_samples = 48000;
    t.lanes.emplace_back("cam", "k", std::vector{c});
    // A successful attach stops the previous runtime but does not clear the timeline, so
    // generation "g1" is still there when the bind below names it.
    timeline::set_timeline(std::move(t));
    const std::string acquire = R"({"request":{"op":"acquire","schema_version":1},"channel":"ch-1"})";
    EXPECT_EQ(call("video_set_reframe_navigator", acquire), Reply::error("navigator has no matching attached owner"));
    ASSERT_EQ(call("video_attach", "{" + kRect + "}"), Reply::null());
    // The wall was attached from "main", so the same request from another window finds no owner.
    EXPECT_EQ(call("video_set_reframe_navigator", acquire, "other"), Reply::error("navigator has no matching attached owner"));
    EXPECT_EQ(call("video_set_reframe_navigator", acquire), Reply::json(R"({"op":"acquire","accepted":true,"lease":"1"})"));
    const std::string bind =
        R"({"op":"bind","schema_version":1,"lease":"1","context_id":1,"revision":1,"expected_generation":"g1","device_id":"cam","segment":{"clip_name":"A","start_sample":0,"length_samples":48000,"src_offset_sample":0},"at_sample":5,"visual":{"rect_css":{"x":0,"y":0,"width":10,"height":10},"polygon":[[0,0],[1,0],[1,1],[0,1]],"alpha":1}})";
    // An event channel is accepted with acquire alone. The same bind passes when the channel is
    // null, which counts as not given.
    EXPECT_EQ(call("video_set_reframe_navigator", R"({"request":)" + bind + R"(,"channel":"ch-1"})"),
              Reply::error("Channel is Acquire-only"));
    EXPECT_EQ(call("video_set_reframe_navigator", R"({"request":)" + bind + R"(,"channel":null})"),
              Reply::json(R"({"op":"bind","lease":"1","context_id":1,"revision":1,"accepted":true,"bound":true,"receipt":"1","reason":null})"));
    // Stopping the wall tells the lease holder.
    EXPECT_EQ(call("video_shutdown", "{}"), Reply::null());
    const auto sent = channel->take();
    // The single event comes from halt, which invalidates the attachment with the reason
    // "stop_previous"; the earlier acquire and bind calls sent nothing through the channel.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              R"({"schema_version":1,"type":"navigator.invalidated","lease":"1","context_id":1,"receipt":"1","bind_revision":1,"event_seq":1,"generation":"g1","rendered_revision":null,"available":false,"precision":null,"reason":"stop_previous"})");
}

// A missing data folder gives no path even with a valid digest, while a missing digest text still
// gives the folder "unknown".
TEST(VideoBinDir, Folder) {
    const std::string digest(64, 'f');
    EXPECT_EQ(backend_bin_dir(std::nullopt, digest), std::nullopt);
    EXPECT_EQ(backend_bin_dir("/d", std::nullopt), std::filesystem::path("/d/backend/unknown/quarn-backend/ffmpeg"));
    EXPECT_EQ(backend_bin_dir("/d", "\t " + digest + " \n"),
              std::filesystem::path("/d/backend/" + digest + "/quarn-backend/ffmpeg"));
    // A text that names no installation sets no folder: never a path of its own.
    for (const char* text : {"../../../x", "/usr/bin", "a/b", "..", "f00d", "unknown", ""})
        EXPECT_EQ(backend_bin_dir("/d", std::string(text)), std::nullopt) << text;
}

}  // namespace
}  // namespace video
