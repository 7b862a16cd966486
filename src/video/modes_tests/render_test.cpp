// The offline render engine on ffmpeg-made clips whose luma names their frame: frame choice,
// shot boundaries, positioning and the end of the original, crop, zoom, LUT, turns and the
// reframe matrix against ffmpeg oracles, and the video file writer's pool, refusals and log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decimal_comma_locale.h"
#include "exe_run.h"
#include "stalled_file.h"
#include "platform/writer/writer.h"
#include "support.h"
#include "testing/child_of_test.h"
#include "video/lut.h"
#include "video/offline/render.h"
#include "video/render/shaders.h"

namespace {

namespace fs = std::filesystem;
using engine::test::TempDir;
using modes_test::ffmpeg;
using modes_test::staging_left;
using video::offline::CropPoint;
using video::offline::PlanShot;
using video::offline::RenderPlan;
using video::offline::native::FrameSink;


// Luma 24 + 8·(frame mod 26), neutral chroma, losslessly coded: a frame's mean luma names it.
constexpr const char* kNamedFrames = "testsrc2=size=320x180:rate=30,geq=lum='24+8*mod(N\\,26)':cb=128:cr=128";

// Keeps every composed BGRA frame.
class CaptureSink final : public FrameSink {
public:
    CaptureSink(uint32_t w, uint32_t h) : w_(w), h_(h) {}
    std::variant<Target, std::string> buffer(const std::atomic<bool>&) override {
        pixels_.assign(size_t{w_} * h_ * 4, 0xAB);  // garbage the export must overwrite
        return Target{pixels_.data(), size_t{w_} * 4};
    }
    video::publish::Outcome append(uint64_t df, const std::atomic<bool>&) override {
        EXPECT_EQ(df, frames.size());
        frames.push_back(pixels_);
        return std::nullopt;
    }
    video::publish::Outcome finish(const std::atomic<bool>&) override {
        finished = true;
        return std::nullopt;
    }
    // The source frame each output frame shows (from its mean green), -1 for black.
    std::vector<int> named() const {
        std::vector<int> out;
        for (const auto& f : frames) {
            double sum = 0;
            for (size_t i = 1; i < f.size(); i += 4) sum += f[i];
            const double g = sum / (f.size() / 4);
            out.push_back(g < 2 ? -1 : static_cast<int>(std::lround((g * 219.0 / 255.0 + 16 - 24) / 8)));
        }
        return out;
    }
    std::vector<std::vector<uint8_t>> frames;
    bool finished = false;

private:
    uint32_t w_, h_;
    std::vector<uint8_t> pixels_;
};

class RenderEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // 2 s at 30 fps; the same starting at 3 s.
        ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", kNamedFrames, "-frames:v", "60", "-c:v", "libx264", "-qp", "0",
                            "-pix_fmt", "yuv420p", "-colorspace", "bt709", (*dir_ / "named.mp4").string()}));
        ASSERT_TRUE(ffmpeg({"-i", (*dir_ / "named.mp4").string(), "-c", "copy", "-output_ts_offset", "3",
                            (*dir_ / "late.mp4").string()}));
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string clip(const char* name) { return (*dir_ / name).string(); }

    static RenderPlan plan(uint32_t fps, uint64_t total, std::vector<PlanShot> shots) {
        RenderPlan p;
        p.output = "unused.mp4";
        p.width = 320;
        p.height = 180;
        p.fps_num = fps;
        p.fps_den = 1;
        p.codec = "h264";
        p.total_frames = total;
        p.shots = std::move(shots);
        return p;
    }
    static PlanShot shot(const std::string& clip, uint64_t f0, uint64_t f1, double start) {
        PlanShot s;
        s.clip = clip;
        s.out_f0 = f0;
        s.out_f1 = f1;
        s.src_start_s = start;
        return s;
    }

    struct Run {
        video::publish::Outcome error;
        std::vector<int> named;
        std::string log;  // standard error
        std::vector<std::vector<uint8_t>> frames;
    };
    static Run render(const RenderPlan& p, const video::publish::Progress& progress = [](uint64_t, uint64_t) {}) {
        CaptureSink sink(p.width, p.height);
        std::atomic<bool> cancel{false};
        Run r;
        r.log = engine::test::stderr_of([&] { r.error = video::offline::native::render_into(p, sink, progress, cancel); },
                                        *dir_ / "stderr.txt");
        r.named = sink.named();
        r.frames = std::move(sink.frames);
        EXPECT_EQ(sink.finished, !r.error);
        return r;
    }

    static TempDir* dir_;
};
TempDir* RenderEngine::dir_ = nullptr;

