// Speed of the engine core's readers and arithmetic beside peers measured in the same run:
//   load_json on a large synthetic timeline   vs nlohmann::json::parse and Python json.loads
//   FrameRate::sample / Clipclock::frame_at    vs an inexact llround(n * 48000.0 * den / num)
//   decode_s24le / decode_f64le                vs numpy's vectorised conversion
//   WavInfo::read_frames over a 24-bit WAV     vs soundfile.read and ffmpeg -f f32le
//
// Build and run by hand after a release configure, from the repository root:
//   cmake --build --preset release --target bench_engine_core
//   build/release/engine-core/bench_engine_core [--minutes N]
// Each row gives the median of repeated runs and the ratio peer / ours (above 1: ours is
// faster). Results are checked before timing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "engine/frames.h"
#include "engine/pcm.h"
#include "engine/pcm/wav.h"
#include "engine/timeline.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::median_seconds;

// ours and theirs are seconds per run, and unit is the amount of work in one run. With unit 10,
// 0.1 s against 0.5 s prints 100 and 20 with a ratio of 5.
void row(const std::string& what, double ours, const std::string& unit_label, double unit,
         const std::string& peer, double theirs) {
    std::printf("%-34s %10.3f %-6s | %-26s %10.3f %-6s | ratio %6.2f\n", what.c_str(), unit / ours,
                unit_label.c_str(), peer.c_str(), unit / theirs, unit_label.c_str(), theirs / ours);
}

// Builds the timeline in memory and serialises it with the engine's own writer, so the text
// follows the schema that load_json reads.
std::string synthetic_timeline(int lanes, int clips) {
    using namespace engine::timeline;
    EngineTimeline t;
    t.schema_version = 1;
    t.sample_rate = 48000;
    t.generation = "bench";
    t.length_samples = int64_t{clips} * 48000 * 10;
    t.grid.state = "ready";
    for (int l = 0; l < lanes; ++l) {
        // The initialiser is positional, so it depends on the field order of Lane. Every fourth
        // lane is video, which makes 32 of 128.
        Lane lane{fmt::format("DEV{:03}", l),
                  "cam",
                  l % 4 == 0 ? LaneKind::Video : LaneKind::Audio,
                  true,
                  "g",
                  fmt::format("hash-{}", l),
                  std::nullopt,
                  {},
                  {}};
        for (int c = 0; c < clips; ++c) {
            Clip clip;
            clip.clip_name = fmt::format("lane{:03}_{:04}.pcm", l, c);
            clip.path = "/Volumes/Media/session/conformed/" + clip.clip_name;
            clip.source_path = "/Volumes/Media/session/source/" + clip.clip_name;
            // Plain clips start every 480,000 samples and last 470,000, leaving a gap of 10,000
            // between two of them.
            clip.start_sample = int64_t{c} * 480000;
            clip.length_samples = 470000;
            clip.channels = 2;
            clip.format = ClipFormat::S24le;
            clip.state = ClipState::Ready;
            clip.frames_written = 470000;
            // Even-numbered clips on video lanes also carry a frame clock, so the reader meets
            // both kinds: 32 lanes * 100 clips = 3,200 of the 25,600.
            if (lane.kind == LaneKind::Video && c % 2 == 0) {
                engine::Clipclock cc{1, {30000, 1001}, int64_t{c} * 300, int64_t{c} * 300 + 290, 17};
                // The sample fields are derived from the frame numbers so that both descriptions
                // of the clip agree. A frame lasts 48000 * 1001 / 30000 = 1601.6 samples, so clip
                // 2 starts at frame 600, sample 960,960, and its 290 frames last 464,464 samples.
                clip.start_sample = *cc.frame_rate.sample(cc.out_f0);
                clip.length_samples = *cc.frame_rate.sample(cc.out_f1) - clip.start_sample;
                clip.src_offset_sample = *cc.frame_rate.sample(cc.source_in_frame);
                clip.fps = 29.97002997002997;
                clip.clipclock = cc;
            }
            lane.clips.push_back(std::move(clip));
        }
        t.lanes.push_back(std::move(lane));
    }
    return to_json(t);
}

