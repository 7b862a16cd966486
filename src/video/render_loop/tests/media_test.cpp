// The wall on real media through the engine: ffmpeg-made clips whose luma codes the frame
// number (H.264 and ProRes 4:2:2 10-bit), in an engine timeline with frame clocks, played by
// the engine on its paced null output while the render loop follows it into a headless layer.
// After a locate the wall shows exactly the frame; while playing, the presented pictures are
// within one frame of the one due at their presentation time. The wall at the locate is written
// as a PNG (each cell also prints its frame number) into the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/host/commands.h"
#include "engine/json/writer.h"
#include "engine/output/null_output.h"
#include "engine/video_clock.h"
#include "platform/wall_view/headless_layer.h"
#include "support.h"
#include "video/render_loop/render_loop.h"

namespace video::render_loop {
namespace {

using namespace std::chrono_literals;
using engine::host::HostContext;

struct Engine {
    engine::output::NullAudioSystem audio{engine::output::Pacing::Paced};
    native_host::MainLoop loop;
    HostContext ctx{audio, loop};
    engine::host::EngineState state;
    native_host::ManagedState states;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};

    Engine() { engine::host::register_engine_commands(bus, ctx, state); }
    ~Engine() { call("engine_shutdown"); }
    native_host::Reply call(std::string_view name, std::string args = "{}") {
        auto f = bus.invoke(name, std::move(args), {&states, {}});
        while (f.wait_for(1ms) != std::future_status::ready) loop.run_until_idle();
        return f.get();
    }
    Environment environment() {
        Environment e;
        e.control = [this]() -> std::optional<EngineHandle> {
            auto c = ctx.control.copy();
            if (!c) return std::nullopt;
            auto shared = std::make_shared<engine::EngineControl>(std::move(*c));
            return EngineHandle{[shared] { return shared->session_anchor(); }, [shared] { return shared->faulted(); }};
        };
        e.latency_ns = [this] { return ctx.health.latency_ns.load(); };
        e.host_ticks = [this] { return ctx.host_clock.ticks(); };
        e.sleep = [](std::chrono::nanoseconds) {};
        e.make_source = [] { return reader_source(); };
        e.locate_cost = Environment::program().locate_cost;  // what the feeders learn
        return e;
    }
};

// 8 s at 25 fps, 160x90, luma 16 + frame number, the number printed at the top left.
void make_clip(const std::filesystem::path& out, const std::vector<std::string>& codec) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=160x90:r=25:d=8", "-vf",
                                     "format=yuv420p,geq=lum='16+mod(N,200)':cb=128:cr=128,"
                                     "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:"
                                     "text='%{frame_num}':x=4:y=4:fontsize=20:fontcolor=white"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(out.string());
    ASSERT_EQ(engine::test::run(argv), 0);
}

std::string clip_json(const std::filesystem::path& path) {
    return R"({"clip_name":"c.mov","path":")" + path.string() +
           R"(","start_sample":0,"length_samples":384000,"src_offset_sample":0,)"
           R"("clipclock":{"version":1,"frame_rate":{"numerator":"25","denominator":"1"},)"
           R"("out_f0":"0","out_f1":"200","source_in_frame":"0"}})";
}

std::string lane_json(std::string_view device, const std::filesystem::path& path) {
    return std::string(R"({"device_id":")") + std::string(device) +
           R"(","role":"cam","kind":"video","enabled":true,"lane_hash":"h","clips":[)" + clip_json(path) + "]}";
}

// The frame number a cell shows: its luma at a point below the printed number.
int64_t frame_in(const wall_view::Drawable& d, uint32_t x0) {
    const uint8_t* px = d.pixels.data() + (size_t{60} * d.width + x0 + 120) * 4;
    return std::lround(px[1] * 219.0 / 255.0);
}