TEST_F(RenderEngine, FrameChoiceBoundariesAndBlackRuns) {
    // 60 fps from 30 fps: the latest frame not later than the target plus half a source frame.
    auto r = render(plan(60, 30, {shot(clip("named.mp4"), 10, 20, 0)}));
    ASSERT_EQ(r.error, std::nullopt) << *r.error;
    std::vector<int> want(30, -1);
    for (int i = 0; i < 10; ++i) want[10 + i] = (i + 1) / 2;
    EXPECT_EQ(r.named, want);
    EXPECT_EQ(r.log, "[render] uncovered timeline frame 0: black\n[render] uncovered timeline frame 20: black\n");

    // Two shots of one clip back to back: the second re-seeks; 15 fps skips every other frame.
    r = render(plan(15, 10, {shot(clip("named.mp4"), 0, 5, 0), shot(clip("named.mp4"), 5, 10, 1.0)}));
    ASSERT_EQ(r.error, std::nullopt) << *r.error;
    EXPECT_EQ(r.named, (std::vector<int>{0, 2, 4, 6, 8, 30 % 26, 32 % 26, 34 % 26, 36 % 26, 38 % 26}));
    EXPECT_EQ(r.log, "");

    // A clip whose first frame is at 3 s, entered at 3.5 s (positioned after a seek to 2.5 s).
    r = render(plan(30, 3, {shot(clip("late.mp4"), 0, 3, 3.5)}));
    ASSERT_EQ(r.error, std::nullopt) << *r.error;
    EXPECT_EQ(r.named, (std::vector<int>{15, 16, 17}));
}

TEST_F(RenderEngine, PositioningAndTheEndOfTheOriginal) {
    // Less than half a second past the end shows the last frame; half a second stops the render.
    auto r = render(plan(30, 18, {shot(clip("named.mp4"), 0, 18, 1.9)}));
    ASSERT_EQ(r.error, std::nullopt) << *r.error;
    std::vector<int> last(18, 59 % 26);
    last[0] = 57 % 26;
    last[1] = 58 % 26;
    EXPECT_EQ(r.named, last);
    r = render(plan(30, 30, {shot(clip("named.mp4"), 0, 30, 1.9)}));
    EXPECT_EQ(r.error, "Original ends before the shot: " + clip("named.mp4"));
    EXPECT_EQ(r.frames.size(), 18u);  // t = 1.9 + 18/30 = 2.5

    // Before the first frame: seeks back 1 s, 2 s, then from 0, and gives up.
    r = render(plan(30, 3, {shot(clip("late.mp4"), 0, 3, 2.5)}));
    EXPECT_EQ(r.error, "Cannot position " + clip("late.mp4") + ": No video frame at 2.500s");
    EXPECT_TRUE(r.frames.empty());
    cnum::testing::DecimalCommaLocale italian;  // as in the window's process
    ASSERT_TRUE(italian.active()) << italian.why();
    r = render(plan(30, 3, {shot(clip("late.mp4"), 0, 3, 2.5)}));
    EXPECT_EQ(r.error, "Cannot position " + clip("late.mp4") + ": No video frame at 2.500s");
}

TEST_F(RenderEngine, ClipDeletedMidRenderAndBadLuts) {
    const fs::path copy = *dir_ / "copy.mp4";
    fs::copy_file(clip("named.mp4"), copy, fs::copy_options::overwrite_existing);
    auto r = render(plan(30, 10, {shot(copy.string(), 0, 10, 0)}), [&](uint64_t done, uint64_t) {
        if (done == 3) fs::remove(copy);
    });
    EXPECT_EQ(r.error, copy.string() + " is offline. Reconnect the drive and render again");
    EXPECT_EQ(r.frames.size(), 3u);

    engine::test::write_file(*dir_ / "text.mp4", "not a video\n");
    const auto unreadable = render(plan(30, 2, {shot((*dir_ / "text.mp4").string(), 0, 2, 0)})).error;
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_TRUE(unreadable->starts_with("Cannot read " + (*dir_ / "text.mp4").string() + ": ")) << *unreadable;

    PlanShot s = shot(clip("named.mp4"), 0, 2, 0);
    s.lut = (*dir_ / "missing.cube").string();
    EXPECT_EQ(render(plan(30, 2, {s})).error,
              "Cannot read LUT " + *s.lut + ": No such file or directory (os error 2)");
    engine::test::write_file(*dir_ / "bad.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    s.lut = (*dir_ / "bad.cube").string();
    const auto bad = render(plan(30, 2, {s})).error;
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->starts_with("Invalid LUT " + *s.lut + ": ")) << *bad;
}

