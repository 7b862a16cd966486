// The navigator's costs, by hand: the round trip of a drag's update request through the command
// bus (decoding, dispatch, the reply's JSON), and the paint of a 3x3 wall into 2880x1800 from
// 1920x1080 NV12 pictures with the navigator shown on the program cell against hidden, in
// alternating rounds of one run, with the given number of row bands. Prints medians.
//
//   bench_navigator <updates> <frames> <threads>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "native_host/command_bus.h"
#include "platform/compositor/cpu_renderer.h"
#include "video/ipc/ipc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's samples in the order they were taken. An even
// count gives the upper of the two middle values: of 4 samples, index 2, the third smallest. It
// needs at least one sample, so both counts on the command line must be 1 or more.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    using namespace video;
    // Exit status 2 means a wrong argument count; 1, further down, means a run whose result did
    // not hold.
    if (argc != 4) return 2;
    const int updates = std::stoi(argv[1]), frames = std::stoi(argv[2]);
    const unsigned threads = std::stoul(argv[3]);

    // Round trip: a lease, a bind, then updates as a drag sends them.
    timeline::VideoClip clip;
    // The bind request below repeats this clip's name and length, the generation and the lane's
    // camera as literals, so change them together.
    clip.clip_name = "A";
    clip.length_samples = 48000;
    auto tl = std::make_shared<timeline::VideoTimeline>();
    tl->generation = "g1";
    tl->lanes.emplace_back("cam", "k", std::vector{clip});
    auto state = std::make_shared<VideoState>();
    state->navigator->wake = [] {};
    // std::get throws if the attach gave anything but an Attachment, which ends the run here.
    auto att = std::get<navigator::Attachment>(navigator::prepare_attach(state->navigator, "main", tl));
    navigator::finish_attach(att);
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::ManagedState states;
    states.manage(state);
    register_video_commands(bus, std::make_shared<WallHost>());
    // Waits on the reply, so a time taken around it spans the whole trip, including building a
    // fresh context and channel.
    auto call = [&](std::string args) {
        native_host::CommandContext ctx;
        ctx.states = &states;
        ctx.window = "main";
        ctx.channels["ch"] = std::make_shared<native_host::CollectingChannel>();
        return bus.invoke("video_set_reframe_navigator", std::move(args), std::move(ctx)).get();
    };
    const std::string visual = R"("visual":{"rect_css":{"x":40,"y":40,"width":200,"height":150},"polygon":[[0.2,0.2],[0.8,0.2],[0.8,0.8],[0.2,0.8]],"alpha":1})";
    call(R"({"request":{"op":"acquire","schema_version":1},"channel":"ch"})");
    call(R"({"request":{"op":"bind","schema_version":1,"lease":"1","context_id":1,"revision":1,"expected_generation":"g1","device_id":"cam","segment":{"clip_name":"A","start_sample":0,"length_samples":48000,"src_offset_sample":0},"at_sample":5,)" +
         visual + "}}");
    std::vector<double> trip;
    for (int i = 0; i < updates; ++i) {
        // The bind used revision 1, so the updates count on from 2: i = 0 sends 2, i = 3 sends 5.
        // The text is built before the clock starts.
        const std::string args = R"({"request":{"op":"update","schema_version":1,"lease":"1","context_id":1,"revision":)" +
                                 std::to_string(i + 2) + R"(,"receipt":"1",)" + visual + "}}";
        const auto t0 = Clock::now();
        const auto r = call(args);
        trip.push_back(ms_since(t0) * 1000);
        // Checked after the time is taken, so the search costs the sample nothing; a refused
        // update ends the run rather than passing for a fast one.
        if (!r.ok || r.body.find(R"("bound":true)") == std::string::npos) return 1;
    }

    // Paint: the wall with and without the navigator, alternating.
    const uint32_t sw = 1920, sh = 1080;
    std::vector<uint8_t> nv12(size_t{sw} * sh * 3 / 2);
    // A fixed seed gives the same noise in each run; the bytes span 16 to 235.
    std::mt19937 rng(1);
    for (auto& b : nv12) b = static_cast<uint8_t>(16 + rng() % 220);
    // Chroma follows the 1920 * 1080 luma bytes: 960 pairs of two bytes a row, hence the same
    // 1920-byte stride, over 540 rows.
    const compositor::Picture pic{compositor::PixelFormat::Nv12,
                                  {nv12.data(), sw, sh, sw, 1, false},
                                  {nv12.data() + size_t{sw} * sh, sw / 2, sh / 2, sw, 2, false},
                                  false};
    layout::Layout l;
    l.view_rect = {0, 0, 1440, 900};
    // Row by row: i = 5 is column 2, row 1, at x 960, y 300.
    for (int i = 0; i < 9; ++i)
        l.cells.push_back({"c" + std::to_string(i), "cam", {480.0 * (i % 3), 300.0 * (i / 3), 480, 300},
                           i == 0 ? layout::CellRole::Program : layout::CellRole::Idle});
    std::vector<uint8_t> out(size_t{2880} * 1800 * 4);
    const compositor::Target t{out.data(), 2880, 1800, 2880 * 4};
    std::vector<std::optional<compositor::CellFrame>> cells(9, compositor::CellFrame{pic});
    const std::vector<compositor::CellMapping> mappings(9);
    // Read once, outside the timed paints; index 0 is the cell given the Program role above.
    const auto nav = std::pair{att.snapshot()->visual, size_t{0}};
    compositor::CpuRenderer r(threads);
    std::vector<double> shown, hidden;
    bool drawn = false;
    for (int f = 0; f < frames; ++f) {
        auto t0 = Clock::now();
        r.render_into(t, l, cells, {}, 2.0, mappings, std::nullopt, nav, &drawn);
        shown.push_back(ms_since(t0));
        // Without the navigator drawn, the two timings would compare the same paint.
        if (!drawn) return 1;
        t0 = Clock::now();
        r.render_into(t, l, cells, {}, 2.0, mappings, std::nullopt);
        hidden.push_back(ms_since(t0));
    }
    std::printf("update round trip: %.1f us (median of %d)\n", median(trip), updates);
    std::printf("paint 2880x1800, %u threads: navigator shown %.2f ms, hidden %.2f ms, shown/hidden %.3f\n", threads,
                median(shown), median(hidden), median(shown) / median(hidden));
    return 0;
}
