// The CPU compositor's passes: paint counts, fitting and turning, holes, export viewports.
#include "platform/compositor/cpu_renderer.h"

#include <gtest/gtest.h>

#include <vector>

#include "support.h"

namespace video::compositor {
namespace {

// An NV12 picture whose luma codes say where a texel is: left half 16 (black), right half
// 235 (white), flat chroma.
struct Halves {
    std::vector<uint8_t> y, c;
    Picture pic;
    Halves(uint32_t w, uint32_t h, bool top_bottom = false) : y(size_t{w} * h), c(size_t{w / 2} * (h / 2) * 2, 128) {
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) y[j * w + i] = (top_bottom ? j >= h / 2 : i >= w / 2) ? 235 : 16;
        pic = {PixelFormat::Nv12, {y.data(), w, h, w, 1, false}, {c.data(), w / 2, h / 2, size_t{w / 2} * 2, 2, false}, false};
    }
};

struct Canvas {
    std::vector<uint8_t> px;
    Target t;
    Canvas(uint32_t w, uint32_t h) : px(size_t{w} * h * 4, 7) { t = {px.data(), w, h, size_t{w} * 4}; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return &px[(size_t{y} * t.width + x) * 4]; }
    uint8_t grey(uint32_t x, uint32_t y) const { return at(x, y)[1]; }
    uint8_t alpha(uint32_t x, uint32_t y) const { return at(x, y)[3]; }
};

layout::Layout grid(double w, double h, std::vector<layout::ViewRect> cells, std::vector<layout::ViewRect> holes = {}) {
    layout::Layout l;
    l.view_rect = {0, 0, w, h};
    for (size_t i = 0; i < cells.size(); ++i) l.cells.push_back({"c" + std::to_string(i), "cam", cells[i], layout::CellRole::Idle});
    l.holes = std::move(holes);
    return l;
}

TEST(WallCompositor, PaintCounts) {
    CpuRenderer r;
    Halves src(16, 8);
    Canvas c(64, 32);
    EXPECT_EQ(r.render_into(c.t, grid(64, 32, {}), {}, {}, 1, {}, std::nullopt), PaintCounts{});
    EXPECT_EQ(c.alpha(5, 5), 0);  // live passes clear to transparent
    CellFrame f{src.pic};
    CellFrame bad = f;
    bad.picture.format = PixelFormat::Other;
    const auto l = grid(64, 32, {{0, 0, 32, 16}, {200, 0, 10, 10}, {32, 0, 32, 16}, {0, 16, 32, 16}, {32, 16, 32, 16}},
                        {{32, 16, 32, 16}});
    const PaintCounts counts = r.render_into(c.t, l, {f, f, std::nullopt, bad, f}, {}, 1, {}, std::nullopt);
    EXPECT_EQ(counts, (PaintCounts{1, 1, 2, 1}));  // outside and under a hole are skipped, not failed
    EXPECT_EQ(c.grey(2, 8), 0);
    EXPECT_EQ(c.grey(30, 8), 255);
    EXPECT_EQ(c.alpha(40, 20), 0);  // the hole stays clear
}

TEST(WallCompositor, FitsAndTurns) {
    CpuRenderer r;
    Halves src(32, 18);  // 16:9, left black, right white
    Canvas c(18, 64);
    // Unturned in a tall cell: letterboxed, 18 wide and about 10 high in the middle.
    r.render_into(c.t, grid(18, 64, {{0, 0, 18, 64}}), {CellFrame{src.pic}}, {}, 1, {}, std::nullopt);
    EXPECT_EQ(c.alpha(9, 10), 0);
    EXPECT_EQ(c.alpha(9, 32), 255);
    EXPECT_EQ(c.grey(1, 32), 0);
    EXPECT_EQ(c.grey(16, 32), 255);
    // Turned 90: fitted as an 18x32 picture (rows 16 to 48); the source's right half (white) is
    // its top after one counter-clockwise quarter turn.
    r.render_into(c.t, grid(18, 64, {{0, 0, 18, 64}}), {CellFrame{src.pic, 1, 90}}, {}, 1, {}, std::nullopt);
    EXPECT_EQ(c.alpha(9, 15), 0);
    EXPECT_EQ(c.alpha(9, 16), 255);
    EXPECT_EQ(c.alpha(9, 47), 255);
    EXPECT_EQ(c.alpha(9, 48), 0);
    EXPECT_EQ(c.grey(9, 20), 255);
    EXPECT_EQ(c.grey(9, 44), 0);
    // Zoom 2 shows the middle half: the boundary stays in the middle, the box is full.
    Canvas z(32, 18);
    r.render_into(z.t, grid(32, 18, {{0, 0, 32, 18}}), {CellFrame{src.pic, 2, 0}}, {}, 1, {}, std::nullopt);
    EXPECT_EQ(z.grey(0, 9), 0);
    EXPECT_EQ(z.grey(31, 9), 255);
}

TEST(WallCompositor, Export) {
    CpuRenderer r;
    Halves src(32, 18);
    Canvas out(32, 18);
    EXPECT_EQ(r.render_export(out.t, CellFrame{src.pic}, nullptr, std::nullopt, {0.5f, 0.5f}, {1, 1}), std::nullopt);
    EXPECT_EQ(out.grey(0, 0), 0);
    EXPECT_EQ(out.grey(31, 17), 255);
    EXPECT_EQ(out.alpha(0, 0), 255);
    // Crop of the right half: white but for the first column, which blends across the boundary.
    EXPECT_EQ(r.render_export(out.t, CellFrame{src.pic}, nullptr, std::nullopt, {0.75f, 0.5f}, {0.5f, 1}), std::nullopt);
    EXPECT_EQ(out.grey(0, 9), 191);
    EXPECT_EQ(out.grey(2, 9), 255);
    EXPECT_EQ(out.grey(31, 9), 255);
    // No frame: opaque black.
    EXPECT_EQ(r.render_export(out.t, std::nullopt, nullptr, std::nullopt, {0.5f, 0.5f}, {1, 1}), std::nullopt);
    EXPECT_EQ(out.grey(5, 5), 0);
    EXPECT_EQ(out.alpha(5, 5), 255);
    // A crop of 1e-30 gives a huge viewport that must stay harmless.
    EXPECT_EQ(r.render_export(out.t, CellFrame{src.pic}, nullptr, std::nullopt, {0.5f, 0.5f}, {1e-30f, 1e-30f}), std::nullopt);
    Canvas empty(0, 0);
    EXPECT_EQ(r.render_export(empty.t, CellFrame{src.pic}, nullptr, std::nullopt, {0.5f, 0.5f}, {1, 1}),
              "Cannot map render output to Metal: -6661");
    CellFrame bad{src.pic};
    bad.picture.format = PixelFormat::Other;
    EXPECT_EQ(r.render_export(out.t, bad, nullptr, std::nullopt, {0.5f, 0.5f}, {1, 1}),
              "Cannot draw original frame into render output");
}

}  // namespace
}  // namespace video::compositor