// Relative clip paths that name protocols to libavformat ("http:" and "127.0.0.1:1" as
// folders, a file named "concat:late.mp4") are read as the files they name.
TEST_F(RenderEngine, ClipPathsAreReadAsFiles) {
    const fs::path web = *dir_ / "http:" / "127.0.0.1:1";
    fs::create_directories(web);
    fs::copy_file(clip("named.mp4"), web / "named.mp4", fs::copy_options::overwrite_existing);
    fs::copy_file(clip("named.mp4"), *dir_ / "concat:late.mp4", fs::copy_options::overwrite_existing);
    const fs::path was = fs::current_path();
    fs::current_path(dir_->path());
    for (const std::string relative : {"http://127.0.0.1:1/named.mp4", "concat:late.mp4"}) {
        const auto r = render(plan(30, 3, {shot(relative, 0, 3, 0)}));
        EXPECT_EQ(r.error, std::nullopt) << relative << ": " << r.error.value_or("");
        EXPECT_EQ(r.named, (std::vector<int>{0, 1, 2})) << relative;
    }
    fs::current_path(was);
}

// A shot's LUT is read only when it is a regular file of at most the largest .cube's size: a
// FIFO, a device and an oversized file are refused before anything is read.
TEST_F(RenderEngine, LutsThatAreNoCubeFilesAreRefusedAtOnce) {
    const fs::path fifo = *dir_ / "pipe.cube", big = *dir_ / "big.cube";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    engine::test::write_file(big, "");
    fs::resize_file(big, video::lut::kMaxCubeFileBytes + 1);
    const struct {
        std::string path, error;
    } cases[] = {{fifo.string(), "Invalid argument (os error 22)"},
                 {"/dev/zero", "Invalid argument (os error 22)"},
                 {big.string(), "File too large (os error 27)"}};
    for (const auto& c : cases) {
        PlanShot s = shot(clip("named.mp4"), 0, 2, 0);
        s.lut = c.path;
        // Should the FIFO be opened to wait for a writer, a writer comes and goes, so that the
        // run ends with another text rather than a wait without end.
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done.load()) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto r = render(plan(30, 2, {s}));
        done = true;
        writer.join();
        EXPECT_EQ(r.error, "Cannot read LUT " + c.path + ": " + c.error);
        EXPECT_TRUE(r.frames.empty()) << c.path;
    }
}

// PSNR in dB of the colour channels of two BGRA frame sequences.
double psnr(const std::vector<std::vector<uint8_t>>& ours, const std::string& oracle) {
    double se = 0;
    size_t n = 0;
    for (size_t f = 0; f < ours.size(); ++f) {
        const auto& a = ours[f];
        if (oracle.size() < (f + 1) * a.size()) return 0;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(oracle.data()) + f * a.size();
        for (size_t i = 0; i < a.size(); ++i) {
            if (i % 4 == 3) continue;
            const double d = double(a[i]) - b[i];
            se += d * d;
            ++n;
        }
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / n));
}

