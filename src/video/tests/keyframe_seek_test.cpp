// Seeks just before and after keyframes, through ReaderSource on the system reader: the first
// frame handed out is the one asked for, exactly (source frames) and by time, on clips whose
// keyframes are shown after frames decoded behind them (open-GOP HEVC, HEVC Main10, H.264
// with a B-pyramid).
#include <gtest/gtest.h>

#include "video/choice.h"
#include "video_support.h"

namespace video {
namespace {

using test::TempDir;

struct SeekClip {
    test::ClipRecipe recipe;
    std::string rate;
    engine::FrameRate grid;
};

const SeekClip kClips[] = {
    {{"hevc_open.mov", {"-c:v", "libx265", "-x265-params", "keyint=30:log-level=error", "-tag:v", "hvc1"}},
     "30000/1001",
     {30000, 1001}},
    {{"hevc_main10.mov",
      {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params", "keyint=25:log-level=error", "-tag:v", "hvc1"}},
     "25",
     {25, 1}},
    {{"h264_pyramid.mp4", {"-c:v", "libx264", "-bf", "3", "-x264-params", "b-pyramid=normal:keyint=25:open-gop=1"}},
     "25",
     {25, 1}},
};

struct KeyframeSeeks : ::testing::Test {
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new TempDir();
        for (const SeekClip& c : kClips)
            test::make_clip("testsrc2=size=160x96:duration=4:rate=" + c.rate, c.recipe, dir->path());
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};

std::string next_md5(ReaderSource& s) {
    auto f = s.next();
    if (!f.ok()) return f.error().text();
    if (!*f) return "none";
    return test::md5_of(**f);
}

// The frames within three of every keyframe but the first.
std::vector<size_t> near_keyframes(const std::filesystem::path& path, size_t frames) {
    std::vector<size_t> out;
    for (const size_t k : test::keyframes(path)) {
        for (size_t i = k < 3 ? 0 : k - 3; k > 0 && i <= k + 3 && i < frames; ++i) out.push_back(i);
    }
    return out;
}

TEST_F(KeyframeSeeks, FirstFrameIsTheOneAsked) {
    for (const SeekClip& c : kClips) {
        SCOPED_TRACE(c.recipe.name);
        const auto path = *dir / c.recipe.name;
        const auto want = test::framemd5(path);
        const auto targets = near_keyframes(path, want.size());
        ASSERT_GE(targets.size(), 14u);  // at least two keyframes after the first
        const double fps = static_cast<double>(c.grid.numerator) / static_cast<double>(c.grid.denominator);

        ReaderSource exact;
        ASSERT_TRUE(exact.open_frame(path.string(), DecodeSpec{}).ok());
        ReaderSource timed;
        ASSERT_TRUE(timed.open(path.string(), DecodeSpec{}).ok());
        for (const size_t i : targets) {
            const engine::SourceFrame frame{static_cast<int64_t>(i), c.grid};
            ASSERT_TRUE(exact.seek_frame(frame).ok());
            EXPECT_EQ(next_md5(exact), want[i]) << "exact seek to frame " << i;
            EXPECT_EQ(exact.source_frame(), frame);
            // A time inside the frame's interval, past its start.
            ASSERT_TRUE(timed.seek((static_cast<double>(i) + 0.4) / fps).ok());
            EXPECT_EQ(next_md5(timed), want[i]) << "time seek into frame " << i;
            if (i + 1 < want.size()) {
                EXPECT_EQ(next_md5(timed), want[i + 1]) << "the frame after " << i;
            }
        }
    }
}

}  // namespace
}  // namespace video
