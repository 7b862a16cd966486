// Times of the wall state's hot calls, printed for side_by_side.py: parse_cube of a 65³ cube
// text and program_shot_at lookups on a timeline of 10^4 program spans.
//
//   bench_video_wall cube <file.cube> <calls>     -> median ms per parse
//   bench_video_wall shots <spans> <lookups>      -> ms for all lookups (median of 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "video/lut.h"
#include "video/timeline.h"

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    if (mode == "cube") {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        std::vector<double> t;
        for (int i = 0; i < std::stoi(argv[3]); ++i) {
            const double t0 = now_ms();
            auto r = video::lut::parse_cube(text);
            t.push_back(now_ms() - t0);
            if (r.index() != 0) return 1;
        }
        std::printf("%.6f\n", median(t));
        return 0;
    }
    if (mode == "shots") {
        const int n = std::stoi(argv[2]), lookups = std::stoi(argv[3]);
        std::vector<video::timeline::ProgramZoom> spans;
        for (int i = 0; i < n; ++i)
            spans.push_back({i % 2 ? "camB" : "camA", int64_t{i} * 96000, int64_t{i + 1} * 96000, 1.0f, 1.5f, 25});
        std::vector<double> t;
        size_t sink = 0;
        for (int round = 0; round < 5; ++round) {
            const double t0 = now_ms();
            for (int k = 0; k < lookups; ++k) {
                const int64_t pos = (int64_t{k} * 7919 % n) * 96000 + 4800;
                auto shot = video::timeline::program_shot_at(spans, pos, k % 3 ? std::nullopt : std::optional<std::string_view>("camA"));
                sink += shot ? shot->first.size() : 0;
            }
            t.push_back(now_ms() - t0);
        }
        std::printf("%.6f\n", median(t));
        return sink == 0;
    }
    return 2;
}