TEST_F(RenderEngine, CropZoomAndLutAgainstFfmpeg) {
    const fs::path bars = *dir_ / "bars.mp4", cube = *dir_ / "look.cube";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-frames:v", "8", "-c:v", "libx264", "-qp",
                        "0", "-pix_fmt", "yuv420p", "-colorspace", "bt709", bars.string()}));
    // A 9-point look that mixes the channels and bends them gently.
    std::string text = "LUT_3D_SIZE 9\n";
    for (int b = 0; b < 9; ++b)
        for (int g = 0; g < 9; ++g)
            for (int r = 0; r < 9; ++r) {
                const double R = r / 8.0, G = g / 8.0, B = b / 8.0;
                char line[96];
                std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", 0.85 * R + 0.15 * B, 0.5 * G + 0.5 * G * G,
                              0.1 + 0.6 * B + 0.2 * R * G);
                text += line;
            }
    engine::test::write_file(cube, text);
    // Chroma is brought to full size first: swscale's direct 4:2:0-to-RGB path repeats chroma rows.
    const std::string to_rgb =
        "scale=flags=bilinear+accurate_rnd+full_chroma_int+full_chroma_inp,format=yuv444p,"
        "scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int,format=rgb24";
    // The window is 0.4 x 0.4 of the picture (zoom 1.25 on a half-size crop), 128x72 pixels at
    // (48 + 2n, 54) in frame n, scaled 2.5 times. The oracle crops 2 pixels more on each side and
    // cuts the 5 scaled pixels off again, so its edges see the picture around the window as ours do.
    // (The last cut is made on RGB: on 4:2:0 the crop filter moves odd offsets to even ones.)
    const std::string scaled = "crop=132:76:46+2*n:52,scale=330:190:flags=bilinear," + to_rgb + ",crop=320:180:5:5";
    const struct {
        const char* name;
        bool moving_crop;
        bool lut;
        std::string filter;
    } cases[] = {
        {"crop and zoom", true, false, scaled + ",format=bgra"},
        {"lut", false, true, to_rgb + ",lut3d=file=" + cube.string() + ":interp=trilinear,format=bgra"},
        {"all three", true, true, scaled + ",lut3d=file=" + cube.string() + ":interp=trilinear,format=bgra"},
    };
    for (const auto& c : cases) {
        PlanShot s = shot(bars.string(), 0, 8, 0);
        if (c.moving_crop) {
            s.zoom_a = s.zoom_b = 1.25f;
            s.crop_w = s.crop_h = 0.5f;
            s.crop = {CropPoint{0, 0.35f, 0.5f}, CropPoint{1, 0.5375f, 0.5f}};  // x = 48 + 60 t pixels
        }
        if (c.lut) s.lut = cube.string();
        const auto r = render(plan(30, 8, {s}));
        ASSERT_EQ(r.error, std::nullopt) << c.name << ": " << *r.error;
        const fs::path oracle = *dir_ / "oracle.bgra";
        ASSERT_TRUE(ffmpeg({"-i", bars.string(), "-vf", c.filter, "-f", "rawvideo", oracle.string()})) << c.name;
        const double db = psnr(r.frames, engine::test::read_file(oracle));
        EXPECT_GE(db, 40.0) << c.name;
        std::printf("%s: %.1f dB\n", c.name, db);
    }
}

// Where the red box of the source's top-left corner lands: 0 top-left, 1 top-right, 2 bottom-left,
// 3 bottom-right; -1 when no red pixel is found.
int red_corner(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h) {
    double sx = 0, sy = 0, n = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = &bgra[(size_t{y} * w + x) * 4];
            if (p[2] > 160 && p[1] < 80 && p[0] < 80) sx += x, sy += y, ++n;
        }
    if (n == 0) return -1;
    return (sx / n > w / 2.0 ? 1 : 0) + (sy / n > h / 2.0 ? 2 : 0);
}

TEST_F(RenderEngine, TurnsAndFrameMapPlaceTheCorner) {
    const fs::path boxed = *dir_ / "boxed.mp4";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=160x90:r=30,drawbox=x=0:y=0:w=40:h=24:color=red:t=fill",
                        "-frames:v", "2", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p", boxed.string()}));
    const struct {
        uint16_t rotation;
        std::optional<std::array<float, 6>> frame_map;
        int corner;
    } cases[] = {
        {0, std::nullopt, 0},
        {90, std::nullopt, 2},    // q = 1 samples (1 - y, x): the source's left edge becomes the bottom
        {180, std::nullopt, 3},
        {270, std::nullopt, 1},
        {0, std::array<float, 6>{-1, 0, 1, 0, 1, 0}, 1},  // mirrored left to right
        {0, std::array<float, 6>{1, 0, 0, 0, -1, 1}, 2},  // mirrored top to bottom
        {90, std::array<float, 6>{-1, 0, 1, 0, 1, 0}, 3},  // the turned picture, mirrored
    };
    for (const auto& c : cases) {
        PlanShot s = shot(boxed.string(), 0, 1, 0);
        s.rotation = c.rotation;
        s.frame_map = c.frame_map;
        RenderPlan p = plan(30, 1, {s});
        p.width = p.height = 96;
        const auto r = render(p);
        ASSERT_EQ(r.error, std::nullopt) << c.rotation;
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(red_corner(r.frames[0], 96, 96), c.corner) << c.rotation << (c.frame_map ? " mapped" : "");
    }
}

