// The render loop by hand, on the wall simulator (real feeder threads over luma-coded fake
// sources, the CPU compositor, a headless layer, a manual clock and a scripted engine):
//  1. 60 s of simulated playback at 60 rounds per second of host time into a 2x2 wall
//     (1440x900 page at scale 1), with a seek gesture every 5 s: presented and dropped frames,
//     the gesture-to-frame latency p95 (host time), the share of rounds that paint;
//  2. the cost of a round with 9 feeders (a 3x3 wall, paused and settled, so nothing paints).
#include <chrono>
#include <cstdio>
#include <string>

#include "video/render_loop/tests/sim.h"

using namespace std::chrono_literals;
using video::layout::CellRole;
using video::render_loop::sim::Sim;

int main() {
    {
        std::vector<video::render_loop::sim::Cell> cells = {{"a", "A", CellRole::OnAir, {0, 0, 32, 16}},
                                                            {"b", "B", CellRole::Hover, {32, 0, 32, 16}},
                                                            {"c", "C", CellRole::Idle, {0, 16, 32, 16}},
                                                            {"d", "D", CellRole::Idle, {32, 16, 32, 16}}};
        Sim s(cells);
        video::stats::GESTURE_ROLE = 0;
        s.play_from(0);
        uint64_t rounds = 0, painted = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const int steps = 60 * 60;
        for (int i = 0; i < steps; ++i) {
            s.advance(std::chrono::nanoseconds(16'666'667));
            if (i % 300 == 299) {  // a seek every 5 s, stamped like the engine's command
                video::stats::GESTURE_TICKS = s.host.load();
                s.play_from((i % 2400) * 800);
            }
            // The feeders decode on their own threads: a round, then a short real pause.
            const video::render_loop::Outcome o = s.round();
            ++rounds;
            painted += o.painted;
            std::this_thread::sleep_for(200us);
        }
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto w = s.stats->snapshot(*s.layout_store->load(), 1, false, 1);
        std::printf("60 s simulated playback, 2x2 wall: %llu rounds in %.1f s real time\n",
                    static_cast<unsigned long long>(rounds), wall_s);
        std::printf("  frames presented %llu, dropped %llu, rounds that paint %.1f %%\n",
                    static_cast<unsigned long long>(w.frames_presented), static_cast<unsigned long long>(w.frames_dropped),
                    100.0 * static_cast<double>(painted) / static_cast<double>(rounds));
        std::printf("  late_ns_p95 on air %llu, hover %llu, idle %llu\n",
                    static_cast<unsigned long long>(w.late_ns_p95_on_air),
                    static_cast<unsigned long long>(w.late_ns_p95_hover),
                    static_cast<unsigned long long>(w.late_ns_p95_idle));
    }
    {
        std::vector<video::render_loop::sim::Cell> cells;
        std::vector<std::string> cams;
        for (int i = 0; i < 9; ++i) {
            const std::string cam = "K" + std::to_string(i);
            cams.push_back(cam);
            cells.push_back({"c" + std::to_string(i), cam, i == 0 ? CellRole::OnAir : CellRole::Idle,
                             {static_cast<double>(21 * (i % 3)), static_cast<double>(10 * (i / 3)), 21, 10}});
        }
        Sim s(cells, cams);
        s.locate(37 * 1920);
        s.settle([&] { return s.shown(0) == 37; });
        for (int i = 0; i < 200; ++i) s.round();  // every cell settled
        const int n = 20000;
        uint64_t painted = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) painted += s.loop->turn(*s.layer, *s.renderer).painted;
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
        std::printf("round with 9 feeders, nothing to paint: %.2f us per round (%llu of %d painted)\n", us,
                    static_cast<unsigned long long>(painted), n);
    }
    return 0;
}
