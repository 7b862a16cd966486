// Demux path beside ffmpeg, run by hand: decode fps of DemuxSource against the same remux
// piped into `ffmpeg -f mpegts -i - -f null -` (both sides pay the remux and the decode), and
// the MPEG-TS reader's MB/s against the remux pipe's own byte rate. The clips are made here
// with ffmpeg: 1080p H.264 long-GOP with B-frames in MKV, and 2160p HEVC in MKV.
//
//   cmake --build build/release --target bench_demux && build/release/src/video/bench_demux
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "children.h"
#include "video/demux.h"

namespace {

namespace fs = std::filesystem;
using namespace bench_video;

// Builds the argument vector for spawn, which executes its first element as a path without a PATH
// search, so the program has to come before its arguments.
std::vector<std::string> remux_args(const fs::path& clip, uint8_t stream_type) {
    auto c = video::demux_command_for(clip.string(), stream_type, false, 0.0);
    std::vector<std::string> a{c->program.string()};
    a.insert(a.end(), c->args.begin(), c->args.end());
    return a;
}

// Runs the two sides in turn and keeps the fastest time of each, so a passing load on the machine
// weighs less; 1e9 seconds is a start value that a real run undercuts.
void bench_clip(const fs::path& clip, uint8_t stream_type, int runs) {
    double ours = 1e9, peer = 1e9;
    size_t frames = 0;
    for (int r = 0; r < runs; ++r) {
        video::DemuxSource s;
        // The clock starts before the open because the other side's time also includes starting
        // its processes.
        auto t0 = Clock::now();
        if (!s.open_with_spec_cancelled(clip.string(), video::DecodeSpec{}, video::never_cancel)) return;
        size_t n = 0;
        for (;;) {
            auto f = s.next();
            if (!f.ok()) {
                std::fprintf(stderr, "%s\n", f.error().text().c_str());
                return;
            }
            // A successful result holding no frame marks the end of the clip.
            if (!*f) break;
            ++n;
        }
        ours = std::min(ours, seconds_since(t0));
        frames = n;

        int p[2];
        // Close-on-exec keeps the raw pipe ends out of both children; each gets just the copy that
        // spawn duplicates onto its stdin or stdout. If ffmpeg inherited the write end, its input
        // would never end.
        if (pipe2(p, O_CLOEXEC) != 0) return;
        t0 = Clock::now();
        pid_t a = spawn(remux_args(clip, stream_type), -1, p[1]);
        pid_t b = spawn({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-threads", "4", "-f", "mpegts", "-i", "-",
                         "-vf", "format=nv12", "-f", "null", "-"},
                        p[0], -1);
        // The parent must drop its own ends before waiting: the reader sees end of file once the
        // last write end is closed, so waiting first would hang.
        close(p[0]);
        close(p[1]);
        wait_for(a);
        wait_for(b);
        peer = std::min(peer, seconds_since(t0));
    }
    std::printf("%-28s %5zu frames  DemuxSource %7.1f fps  remux|ffmpeg %7.1f fps  peer/ours %.2f\n",
                clip.filename().c_str(), frames, frames / ours, frames / peer, peer / ours);
}

// Times the remux into a file, then parses those bytes from memory, so disk reads stay out of the
// parser's figure.
void bench_parser(const fs::path& clip, uint8_t stream_type) {
    const fs::path ts = clip.string() + ".ts";
    int fd = open(ts.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto t0 = Clock::now();
    wait_for(spawn(remux_args(clip, stream_type), -1, fd));
    const double remux = seconds_since(t0);
    close(fd);
    const auto size = fs::file_size(ts);
    std::vector<uint8_t> bytes(size);
    FILE* f = std::fopen(ts.c_str(), "rb");
    if (std::fread(bytes.data(), 1, size, f) != size) return;
    std::fclose(f);
    // Keeps a reference, so the vector has to outlive the reader.
    struct Mem final : video::ByteReader {
        const std::vector<uint8_t>& b;
        size_t pos = 0;
        explicit Mem(const std::vector<uint8_t>& v) : b(v) {}
        video::IoResult<size_t> read_cancelled(uint8_t* out, size_t n, const video::CancelCheck&) override {
            // Clamps to what is left: with 100 bytes remaining, a request for 188 returns 100 and
            // the next one returns 0, the end of input.
            n = std::min(n, b.size() - pos);
            std::memcpy(out, b.data() + pos, n);
            pos += n;
            return n;
        }
    };
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        // A new reader and transport per pass restart at byte 0 with no state carried over.
        Mem m(bytes);
        video::Transport t(0);
        t0 = Clock::now();
        for (;;) {
            auto p = t.next(m, video::never_cancel);
            if (!p || !*p) break;
            (void)video::annex_b((*p)->data);
        }
        best = std::min(best, seconds_since(t0));
    }
    const double mb = static_cast<double>(size) / 1e6;
    // The size cancels out of the ratio of the two rates, leaving remux time over parse time.
    std::printf("%-28s parser %8.1f MB/s  remux pipe %8.1f MB/s  ratio %.1f\n", ts.filename().c_str(), mb / best,
                mb / remux, remux / best);
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("bench_demux_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The final 0 leaves a value already set in the environment in place.
    setenv("QUARN_BIN_DIR", "/usr/bin", 0);
    struct Clip {
        const char* name;
        const char* size;
        const char* codec;
        // Handed to the remux command, so it has to change together with the codec.
        uint8_t type;
    } clips[] = {{"h264_1080p.mkv", "1920x1080", "libx264", 0x1B}, {"hevc_2160p.mkv", "3840x2160", "libx265", 0x24}};
    for (const auto& c : clips) {
        const fs::path p = dir / c.name;
        // Eight seconds at 25 fps give 200 frames, and -g 50 allows at most two seconds between
        // keyframes.
        std::vector<std::string> args{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      std::string("testsrc2=size=") + c.size + ":rate=25:duration=8", "-c:v", c.codec,
                                      "-preset", "ultrafast", "-g", "50", "-bf", "2"};
        // x265 prints its own log, which ffmpeg's -v does not silence.
        if (std::string(c.codec) == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
        args.push_back(p.string());
        if (wait_for(spawn(args, -1, -1)) != 0) return 1;
        bench_clip(p, c.type, 3);
        bench_parser(p, c.type);
    }
    fs::remove_all(dir);
    return 0;
}