// A clip tagged BT.2020 is composed with BT.2020's rows, one tagged BT.709 with BT.709's; the
// file is BT.709 either way.
TEST_F(RenderEngine, SourceMatrixFollowsTheClipsTag) {
    const fs::path yuv = *dir_ / "flat.yuv";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=0xC03060:s=64x36", "-frames:v", "1", "-pix_fmt", "yuv420p",
                        "-f", "rawvideo", yuv.string()}));
    const std::string planes = engine::test::read_file(yuv);
    ASSERT_EQ(planes.size(), 64u * 36 * 3 / 2);
    const auto code = [&](size_t at) { return static_cast<uint8_t>(planes[at]) / 255.0f; };
    const float y = code(size_t{18} * 64 + 32) - 16 / 255.0f, cb = code(64 * 36 + 9 * 32 + 16) - 128 / 255.0f,
                cr = code(64 * 36 * 5 / 4 + 9 * 32 + 16) - 128 / 255.0f;
    for (const auto& [tag, rows] : {std::pair{"bt709", video::render::kBt709}, std::pair{"bt2020nc", video::render::kBt2020}}) {
        const fs::path clip = *dir_ / (std::string(tag) + ".mp4");
        ASSERT_TRUE(ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "64x36", "-i", yuv.string(), "-c:v",
                            "libx264", "-qp", "0", "-colorspace", tag, clip.string()}));
        RenderPlan p = plan(30, 1, {shot(clip.string(), 0, 1, 0)});
        p.width = 64;
        p.height = 36;
        const auto r = render(p);
        ASSERT_EQ(r.error, std::nullopt) << tag;
        const uint8_t* px = &r.frames[0][(size_t{18} * 64 + 32) * 4];
        const video::render::float4* k[3] = {&rows.k_r, &rows.k_g, &rows.k_b};
        for (int c = 0; c < 3; ++c) {
            const float v = std::clamp((*k[c])[0] * y + (*k[c])[1] * cb + (*k[c])[2] * cr, 0.0f, 1.0f);
            EXPECT_NEAR(px[2 - c], v * 255, 1.0) << tag << " channel " << c;
        }
    }
}

// --- the file: whole runs of quarn-ko, read back with ffprobe ----------------------------------

