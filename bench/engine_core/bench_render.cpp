// Cost of the render core per 512-frame block, beside the same chain in numpy/scipy measured
// in the same run (bench/engine_core/render_peer.py):
//   8, 32 and 128 lanes, every lane with 8 EQ bands per channel, gain, an engaged look-ahead
//   limiter (limiter_db -12 on loud noise), an envelope and pan; master gain, limiter and clip.
// Reports the mean, 99.9th percentile and largest time per block, the real-time factor (block
// duration / mean time) and the ratio numpy time / our time; then the largest difference of
// the numpy chain's output from ours on the same input (sosfilt associates differently, so
// this is a tolerance, not bit equality).
//
// Build and run by hand after a release configure, from the repository root:
//   cmake --build --preset release --target bench_render
//   build/release/engine-core/bench_render [--blocks N] [--lanes N [--plain]]
// With --lanes it prints only the mean ns per block of that many lanes (--plain: without lane
// EQ and lane limiter); bench/engine_core/render_side_by_side.py runs it beside another commit.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "engine/mixer.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 512;

struct Rig {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<SnapshotCell> cell;
    std::vector<ParamsWriter> writers;
    std::optional<HandoffWriter<MasterParams>> master;
    std::unique_ptr<RenderCore> core;
    std::shared_ptr<LaneSlots> slots;
    std::vector<std::vector<float>> inputs;  // per lane: left then right, kInput samples each
    std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
    uint64_t ticks = 1;
};

constexpr size_t kInput = 192000;

bool g_plain = false;  // --plain: no lane EQ, no lane limiter (the plain mix)

ChannelParams lane_params(size_t lane) {
    ChannelParams p;
    for (size_t b = 0; b < 8 && !g_plain; ++b) {
        p.eq[b] = dsp::biquad::peaking(60.0f * static_cast<float>(1 << b), 1.0f, b % 2 ? 3.0f : -2.0f, 48000);
    }
    p.gain_db = -3;
    p.pan = static_cast<float>(lane % 5) * 0.2f - 0.4f;
    if (!g_plain) p.limiter_db = -12;
    return p;
}

std::unique_ptr<Rig> make_rig(size_t lanes, uint32_t seed) {
    auto rig = std::make_unique<Rig>();
    rig->shared = std::make_shared<Shared>(lanes + 1);
    rig->cell = std::make_shared<SnapshotCell>(std::make_shared<Loaded>());
    auto [mw, mr] = make_handoff(MasterParams{});
    auto [gw, gr] = make_handoff(GrainBuffer::silent());
    std::vector<ParamsReader> readers;
    for (size_t i = 0; i < lanes; ++i) {
        auto [w, r] = make_handoff(ChannelParams{});
        rig->writers.emplace_back(std::move(w));
        readers.push_back(std::move(r));
    }
    rig->core = std::make_unique<RenderCore>(
        rig->cell, rig->shared, RenderCore::Channels{std::move(readers), std::move(mr), std::move(gr)},
        lanes + 1, 4096, 1, 1);
    rig->master.emplace(std::move(mw));
    rig->master->write({0.0f, -1.0f, 0.0f, false});
    rig->slots = std::make_shared<LaneSlots>();
    std::mt19937 rng(seed);
    Loaded l;
    for (size_t i = 0; i < lanes; ++i) {
        rig->slots->push_back(std::make_unique<LaneSlot>("lane"));
        std::vector<float> in(2 * kInput);
        for (float& v : in) v = std::uniform_real_distribution<float>(-0.9f, 0.9f)(rng);
        rig->inputs.push_back(std::move(in));
        LoadedLane lane;
        lane.slots = rig->slots;
        lane.ring = i;
        lane.dsp_slot = i;
        lane.lane_id = static_cast<uint32_t>(i);
        lane.lane_uid = i + 1;
        lane.source_uid = i + 1;
        lane.envelopes = {dsp::envelope::Envelope({{0, 0.5f}, {1000000, 1.0f}})};
        l.lanes.push_back(std::move(lane));
        rig->writers[i].write(lane_params(i));
    }
    rig->cell->store(std::make_shared<Loaded>(std::move(l)));
    rig->shared->state.store(static_cast<uint8_t>(TransportState::Playing));
    return rig;
}

// Fills every ring from the transport position on (outside the timing).
void refill(Rig& rig) {
    const int64_t p = rig.shared->position.load();
    for (size_t i = 0; i < rig.slots->size(); ++i) {
        LaneRing& r = (*rig.slots)[i]->ring;
        r.relocate(p);
        const std::vector<float>& in = rig.inputs[i];
        const size_t at = static_cast<size_t>(p) % kInput;
        const size_t first = kInput - at;
        r.push({in.data() + at, first}, {in.data() + kInput + at, first});
        r.push({in.data(), at}, {in.data() + kInput, at});
        r.ready.store(true);
    }
}

struct Timing {
    double mean_ns, p999_ns, max_ns;
};

