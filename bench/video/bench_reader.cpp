// The system reader source beside ffmpeg, run by hand, on clips made here at 25 fps: 1080p
// H.264 long-GOP with B-frames and 2160p HEVC (a keyframe every second, as cameras write
// them), 1080p ProRes, and a 540p H.264 proxy with a keyframe every 10 frames.
//
// decode: frames per second of a full VideoReader decode to NV12 against
//   `ffmpeg -threads 4 -benchmark -i clip -map 0:v -vf format=nv12 -f null -` (the reader's
//   decoder also uses min(cores, 4) threads), with 1 and with 4 streams at once (threads
//   beside processes); best of 3 runs, wall time of the whole run on both sides.
// seek: the same 20 positions as the decoder self-test (p_k = duration x frac(0.5 +
//   0.618034 k), the first a warm-up), our `seek` + first `next` on one open reader against
//   `ffmpeg -ss T -i clip -frames:v 1 -f null -` minus the same run at T = 0 (best of 3 for
//   the base and each T); p50, p95 and max in milliseconds, with the first-frame p95 goals
//   (150 ms for long-GOP originals, 50 ms for proxies).
//
//   cmake --build build/release --target bench_reader && build/release/src/video/bench_reader
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "children.h"
#include "video/reader.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_video;

constexpr int kStreams = 4;

// Frames of a full decode, or -1 on an error.
long decode_all(const fs::path& clip) {
    auto r = video::VideoReader::open(clip.string(), video::DecodeSpec{});
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", clip.c_str(), r.error().text().c_str());
        return -1;
    }
    long n = 0;
    for (;;) {
        auto f = (*r)->next();
        if (!f) {
            std::fprintf(stderr, "%s: %s\n", clip.c_str(), f.error().text().c_str());
            return -1;
        }
        if (!*f) return n;
        ++n;
    }
}

std::vector<std::string> ffmpeg_decode_args(const fs::path& clip) {
    return {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-threads", "4", "-benchmark", "-i", clip.string(),
            "-map", "0:v", "-vf", "format=nv12", "-f", "null", "-"};
}

void bench_decode(const fs::path& clip) {
    for (int streams : {1, kStreams}) {
        double ours = 1e9, peer = 1e9;
        long frames = 0;
        for (int run = 0; run < 3; ++run) {
            std::vector<long> counts(static_cast<size_t>(streams));
            auto t0 = Clock::now();
            std::vector<std::thread> threads;
            for (int s = 0; s < streams; ++s) threads.emplace_back([&, s] { counts[static_cast<size_t>(s)] = decode_all(clip); });
            for (auto& t : threads) t.join();
            ours = std::min(ours, seconds_since(t0));
            frames = counts[0];
            if (frames < 0) return;

            t0 = Clock::now();
            std::vector<pid_t> pids;
            for (int s = 0; s < streams; ++s) pids.push_back(spawn(ffmpeg_decode_args(clip), -1, -1));
            for (pid_t p : pids) wait_for(p);
            peer = std::min(peer, seconds_since(t0));
        }
        const double total = static_cast<double>(frames) * streams;
        std::printf("%-18s decode x%d %5ld frames  VideoReader %7.1f fps  ffmpeg %7.1f fps  peer/ours %.2f  "
                    "overhead %+.0f %%\n",
                    clip.filename().c_str(), streams, frames, total / ours, total / peer, peer / ours,
                    (ours / peer - 1) * 100);
    }
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(std::llround(q * static_cast<double>(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

double ffmpeg_first_frame(const fs::path& clip, double t) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        char ss[32];
        std::snprintf(ss, sizeof ss, "%.6f", t);
        const auto t0 = Clock::now();
        wait_for(spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-threads", "4", "-ss", ss, "-i", clip.string(),
                        "-map", "0:v", "-frames:v", "1", "-vf", "format=nv12", "-f", "null", "-"},
                       -1, -1));
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

void bench_seek(const fs::path& clip, double duration, double goal_ms) {
    auto r = video::VideoReader::open(clip.string(), video::DecodeSpec{});
    if (!r) return;
    std::vector<double> restart, first, peer;
    const double base = ffmpeg_first_frame(clip, 0.0);
    for (int k = 0; k < 20; ++k) {
        double ip = 0;
        const double p = duration * std::modf(0.5 + 0.618033988749895 * k, &ip);
        const auto t0 = Clock::now();
        if (!(*r)->seek(p)) return;
        const double st = seconds_since(t0) * 1e3;
        auto f = (*r)->next();
        if (!f || !*f) return;
        const double ff = seconds_since(t0) * 1e3;
        if (k == 0) continue;  // warm-up
        restart.push_back(st);
        first.push_back(ff);
        peer.push_back((ffmpeg_first_frame(clip, p) - base) * 1e3);
    }
    std::printf("%-18s seek  restart p50 %6.1f p95 %6.1f | first frame p50 %6.1f p95 %6.1f max %6.1f ms"
                " (goal p95 <= %.0f: %s) | ffmpeg -ss minus T=0: p50 %6.1f p95 %6.1f max %6.1f ms\n",
                clip.filename().c_str(), pct(restart, 0.5), pct(restart, 0.95), pct(first, 0.5), pct(first, 0.95),
                pct(first, 1), goal_ms, pct(first, 0.95) <= goal_ms ? "PASS" : "FAIL", pct(peer, 0.5),
                pct(peer, 0.95), pct(peer, 1));
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("bench_reader_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Clip {
        const char* name;
        const char* size;
        double seconds;
        std::vector<std::string> codec;
        double goal_ms;
    } clips[] = {
        {"h264_1080p.mp4", "1920x1080", 8, {"-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf", "2"}, 150},
        {"hevc_2160p.mov", "3840x2160", 4,
         {"-c:v", "libx265", "-preset", "ultrafast", "-g", "25", "-x265-params", "log-level=error", "-tag:v", "hvc1"},
         150},
        {"prores_1080p.mov", "1920x1080", 4, {"-c:v", "prores_ks", "-profile:v", "2"}, 150},
        {"proxy_540p.mp4", "960x540", 8, {"-c:v", "libx264", "-preset", "veryfast", "-g", "10", "-bf", "0"}, 50},
    };
    for (const auto& c : clips) {
        const fs::path p = dir / c.name;
        std::vector<std::string> args{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      std::string("testsrc2=size=") + c.size + ":rate=25:duration=" +
                                          std::to_string(c.seconds)};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(p.string());
        if (wait_for(spawn(args, -1, -1)) != 0) return 1;
        bench_decode(p);
        bench_seek(p, c.seconds, c.goal_ms);
    }
    fs::remove_all(dir);
    return 0;
}