// ffprobe's stream and container fields (frames counted) as key -> value.
std::map<std::string, std::string> probe(const fs::path& file) {
    const fs::path out = file.parent_path() / "probe.txt";
    std::map<std::string, std::string> fields;
    if (engine::test::run({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", file.string()},
                          out) != 0)
        return fields;
    std::istringstream in(engine::test::read_file(out));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    return fields;
}

std::string black_plan(const fs::path& output, const std::string& codec, const std::string& extra,
                       uint32_t w = 128, uint32_t h = 72, uint64_t total = 20, const std::string& rate = "30000,\"fps_den\":1001") {
    return "{\"output\":\"" + output.string() + "\",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
           ",\"fps_num\":" + rate + ",\"codec\":\"" + codec + "\"" + extra + ",\"total_frames\":" + std::to_string(total) +
           ",\"shots\":[]}";
}


TEST(RenderFile, CodecsTagsAndTiming) {
    TempDir dir;
    const struct {
        std::string name, codec, extra;
        std::map<std::string, std::string> want;
        std::string rate_control;  // the x264 settings text in the stream, when H.264
    } cases[] = {
        {"a.mp4", "h264", "", {{"codec_name", "h264"}, {"profile", "High"}, {"codec_tag_string", "avc1"}, {"pix_fmt", "yuv420p"}, {"TAG:major_brand", "isom"}}, "rc=crf"},
        {"b.mp4", "h264", ",\"bitrate\":2000000", {{"codec_name", "h264"}, {"profile", "High"}}, "rc=abr"},
        {"c.mp4", "hevc", "", {{"codec_name", "hevc"}, {"profile", "Main"}, {"codec_tag_string", "hvc1"}, {"pix_fmt", "yuv420p"}, {"TAG:major_brand", "isom"}}, ""},
        {"d.mov", "prores422hq", "", {{"codec_name", "prores"}, {"profile", "HQ"}, {"codec_tag_string", "apch"}, {"pix_fmt", "yuv422p10le"}, {"TAG:major_brand", "qt  "}}, ""},
        {"e.MP4", "h264", "", {{"codec_name", "h264"}, {"TAG:major_brand", "qt  "}}, ""},
    };
    for (const auto& c : cases) {
        const fs::path out = dir / c.name;
        engine::test::write_file(dir / "plan.json", black_plan(out, c.codec, c.extra));
        const auto run = modes_test::run_exe({"--quarn-render", (dir / "plan.json").string()});
        EXPECT_EQ(run.status, 0) << c.name;
        ASSERT_FALSE(run.lines.empty()) << c.name;
        EXPECT_EQ(run.lines.back(), "{\"done\":true}\n") << c.name;
        auto want = c.want;
        want.insert({{"color_space", "bt709"}, {"color_transfer", "bt709"}, {"color_primaries", "bt709"},
                     {"color_range", "tv"}, {"time_base", "1/30000"}, {"r_frame_rate", "30000/1001"},
                     {"nb_read_frames", "20"}, {"width", "128"}, {"height", "72"}});
        const auto got = probe(out);
        for (const auto& [key, value] : want) EXPECT_EQ(got.count(key) ? got.at(key) : "<none>", value) << c.name << " " << key;
        if (!c.rate_control.empty()) {
            const std::string bytes = engine::test::read_file(out);
            EXPECT_NE(bytes.find(c.rate_control), std::string::npos) << c.name;
            EXPECT_EQ(bytes.find(c.rate_control == "rc=crf" ? "rc=abr" : "rc=crf"), std::string::npos) << c.name;
        }
        EXPECT_FALSE(staging_left(dir.path(), ".quarn-render-"));
    }
    // libavformat has no ProRes in MPEG-4.
    engine::test::write_file(dir / "plan.json", black_plan(dir / "p.mp4", "prores422hq", ""));
    const auto run = modes_test::run_exe({"--quarn-render", (dir / "plan.json").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, std::vector<std::string>{"{\"error\":\"Encoder does not support prores422hq at 128x72\"}\n"});
    EXPECT_FALSE(fs::exists(dir / "p.mp4"));
    EXPECT_FALSE(staging_left(dir.path(), ".quarn-render-"));
}

// Runs stopped while encoding: SIGTERM, SIGINT, SIGHUP, and the shot's clip deleted, each after
// the first progress line of a two-minute render; none leaves a file or a staging folder.
TEST(RenderFile, StoppedRunsLeaveNoFile) {
    TempDir dir;
    const fs::path clip = dir / "slow.mp4";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=1", "-frames:v", "120", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", clip.string()}));
    const std::string shot = "[{\"clip\":\"" + clip.string() +
                             "\",\"out_f0\":0,\"out_f1\":3600,\"src_start_s\":0,\"rotation\":0,\"zoom_a\":1,"
                             "\"zoom_b\":1,\"crop\":[],\"crop_w\":1,\"crop_h\":1}]";
    std::string plan = black_plan(dir / "out.mp4", "h264", "", 160, 90, 3600, "30,\"fps_den\":1");
    plan.replace(plan.find("\"shots\":[]"), 10, "\"shots\":" + shot);
    engine::test::write_file(dir / "plan.json", plan);
    const struct {
        const char* name;
        std::function<void(pid_t)> on_first_line;
        int status;
        std::string last;
    } cases[] = {
        {"SIGTERM", modes_test::terminate, 130, "{\"error\":\"Render cancelled\"}\n"},
        // Ctrl+C in a terminal and a closed terminal cancel as SIGTERM does.
        {"SIGINT", [](pid_t pid) { ::kill(pid, SIGINT); }, 130, "{\"error\":\"Render cancelled\"}\n"},
        {"SIGHUP", [](pid_t pid) { ::kill(pid, SIGHUP); }, 130, "{\"error\":\"Render cancelled\"}\n"},
        {"deleted", [&](pid_t) { fs::remove(clip); }, 1,
         "{\"error\":\"" + clip.string() + " is offline. Reconnect the drive and render again\"}\n"},
    };
    // What a terminal sends is what these runs get, also under a test run that ignores it (nohup).
    const modes_test::SignalDispositions by_default({SIGINT, SIGHUP}, SIG_DFL);
    for (const auto& c : cases) {
        const auto run = modes_test::run_exe({"--quarn-render", (dir / "plan.json").string()}, c.on_first_line);
        EXPECT_EQ(run.status, c.status) << c.name;
        ASSERT_GE(run.lines.size(), 2u) << c.name;
        EXPECT_EQ(run.lines.front(), "{\"frame\":15,\"total\":3600}\n") << c.name;
        EXPECT_EQ(run.lines.back(), c.last) << c.name;
        EXPECT_FALSE(fs::exists(dir / "out.mp4")) << c.name;
        EXPECT_FALSE(staging_left(dir.path(), ".quarn-render-")) << c.name;
    }
}