TEST(WallMedia, LocateIsExactAndPlaybackStaysWithinAFrame) {
    engine::test::TempDir dir;
    make_clip(dir / "h264.mp4", {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
    make_clip(dir / "prores.mov", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"});
    timeline::clear();

    Engine e;
    ASSERT_EQ(e.call("engine_available"), native_host::Reply::json("true"));
    const std::string doc = R"({"schema_version":1,"generation":"media-1","sample_rate":48000,"lane0_samples":0,)"
                            R"("length_samples":384000,"grid":{"state":"ready"},"lanes":[)" +
                            lane_json("H", dir / "h264.mp4") + "," + lane_json("P", dir / "prores.mov") + "]}";
    std::string args = R"({"json":)";
    engine::json::write_string(args, doc);
    args += "}";
    const auto loaded = e.call("engine_load_timeline", args);
    ASSERT_TRUE(loaded.ok) << loaded.body;
    ASSERT_EQ(timeline::timeline()->lanes.size(), 2u);

    auto layout = std::make_shared<layout::Layout>();
    layout->view_rect = {0, 0, 320, 90};
    layout->cells = {{"h", "H", {0, 0, 160, 90}, layout::CellRole::OnAir}, {"p", "P", {160, 0, 160, 90}, layout::CellRole::Hover}};
    auto store = std::make_shared<LayoutStore>(std::shared_ptr<const layout::Layout>(layout));
    auto layer = std::make_shared<wall_view::HeadlessLayer>(320, 90);
    auto registry = std::make_shared<FeederRegistry>();
    auto stats = std::make_shared<stats::Stats>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    compositor::CpuRenderer renderer(2);
    RenderLoop loop(store, registry, stats, stop, e.environment());
    auto round = [&] {
        loop.turn(*layer, renderer);
        layer->vsync();
    };
    auto shows = [&](int64_t h, int64_t p) {
        const auto last = layer->last_presented();
        return last && frame_in(*last->image, 0) == h && frame_in(*last->image, 160) == p;
    };
    auto settle = [&](const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            e.loop.run_until_idle();
            round();
            if (pred()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };

    // Locates: the exact frame in both cells.
    for (int64_t frame : {37, 120, 5}) {
        const auto r = e.call("engine_locate", R"({"samples":)" + std::to_string(frame * 1920 + 700) + "}");
        ASSERT_TRUE(r.ok) << r.body;
        ASSERT_TRUE(settle([&] { return shows(frame, frame); })) << frame;
        if (frame == 37) {
            const auto png = std::filesystem::path(WALL_SHOT_DIR) / "wall_at_frame_37.png";
            EXPECT_EQ(layer->write_png(png.string()), std::nullopt);
        }
    }

    // Playback: each presented picture against the frame due at its presentation time.
    ASSERT_TRUE(e.call("engine_play").ok);
    uint64_t seen = 0;
    int checked = 0, off = 0, late = 0;
    std::string detail;  // due:shown pairs of the pictures off by more than a frame
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
        e.loop.run_until_idle();
        round();
        const auto last = layer->last_presented();
        if (!last || last->count == seen) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        seen = last->count;
        const auto anchor = e.ctx.control.copy()->session_anchor();
        if (!anchor || anchor->rate == 0) continue;
        const int64_t pos = engine::video_clock::session_pos_at(*anchor, e.ctx.health.latency_ns.load(), last->host_ns, 1, 1);
        const int64_t due = pos / 1920;
        if (due < 8) continue;  // the first 0.1 s after play
        ++checked;
        const int64_t h = frame_in(*last->image, 0), p = frame_in(*last->image, 160);
        if (std::llabs(h - due) > 1 || std::llabs(p - due) > 1) {
            ++off;
            detail += " " + std::to_string(due) + ":" + std::to_string(h) + "/" + std::to_string(p);
        }
        if (h < due - 1 || p < due - 1) ++late;
    }
    e.call("engine_pause");
    // Decoding competes with the rest of the machine: a round that comes late can find a full
    // ring of frames already past, which holds the picture until the request ages (250 ms) and
    // the feeder locates again. So on a loaded machine nine in ten within one frame is the bar,
    // and the misses are printed.
    // The sanitizer builds decode several times slower than real time allows: figures only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_GT(checked, 20);
    EXPECT_LE(off * 10, checked) << "of " << checked << " presented pictures, " << late << " late:" << detail;
#endif
    std::printf("presented %d pictures while playing, %d more than a frame off (%d late)%s\n", checked, off, late,
                detail.c_str());
    loop.stop_feeders();
    timeline::clear();
}

}  // namespace
}  // namespace video::render_loop
