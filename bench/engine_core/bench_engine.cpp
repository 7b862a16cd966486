// The engine core's non-real-time side beside peers measured in the same run:
//   I/O reader range mix (read + decode + lane sum) of s24le and f32le clips, 2 and 8
//     channels, warm cache        vs ffmpeg and sox decoding the same file to f32le
//   meter analysis of one block   vs the same analysis in numpy (bench/engine_core/engine_peer.py)
// and, without a peer, the locate-to-report latency for 3, 16 and 64 lanes and the commit
// time of a 128-lane timeline load (identical, and with one lane changed).
//
// Build and run by hand after a release configure, from the repository root:
//   cmake --build --preset release --target bench_engine
//   build/release/engine-core/bench_engine
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "engine/engine.h"
#include "engine/meter.h"
#include "engine/reader.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::median_seconds;
using bench::run;

// Writes a headerless file of interleaved samples, so a reader has to be told its format, channel
// count and rate. One minute of stereo s24le is 2,880,000 frames * 2 channels * 3 bytes =
// 17,280,000 bytes.
fs::path write_raw(const fs::path& dir, timeline::ClipFormat format, int channels, int64_t frames) {
    const fs::path p = dir / fmt::format("clip{}.{}", channels, timeline::json_name(format));
    std::ofstream f(p, std::ios::binary);
    // The fixed seed gives every run the same clip contents.
    std::mt19937 rng(1);
    std::vector<char> buf(static_cast<size_t>(frames) * channels *
                          (format == timeline::ClipFormat::F32le ? 4 : 3));
    // Any three bytes form a valid s24le sample, so random bytes are enough for that format; each
    // draw keeps its low 8 bits.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(rng());
    // Random bytes read as floats could be NaN, infinite or huge, so for f32le every four bytes
    // are overwritten with a value from -1.0 to 1.0 in steps of 0.0001. The draw is cast to int
    // before 10000 is subtracted, because an unsigned difference would wrap: a draw of 0 gives
    // -1.0, 20000 gives 1.0.
    if (format == timeline::ClipFormat::F32le) {
        for (size_t i = 0; i + 4 <= buf.size(); i += 4) {
            const float v = static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 10000.0f;
            std::memcpy(buf.data() + i, &v, 4);
        }
    }
    f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    return p;
}

// Prints two lines per format and channel count, one for each peer. The clips stay in dir, and
// engine_rows later opens the stereo s24le one, so this has to run first.
void fill_rows(const fs::path& dir) {
    constexpr int64_t kFrames = 48000 * 60;
    std::printf("%-34s %10s | %-26s %10s | %s\n", "reader range mix (warm)", "MB/s", "peer", "MB/s", "ratio");
    for (const auto format : {timeline::ClipFormat::S24le, timeline::ClipFormat::F32le}) {
        for (const int channels : {2, 8}) {
            const fs::path p = write_raw(dir, format, channels, kFrames);
            // Size of the undecoded file. Our rate and both peer rates divide this same number, so
            // the printed ratio is simply peer time over our time.
            const double mb = static_cast<double>(fs::file_size(p)) / 1e6;
            timeline::Clip c;
            c.path = p.string();
            c.length_samples = kFrames;
            c.channels = static_cast<uint16_t>(channels);
            c.format = format;
            c.state = timeline::ClipState::Ready;
            auto slots = std::make_shared<LaneSlots>();
            slots->push_back(std::make_unique<LaneSlot>("l"));
            std::vector<LaneWork> work;
            work.push_back(LaneWork::plan({"l", {c}}, 1));
            Io io(1, std::move(work), slots, {});
            std::vector<float> l(48000), r(48000);
            // One timed pass covers the minute in 60 steps of 48000 frames, with no short step at
            // the end. The mix adds into l and r, so both are cleared before each step, and that
            // clearing is part of our time.
            const double ours = median_seconds(5, [&] {
                for (int64_t at = 0; at < kFrames; at += 48000) {
                    std::fill(l.begin(), l.end(), 0.0f);
                    std::fill(r.begin(), r.end(), 0.0f);
                    io.mix_lane_range(io.lanes()[0], at, 48000, l.data(), r.data());
                }
            });
            const std::string fmt_name(timeline::json_name(format));
            const std::string what = fmt::format("{} {} ch", fmt_name, channels);
            // The raw clip has no header, so its layout goes on the command line; fmt_name doubles
            // as ffmpeg's own format name. The time includes starting the process.
            const double ff = median_seconds(3, [&] {
                run({"ffmpeg", "-v", "error", "-f", fmt_name, "-ac", std::to_string(channels), "-ar", "48000",
                     "-i", p.string(), "-f", "f32le", "-y", "/dev/null"});
            });
            std::printf("%-34s %10.0f | %-26s %10.0f | %6.2f\n", what.c_str(), mb / ours, "ffmpeg -> f32le",
                        mb / ff, ff / ours);
            // sox has its own names for the same two sample layouts.
            const std::string sox_type = format == timeline::ClipFormat::F32le ? "f32" : "s24";
            const double sx = median_seconds(3, [&] {
                run({"sox", "-t", sox_type, "-r", "48000", "-c", std::to_string(channels), p.string(), "-t",
                     "f32", "/dev/null"});
            });
            // The first two columns stay blank because this line continues the row above with a
            // second peer.
            std::printf("%-34s %10s | %-26s %10.0f | %6.2f\n", "", "", "sox -> f32", mb / sx, sx / ours);
        }
    }
}