// Passes the four files to the script in a fixed order and collects one time per peer. If the pipe
// cannot be opened the map is empty, so callers check for a name before reading it.
std::map<std::string, double> python_peers(const std::vector<std::string>& files) {
    const std::string cmd = fmt::format("{} {} {} {} {} {}", VONTRA_PYTHON, BENCH_DIR "/peers.py", files[0],
                                        files[1], files[2], files[3]);
    std::map<std::string, double> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        // Names such as "numpy s24" contain spaces, so the line is split at its last one, with the
        // seconds after it.
        const size_t space = s.rfind(' ');
        out[s.substr(0, space)] = std::stod(s.substr(space + 1));
    }
    ::pclose(p);
    return out;
}

// Runs the command through the shell, so the time includes starting the shell and the program.
double command_seconds(const std::string& cmd, int repeats) {
    return median_seconds(repeats, [&] {
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    });
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    // Stopping one short of argc guarantees that argv[i + 1] exists; a trailing --minutes without
    // a value leaves the default of 10.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atoi(argv[i + 1]);
    }
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("engine-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);

    // 1. The timeline reader on about 10 MB: 128 lanes of 200 clips.
    const std::string text = synthetic_timeline(128, 200);
    { std::ofstream(dir / "timeline.json") << text; }
    // The timed loop below dereferences the result unchecked, which relies on this parse having
    // succeeded.
    if (!engine::timeline::load_json(text)) return 1;
    const double mb = static_cast<double>(text.size()) / 1e6;
    // Collects something from the JSON and frame arithmetic loops and is printed at the end, so
    // the compiler cannot drop their work.
    int64_t sink = 0;
    const double ours_json =
        median_seconds(5, [&] { sink += engine::timeline::load_json(text)->lanes.size(); });
    const double nlohmann_json = median_seconds(5, [&] { sink += nlohmann::json::parse(text).size(); });

    // 2. Frame arithmetic.
    const engine::FrameRate ntsc{30000, 1001};
    const engine::Clipclock clock{1, ntsc, 1000, 1000 + 108000, 5};  // an hour of frames
    constexpr int kOps = 2'000'000;
    const double ours_sample = median_seconds(5, [&] {
        for (int64_t n = 0; n < kOps; ++n) sink += *ntsc.sample(n);
    });
    const double inexact_sample = median_seconds(5, [&] {
        for (int64_t n = 0; n < kOps; ++n) {
            sink += std::llround(static_cast<double>(n) * 48000.0 * static_cast<double>(ntsc.denominator) /
                                 static_cast<double>(ntsc.numerator));
        }
    });
    // First sample of the clip on the timeline: frame 1000 * 1601.6 = 1,601,600.
    const int64_t s0 = *ntsc.sample(clock.out_f0);
    const double ours_frame_at = median_seconds(5, [&] {
        // A step of 857 samples lands in each frame about twice. The last lookup is 199,999 * 857
        // = 171,399,143 samples in, still inside the clip's 108,000 * 1601.6 = 172,972,800, so
        // every lookup has a frame to dereference.
        for (int64_t i = 0; i < kOps / 10; ++i) sink += (*clock.frame_at(s0 + i * 857))->index;
    });

    // 3. Sample decoding: 10 s of 8-channel audio of each coding.
    std::mt19937 rng(1);
    std::vector<uint8_t> s24(48000 * 10 * 8 * 3);
    for (auto& b : s24) b = static_cast<uint8_t>(rng());
    std::vector<double> f64(48000 * 10 * 8);
    for (auto& v : f64) v = std::uniform_real_distribution<double>(-1, 1)(rng);
    // Both decoders write here: the s24 buffer holds 11,520,000 / 3 = 3,840,000 samples, the same
    // count as f64.
    std::vector<float> out(f64.size());
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the Python peers read it.
        std::ofstream(dir / "pcm.s24", std::ios::binary)
            .write(reinterpret_cast<const char*>(s24.data()), s24.size());
        std::ofstream(dir / "pcm.f64", std::ios::binary)
            .write(reinterpret_cast<const char*>(f64.data()), f64.size() * 8);
    }
    const double ours_s24 = median_seconds(9, [&] { engine::pcm::decode_s24le(s24, 8, out); });
    // Views the doubles in place as bytes, which matches the f64le layout on a little-endian host.
    const std::span<const uint8_t> f64_bytes(reinterpret_cast<const uint8_t*>(f64.data()), f64.size() * 8);
    const double ours_f64 = median_seconds(9, [&] { engine::pcm::decode_f64le(f64_bytes, 8, out); });

    // 4. WAV frames: a stereo 24-bit file, read whole through read_frames (warm cache).
    const std::string wav = (dir / "clip.wav").string();
    // The fixed noise seed and the bitexact flags keep the file the same from run to run. The
    // duration is in seconds, 600 for the default 10 minutes.
    const std::string make = fmt::format(
        "ffmpeg -v error -y -f lavfi -i 'anoisesrc=r=48000:d={}:seed=1' -ac 2 -c:a pcm_s24le -fflags +bitexact "
        "-flags:a +bitexact {}",
        minutes * 60, wav);
    if (std::system(make.c_str()) != 0) return 1;
    const int fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC);
    const auto info = engine::pcm::WavInfo::from_file(fd, wav);
    if (!info) return 1;
    // Room for 48,000 stereo frames, one second of audio per call.
    std::vector<float> frames(48000 * 2);
    const double ours_wav = median_seconds(3, [&] {
        // The position advances by the number of frames each call returns, so short reads are
        // fine, but a call before the end must return at least one frame for the loop to finish.
        for (uint64_t at = 0; at < info->frames;) {
            at += info->read_frames(fd, at, frames.data(), frames.size());
        }
    });
    const double ffmpeg_wav =
        command_seconds(fmt::format("ffmpeg -v error -y -i {} -f f32le /dev/null", wav), 3);

    // The script tells the files apart by position, so this order is part of its interface. It
    // runs only after all four have been written.
    const auto py = python_peers(
        {(dir / "timeline.json").string(), (dir / "pcm.s24").string(), (dir / "pcm.f64").string(), wav});
    std::printf("engine core benchmark (median of repeats; ratio = peer time / our time)\n");
    row(fmt::format("load_json ({:.1f} MB)", mb), ours_json, "MB/s", mb, "nlohmann::json::parse",
        nlohmann_json);
    if (py.count("json.loads"))
        row("load_json", ours_json, "MB/s", mb, "Python json.loads", py.at("json.loads"));
    row("FrameRate::sample (30000/1001)", ours_sample, "Mop/s", kOps / 1e6, "llround (inexact)",
        inexact_sample);
    // Only kOps / 10 = 200,000 lookups were made per run, hence the divisor.
    std::printf("%-34s %10.1f ns/op\n", "Clipclock::frame_at (1 h clip)", ours_frame_at / (kOps / 10) * 1e9);
    // Decoding throughput counts the encoded input bytes, not the floats produced.
    const double gb24 = static_cast<double>(s24.size()) / 1e9;
    const double gb64 = static_cast<double>(f64.size()) * 8 / 1e9;
    if (py.count("numpy s24")) row("decode_s24le", ours_s24, "GB/s", gb24, "numpy", py.at("numpy s24"));
    if (py.count("numpy f64"))
        row("decode_f64le", ours_f64, "GB/s", gb64, "numpy astype", py.at("numpy f64"));
    const double wav_min = minutes;
    // The unit is seconds of audio, so the rate reads as multiples of real time: 600 s read in 0.5
    // s prints 1200.
    row(fmt::format("read_frames ({} min 24-bit stereo)", minutes), ours_wav, "x rt", wav_min * 60,
        "ffmpeg -f f32le", ffmpeg_wav);
    if (py.count("soundfile.read"))
        row("read_frames", ours_wav, "x rt", wav_min * 60, "soundfile.read", py.at("soundfile.read"));
    std::printf("(checksum %lld)\n", static_cast<long long>(sink & 1));
    ::close(fd);
    std::filesystem::remove_all(dir);
    return 0;
}
