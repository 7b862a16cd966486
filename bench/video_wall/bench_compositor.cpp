// Milliseconds per frame of the CPU compositor, printed for compositor_side_by_side.py: a 3x3
// grid into 2880x1800 from one NV12 source of the given size, optionally through a 33³ LUT.
//
//   bench_compositor <src_w> <src_h> <lut 0|1> <frames>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/compositor/cpu_renderer.h"

int main(int argc, char** argv) {
    using namespace video;
    if (argc != 5) return 2;
    const uint32_t sw = std::stoul(argv[1]), sh = std::stoul(argv[2]);
    const bool with_lut = std::string(argv[3]) == "1";
    const int frames = std::stoi(argv[4]);
    std::vector<uint8_t> nv12(size_t{sw} * sh * 3 / 2);
    std::mt19937 rng(1);
    for (auto& b : nv12) b = static_cast<uint8_t>(16 + rng() % 220);
    compositor::Picture pic{compositor::PixelFormat::Nv12,
                            {nv12.data(), sw, sh, sw, 1, false},
                            {nv12.data() + size_t{sw} * sh, sw / 2, sh / 2, sw, 2, false},
                            false};
    layout::Layout l;
    l.view_rect = {0, 0, 1440, 900};
    for (int i = 0; i < 9; ++i)
        l.cells.push_back({"c" + std::to_string(i), "cam", {480.0 * (i % 3), 300.0 * (i / 3), 480, 300}, layout::CellRole::Idle});
    std::vector<uint8_t> out(size_t{2880} * 1800 * 4);
    const compositor::Target t{out.data(), 2880, 1800, 2880 * 4};
    lut::CubeLut cube = lut::identity_cube(33);
    for (float& v : cube.data) v = v * 0.9f + 0.05f;
    std::vector<std::optional<compositor::CellFrame>> cells(9, compositor::CellFrame{pic});
    std::vector<const lut::CubeLut*> luts(9, with_lut ? &cube : nullptr);
    compositor::CpuRenderer r;
    std::vector<double> ms;
    for (int f = 0; f < frames; ++f) {
        const auto t0 = std::chrono::steady_clock::now();
        r.render_into(t, l, cells, luts, 2.0, {}, std::nullopt);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return 0;
}
