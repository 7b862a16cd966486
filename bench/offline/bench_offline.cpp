// Offline render of a synthetic session beside ffmpeg mixing the same PCM, in one run.
//   N lanes (default 8) of M minutes (default 60) of s24le stereo, each a quiet sine of its own
//   frequency written by write_pcm, in one timeline made by timeline_json; the engine renders
//   the whole range through the offline renderer (block 512, readers waited for, aligned) into
//   a sink that only sums the samples; ffmpeg mixes the same files with
//   amix=inputs=N:normalize=0 into the null muxer. Reports seconds and × real time of each and
//   the ratio ffmpeg time / our time (the goal is at least 1×: faster than real time, and a
//   mixer with gain ramps, EQ and two limiters per lane as fast as a plain sum).
//
// Build and run by hand after a release configure, from the repository root:
//   cmake --build build/release --target bench_offline
//   build/release/engine-core/bench_offline [--lanes N] [--minutes M] [--dir D] [--keep]
// The clips need lanes × minutes × 17.28 MB in D (default: the system's temporary folder),
// removed at the end unless --keep.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "engine/engine.h"
#include "offline.h"

using namespace engine;
using namespace engine::offline;

int main(int argc, char** argv) {
    size_t lanes = 8;
    double minutes = 60;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lanes" && i + 1 < argc) {
            lanes = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--minutes" && i + 1 < argc) {
            minutes = std::strtod(argv[++i], nullptr);
        } else if (a == "--dir" && i + 1 < argc) {
            base = argv[++i];
        } else if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: bench_offline [--lanes N] [--minutes M] [--dir D] [--keep]\n");
            return 2;
        }
    }
    if (lanes == 0 || lanes > 128 || !(minutes > 0) || minutes > 600) {
        std::fprintf(stderr, "bench_offline: 1..128 lanes and 0..600 minutes\n");
        return 2;
    }
    std::string tmpl = (base / "bench-offline-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = tmpl;
    const auto frames = static_cast<uint64_t>(minutes * 60 * 48000);
    const double audio_s = static_cast<double>(frames) / 48000.0;

    std::vector<timeline::Lane> timeline_lanes;
    std::vector<std::string> files;
    const auto t_write = bench::median_seconds(1, [&] {
        for (size_t l = 0; l < lanes; ++l) {
            const std::string path = (dir / fmt::format("lane{:02}.pcm", l)).string();
            const double w = 2 * M_PI * (110.0 * static_cast<double>(l + 1)) / 48000.0;
            auto r = write_pcm(path, 2, frames, PcmFormat::S24le, [w](uint64_t j) {
                return static_cast<float>(0.05 * std::sin(w * static_cast<double>(j % 4800000)));
            });
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().c_str());
                std::exit(1);
            }
            timeline_lanes.push_back(synthetic_lane(fmt::format("BENCH{:02}", l), fmt::format("bench-{}", l),
                                                    {synthetic_clip(path, 0, frames, false)}));
            files.push_back(path);
        }
    });

    EngineConfig config;
    Engine engine = Engine::create(config);
    auto loaded = engine.control.load_timeline(timeline_json(std::move(timeline_lanes), static_cast<int64_t>(frames)));
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
        return 1;
    }
    OfflineRenderer renderer(engine.control, std::move(*engine.core));
    double sum = 0;
    Result<OfflineReport, std::string> report = Err(std::string("not run"));
    const double ours = bench::median_seconds(1, [&] {
        report = renderer.render_range(0, static_cast<int64_t>(frames), 512,
                                       [&](std::span<const float> l, std::span<const float> r) {
                                           for (size_t i = 0; i < l.size(); ++i) sum += l[i] * l[i] + r[i] * r[i];
                                       });
    });
    engine.control.shutdown(std::chrono::seconds(5));
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().c_str());
        return 1;
    }

    std::vector<std::string> ff = {"timeout", "7200", "ffmpeg", "-hide_banner", "-nostdin", "-v", "error"};
    for (const std::string& f : files) {
        for (const char* a : {"-f", "s24le", "-ar", "48000", "-ac", "2", "-i"}) ff.push_back(a);
        ff.push_back(f);
    }
    for (const std::string& a : std::vector<std::string>{"-filter_complex", fmt::format("amix=inputs={}:normalize=0", lanes), "-f", "null", "-"})
        ff.push_back(a);
    bool ff_ok = true;
    const double peer = bench::median_seconds(1, [&] { ff_ok = bench::run(ff); });

    fmt::print("offline render, {} lanes x {:.1f} min of s24le stereo (writing the clips took {:.1f} s)\n", lanes,
               minutes, t_write);
    fmt::print("{:<34} {:>9} {:>12}\n", "", "seconds", "x real time");
    fmt::print("{:<34} {:>9.2f} {:>12.1f}\n", "engine offline render (block 512)", ours, audio_s / ours);
    if (ff_ok) {
        fmt::print("{:<34} {:>9.2f} {:>12.1f}\n", "ffmpeg amix=normalize=0 -f null", peer, audio_s / peer);
        fmt::print("ratio ffmpeg / ours: {:.2f}\n", peer / ours);
    } else {
        fmt::print("ffmpeg did not run\n");
    }
    fmt::print("blocks {}, waits {}, xruns {}, p50 >= {} us, p99 >= {} us, max {} us, energy {:.3f}\n",
               report->blocks, report->waits, report->xruns, report->percentile_us(0.5).value_or(0),
               report->percentile_us(0.99).value_or(0), report->max_block_us, sum);
    if (!keep) std::filesystem::remove_all(dir);
    return 0;
}
