// Milliseconds per frame of the CPU compositor, printed for compositor_side_by_side.py: a 3x3
// grid into 2880x1800 from one source of the given size, optionally through a 33³ LUT, drawn
// with the given number of row bands. The variant is "nv12" (default), "p210" (the same picture
// as 10-bit 4:2:2) or "turned" (NV12, the centre cell's reframe window turned by 5 degrees).
// Prints the median wall time and the median process CPU time per frame.
//
//   bench_compositor <src_w> <src_h> <lut 0|1> <frames> <threads> [nv12|p210|turned]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/compositor/cpu_renderer.h"

namespace {

double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace video;
    if (argc != 6 && argc != 7) return 2;
    const uint32_t sw = std::stoul(argv[1]), sh = std::stoul(argv[2]);
    const bool with_lut = std::string(argv[3]) == "1";
    const int frames = std::stoi(argv[4]);
    const unsigned threads = std::stoul(argv[5]);
    const std::string variant = argc == 7 ? argv[6] : "nv12";
    std::vector<uint8_t> nv12(size_t{sw} * sh * 3 / 2);
    std::mt19937 rng(1);
    for (auto& b : nv12) b = static_cast<uint8_t>(16 + rng() % 220);
    // P210: the same codes in the top bits of 16-bit samples, chroma on every row.
    std::vector<uint16_t> p210(size_t{sw} * sh * 2);
    for (size_t i = 0; i < size_t{sw} * sh; ++i) p210[i] = uint16_t(nv12[i] << 8);
    for (uint32_t y = 0; y < sh; ++y)
        for (uint32_t x = 0; x < sw; ++x) p210[size_t{sw} * sh + size_t{y} * sw + x] = uint16_t(nv12[size_t{sw} * sh + (y / 2) * sw + x] << 8);
    const compositor::Picture pic =
        variant == "p210"
            ? compositor::Picture{compositor::PixelFormat::P210,
                                  {p210.data(), sw, sh, size_t{sw} * 2, 1, true},
                                  {p210.data() + size_t{sw} * sh, sw / 2, sh, size_t{sw} * 2, 2, true},
                                  false}
            : compositor::Picture{compositor::PixelFormat::Nv12,
                                  {nv12.data(), sw, sh, sw, 1, false},
                                  {nv12.data() + size_t{sw} * sh, sw / 2, sh / 2, sw, 2, false},
                                  false};
    layout::Layout l;
    l.view_rect = {0, 0, 1440, 900};
    for (int i = 0; i < 9; ++i)
        l.cells.push_back({"c" + std::to_string(i), "cam", {480.0 * (i % 3), 300.0 * (i / 3), 480, 300}, layout::CellRole::Idle});
    std::vector<compositor::CellMapping> mappings(9);
    if (variant == "turned") mappings[4] = compositor::AskMapping{{150, 0, 0, 5}, 16.0 / 9.0, 1};
    std::vector<uint8_t> out(size_t{2880} * 1800 * 4);
    const compositor::Target t{out.data(), 2880, 1800, 2880 * 4};
    lut::CubeLut cube = lut::identity_cube(33);
    for (float& v : cube.data) v = v * 0.9f + 0.05f;
    std::vector<std::optional<compositor::CellFrame>> cells(9, compositor::CellFrame{pic});
    std::vector<const lut::CubeLut*> luts(9, with_lut ? &cube : nullptr);
    compositor::CpuRenderer r(threads);
    std::vector<double> wall, cpu;
    for (int f = 0; f < frames; ++f) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_ms();
        r.render_into(t, l, cells, luts, 2.0, mappings, std::nullopt);
        cpu.push_back(cpu_ms() - c0);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%.3f %.3f\n", median(wall), median(cpu));
    return 0;
}