// A terminal's signal that the caller chose to ignore (nohup, a background job of a script)
// stays ignored, and the render goes on to its end; SIGTERM cancels even when it was ignored.
TEST(RenderFile, TerminalSignalsTheCallerIgnoresDoNotCancel) {
    TempDir dir;
    const struct {
        std::vector<int> signals;  // ignored when the program starts, then sent to it
        int status;
        std::string last;
    } cases[] = {{{SIGHUP, SIGINT}, 0, "{\"done\":true}\n"}, {{SIGTERM}, 130, "{\"error\":\"Render cancelled\"}\n"}};
    int n = 0;
    for (const auto& c : cases) {
        const fs::path out = dir / ("out" + std::to_string(n++) + ".mp4");
        engine::test::write_file(dir / "plan.json", black_plan(out, "h264", "", 64, 36, 600, "30,\"fps_den\":1"));
        modes_test::ProcessRun run;
        {
            const modes_test::SignalDispositions ignored(c.signals, SIG_IGN);
            run = modes_test::run_exe({"--quarn-render", (dir / "plan.json").string()}, [&](pid_t pid) {
                for (int sig : c.signals) ::kill(pid, sig);
            });
        }
        EXPECT_EQ(run.status, c.status) << c.last;
        ASSERT_GE(run.lines.size(), 2u) << c.last;
        EXPECT_EQ(run.lines.back(), c.last);
        EXPECT_EQ(fs::exists(out), c.status == 0) << c.last;
        EXPECT_FALSE(staging_left(dir.path(), ".quarn-render-")) << c.last;
    }
}

// A shot's LUT on a file system that stops answering, so that its read waits for ever: SIGTERM
// ends the read itself (it is not taken up again), and the run ends as cancelled.
TEST(RenderFile, ACancelEndsALutReadThatWaits) {
    TempDir dir;
    const modes_test::StalledFile lut(dir / "mount", "look.cube", 4096);
    if (!lut.mounted()) GTEST_SKIP() << "FUSE mounting (root and /dev/fuse) not installed";
    const std::string shot = "[{\"clip\":\"" + std::string(MODES_TEST_DATA) +
                             "/vtest_2s.mp4\",\"out_f0\":0,\"out_f1\":30,\"src_start_s\":0,\"rotation\":0,"
                             "\"zoom_a\":1,\"zoom_b\":1,\"lut\":\"" + lut.path().string() +
                             "\",\"crop\":[],\"crop_w\":1,\"crop_h\":1}]";
    std::string plan = black_plan(dir / "out.mp4", "h264", "", 64, 36, 30, "30,\"fps_den\":1");
    plan.replace(plan.find("\"shots\":[]"), 10, "\"shots\":" + shot);
    engine::test::write_file(dir / "plan.json", plan);
    const auto run = modes_test::run_exe({"--quarn-render", (dir / "plan.json").string()}, {}, [&](pid_t pid) {
        if (modes_test::wait_while_running(pid, [&] { return lut.reading(); })) ::kill(pid, SIGTERM);
    });
    EXPECT_FALSE(lut.read_again());
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(run.lines, std::vector<std::string>{"{\"error\":\"Render cancelled\"}\n"});
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    EXPECT_FALSE(staging_left(dir.path(), ".quarn-render-"));
}

