// The cell and navigator kernels and the hole cutting: colour in 8 and 10 bit, the identity
// LUT, quarter turns and zoom, the outline, and minus_holes' pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "video/render/holes.h"
#include "video/render/shaders.h"

namespace video::render {
namespace {

// A flat picture: an NV12 (8-bit) or P210 (codes in the top 10 bits of 16) pair of planes.
struct Flat {
    std::vector<uint8_t> y8, c8;
    std::vector<uint16_t> y16, c16;
    Plane luma, chroma;
    Flat(uint32_t w, uint32_t h, int y, int cb, int cr, bool ten) {
        if (!ten) {
            y8.assign(size_t{w} * h, static_cast<uint8_t>(y));
            for (size_t i = 0; i < size_t{w / 2} * (h / 2); ++i) c8.insert(c8.end(), {static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)});
            luma = {y8.data(), w, h, w, 1, false};
            chroma = {c8.data(), w / 2, h / 2, size_t{w / 2} * 2, 2, false};
        } else {
            y16.assign(size_t{w} * h, static_cast<uint16_t>(y << 6));
            for (size_t i = 0; i < size_t{w / 2} * h; ++i) c16.insert(c16.end(), {static_cast<uint16_t>(cb << 6), static_cast<uint16_t>(cr << 6)});
            luma = {y16.data(), w, h, size_t{w} * 2, 1, true};
            chroma = {c16.data(), w / 2, h, size_t{w / 2} * 4, 2, true};
        }
    }
};

CellUniforms uniforms(const KRows& k, float scale, float q = 0, float zoom = 1, float lut = 0) {
    return {k.k_r, k.k_g, k.k_b, {scale, q, zoom, lut}, {1, 0, 0, 0}, {0, 1, 0, 0}};
}

TEST(WallKernels, BlackAndWhiteIn8And10Bit) {
    const lut::CubeLut id = lut::identity_cube(2);
    struct Case {
        int y, cb, cr;
        bool ten;
        float want;
    };
    for (const Case& c : {Case{16, 128, 128, false, 0}, Case{235, 128, 128, false, 1}, Case{64, 512, 512, true, 0},
                          Case{940, 512, 512, true, 1}, Case{255, 128, 128, false, 1}, Case{0, 128, 128, false, 0}}) {
        Flat f(8, 4, c.y, c.cb, c.cr, c.ten);
        const auto rgb = cell_rgb({0.3f, 0.6f}, uniforms(kBt709, c.ten ? kScale10 : kScale8), f.luma, f.chroma, id);
        for (float v : rgb) EXPECT_NEAR(v, c.want, 1e-6) << c.y;  // 10-bit codes read as code/1020 within f32 rounding
    }
}

TEST(WallKernels, Nv12EqualsP210AndTheIdentityLutIsExact) {
    const lut::CubeLut id = lut::identity_cube(2);
    for (auto [y, cb, cr] : {std::array{81, 90, 240}, std::array{145, 54, 34}, std::array{41, 240, 110}, std::array{200, 100, 150}}) {
        Flat n(8, 4, y, cb, cr, false), p(8, 4, y * 4, cb * 4, cr * 4, true);
        for (const KRows* k : {&kBt709, &kBt2020}) {
            const auto a = cell_rgb({0.5f, 0.5f}, uniforms(*k, kScale8), n.luma, n.chroma, id);
            const auto b = cell_rgb({0.5f, 0.5f}, uniforms(*k, kScale10), p.luma, p.chroma, id);
            const auto c = cell_rgb({0.5f, 0.5f}, uniforms(*k, kScale8, 0, 1, 1), n.luma, n.chroma, id);
            EXPECT_EQ(a, b) << y;
            EXPECT_EQ(a, c) << y;  // the size-2 identity changes nothing
        }
    }
    // BT.709 against a float64 transcription of the matrix, and BT.2020 differs from it.
    Flat red(8, 4, 63, 102, 240, false);
    const auto r709 = cell_rgb({0.5f, 0.5f}, uniforms(kBt709, 1), red.luma, red.chroma, id);
    const double Y = 63 / 255.0 - 16 / 255.0, Cb = 102 / 255.0 - 128 / 255.0, Cr = 240 / 255.0 - 128 / 255.0;
    EXPECT_NEAR(r709[0], std::clamp(1.1643836 * Y + 1.7927411 * Cr, 0.0, 1.0), 1e-6);
    EXPECT_NEAR(r709[1], std::clamp(1.1643836 * Y - 0.2132486 * Cb - 0.5329093 * Cr, 0.0, 1.0), 1e-6);
    EXPECT_NE(r709, cell_rgb({0.5f, 0.5f}, uniforms(kBt2020, 1), red.luma, red.chroma, id));
}

TEST(WallKernels, QuarterTurnsAndZoom) {
    const CellUniforms q1 = uniforms(kBt709, 1, 1);
    // With q = 1 the box's top-left shows the source's top-right, its top-right the bottom-right.
    EXPECT_EQ(cell_uv({0, 0}, q1), (float2{1, 0}));
    EXPECT_EQ(cell_uv({1, 0}, q1), (float2{1, 1}));
    EXPECT_EQ(cell_uv({0, 0}, uniforms(kBt709, 1, 2)), (float2{1, 1}));
    EXPECT_EQ(cell_uv({0, 0}, uniforms(kBt709, 1, 3)), (float2{0, 1}));
    EXPECT_EQ(cell_uv({0, 0}, uniforms(kBt709, 1, 4)), (float2{0, 0}));
    // Zoom 2 with the matrix off: the middle half of each axis fills the box.
    const CellUniforms z2 = uniforms(kBt709, 1, 0, 2);
    EXPECT_EQ(cell_uv({0, 0}, z2), (float2{0.25f, 0.25f}));
    EXPECT_EQ(cell_uv({1, 1}, z2), (float2{0.75f, 0.75f}));
    // The matrix applies after the zoom.
    CellUniforms m = uniforms(kBt709, 1);
    m.uv_x = {0.5f, 0, 0.25f, 1};
    m.uv_y = {0, 0.5f, 0.25f, 0};
    EXPECT_EQ(cell_uv({1, 0}, m), (float2{0.75f, 0.25f}));
}

TEST(WallKernels, SamplingLikeAGpu) {
    // Two texels 0 and 255: the centres read exactly, the midpoint halfway, the edges clamp.
    const uint8_t px[2] = {0, 255};
    const Plane p{px, 2, 1, 2, 1, false};
    EXPECT_EQ(p.sample(0.25f, 0.5f, 0), 0.0f);
    EXPECT_EQ(p.sample(0.75f, 0.5f, 0), 1.0f);
    EXPECT_EQ(p.sample(0.5f, 0.5f, 0), 0.5f);
    EXPECT_EQ(p.sample(0.0f, 0.5f, 0), 0.0f);
    EXPECT_EQ(p.sample(1.0f, 0.5f, 0), 1.0f);
    EXPECT_EQ(p.sample(-5.0f, 0.5f, 0), 0.0f);
    EXPECT_EQ(p.sample(std::nanf(""), 0.5f, 0), 0.0f);
}

TEST(WallKernels, NavigatorOutlineAndAlpha) {
    EXPECT_EQ(navigator_edge_distance({3, 4}, {0, 0}, {0, 0}), 5.0f);  // a zero-length edge is a dot
    EXPECT_EQ(navigator_edge_distance({5, 2}, {0, 0}, {10, 0}), 2.0f);
    EXPECT_EQ(navigator_edge_distance({-3, 4}, {0, 0}, {10, 0}), 5.0f);
    const lut::CubeLut id = lut::identity_cube(2);
    Flat grey(8, 4, 126, 128, 128, false);
    Navigator n{};
    n.cell = uniforms(kBt709, 1);
    n.fit = {0.25f, 0, 0.5f, 1};                   // pillarboxed picture in the middle half
    n.polygon01 = {0.25f, 0.25f, 0.75f, 0.25f};
    n.polygon23 = {0.75f, 0.75f, 0.25f, 0.75f};
    n.params = {0.5f, 100, 100, 1};
    auto at = [&](float x, float y) { return navigator_fragment({x / 100, y / 100}, n, grey.luma, grey.chroma, id); };
    EXPECT_EQ(at(10.5f, 50.5f), (float4{0, 0, 0, 0.5f}));            // black band
    EXPECT_EQ(at(0.5f, 50.5f), (float4{0.5f, 0.5f, 0.5f, 0.5f}));     // the overlay's border
    EXPECT_EQ(at(50.5f, 25.5f), (float4{0.5f, 0.5f, 0.5f, 0.5f}));    // on the window's top edge
    const float4 inside = at(50.5f, 50.5f);                            // the picture, premultiplied
    EXPECT_NEAR(inside[0], 0.25f, 0.01f);
    EXPECT_EQ(inside[3], 0.5f);
    n.params[0] = 0;
    EXPECT_EQ(at(0.5f, 50.5f), (float4{0, 0, 0, 0}));
}

using layout::PxRect;

TEST(WallHoles, Pieces) {
    const PxRect cell{0, 0, 100, 100};
    EXPECT_EQ(minus_holes(cell, {}), std::vector<PxRect>{cell});
    EXPECT_EQ(minus_holes(cell, {{40, 40, 20, 20}}),
              (std::vector<PxRect>{{0, 0, 100, 40}, {0, 60, 100, 40}, {0, 40, 40, 20}, {60, 40, 40, 20}}));
    EXPECT_TRUE(minus_holes(cell, {{0, 0, 100, 100}}).empty());
    EXPECT_TRUE(minus_holes(cell, {{0, 0, 50, 100}, {50, 0, 50, 100}}).empty());
    EXPECT_EQ(minus_holes(cell, {{200, 200, 10, 10}}), std::vector<PxRect>{cell});
    // Edges saturate: a hole reaching past 2^32 still cuts.
    EXPECT_EQ(minus_holes({4294967200u, 0, 95, 10}, {{4294967250u, 0, 4294967295u, 10}}),
              (std::vector<PxRect>{{4294967200u, 0, 50, 10}}));
    // Column holes on a row: each cuts one more piece off the right; the hole that would make
    // the 17th piece and the ones after it are not cut.
    std::vector<PxRect> holes;
    for (uint32_t i = 0; i < 20; ++i) holes.push_back({5 + i * 5, 0, 1, 100});
    const auto pieces = minus_holes(cell, holes);
    ASSERT_EQ(pieces.size(), 16u);
    EXPECT_EQ(pieces.back(), (PxRect{76, 0, 24, 100}));  // cut by 15 holes only
}

}  // namespace
}  // namespace video::render