namespace video::compositor {
namespace {

// ffmpeg's colour bars as NV12, composited by us and converted by swscale (BT.709 and BT.2020,
// video to full range, accurate rounding): every pixel whose 7x7 neighbourhood is one flat
// bar agrees within 1 LSB (chroma siting differs at the bar edges).
TEST(WallCompositor, ColourBarsMatchSwscale) {
    engine::test::TempDir dir;
    const uint32_t w = 128, h = 72;
    const auto nv12 = dir / "bars.nv12", bgra = dir / "bars.bgra";
    for (const char* matrix : {"bt709", "bt2020nc"}) {
        ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptehdbars=size=128x72:duration=0.04",
                                     "-frames:v", "1", "-vf", "format=nv12", "-f", "rawvideo", nv12.string()}),
                  0);
        ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "128x72", "-i",
                                     nv12.string(), "-vf",
                                     std::string("scale=in_color_matrix=") + (std::string(matrix) == "bt709" ? "bt709" : "bt2020") +
                                         ":in_range=tv:out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int,format=bgra",
                                     "-f", "rawvideo", bgra.string()}),
                  0);
        const std::string src = engine::test::read_file(nv12), ref = engine::test::read_file(bgra);
        ASSERT_EQ(src.size(), size_t{w} * h * 3 / 2);
        ASSERT_EQ(ref.size(), size_t{w} * h * 4);
        Picture pic{PixelFormat::Nv12, {src.data(), w, h, w, 1, false}, {src.data() + size_t{w} * h, w / 2, h / 2, w, 2, false},
                    std::string(matrix) != "bt709"};
        Canvas out(w, h);
        CpuRenderer r;
        ASSERT_EQ(r.render_into(out.t, grid(w, h, {{0, 0, double(w), double(h)}}), {CellFrame{pic}}, {}, 1, {}, std::nullopt).drawn, 1u);
        auto flat = [&](uint32_t x, uint32_t y) {
            const auto* ys = reinterpret_cast<const uint8_t*>(src.data());
            const auto* cs = ys + size_t{w} * h;
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    const uint32_t xx = x + dx, yy = y + dy;
                    if (xx >= w || yy >= h) return false;
                    if (ys[yy * w + xx] != ys[y * w + x]) return false;
                    const size_t a = (yy / 2) * w + (xx / 2) * 2, b = (y / 2) * w + (x / 2) * 2;
                    if (cs[a] != cs[b] || cs[a + 1] != cs[b + 1]) return false;
                }
            return true;
        };
        size_t compared = 0;
        int worst = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                if (!flat(x, y)) continue;
                ++compared;
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(out.at(x, y)[c]) - int(uint8_t(ref[(size_t{y} * w + x) * 4 + c]))));
            }
        EXPECT_GT(compared, size_t{w} * h / 3) << matrix;
        EXPECT_LE(worst, 1) << matrix;
    }
}

}  // namespace
}  // namespace video::compositor