// A render killed outright leaves its staging folder; the next render in that folder removes
// it, and leaves those of a process that still runs or of one that holds its folder (another
// machine's or container's render on a shared folder).
TEST(RenderFile, TheNextRenderRemovesStagingAGoneProcessLeft) {
    TempDir dir;
    engine::test::write_file(dir / "long.json", black_plan(dir / "long.mp4", "h264", "", 64, 36, 100000));
    const auto killed = modes_test::run_exe({"--quarn-render", (dir / "long.json").string()},
                                            [](pid_t pid) { ::kill(pid, SIGKILL); });
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_TRUE(staging_left(dir.path(), ".quarn-render-"));

    pid_t gone = test_support::start_child();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path live = dir / (".quarn-render-" + std::to_string(::getpid()) + "-0");
    const fs::path held = dir / (".quarn-render-" + std::to_string(gone) + "-7");
    const fs::path other = dir / (".quarn-analyze-" + std::to_string(gone) + "-0");
    for (const auto& p : {live, held, other}) fs::create_directory(p);
    const int hold = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(hold, LOCK_SH), 0);

    engine::test::write_file(dir / "short.json", black_plan(dir / "short.mp4", "h264", "", 64, 36, 2));
    EXPECT_EQ(modes_test::run_exe({"--quarn-render", (dir / "short.json").string()}).status, 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(".quarn-")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept{other.filename(), live.filename(), held.filename()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    ::close(hold);
}

TEST(VideoWriter, PoolBoundAndCancelledFilesRemoved) {
    using platform::writer::pool_capacity;
    EXPECT_EQ(pool_capacity(1920, 1080), 8u);
    EXPECT_EQ(pool_capacity(8192, 8192), 4u);
    EXPECT_EQ(pool_capacity(16384, 16384), 2u);

    TempDir dir;
    platform::writer::Settings s{(dir / "w.mp4").string(), true, "h264", 64, 36, 25, 1, std::nullopt};
    auto opened = platform::writer::VideoWriter::open(s);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::writer::VideoWriter>>(opened));
    auto w = std::get<std::unique_ptr<platform::writer::VideoWriter>>(std::move(opened));
    std::vector<platform::writer::Buffer> taken;
    while (auto b = w->try_buffer()) taken.push_back(std::move(b));
    EXPECT_EQ(taken.size(), 8u);
    taken.pop_back();  // dropped unappended: back in the pool
    EXPECT_TRUE(w->try_buffer());
    EXPECT_TRUE(w->append(std::move(taken.front()), 0));
    EXPECT_TRUE(fs::exists(dir / "w.mp4"));
    taken.clear();
    w.reset();  // never finished
    EXPECT_FALSE(fs::exists(dir / "w.mp4"));

    s.codec = "hevc";
    s.width = 0;
    auto refused = platform::writer::VideoWriter::open(s);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused), "Encoder does not support hevc at 0x36");
}

// A render's standard error holds its own lines only: every encoder writes its file without its
// informational lines (x264 printed its settings and some twenty lines of statistics after every
// file), while an encoder's refusal still says why.
TEST(VideoWriter, EncodersPrintTheirErrorsOnly) {
    TempDir dir;
    const struct {
        std::string name, codec;
        bool mpeg4;
    } cases[] = {{"a.mp4", "h264", true}, {"b.mov", "h264", false}, {"c.mp4", "hevc", true}, {"d.mov", "prores422hq", false}};
    for (const auto& c : cases) {
        const std::string log = engine::test::stderr_of([&] {
            auto opened = platform::writer::VideoWriter::open({(dir / c.name).string(), c.mpeg4, c.codec, 64, 36, 25, 1, std::nullopt});
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::writer::VideoWriter>>(opened)) << c.name;
            auto w = std::get<std::unique_ptr<platform::writer::VideoWriter>>(std::move(opened));
            for (int64_t pts = 0; pts < 30; ++pts) {
                auto b = w->try_buffer();
                while (!b) {
                    std::this_thread::yield();
                    b = w->try_buffer();
                }
                std::fill_n(b.data(), 36 * b.stride(), static_cast<uint8_t>(pts * 8));
                ASSERT_TRUE(w->append(std::move(b), pts)) << c.name;
            }
            std::promise<void> finished;
            w->finish([&] { finished.set_value(); });
            finished.get_future().wait();
            EXPECT_EQ(w->status(), platform::writer::VideoWriter::Status::Completed) << c.name << ": " << w->error();
        }, dir / "stderr.txt");
        EXPECT_EQ(log, "") << c.name;
    }
    // x264 refuses an odd width for 4:2:0 pictures, and its error line stays.
    const std::string log = engine::test::stderr_of([&] {
        auto refused = platform::writer::VideoWriter::open({(dir / "odd.mp4").string(), true, "h264", 65, 36, 25, 1, std::nullopt});
        ASSERT_TRUE(std::holds_alternative<std::string>(refused));
        EXPECT_EQ(std::get<std::string>(refused), "Encoder does not support h264 at 65x36");
    }, dir / "stderr.txt");
    EXPECT_NE(log.find("width not divisible by 2"), std::string::npos) << log;
}

}  // namespace
