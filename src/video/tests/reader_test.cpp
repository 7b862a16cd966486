/*
 * Decodes small ffmpeg-made clips through VideoReader and compares the MD5 of the frames with
 * ffmpeg's own framemd5 list, so a wrong picture, a lost frame or a wrong order shows up as a
 * differing text. The fixture makes two clips once per suite, and tests add others to the same
 * directory. A reader keeps its position between calls: seek or seek_frame sets it, then next
 * hands out the frame there and moves on, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "video/reader.h"
#include "video_support.h"

namespace video {
namespace {

using test::TempDir;

struct Reader : ::testing::Test {
    // Shared by the whole suite, since encoding the clips for each test would be slow; a test may
    // add files but must not change the two made in SetUpTestSuite.
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new TempDir();
        const std::string src = "testsrc2=size=160x120:rate=";
        // 100 frames with keyframes at most 25 apart and B-frames, so a seek usually has to decode
        // forward from an earlier keyframe and put frames back in display order.
        test::ffmpeg({"-f", "lavfi", "-i", src + "25:duration=4", "-c:v", "libx264", "-g", "25", "-bf", "2",
                      (*dir / "h264_25.mp4").string()});
        // The fractional rate gives frame times that are not whole milliseconds, which ExactSeeks
        // needs for its second grid.
        test::ffmpeg({"-f", "lavfi", "-i", src + "30000/1001:duration=2", "-c:v", "libx265", "-x265-params",
                      "log-level=error", "-tag:v", "hvc1", (*dir / "hevc_2997.mov").string()});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};

// Folds the three outcomes of next into one string: the error's text, "none" at the end of the
// clip, or the frame's MD5. A failed decode thus appears in a comparison as readable text.
std::string next_md5(VideoReader& r) {
    auto f = r.next();
    if (!f.ok()) return f.error().text();
    if (!*f) return "none";
    return test::md5_of(**f);
}

TEST_F(Reader, FullDecodeEqualsFramemd5) {
    const test::ClipRecipe extra[] = {
        {"h264_2398.mp4", {"-r", "24000/1001", "-c:v", "libx264", "-bf", "2"}},
        {"h264_5994.mp4", {"-r", "60000/1001", "-c:v", "libx264", "-bf", "2"}},
        {"mjpeg.mov", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}},
        {"prores.mov", {"-c:v", "prores_ks", "-profile:v", "2"}},
    };
    for (const auto& c : extra) {
        test::make_clip("testsrc2=size=160x120:rate=25:duration=1", c, dir->path());
    }
    // ProRes (10-bit 4:2:2) to NV12 and to its lossless x422 form; full-range MJPEG becomes
    // video range as ffmpeg's own conversion makes it.
    struct Case {
        const char* name;
        PixelFormat format;
        const char* pix_fmt;
    } cases[] = {
        {"h264_25.mp4", PixelFormat::P420v, "nv12"},   {"hevc_2997.mov", PixelFormat::P420v, "nv12"},
        {"h264_2398.mp4", PixelFormat::P420v, "nv12"}, {"h264_5994.mp4", PixelFormat::P420v, "nv12"},
        {"mjpeg.mov", PixelFormat::P420v, "nv12"},     {"prores.mov", PixelFormat::P420v, "nv12"},
        {"prores.mov", PixelFormat::X422, "p210le"},
    };
    for (const auto& c : cases) {
        auto r = VideoReader::open((*dir / c.name).string(), DecodeSpec{0, 0, 1, c.format, false});
        ASSERT_TRUE(r.ok()) << r.error().text();
        const auto want = test::framemd5(*dir / c.name, c.pix_fmt);
        std::vector<std::string> got;
        // Only "none" ends this loop normally. An error text is pushed like a hash, so a reader
        // that kept failing would never stop; one entry more than expected is enough to fail the
        // comparison, hence the break.
        for (std::string m; (m = next_md5(**r)) != "none";) {
            got.push_back(m);
            if (got.size() > want.size()) break;
        }
        EXPECT_EQ(got, want) << c.name << " " << c.pix_fmt;
    }
    auto r = VideoReader::open((*dir / "mjpeg.mov").string(), DecodeSpec{});
    ASSERT_TRUE(r.ok());
    auto f = (*r)->next();
    ASSERT_TRUE(f.ok() && *f);
    EXPECT_FALSE((*f)->pixel_buffer->full_range());
    EXPECT_EQ((*r)->info().nominal_fps, 25.0f);
}

TEST_F(Reader, SeeksLandOnTheFrameShownAtThatTime) {
    const auto path = *dir / "h264_25.mp4";
    const auto want = test::framemd5(path);
    auto r = VideoReader::open(path.string(), DecodeSpec{});
    ASSERT_TRUE(r.ok());
    VideoReader& v = **r;
    for (int i = 0; i < 20; ++i) {
        // For example i = 1 gives 0.2073 s, and 25 * 0.2073 = 5.18, so frame 5, which is on screen
        // from 0.20 to 0.24 s. The last step, 3.7587 s, gives frame 93, still inside the clip.
        const double t = 0.01 + i * 0.1973;  // between frames and across keyframes
        ASSERT_TRUE(v.seek(t).ok());
        EXPECT_EQ(next_md5(v), want[static_cast<size_t>(std::floor(25 * t))]) << t;
    }
    // A time before the start is accepted and lands on the first frame.
    ASSERT_TRUE(v.seek(-3.0).ok());
    EXPECT_EQ(next_md5(v), want[0]);
    // The refused seek must leave the position alone: frame 0 was just read, so the next read
    // gives frame 1.
    EXPECT_EQ(v.seek(std::nan("")).error(), DecodeError::unsupported("seek a NaN: serve un istante finito"));
    EXPECT_EQ(next_md5(v), want[1]);  // unchanged
    // The last frame, 99, is shown from 3.96 s up to 4.0 s, so a seek to exactly 4.0 succeeds but
    // finds nothing to read.
    ASSERT_TRUE(v.seek(4.0).ok());
    EXPECT_EQ(next_md5(v), "none");
}

TEST_F(Reader, ExactSeeks) {
    struct Case {
        const char* name;
        engine::FrameRate rate;
        int64_t k;
    } cases[] = {{"h264_25.mp4", {25, 1}, 37}, {"hevc_2997.mov", {30000, 1001}, 41}};
    // Frame 37 at 25 fps starts at 1.48 s, between the keyframes at 1 s and 2 s, so landing on a
    // keyframe alone would fail here.
    for (const auto& c : cases) {
        const auto want = test::framemd5(*dir / c.name);
        auto r = VideoReader::open((*dir / c.name).string(), DecodeSpec{});
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE((*r)->seek_frame(engine::SourceFrame{c.k, c.rate}).ok());
        EXPECT_EQ(next_md5(**r), want[static_cast<size_t>(c.k)]) << c.name;
        // source_frame names the frame last handed out, on the grid given to seek_frame, and keeps
        // counting on that grid as reading goes on.
        EXPECT_EQ((*r)->source_frame(), (engine::SourceFrame{c.k, c.rate}));
        EXPECT_EQ(next_md5(**r), want[static_cast<size_t>(c.k + 1)]);
        EXPECT_EQ((*r)->source_frame()->index, c.k + 1);
    }
    auto r = VideoReader::open((*dir / "h264_25.mp4").string(), DecodeSpec{});
    // On a 50 fps grid, frame 1 (0.02 s) lies inside the 25 fps file's frame 0.
    ASSERT_TRUE((*r)->seek_frame(engine::SourceFrame{1, {50, 1}}).ok());
    EXPECT_EQ(next_md5(**r), "lettura interrotta: Canonical seek returned a different source frame");
    EXPECT_NE(next_md5(**r).find("lettura interrotta"), 0u);  // checked once only
    // A grid the file's times do not lie on.
    ASSERT_TRUE((*r)->seek_frame(engine::SourceFrame{3, {24, 1}}).ok());
    // Frame 3 at 24 fps is 0.125 s, where the file shows its own frame 3, which starts at 0.12 s.
    // On the 24 fps grid that is 2.88, not a whole index, so the read fails although the seek
    // itself succeeded.
    EXPECT_EQ((*r)->next().error(), DecodeError::read("source CMTime is not on the frame grid"));
}

TEST_F(Reader, OpenErrorsAndSizes) {
    test::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", (*dir / "audio.m4a").string()});
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.2", (*dir / "clip.mkv").string()});
    // An audio file opens as a container but has its own error, distinct from the Open kind that
    // both the Matroska clip and the absent file give.
    EXPECT_EQ(VideoReader::open((*dir / "audio.m4a").string(), DecodeSpec{}).error(), DecodeError::no_video_track());
    EXPECT_EQ(VideoReader::open((*dir / "clip.mkv").string(), DecodeSpec{}).error().kind, DecodeError::Kind::Open);
    EXPECT_EQ(VideoReader::open((*dir / "none.mp4").string(), DecodeSpec{}).error().kind, DecodeError::Kind::Open);
    // The third field divides both sides: 160x120 by 4 is 40x30.
    auto r = VideoReader::open((*dir / "h264_25.mp4").string(), DecodeSpec{0, 0, 4});
    auto f = (*r)->next();
    EXPECT_EQ((*f)->pixel_buffer->debug_text(), "SendPixelBuffer(40x30 fmt=0x34323076)");
    // MaxSide bounds the longer side and keeps the shape: 160 becomes 64, a factor of 0.4, so 120
    // becomes 48.
    r = VideoReader::open((*dir / "h264_25.mp4").string(), MaxSide{64});
    f = (*r)->next();
    EXPECT_EQ((*f)->pixel_buffer->width(), 64);
    EXPECT_EQ((*f)->pixel_buffer->height(), 48);
}

TEST(ShortestFloat, Texts) {
    EXPECT_EQ(shortest_float(std::nan("")), "NaN");
    EXPECT_EQ(shortest_float(INFINITY), "inf");
    // The nearest float to 29.97 is a little lower, and the text shows that value widened to
    // double, not the literal as typed.
    EXPECT_EQ(shortest_float(29.97f), "29.969999313354492");
    EXPECT_EQ(shortest_float(0.1), "0.1");
}

}  // namespace
}  // namespace video
