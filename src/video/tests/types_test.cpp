/*
 * Checks the value types and helpers around decoding: how a requested output size is settled, the
 * error texts, the saturating number casts, the repair of broken UTF-8 and the pixel buffers a
 * converter fills. The tests share nothing and can run in any order. The last one builds a planar
 * frame by hand and converts it twice, to see both the repacked pixels and a change of size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "video/demux.h"
#include "video/types.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace video {
namespace {

// The third number of a spec divides the natural size when no side is asked, and an odd result is
// made even: 1080 / 8 = 135 becomes 134.
TEST(DecodeSpec, ResolvesAgainstTheNaturalSize) {
    struct Case {
        DecodeSpec spec;
        double w, h;
        uint32_t out_w, out_h;
    } cases[] = {
        {{0, 0, 8}, 1920, 1080, 240, 134},
        {{0, 0, 2}, 1920, 1080, 960, 540},
        {{0, 0, 1}, 1920, 1080, 0, 0},          // full size asked: unchanged
        {{640, 0, 4}, 1920, 1080, 640, 0},      // a side asked: unchanged
        {{0, 0, 8}, 10, 6, 2, 2},               // never below 2
        {{0, 0, 4}, -5, 1080, 0, 0},            // negative side counts as 0
        {{0, 0, 2}, 1919.6, 1080.4, 960, 540},  // sides rounded first
    };
    for (const auto& c : cases) {
        const DecodeSpec r = c.spec.resolved(c.w, c.h);
        EXPECT_EQ(r.width, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(r.height, c.out_h) << c.w << "x" << c.h;
    }
}

TEST(DecodeSpec, MaxSideRule) {
    EXPECT_EQ(spec_for_max_side(1, 1920, 1080).error(),
              DecodeError::unsupported("Invalid source dimensions or max_side"));
    EXPECT_FALSE(spec_for_max_side(0, 1920, 1080).ok());
    // The limit applies to the longer side and the other keeps the aspect: 1080 * 640 / 1920 =
    // 360.
    auto s = spec_for_max_side(640, 1920, 1080);
    EXPECT_EQ(s->width, 640u);
    EXPECT_EQ(s->height, 360u);
    EXPECT_TRUE(s->metal_compatible);
    s = spec_for_max_side(4000, 321, 241);  // never upscaled; made even
    EXPECT_EQ(s->width, 320u);
    EXPECT_EQ(s->height, 240u);
}

TEST(DecodeError, Texts) {
    EXPECT_EQ(DecodeError::open("x").text(), "apertura fallita: x");
    EXPECT_EQ(DecodeError::no_video_track().text(), "nessuna traccia video nel file");
    EXPECT_EQ(DecodeError::start("x").text(), "la lettura non e' partita: x");
    EXPECT_EQ(DecodeError::read("x").text(), "lettura interrotta: x");
    EXPECT_EQ(DecodeError::unsupported("x").text(), "non supportato: x");
}

TEST(Numbers, SaturatingCastsAndRounding) {
    // NaN, negative and too large inputs need a defined result, since a plain C++ cast of a value
    // out of range is undefined behaviour.
    EXPECT_EQ(saturating_cast<uint32_t>(std::nan("")), 0u);
    EXPECT_EQ(saturating_cast<uint32_t>(-3.0), 0u);
    EXPECT_EQ(saturating_cast<uint32_t>(1e300), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(round_half_away(1e300), std::numeric_limits<int64_t>::max());
    // Halves move away from zero on both sides; rounding to even would give -2 here and 2 below.
    EXPECT_EQ(round_half_away(-2.5), -3);
    EXPECT_EQ(round_half_away(2.5), 3);
    EXPECT_EQ(seconds_to_samples(2.02), 96960);
}

TEST(Utf8, InvalidSequencesReplaced) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA8"), "ok \xC3\xA8");
    EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
    // A three-byte sequence cut after two bytes gives one replacement character for each byte, not
    // one for the whole.
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(PixelBuffer, DebugTextPlanesAndSharing) {
    media::Converter conv(media::kFourcc420v, 0, 0, false);
    AVFrame* in = av_frame_alloc();
    in->format = 0;  // yuv420p
    in->width = 64;
    in->height = 48;
    // Format, width and height must be set before this call, which sizes the planes from them.
    ASSERT_GE(av_frame_get_buffer(in, 0), 0);
    // Adding p makes the planes differ, so swapped U and V would show: at column 5 of row 0, U is
    // 6 and V is 7.
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 24 : 48); ++y)
            for (int x = 0; x < (p ? 32 : 64); ++x) in->data[p][y * in->linesize[p] + x] = static_cast<uint8_t>(x + y + p);
    media::PixelBuffer out;
    ASSERT_EQ(conv.convert(in, out), 0);
    EXPECT_EQ(out->debug_text(), "SendPixelBuffer(64x48 fmt=0x34323076)");
    ASSERT_EQ(out->plane_count(), 2);
    // Plane 1 counts its width in U/V pairs, so 32 means 64 bytes a row and column 5 starts at
    // byte 10.
    const auto uv = out->lock_readonly(1);
    ASSERT_TRUE(uv);
    EXPECT_EQ(uv->width, 32);
    EXPECT_EQ(uv->height, 24);
    // NV12 interleaves U and V: a lossless repack of the planar input.
    EXPECT_EQ(uv->data[2 * 5], in->data[1][5]);
    EXPECT_EQ(uv->data[2 * 5 + 1], in->data[2][5]);
    media::PixelBuffer copy = out;  // a retain: the same pixels
    EXPECT_EQ(copy->plane(0).data, out->plane(0).data);

    // A converter with a set size scales, here from 64x48 to 32x24.
    media::Converter x422(media::kFourccX422, 32, 24, true);
    ASSERT_EQ(x422.convert(in, out), 0);
    EXPECT_EQ(out->debug_text(), "SendPixelBuffer(32x24 fmt=0x78343232)");
    av_frame_free(&in);
}

}  // namespace
}  // namespace video
