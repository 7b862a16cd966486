// The output's render callback (the render block behind the output's std::function, through
// the core cell) beside RenderCore::render alone, on the same core, for 256- and 512-frame
// periods, alternating rounds so both sides see the same machine state. Prints ns per call
// and the ratio. Run by hand: cmake --build build/release --target bench_engine_host_callback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/output/audio_system.h"

using namespace engine;

namespace {

double per_call(auto&& f, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
}

}  // namespace

int main() {
    EngineConfig config;
    Engine e = Engine::create(config);
    e.control.play();
    auto core = std::make_unique<RenderCore>(std::move(*e.core));
    auto cell = std::make_shared<CoreCell>();
    std::vector<float> left(4096), right(4096);
    for (uint32_t frames : {256u, 512u}) {
        RenderCore* raw = core.get();
        cell->core.store(raw);
        cell->enabled.store(true);
        output::RenderBlock block = [cell](bool* silent, const Timestamp& t, uint32_t n, std::span<AudioBuffer> b) {
            return render_block(*cell, silent, t, n, b);
        };
        const int calls = 20000;
        std::vector<double> ours, bare;
        uint64_t ticks = 1;
        for (int round = 0; round < 7; ++round) {
            bare.push_back(per_call([&](int) {
                Timestamp t{true, ticks += 10'000'000, 0};
                raw->render(std::span<float>(left.data(), frames), std::span<float>(right.data(), frames), frames, t);
            }, calls));
            ours.push_back(per_call([&](int) {
                AudioBuffer bufs[2] = {{left.data(), frames * sizeof(float)}, {right.data(), frames * sizeof(float)}};
                bool silent = false;
                Timestamp t{true, ticks += 10'000'000, 0};
                block(&silent, t, frames, std::span<AudioBuffer>(bufs, 2));
            }, calls));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(bare.begin(), bare.end());
        const double o = ours[ours.size() / 2], b = bare[bare.size() / 2];
        std::printf("%u frames: RenderCore::render %.1f ns, output callback %.1f ns, overhead %.2f %% (peer/ours %.3f)\n",
                    frames, b, o, (o / b - 1) * 100, b / o);
        cell->enabled.store(false);
        cell->core.store(nullptr);
    }
    e.control.shutdown(std::chrono::milliseconds(100));
    return 0;
}
