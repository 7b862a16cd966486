// How a mix render grows with the clips of its timeline: sessions of 10^2, 10^3 and 10^4 short
// clips (each its own s24le file with its sidecar, laid end to end on one lane) rendered by
// mixrun in alternating rounds in one run, each beside its peer. The row is mixrun under the
// usual limit of 1024 open files, where the readers keep a bounded set of clips open; the peer
// is the same render with the soft limit raised to the bench's own hard limit (mixrun, or
// --peer PROGRAM, an earlier build that held every clip open and needs that limit). Each cell gives the
// median wall time and the largest peak resident memory of the rounds; the ratios are row
// over peer. The sessions' files are written before the first round and stay in the page
// cache, so the renders read from memory.
//
// Build and run by hand from the repository root, after a release build:
//
//     cmake --build --preset release --target bench_mixrun_clips
//     build/release/engine-core/bench_mixrun_clips [--rounds 9] [--frames 480] [--peer PROGRAM]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "offline.h"

namespace {

using engine::offline::PcmFormat;

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

// Renders `timeline` into `out` with `program` under a limit of `open_files` open files (soft
// and hard); the bench stops on any failure.
Run render(const std::string& program, const std::string& timeline, const std::string& out, rlim_t open_files) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{open_files, open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        std::freopen("/dev/null", "w", stdout);
        // Both programs start with the standard streams alone, whatever the runner left open.
        ::close_range(3, ~0U, 0);
        std::vector<std::string> args{program, "render", timeline, out};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d) on %s with %llu open files\n", program.c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, timeline.c_str(),
                     static_cast<unsigned long long>(open_files));
        std::exit(1);
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), usage.ru_maxrss};
}

// A session of `clips` clips of `frames` frames each in `folder`; its timeline's path.
std::string session(const std::filesystem::path& folder, size_t clips, uint64_t frames) {
    std::filesystem::create_directories(folder);
    std::vector<engine::timeline::Clip> lane;
    for (size_t i = 0; i < clips; ++i) {
        const std::string pcm = (folder / ("c" + std::to_string(i) + ".pcm")).string();
        // Written plainly: the fixture writer's safe publication of 2 x 10^4 files would take
        // longer than the renders.
        const int32_t v = engine::offline::s24_of(0.25f + 0.25f * static_cast<float>(i % 3));
        const char sample[3] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                                static_cast<char>((v >> 16) & 0xff)};
        std::string bytes;
        for (uint64_t j = 0; j < 2 * frames; ++j) bytes.append(sample, 3);
        std::ofstream(pcm, std::ios::binary) << bytes;
        std::ofstream(folder / ("c" + std::to_string(i) + ".json"))
            << engine::offline::pcm_sidecar(2, PcmFormat::S24le, frames, "c" + std::to_string(i));
        lane.push_back(engine::offline::synthetic_clip(pcm, i * frames, frames, false));
    }
    const std::string path = (folder / "timeline.json").string();
    std::ofstream(path) << engine::offline::timeline_json(
        {engine::offline::synthetic_lane("L0", "l0", std::move(lane))}, static_cast<int64_t>(clips * frames));
    return path;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    uint64_t frames = 480;
    std::string peer = MIXRUN;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--frames") frames = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--peer") peer = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--frames N] [--peer PROGRAM]\n", argv[0]);
            return 2;
        }
    }
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("bench-mixrun-clips-" + std::to_string(::getpid()));
    const size_t counts[] = {100, 1000, 10000};
    std::vector<std::string> timelines;
    for (const size_t n : counts) timelines.push_back(session(root / std::to_string(n), n, frames));
    const std::string out = (root / "mix.wav").string();

    rlimit hard{};
    ::getrlimit(RLIMIT_NOFILE, &hard);
    if (hard.rlim_max == RLIM_INFINITY) hard.rlim_max = rlim_t{1} << 20;  // the kernel's usual ceiling
    struct Cell {
        std::vector<double> seconds;
        long peak_kib = 0;
    };
    std::vector<Cell> row(std::size(counts)), peers(std::size(counts));
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < std::size(counts); ++k) {
            // Each goes first in every other round: neither always runs on the other's warm caches.
            Run bounded, raised;
            if (r % 2 == 0) bounded = render(MIXRUN, timelines[k], out, 1024);
            raised = render(peer, timelines[k], out, hard.rlim_max);
            if (r % 2 == 1) bounded = render(MIXRUN, timelines[k], out, 1024);
            row[k].seconds.push_back(bounded.seconds);
            row[k].peak_kib = std::max(row[k].peak_kib, bounded.peak_kib);
            peers[k].seconds.push_back(raised.seconds);
            peers[k].peak_kib = std::max(peers[k].peak_kib, raised.peak_kib);
        }
    }
    std::printf("clips of %llu frames, %d rounds; peer: %s with %llu open files\n",
                static_cast<unsigned long long>(frames), rounds, peer.c_str(),
                static_cast<unsigned long long>(hard.rlim_max));
    std::printf("%7s  %11s %11s %7s  %11s %11s %7s\n", "clips", "time 1024", "time peer", "ratio", "peak 1024",
                "peak peer", "ratio");
    for (size_t k = 0; k < std::size(counts); ++k) {
        const double t = median(row[k].seconds), tp = median(peers[k].seconds);
        std::printf("%7zu  %9.3f s %9.3f s %7.2f  %7.1f MiB %7.1f MiB %7.2f\n", counts[k], t, tp, t / tp,
                    row[k].peak_kib / 1024.0, peers[k].peak_kib / 1024.0,
                    static_cast<double>(row[k].peak_kib) / static_cast<double>(peers[k].peak_kib));
    }
    std::filesystem::remove_all(root);
    return 0;
}
