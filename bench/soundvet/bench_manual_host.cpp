// soundvet's render pass through the manual host (render_through_avf: engine built, locate,
// pre-roll, one second of the 1 kHz tone pulled block by block through the output's render
// callback with a readiness check before each block, engine shut down) beside the same second
// rendered by the offline renderer (engine built, render_range, engine shut down), which is
// the D block's reference. Rounds alternate so both sides see the same machine state; prints
// the median ms of each and the ratio (offline renderer / manual host).
// Run by hand: cmake --build build/release --target bench_soundvet_manual_host.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bin/soundvet/soundvet.h"
#include "offline.h"

namespace {

template <class F>
double ms_of(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    char dir[] = "/tmp/bench-soundvet-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    auto timeline = soundvet::tone_timeline(dir);
    if (!timeline) return 1;
    std::vector<double> ours, peer;
    for (int round = 0; round < 9; ++round) {
        peer.push_back(ms_of([&] {
            auto b = soundvet::build(*timeline);
            const engine::EngineControl control = b->control;
            engine::offline::OfflineRenderer renderer(control, std::move(b->core));
            std::vector<float> left, right;
            (void)renderer.render_range(0, 48000, 512, [&](std::span<const float> l, std::span<const float> r) {
                left.insert(left.end(), l.begin(), l.end());
                right.insert(right.end(), r.begin(), r.end());
            });
            control.shutdown(std::chrono::seconds(5));
        }));
        ours.push_back(ms_of([&] { (void)soundvet::render_through_avf(*timeline); }));
    }
    std::filesystem::remove_all(dir);
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    const double o = ours[ours.size() / 2], p = peer[peer.size() / 2];
    std::printf("1 s of the reference tone: offline renderer %.2f ms, manual host %.2f ms (peer/ours %.3f)\n", p, o,
                p / o);
    return 0;
}