// Times 2000 analyses of one fixed noise block per repeat and divides by 2000, giving seconds per
// block. Adding an element of each result to sink keeps the calls from being optimised away; the
// index runs from 0 to 63, so a result needs at least 64 elements.
void analyze_row(const fs::path& dir) {
    meter::Analyzer a;
    std::vector<float> block(2048);
    std::mt19937 rng(2);
    for (float& x : block) x = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
    constexpr int kBlocks = 2000;
    uint32_t sink = 0;
    const double ours = median_seconds(5,
                                       [&] {
                                           for (int i = 0; i < kBlocks; ++i) sink += a.analyze(block)[i % 64];
                                       }) /
                        kBlocks;
    // Stays 0 when the Python peer cannot run, which shows as a ratio of 0. Otherwise the script's
    // output is read as seconds per block.
    double peer = 0;
    if (run({VONTRA_PYTHON, BENCH_DIR "/engine_peer.py", "analyze", "2000"}, dir / "peer.txt")) {
        std::ifstream(dir / "peer.txt") >> peer;
    }
    std::printf("%-34s %10.2f us | %-26s %10.2f us | %6.2f   (%u)\n", "meter analysis of one block",
                ours * 1e6, "numpy rfft + bands", peer * 1e6, peer / ours, sink % 2);
}

// Builds a timeline whose lanes differ only in device id and hash. The lane numbered changed gets
// another hash, "h7-1" instead of "h7-0" for 7; -1 matches no lane.
std::string timeline_json(const fs::path& dir, int lanes, int changed) {
    timeline::EngineTimeline t;
    t.schema_version = 1;
    t.sample_rate = 48000;
    t.generation = "bench";
    t.length_samples = 48000 * 60;
    t.grid.state = "ready";
    for (int i = 0; i < lanes; ++i) {
        timeline::Lane l;
        l.device_id = fmt::format("d{}", i);
        l.role = "r";
        l.enabled = true;
        l.lane_hash = fmt::format("h{}-{}", i, i == changed ? 1 : 0);
        timeline::Clip c;
        // Every lane plays the same file, the stereo clip written by fill_rows, so the name and
        // the one-minute length must agree with that function.
        c.clip_name = c.path = (dir / "clip2.s24le").string();
        c.length_samples = 48000 * 60;
        c.channels = 2;
        c.format = timeline::ClipFormat::S24le;
        c.state = timeline::ClipState::Ready;
        l.clips.push_back(c);
        t.lanes.push_back(std::move(l));
    }
    return timeline::to_json(t);
}

void engine_rows(const fs::path& dir) {
    for (const int lanes : {3, 16, 64}) {
        EngineConfig cfg;
        Engine e = Engine::create(cfg);
        (void)e.control.load_timeline(timeline_json(dir, lanes, -1));
        std::vector<double> ms;
        for (int i = 0; i < 15; ++i) {
            const auto start = Clock::now();
            // Targets are spread over the clip: i = 1 asks for sample 39,080 and i = 14 for
            // 547,120, both well inside its 2,880,000 samples. The time runs from the request
            // until the report arrives or five seconds pass.
            const auto report = e.control.locate((i * 977) % 48000 * 40).wait(std::chrono::seconds(5));
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!report) std::printf("locate gave no report\n");
        }
        // With 15 sorted times, index 7 is the true median.
        std::sort(ms.begin(), ms.end());
        std::printf("%-34s %10.2f ms (median of 15; one volume)\n",
                    fmt::format("locate to report, {} lanes", lanes).c_str(), ms[ms.size() / 2]);
        e.control.shutdown(std::chrono::milliseconds(500));
    }
    EngineConfig cfg;
    Engine e = Engine::create(cfg);
    const std::string base = timeline_json(dir, 128, -1);
    (void)e.control.load_timeline(base);
    // The same text was loaded just before, so each timed load meets a timeline equal to the
    // current one.
    const double same = median_seconds(5, [&] { (void)e.control.load_timeline(base); });
    // k alternates the text between no changed lane and lane 7 changed, so successive loads differ
    // in exactly one lane hash.
    int k = 0;
    const double one =
        median_seconds(5, [&] { (void)e.control.load_timeline(timeline_json(dir, 128, k++ % 2 ? 7 : -1)); });
    std::printf("%-34s %10.2f ms\n", "load of 128 lanes, identical", same * 1e3);
    std::printf("%-34s %10.2f ms (one volume: every lane reopened)\n", "load of 128 lanes, one changed",
                one * 1e3);
    e.control.shutdown(std::chrono::milliseconds(500));
}

}  // namespace

int main() {
    // The process id in the name keeps simultaneous runs out of each other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("bench-engine-{}", ::getpid());
    fs::create_directories(dir);
    std::printf("engine core, non-real-time side (median of repeats; ratio = peer time / our time)\n");
    fill_rows(dir);
    analyze_row(dir);
    engine_rows(dir);
    fs::remove_all(dir);
    return 0;
}