Timing time_blocks(Rig& rig, size_t blocks) {
    std::vector<double> ns;
    ns.reserve(blocks);
    refill(rig);
    for (int i = 0; i < 50; ++i) rig.core->render(rig.left, rig.right, kBlock, {true, rig.ticks++});
    while (ns.size() < blocks) {
        refill(rig);
        for (int i = 0; i < 300 && ns.size() < blocks; ++i) {
            const auto start = Clock::now();
            rig.core->render(rig.left, rig.right, kBlock, {true, rig.ticks++});
            ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
    }
    double sum = 0;
    for (double v : ns) sum += v;
    std::sort(ns.begin(), ns.end());
    return {sum / static_cast<double>(ns.size()), ns[ns.size() * 999 / 1000], ns.back()};
}

// Runs argv; the first line of its output, or empty on failure.
std::string run(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    if (!bench::run(argv, out)) return {};
    std::ifstream f(out);
    std::string s;
    std::getline(f, s);
    return s;
}

void write_floats(const std::filesystem::path& p, const float* a, size_t n, const float* b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(a), static_cast<std::streamsize>(n * 4));
    f.write(reinterpret_cast<const char*>(b), static_cast<std::streamsize>(n * 4));
}

// The numpy chain on our 8-lane input: its largest difference from our output.
std::string peer_difference(const std::filesystem::path& dir) {
    constexpr size_t kBlocks = 16;
    auto rig = make_rig(8, 99);
    refill(*rig);
    std::vector<float> ol, orr;
    for (size_t b = 0; b < kBlocks; ++b) {
        rig->core->render(rig->left, rig->right, kBlock, {true, rig->ticks++});
        ol.insert(ol.end(), rig->left.begin(), rig->left.end());
        orr.insert(orr.end(), rig->right.begin(), rig->right.end());
    }
    write_floats(dir / "ours.f32", ol.data(), ol.size(), orr.data());
    std::string lanes;
    for (size_t i = 0; i < 8; ++i) {
        const ChannelParams p = lane_params(i);
        std::string eq;
        for (const auto& b : p.eq) {
            eq += fmt::format("{}[{},{},{},{},{}]", eq.empty() ? "" : ",", b->b0, b->b1, b->b2, b->a1, b->a2);
        }
        const float pan = p.pan;
        lanes += fmt::format(
            R"({}{{"eq":[{}],"gain":{},"pan":{},"ceiling":{},"envelope":[[0,1000000],[0.5,1.0]]}})",
            i ? "," : "", eq, db_to_gain(p.gain_db), pan, ::powf(10.0f, *p.limiter_db / 20.0f));
        write_floats(dir / fmt::format("lane{}.f32", i), rig->inputs[i].data(), kBlocks * kBlock,
                     rig->inputs[i].data() + kInput);
    }
    std::ofstream(dir / "scenario.json") << fmt::format(
        R"({{"blocks":{},"trim":1.0,"ceiling":{},"lanes":[{}]}})", kBlocks, db_to_gain(-1.0f), lanes);
    return run({VONTRA_PYTHON, BENCH_DIR "/render_peer.py", "diff", dir.string()}, dir / "diff.txt");
}

}  // namespace

int main(int argc, char** argv) {
    size_t blocks = 3000;
    size_t only = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plain") == 0) g_plain = true;
        if (i + 1 >= argc) continue;
        if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--lanes") == 0) only = std::strtoul(argv[i + 1], nullptr, 10);
    }
    // --lanes N: only our mean time per block for N lanes, on one line (for side-by-side runs).
    if (only > 0) {
        auto rig = make_rig(only, 7);
        std::printf("%.1f\n", time_blocks(*rig, blocks).mean_ns);
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-render-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const double block_ns = 1e9 * static_cast<double>(kBlock) / 48000.0;
    std::printf(
        "render cost per %zu-frame block (8 EQ bands per channel, engaged limiters); ratio = numpy / ours\n",
        kBlock);
    std::printf("%6s | %12s %12s %12s %9s | %14s %9s | %7s\n", "lanes", "ours ns", "p99.9 ns", "max ns",
                "RT x", "numpy ns", "RT x", "ratio");
    for (const size_t lanes : {size_t{8}, size_t{32}, size_t{128}}) {
        auto rig = make_rig(lanes, 7);
        const Timing t = time_blocks(*rig, lanes >= 128 ? blocks / 3 : blocks);
        const std::string peer = run({VONTRA_PYTHON, BENCH_DIR "/render_peer.py", "time",
                                      std::to_string(lanes), lanes >= 128 ? "10" : "40"},
                                     dir / "peer.txt");
        const double peer_ns = peer.empty() ? 0 : std::stod(peer) * 1e9;
        std::printf("%6zu | %12.0f %12.0f %12.0f %9.1f | %14.0f %9.2f | %7.1f\n", lanes, t.mean_ns, t.p999_ns,
                    t.max_ns, block_ns / t.mean_ns, peer_ns, peer_ns > 0 ? block_ns / peer_ns : 0,
                    peer_ns / t.mean_ns);
    }
    std::printf("largest difference of the numpy chain from ours (8 lanes, 16 blocks): %s\n",
                peer_difference(dir).c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
