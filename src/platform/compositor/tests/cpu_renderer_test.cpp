// The CPU compositor's passes: paint counts, fitting and turning, holes, export viewports.
#include "platform/compositor/cpu_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support.h"

namespace video::compositor {
namespace {

// An NV12 picture whose luma codes say where a texel is: left half 16 (black), right half
// 235 (white), flat chroma.
struct Halves {
    // The backing bytes of the picture: `pic` below only points into these two vectors, so a
    // Halves must stay alive and in place for as long as a pass reads it. A copied Halves would
    // carry a `pic` that still names the source object's bytes.
    std::vector<uint8_t> y, c;
    Picture pic;
    // Both sizes must be even, since chroma is stored as w/2 by h/2 pairs of bytes: 32 x 18 gives
    // 576 luma bytes and 16 * 9 * 2 = 288 chroma bytes. Chroma 128 is neutral, so the picture is
    // pure grey and one channel is enough to check it. `top_bottom` puts the split between rows
    // instead of columns.
    Halves(uint32_t w, uint32_t h, bool top_bottom = false) : y(size_t{w} * h), c(size_t{w / 2} * (h / 2) * 2, 128) {
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) y[j * w + i] = (top_bottom ? j >= h / 2 : i >= w / 2) ? 235 : 16;
        // Each plane is given as data, width and height in texels, stride in bytes, channels and
        // the 16-bit flag. A chroma texel is two bytes, hence its stride of w/2 * 2. The last flag
        // of the picture selects BT.2020, here off.
        pic = {PixelFormat::Nv12, {y.data(), w, h, w, 1, false}, {c.data(), w / 2, h / 2, size_t{w / 2} * 2, 2, false}, false};
    }
};

// A BGRA target with its own memory. It starts filled with 7, which is neither the clear value 0
// nor the opaque 255, so a pixel the pass leaves alone shows up in the alpha checks.
struct Canvas {
    std::vector<uint8_t> px;
    // Points into `px`, so `px` must not be resized and the canvas must outlive the pass.
    Target t;
    Canvas(uint32_t w, uint32_t h) : px(size_t{w} * h * 4, 7) { t = {px.data(), w, h, size_t{w} * 4}; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return &px[(size_t{y} * t.width + x) * 4]; }
    // Reads the green byte only, which stands for all three colours as long as the source chroma
    // is neutral.
    uint8_t grey(uint32_t x, uint32_t y) const { return at(x, y)[1]; }
    uint8_t alpha(uint32_t x, uint32_t y) const { return at(x, y)[3]; }
};

// Over the pixels whose 7x7 neighbourhood in `ref` (BGRA of the canvas's size) is one colour:
// the largest difference of `out` from it, and how many pixels that was.
std::pair<int, size_t> worst_in_flat_areas(const Canvas& out, const std::string& ref) {
    const uint32_t w = out.t.width, h = out.t.height;
    // The reference is a string of char, which may be signed: the cast makes a byte of 235 read as
    // 235 and not -21 before the difference is taken.
    auto ref_at = [&](uint32_t x, uint32_t y, int c) { return uint8_t(ref[(size_t{y} * w + x) * 4 + c]); };
    int worst = 0;
    size_t compared = 0;
    // Starting at 3 and testing y + 3 < h keeps the whole 7x7 block inside the picture. Writing
    // the bound as a sum also avoids h - 3 wrapping round for a height below 3.
    for (uint32_t y = 3; y + 3 < h; ++y)
        for (uint32_t x = 3; x + 3 < w; ++x) {
            bool flat = true;
            for (int dy = -3; dy <= 3 && flat; ++dy)
                for (int dx = -3; dx <= 3 && flat; ++dx)
                    for (int c = 0; c < 3; ++c) flat = flat && ref_at(x + dx, y + dy, c) == ref_at(x, y, c);
            if (!flat) continue;
            // The count goes back to the caller, which must ask for a minimum: with no flat pixel
            // at all the worst difference would stay 0 and a comparison of nothing would pass.
            ++compared;
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(out.at(x, y)[c]) - int(ref_at(x, y, c))));
        }
    return {worst, compared};
}

// ffmpeg's colour bars of w x h as one NV12 picture, its raw bytes.
std::string colour_bars_nv12(const engine::test::TempDir& dir, uint32_t w, uint32_t h) {
    // The file stays in `dir` under this name after the call, and ColourBarsMatchSwscale and
    // ScaledColourBarsMatchSwscale feed it to ffmpeg again, so the name must match theirs.
    const auto nv12 = dir / "bars.nv12";
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed run
    // the function still reads the file, so callers check the size of the result before they point
    // a picture into it.
    EXPECT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptehdbars=size=" + size + ":duration=0.04",
                                 "-frames:v", "1", "-vf", "format=nv12", "-f", "rawvideo", nv12.string()}),
              0);
    return engine::test::read_file(nv12);
}

// Builds a layout whose cell i pairs with entry i of the frames, LUTs and mappings given to the
// pass. The view is w by h layout units, and the scale argument of the pass turns those into
// pixels.
layout::Layout grid(double w, double h, std::vector<layout::ViewRect> cells, std::vector<layout::ViewRect> holes = {}) {
    layout::Layout l;
    l.view_rect = {0, 0, w, h};
    for (size_t i = 0; i < cells.size(); ++i) l.cells.push_back({"c" + std::to_string(i), "cam", cells[i], layout::CellRole::Idle});
    l.holes = std::move(holes);
    return l;
}

// Each cell ends in one of four counts, and the five cells below reach all of them: one drawn, one
// without a frame, two skipped and one failed.
TEST(WallCompositor, PaintCounts) {
    CpuRenderer r;
    Halves src(16, 8);
    Canvas c(64, 32);
    // Even a layout without cells clears the target: the canvas starts at 7 and the next check
    // reads alpha 0.
    EXPECT_EQ(r.render_into(c.t, grid(64, 32, {}), {}, {}, 1, {}, std::nullopt), PaintCounts{});
    EXPECT_EQ(c.alpha(5, 5), 0);  // live passes clear to transparent
    CellFrame f{src.pic};
    CellFrame bad = f;
    bad.picture.format = PixelFormat::Other;
    // In order: a good cell, one beyond the 64-wide view, one whose frame is missing, one whose
    // format cannot be drawn, and one wholly covered by the hole. The 16 x 8 source fills a 32 x
    // 16 cell at scale 2, with its black to white boundary at x = 16.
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
    // The scale is min(18/32, 64/18) = 0.5625, so the picture is 10.125 high, from 26.94 to 37.06,
    // which rounds to rows 27 to 36. Row 10 is therefore clear and row 32 is drawn.
    EXPECT_EQ(c.alpha(9, 10), 0);
    EXPECT_EQ(c.alpha(9, 32), 255);
    EXPECT_EQ(c.grey(1, 32), 0);
    EXPECT_EQ(c.grey(16, 32), 255);
    // Turned 90: fitted as an 18x32 picture (rows 16 to 48); the source's right half (white) is
    // its top after one counter-clockwise quarter turn.
    r.render_into(c.t, grid(18, 64, {{0, 0, 18, 64}}), {CellFrame{src.pic, 1, 90}}, {}, 1, {}, std::nullopt);
    // The turned picture is 18 x 32 at scale 1 and starts at (64 - 32) / 2 = 16, so rows 16 and 47
    // are its first and last. Checking both sides of each edge catches a box that is off by one
    // row.
    EXPECT_EQ(c.alpha(9, 15), 0);
    EXPECT_EQ(c.alpha(9, 16), 255);
    EXPECT_EQ(c.alpha(9, 47), 255);
    EXPECT_EQ(c.alpha(9, 48), 0);
    // A turn of 90 reads the source column from 1 - y: row 20 has y = 4.5 / 32 = 0.14 and so reads
    // at 0.86, in the white half, while row 44 reads at 0.11, in the black half.
    EXPECT_EQ(c.grey(9, 20), 255);
    EXPECT_EQ(c.grey(9, 44), 0);
    // Zoom 2 shows the middle half: the boundary stays in the middle, the box is full.
    Canvas z(32, 18);
    r.render_into(z.t, grid(32, 18, {{0, 0, 32, 18}}), {CellFrame{src.pic, 2, 0}}, {}, 1, {}, std::nullopt);
    // With zoom 2 the first pixel centre, 0.0156 of the width, moves to (0.0156 - 0.5) / 2 + 0.5 =
    // 0.258, a quarter into the source and still black. The last one lands at 0.742, in the white
    // half.
    EXPECT_EQ(z.grey(0, 9), 0);
    EXPECT_EQ(z.grey(31, 9), 255);
}

// The export returns no value on success and a message on failure, so each call is compared with
// either nullopt or the exact text. The last two arguments are the centre and the size of the
// crop, as fractions of the picture.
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
    // Pixel 0 reads the source at 0.5 + 0.5 * 0.5 / 32 = 0.5078, which is texel position 15.75:
    // column 15 (black) has weight 0.25 and column 16 (white) 0.75, and 0.75 * 255 = 191.25 gives
    // 191. Pixel 2 reads at 16.75, past the boundary.
    EXPECT_EQ(out.grey(0, 9), 191);
    EXPECT_EQ(out.grey(2, 9), 255);
    EXPECT_EQ(out.grey(31, 9), 255);
    // No frame: opaque black.
    EXPECT_EQ(r.render_export(out.t, std::nullopt, nullptr, std::nullopt, {0.5f, 0.5f}, {1, 1}), std::nullopt);
    EXPECT_EQ(out.grey(5, 5), 0);
    // This is where an export differs from a live pass, which clears to alpha 0.
    EXPECT_EQ(out.alpha(5, 5), 255);
    // A crop of 1e-30 gives a huge viewport that must stay harmless.
    EXPECT_EQ(r.render_export(out.t, CellFrame{src.pic}, nullptr, std::nullopt, {0.5f, 0.5f}, {1e-30f, 1e-30f}), std::nullopt);
    // A target without any pixels is refused with a message before anything else can matter, even
    // though the frame is good.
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
    // The picture below points straight into this string, so it has to outlive both rounds of the
    // loop.
    const std::string src = colour_bars_nv12(dir, w, h);
    for (const char* matrix : {"bt709", "bt2020nc"}) {
        ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "128x72", "-i",
                                     nv12.string(), "-vf",
                                     std::string("scale=in_color_matrix=") + (std::string(matrix) == "bt709" ? "bt709" : "bt2020") +
                                         ":in_range=tv:out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int,format=bgra",
                                     "-f", "rawvideo", bgra.string()}),
                  0);
        const std::string ref = engine::test::read_file(bgra);
        // The sizes are checked before the planes are laid over the string: 128 * 72 luma bytes
        // and half as many chroma bytes make 13824. A short file would otherwise be read past its
        // end.
        ASSERT_EQ(src.size(), size_t{w} * h * 3 / 2);
        ASSERT_EQ(ref.size(), size_t{w} * h * 4);
        Picture pic{PixelFormat::Nv12, {src.data(), w, h, w, 1, false}, {src.data() + size_t{w} * h, w / 2, h / 2, w, 2, false},
                    std::string(matrix) != "bt709"};
        Canvas out(w, h);
        CpuRenderer r;
        // The cell has the size of the source, so each target pixel centre falls on a luma texel
        // centre and no luma is blended. What remains to compare is the colour conversion and, at
        // the bar edges, the chroma position.
        ASSERT_EQ(r.render_into(out.t, grid(w, h, {{0, 0, double(w), double(h)}}), {CellFrame{pic}}, {}, 1, {}, std::nullopt).drawn, 1u);
        // Decides flatness from the source codes and not from the converted reference, so that a
        // fault in either conversion cannot change which pixels are compared.
        auto flat = [&](uint32_t x, uint32_t y) {
            const auto* ys = reinterpret_cast<const uint8_t*>(src.data());
            const auto* cs = ys + size_t{w} * h;
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    // For a pixel at the left or top edge the sum wraps to a huge unsigned number,
                    // so the one test against w and h rejects neighbours beyond all four sides.
                    const uint32_t xx = x + dx, yy = y + dy;
                    if (xx >= w || yy >= h) return false;
                    if (ys[yy * w + xx] != ys[y * w + x]) return false;
                    // One chroma pair covers 2 x 2 pixels and a chroma row is w bytes long. Pixel
                    // (5, 3) uses row 1, pair 2, which starts at 1 * 128 + 4 = 132.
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
                // Blue, green and red only: alpha is not part of the comparison with swscale.
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(out.at(x, y)[c]) - int(uint8_t(ref[(size_t{y} * w + x) * 4 + c]))));
            }
        // Guards against an empty comparison: at least a third of the 9216 pixels must lie inside
        // a flat bar.
        EXPECT_GT(compared, size_t{w} * h / 3) << matrix;
        EXPECT_LE(worst, 1) << matrix;
    }
}

}  // namespace
}  // namespace video::compositor

namespace video::compositor {
namespace {

// Every drawn pixel equals the kernel evaluated at that pixel's centre, whichever path drew
// it (the separable one for axis-aligned maps, the per-pixel one for turned windows).
TEST(WallCompositor, PassesEqualTheKernelPerPixel) {
    std::vector<uint8_t> planes(40 * 24 * 3 / 2);
    uint32_t seed = 5;
    // A small generator with a fixed start value, so each run sees the same bytes. The unsigned
    // multiplication wraps by definition, and 16 + x % 220 keeps the codes within 16 to 235.
    for (auto& b : planes) b = static_cast<uint8_t>(16 + (seed = seed * 1103515245u + 12345u) % 220);
    // The same codes as 10-bit 4:2:2 samples: 16-bit reads and two chroma rows per source row.
    std::vector<uint16_t> wide(40 * 24 * 2);
    // The code goes in the high byte and its upper bits refill the low one, so that the low byte
    // is not simply zero: 235 becomes 60160 + 58 = 60218.
    for (size_t i = 0; i < 40 * 24; ++i) wide[i] = uint16_t(planes[i] << 8 | planes[i] >> 2);
    // The 4:2:2 picture has 24 chroma rows and the NV12 one only 12, so each NV12 row is written
    // twice: i / 80 is the source row for the two target rows i / 40. Sample 45 (row 1, column 5)
    // and sample 5 (row 0) both take byte 960 + 5.
    for (size_t i = 0; i < 40 * 24; ++i) wide[40 * 24 + i] = uint16_t(planes[40 * 24 + (i / 80) * 40 + i % 40] << 8);
    const Picture nv12{PixelFormat::Nv12, {planes.data(), 40, 24, 40, 1, false}, {planes.data() + 40 * 24, 20, 12, 40, 2, false}, false};
    // Strides are in bytes even for 16-bit samples, so 40 samples make 80. This picture is also
    // the BT.2020 one, so both matrices are exercised along with both sample depths.
    const Picture p210{PixelFormat::P210, {wide.data(), 40, 24, 80, 1, true}, {wide.data() + 40 * 24, 20, 24, 80, 2, true}, true};
    lut::CubeLut cube = lut::identity_cube(5);
    // Squares red alone (entries are four floats, red first), which makes the cube treat the
    // channels differently: swapped channels or a swapped cube axis would change the result.
    for (size_t i = 0; i < cube.data.size(); i += 4) cube.data[i] = cube.data[i] * cube.data[i];
    struct Case {
        uint16_t rotation;
        float zoom;
        CellMapping mapping;
    };
    const Case cases[] = {
        {0, 1, NoMapping{}},  {90, 1, NoMapping{}}, {180, 2, NoMapping{}}, {270, 1.5f, NoMapping{}},
        {0, 1, AskMapping{{200, 30, -40, 0}, 16.0 / 9.0, 1.5f}}, {90, 1, AskMapping{{150, 0, 0, 0}, 1.0, 1}},
        {0, 1, AskMapping{{120, 10, 10, 7}, 16.0 / 9.0, 1}},  // turned: per-pixel path
        {90, 1, reframe::UvMatrix{{0.9f, 0.3f, -0.1f, -0.3f, 0.9f, 0.2f}}},  // past every edge, the last texel too
    };
    for (const lut::CubeLut* lut : std::initializer_list<const lut::CubeLut*>{&cube, nullptr})
    for (const Picture& pic : {nv12, p210})
    for (const Case& c : cases) {
        Canvas out(50, 30);
        CpuRenderer r;
        const CellFrame f{pic, c.zoom, c.rotation};
        ASSERT_EQ(r.render_into(out.t, grid(50, 30, {{3, 2, 44, 26}}), {f}, {lut}, 1, {c.mapping}, std::nullopt).drawn, 1u);
        // The same box and uniforms the pass builds, from the public pieces.
        const bool swap = c.rotation == 90 || c.rotation == 270;
        // The size of the picture as displayed: a quarter turn swaps the sides of the 40 x 24
        // source, and the fit below works on the turned shape.
        const double dw = swap ? 24 : 40, dh = swap ? 40 : 24;
        const render::KRows& k = pic.bt2020 ? render::kBt2020 : render::kBt709;
        // The four params are the sample scale, the number of quarter turns, the zoom and the LUT
        // switch. The two rows after them hold an identity matrix whose last element, 0 in the
        // first row, leaves the matrix off.
        render::CellUniforms u{k.k_r, k.k_g, k.k_b,
                               {pic.luma.sixteen ? render::kScale10 : render::kScale8, float(c.rotation / 90), c.zoom, lut ? 1.0f : 0.0f},
                               {1, 0, 0, 0}, {0, 1, 0, 0}};
        double bx, by, bw, bh;
        if (const auto* ask = std::get_if<AskMapping>(&c.mapping)) {
            const auto m = reframe::uv_map(ask->ask, dw / dh, ask->frame_aspect, ask->zoom);
            // The fourth element of the first row switches the matrix on. The zoom of the uniforms
            // then goes back to 1, because the window's own zoom has already gone into the matrix
            // and would otherwise count twice.
            u.uv_x = {m.m[0], m.m[1], m.m[2], 1};
            u.uv_y = {m.m[3], m.m[4], m.m[5], 0};
            u.params[2] = 1;
            // Fits a window of the asked aspect into the 44 x 26 cell: 16:9 gives min(24.75, 26) =
            // 24.75 high and 44 wide, while aspect 1 is limited by the height and gives 26 x 26.
            bh = std::min(44 / ask->frame_aspect, 26.0);
            bw = ask->frame_aspect * bh;
        } else if (const auto* m = std::get_if<reframe::UvMatrix>(&c.mapping)) {
            u.uv_x = {m->m[0], m->m[1], m->m[2], 1};
            u.uv_y = {m->m[3], m->m[4], m->m[5], 0};
            u.params[2] = 1;
            // A matrix given directly has no aspect of its own, so its box is the whole cell.
            bw = 44, bh = 26;
        } else {
            // Upright, min(44/40, 26/24) = 1.083 gives a box of 43.3 x 26. Turned by 90 or 270,
            // min(44/24, 26/40) = 0.65 gives 15.6 x 26.
            const double k = std::min(44 / dw, 26 / dh);
            bw = dw * k, bh = dh * k;
        }
        bx = 3 + (44 - bw) / 2, by = 2 + (26 - bh) / 2;
        // Each edge is rounded on its own, not the width. For the 15.6-wide box, 17.2 and 32.8
        // become 17 and 33, so 16 columns are drawn. The coordinates below divide by these rounded
        // sizes, as exact equality leaves no room for another division.
        const double x0 = std::round(bx), y0 = std::round(by), x1 = std::round(bx + bw), y1 = std::round(by + bh);
        size_t checked = 0, differ = 0;
        for (uint32_t y = 2; y < 28; ++y)
            for (uint32_t x = 3; x < 47; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                // A pixel belongs to the box when its centre does, with the left and top edges
                // included and the right and bottom ones not.
                if (cx < x0 || cx >= x1 || cy < y0 || cy >= y1) continue;
                // The arithmetic runs in double and is narrowed to float only at the end. Changing
                // that order can change the last bit and with it the exact match. Without a LUT
                // the cube is passed only to fill the parameter: the switch in the uniforms is 0.
                const auto rgb = render::cell_rgb(
                    render::cell_uv({float((cx - x0) / (x1 - x0)), float((cy - y0) / (y1 - y0))}, u), u, pic.luma, pic.chroma, lut ? *lut : cube);
                // Written in BGR order to match the target, and rounded by lrintf, which by
                // default takes ties to the even number.
                const uint8_t want[3] = {uint8_t(std::lrintf(rgb[2] * 255)), uint8_t(std::lrintf(rgb[1] * 255)),
                                         uint8_t(std::lrintf(rgb[0] * 255))};
                ++checked;
                differ += !std::equal(want, want + 3, out.at(x, y));
            }
        // The smallest box is that of the unmapped quarter turns, 16 x 26 = 416 pixels, so 300
        // holds for every case yet fails if the box goes missing.
        EXPECT_GT(checked, 300u) << c.rotation;
        EXPECT_EQ(differ, 0u) << c.rotation << " zoom " << c.zoom << " mapping " << c.mapping.index() << " 16-bit "
                              << pic.luma.sixteen << " LUT " << (lut != nullptr);
    }
}

}  // namespace
}  // namespace video::compositor

namespace video::compositor {
namespace {

TEST(WallCompositor, NavigatorOverlay) {
    Halves src(32, 18);
    CpuRenderer r;
    // The overlay covers x 8 to 40 and y 8 to 26, and the window's polygon is given in fractions
    // of the picture: 0.25 across is 8 + 0.25 * 32 = 16.
    const navigator::Visual v{{{{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}}}, {8, 8, 32, 18}, 1.0};
    // Runs a pass over one full cell with the overlay attached to cell 0. `drawn` is the flag the
    // pass fills to say whether the overlay was painted.
    auto pass = [&](navigator::Visual vis, std::vector<layout::ViewRect> holes, bool* drawn, Canvas& c) {
        return r.render_into(c.t, grid(64, 48, {{0, 0, 64, 48}}, holes), {CellFrame{src.pic}}, {}, 1, {}, std::nullopt,
                             std::pair{vis, size_t{0}}, drawn);
    };
    Canvas c(64, 48);  // the picture box is rows 6 to 42
    bool drawn = false;
    EXPECT_EQ(pass(v, {}, &drawn, c).drawn, 1u);
    EXPECT_TRUE(drawn);
    EXPECT_EQ(c.grey(8, 8), 255);    // the overlay's border
    EXPECT_EQ(c.grey(16, 16), 255);  // the window's outline at (0.25, 0.25) of the picture
    EXPECT_EQ(c.grey(12, 20), 0);    // the picture's black half inside the overlay
    struct Refusal {
        const char* what;
        navigator::Visual v;
        std::vector<layout::ViewRect> holes;
    };
    navigator::Visual outside = v, clear = v, invalid = v;
    outside.rect_css = {8, 0, 32, 18};  // reaches above the cell's picture box
    clear.alpha = 0;
    invalid.polygon[0][0] = 17;
    // Four overlays that must be refused as a whole, each for one reason. The hole at (30, 20)
    // cuts only a 4 x 4 corner of the overlay's area, which shows that a partial overlap is
    // enough.
    for (const Refusal& f : {Refusal{"outside", outside, {}}, Refusal{"alpha 0", clear, {}}, Refusal{"invalid", invalid, {}},
                             Refusal{"over a hole", v, {{30, 20, 4, 4}}}}) {
        Canvas d(64, 48);
        // Set to true first, so the pass has to write false itself: a flag left untouched fails
        // the check.
        drawn = true;
        pass(f.v, f.holes, &drawn, d);
        EXPECT_FALSE(drawn) << f.what;
        // Pixel (8, 8) is where the overlay's white border would be; 0 shows the black half of the
        // wall picture instead.
        EXPECT_EQ(d.grey(8, 8), 0) << f.what;
    }
}

}  // namespace
}  // namespace video::compositor

namespace video::compositor {
namespace {

// An independent f64 transcription of one pixel: display coordinate, zoom, matrix, turn,
// clamp-to-edge bilinear taps, the video-range matrix, the LUT's trilinear lookup, clamp.
struct SlowRef {
    // Samples channel c at the normalised position (t, s), blending first along x on both rows and
    // then between the rows.
    static double tex(const render::Plane& p, double t, double s, int c) {
        // Finds the two texels around a position and the weight of the second: v = 0.5 with n = 32
        // gives 15.5, so texels 15 and 16 with weight 0.5. Subtracting the half puts whole numbers
        // on texel centres.
        auto axis = [](double v, uint32_t n, uint32_t& a, uint32_t& b) {
            const double x = v * n - 0.5, f = std::floor(x);
            // Clamped while still a double, since converting a negative value to an unsigned
            // integer is undefined. At v = 0 the position is -0.5 and both taps become texel 0, so
            // the weight, which is not clamped, makes no difference.
            a = uint32_t(std::clamp(f, 0.0, double(n - 1)));
            b = uint32_t(std::clamp(f + 1, 0.0, double(n - 1)));
            return x - f;
        };
        uint32_t x0, x1, y0, y1;
        const double wx = axis(t, p.width, x0, x1), wy = axis(s, p.height, y0, y1);
        auto at = [&](uint32_t x, uint32_t y) { return double(p.texel(x, y, c)); };
        return (at(x0, y0) * (1 - wx) + at(x1, y0) * wx) * (1 - wy) + (at(x0, y1) * (1 - wx) + at(x1, y1) * wx) * wy;
    }
    static std::array<int, 3> pixel(double dx, double dy, const render::CellUniforms& u, const Picture& pic, const lut::CubeLut* lut,
                                    bool bt2020) {
        // Zoom shrinks the distance from the middle of the picture: at zoom 2 the display
        // coordinate 0 reads from 0.25 and 1 reads from 0.75.
        double x = (dx - 0.5) / u.params[2] + 0.5, y = (dy - 0.5) / u.params[2] + 0.5;
        if (u.uv_x[3] > 0.5) {
            // Both results are computed from the old x and y before either is replaced; assigning
            // x first would feed the new value into the second row.
            const double nx = u.uv_x[0] * x + u.uv_x[1] * y + u.uv_x[2], ny = u.uv_y[0] * x + u.uv_y[1] * y + u.uv_y[2];
            x = nx, y = ny;
        }
        const int q = int(u.params[1] + 0.5) % 4;
        // Undoes the quarter turn after the zoom and matrix, which work in display space. For one
        // turn the top centre (0.5, 0) maps to (1, 0.5), the middle of the source's right edge.
        const double tx = q == 1 ? 1 - y : q == 2 ? 1 - x : q == 3 ? y : x;
        const double ty = q == 1 ? x : q == 2 ? 1 - y : q == 3 ? 1 - x : y;
        const double s = u.params[0];
        // Takes off the video-range offsets, black at code 16 and neutral chroma at 128. The scale
        // must come first, because it brings samples of either depth to the same base as code /
        // 255.
        const double Y = tex(pic.luma, tx, ty, 0) * s - 16 / 255.0, Cb = tex(pic.chroma, tx, ty, 0) * s - 128 / 255.0,
                     Cr = tex(pic.chroma, tx, ty, 1) * s - 128 / 255.0;
        // 255 / 219, the stretch of video-range luma to full range: white at code 235 gives (235 -
        // 16) / 255 * 1.1643836 = 1.
        const double kc = 1.1643836;
        double rgb[3];
        if (bt2020) {
            rgb[0] = kc * Y + 1.6786741 * Cr, rgb[1] = kc * Y - 0.1873261 * Cb - 0.6504243 * Cr, rgb[2] = kc * Y + 2.1417723 * Cb;
        } else {
            rgb[0] = kc * Y + 1.7927411 * Cr, rgb[1] = kc * Y - 0.2132486 * Cb - 0.5329093 * Cr, rgb[2] = kc * Y + 2.1124017 * Cb;
        }
        if (lut) {
            const uint32_t n = lut->size;
            double p[3], w[3];
            uint32_t i0[3], i1[3];
            for (int k = 0; k < 3; ++k) {
                // The colour is clamped before the lookup, so values outside 0 to 1 use the cube's
                // outer face. With n = 5 a value of 0.6 lies at 2.4: nodes 2 and 3, weight 0.4.
                p[k] = std::clamp(rgb[k], 0.0, 1.0) * (n - 1);
                i0[k] = std::min(uint32_t(std::floor(p[k])), n - 1);
                // At exactly 1.0 the lower node is already the last one, so the upper is held
                // there too, and its weight is 0.
                i1[k] = std::min(i0[k] + 1, n - 1);
                w[k] = p[k] - std::floor(p[k]);
            }
            double out[3] = {0, 0, 0};
            // The three bits of `corner` choose the lower or upper node for red, green and blue.
            // The eight weights are products of the axis weights and add up to 1.
            for (int corner = 0; corner < 8; ++corner) {
                const uint32_t r = corner & 1 ? i1[0] : i0[0], g = corner & 2 ? i1[1] : i0[1], b = corner & 4 ? i1[2] : i0[2];
                const double wt = (corner & 1 ? w[0] : 1 - w[0]) * (corner & 2 ? w[1] : 1 - w[1]) * (corner & 4 ? w[2] : 1 - w[2]);
                // Red runs fastest and blue slowest, with four floats per entry: for n = 2, node
                // (1, 0, 1) is entry 1 + 0 + 4 = 5 and starts at float 20.
                for (int c = 0; c < 3; ++c) out[c] += wt * lut->data[(r + n * g + n * n * b) * 4 + c];
            }
            for (int c = 0; c < 3; ++c) rgb[c] = out[c];
        }
        std::array<int, 3> bgr;
        // The index 2 - c turns RGB into the target's BGR. The LUT can yield values outside 0 to
        // 1, hence a second clamp after the lookup.
        for (int c = 0; c < 3; ++c) bgr[2 - c] = int(std::lround(std::clamp(rgb[c], 0.0, 1.0) * 255));
        return bgr;
    }
};

TEST(WallCompositor, RandomLayoutsAgreeWithASlowF64Reference) {
    std::mt19937 rng(62);
    CpuRenderer r;  // one renderer for every round: nothing of a round's geometry may stick
    // The engine's sequence is fixed by the standard but the distribution's arithmetic is not, so
    // another standard library may draw other geometry from the same seed. The order of the calls
    // matters too: a new draw shifts all values after it.
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    int worst = 0;
    size_t compared = 0;
    for (int round = 0; round < 12; ++round) {
        const bool ten = round % 2;
        // Widths are 16 to 30 and heights 10 to 20, always even, as the chroma planes need whole
        // halves.
        const uint32_t w = 16 + 2 * (rng() % 8), h = 10 + 2 * (rng() % 6);
        std::vector<uint8_t> y8(w * h), c8(w * h / 2);
        std::vector<uint16_t> y16(w * h), c16(w * h);
        for (auto& v : y8) v = uint8_t(16 + rng() % 220);
        for (auto& v : c8) v = uint8_t(16 + rng() % 225);
        // 10-bit codes 64 to 940 in the upper bits of 16-bit samples, the same video range as 16
        // to 235 in 8 bits; chroma on the next line reaches 960.
        for (auto& v : y16) v = uint16_t((64 + rng() % 877) << 6);
        for (auto& v : c16) v = uint16_t((64 + rng() % 897) << 6);
        // Odd rounds are 10-bit and even ones 8-bit. The remainder by 4 then gives each depth both
        // matrices: rounds 1, 5 and 9 and rounds 2, 6 and 10 are BT.2020.
        Picture pic = ten ? Picture{PixelFormat::P210, {y16.data(), w, h, w * 2, 1, true}, {c16.data(), w / 2, h, w * 2, 2, true}, round % 4 == 1}
                          : Picture{PixelFormat::Nv12, {y8.data(), w, h, w, 1, false}, {c8.data(), w / 2, h / 2, w, 2, false}, round % 4 == 2};
        lut::CubeLut cube = lut::identity_cube(2 + rng() % 4);
        // Disturbs each node of an identity cube on its own and lets values reach -0.1 and 1.1, so
        // the clamp after the lookup is tested as well.
        for (float& v : cube.data) v = std::clamp(v + float(uni(-0.2, 0.2)), -0.1f, 1.1f);
        const uint16_t rotation = uint16_t(90 * (rng() % 4));
        const float zoom = float(uni(1, 2.5));
        const CellMapping mapping = round % 3 == 0 ? CellMapping{NoMapping{}}
                                    : round % 3 == 1 ? CellMapping{AskMapping{{uni(100, 300), uni(-100, 100), uni(-100, 100), uni(-10, 10)}, uni(0.5, 2.5), zoom}}
                                                     : CellMapping{reframe::UvMatrix{{0.6f, 0.1f, 0.2f, -0.05f, 0.7f, 0.1f}}};
        // The ranges keep the cell inside the 64 x 40 canvas: at most 20 + 40 = 60 across and 10 +
        // 30 = 40 down. The fractions test the snapping to pixels.
        const double cw = uni(10, 40), ch = uni(10, 30), cx = uni(0, 20), cy = uni(0, 10);
        Canvas out(64, 40);
        const bool use_lut = round % 4 != 3;
        ASSERT_EQ(r.render_into(out.t, grid(64, 40, {{cx, cy, cw, ch}}), {CellFrame{pic, zoom, rotation}}, {use_lut ? &cube : nullptr}, 1,
                                {mapping}, std::nullopt).drawn, 1u);
        // The pass's box and uniforms.
        const layout::Layout l = grid(64, 40, {{cx, cy, cw, ch}});
        // The picture is fitted into the cell's pixel rectangle, not into the fractional one it
        // was given as, so the box below starts from these numbers.
        const layout::PxRect cell = l.cell_px(0, 1);
        const bool swap = rotation == 90 || rotation == 270;
        const double dw = swap ? h : w, dh = swap ? w : h;
        // The colour rows stay empty and the LUT switch 0, because SlowRef has its own matrix
        // constants and gets the LUT as a pointer.
        render::CellUniforms u{{}, {}, {}, {ten ? render::kScale10 : render::kScale8, float(rotation / 90), zoom, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
        double bx, by, bw, bh;
        if (const auto* ask = std::get_if<AskMapping>(&mapping)) {
            const auto m = reframe::uv_map(ask->ask, dw / dh, ask->frame_aspect, ask->zoom);
            u.uv_x = {m.m[0], m.m[1], m.m[2], 1}, u.uv_y = {m.m[3], m.m[4], m.m[5], 0}, u.params[2] = 1;
            bh = std::min(cell.width / ask->frame_aspect, double(cell.height)), bw = ask->frame_aspect * bh;
        } else if (const auto* m = std::get_if<reframe::UvMatrix>(&mapping)) {
            u.uv_x = {m->m[0], m->m[1], m->m[2], 1}, u.uv_y = {m->m[3], m->m[4], m->m[5], 0}, u.params[2] = 1;
            bw = cell.width, bh = cell.height;
        } else {
            const double k = std::min(cell.width / dw, cell.height / dh);
            bw = dw * k, bh = dh * k;
        }
        bx = cell.x + (cell.width - bw) / 2, by = cell.y + (cell.height - bh) / 2;
        const double x0 = std::round(bx), y0 = std::round(by), x1 = std::round(bx + bw), y1 = std::round(by + bh);
        for (uint32_t py = cell.y; py < cell.y + cell.height; ++py)
            for (uint32_t px = cell.x; px < cell.x + cell.width; ++px) {
                const double ccx = px + 0.5, ccy = py + 0.5;
                if (ccx < x0 || ccx >= x1 || ccy < y0 || ccy >= y1) continue;
                const auto want = SlowRef::pixel((ccx - x0) / (x1 - x0), (ccy - y0) / (y1 - y0), u, pic, use_lut ? &cube : nullptr, pic.bt2020);
                // One step of tolerance on the result covers the difference between the float path
                // and this double one, including values that fall on either side of a rounding
                // boundary.
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(want[c] - int(out.at(px, py)[c])));
                ++compared;
            }
    }
    EXPECT_GT(compared, 1000u);
    EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace video::compositor

namespace video::compositor {
namespace {

// A clip remuxed with rotate=90: the wall's quarter turn of its stored picture matches
// ffmpeg's autorotated decode (bar interiors within 1 LSB).
TEST(WallCompositor, RotatedRemuxMatchesFfmpegAutorotation) {
    engine::test::TempDir dir;
    const auto clip = dir / "bars.mp4", turned = dir / "turned.mp4", nv12 = dir / "raw.nv12", ref = dir / "ref.bgra";
    // Takes the arguments by value so it can put the common ones in front without touching the
    // caller's list.
    auto ffmpeg = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
        return engine::test::run(args);
    };
    // Encoded losslessly (qp 0), so the codec adds no error of its own to the comparison.
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "smptehdbars=size=128x72:duration=0.04", "-frames:v", "1", "-pix_fmt", "yuv420p",
                      "-c:v", "libx264", "-qp", "0", clip.string()}), 0);
    // Copies the stream and changes only the rotation tag; the stored picture remains 128 x 72.
    ASSERT_EQ(ffmpeg({"-i", clip.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", turned.string()}), 0);
    // The option must stand before the input it applies to. It yields the stored, unturned picture
    // for the compositor, while the next command lets ffmpeg turn the same clip for the reference.
    ASSERT_EQ(ffmpeg({"-noautorotate", "-i", turned.string(), "-frames:v", "1", "-pix_fmt", "nv12", "-f", "rawvideo", nv12.string()}), 0);
    ASSERT_EQ(ffmpeg({"-i", turned.string(), "-frames:v", "1", "-vf",
                      "scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int,format=bgra",
                      "-f", "rawvideo", ref.string()}), 0);
    const std::string src = engine::test::read_file(nv12), want = engine::test::read_file(ref);
    ASSERT_EQ(src.size(), 128u * 72 * 3 / 2);
    ASSERT_EQ(want.size(), 72u * 128 * 4);  // turned: 72 wide, 128 high
    const Picture pic{PixelFormat::Nv12, {src.data(), 128, 72, 128, 1, false}, {src.data() + 128 * 72, 64, 36, 128, 2, false}, false};
    Canvas out(72, 128);
    CpuRenderer r;
    // The stored 128 x 72 picture turned by 90 is 72 x 128 and fills the canvas at scale 1, so
    // both pictures line up pixel for pixel.
    ASSERT_EQ(r.render_into(out.t, grid(72, 128, {{0, 0, 72, 128}}), {CellFrame{pic, 1, 90}}, {}, 1, {}, std::nullopt).drawn, 1u);
    const auto [worst, compared] = worst_in_flat_areas(out, want);
    EXPECT_GT(compared, 72u * 128 / 3);
    EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace video::compositor

#include "platform/compositor/rows.h"

namespace video::compositor {
namespace {

// The row path converts samples without a division; every 8-bit code and every 16-bit sample,
// in one- and two-channel planes, reads as the kernel's texel.
TEST(WallCompositor, LineConversionEqualsTheKernelForEveryCode) {
    std::vector<uint16_t> samples(65536 * 2);
    for (uint32_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(i * 7919u);  // a permutation of each half
    std::vector<uint8_t> codes(512);
    // 37 is odd, so each run of 256 entries holds every code once. In the two-channel plane the
    // first channel gets the even codes and the second the odd ones.
    for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(i * 37u);
    const render::Plane planes[] = {{codes.data(), 512, 1, 512, 1, false}, {codes.data(), 256, 1, 512, 2, false},
                                    {samples.data(), 131072, 1, 262144, 1, true}, {samples.data(), 65536, 1, 262144, 2, true}};
    for (const render::Plane& p : planes) {
        // The cache remembers its lines by one number per slot, with no note of the plane, so each
        // plane gets a cache of its own.
        rows::LineCache cache;
        cache.reset();
        const float* line = cache.line(p, 0, 0, p.width - 1, false, 0);
        size_t differ = 0;
        // The second channel starts one full width after the first, since the range 0 to width - 1
        // is inclusive. The values are compared as exact floats, with no tolerance.
        for (uint32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < p.channels; ++c) differ += line[x + size_t(c) * p.width] != p.texel(x, 0, c);
        EXPECT_EQ(differ, 0u) << int(p.channels) << (p.sixteen ? " x 16 bit" : " x 8 bit");
    }
}

// The overlay drawn by rows and spans is the navigator kernel's, pixel by pixel, blended as
// premultiplied colour over the wall: every quarter turn (letterboxed and pillarboxed), with
// and without a LUT, at full and partial alpha, in one band and in four, for a slanted window
// reaching past the picture with one corner doubled.
TEST(WallCompositor, NavigatorEqualsTheKernelPerPixel) {
    std::vector<uint8_t> planes(40 * 24 * 3 / 2);
    uint32_t seed = 11;
    for (auto& b : planes) b = static_cast<uint8_t>(16 + (seed = seed * 1103515245u + 12345u) % 220);
    const Picture pic{PixelFormat::Nv12, {planes.data(), 40, 24, 40, 1, false}, {planes.data() + 40 * 24, 20, 12, 40, 2, false}, false};
    lut::CubeLut cube = lut::identity_cube(5);
    for (size_t i = 0; i < cube.data.size(); i += 4) cube.data[i] = cube.data[i] * cube.data[i];
    const auto l = grid(100, 60, {{0, 0, 100, 60}});
    const std::vector<CellMapping> mappings{AskMapping{{150, 0, 0, 0}, 100.0 / 60.0, 1}};  // the box fills the cell
    for (const lut::CubeLut* lut : std::initializer_list<const lut::CubeLut*>{&cube, nullptr})
    for (const uint16_t rotation : {0, 90, 180, 270})
    for (const double alpha : {1.0, 0.6})
    for (const unsigned threads : {1u, 4u}) {
        // At scale 2 the overlay is 122 x 80 pixels at (21, 16); the half unit in 10.5 becomes a
        // whole pixel.
        const navigator::Visual v{{{{0.1, 0.3}, {0.7, -0.2}, {1.2, 0.6}, {1.2, 0.6}}}, {10.5, 8, 61, 40}, alpha};
        const std::vector<std::optional<CellFrame>> frames{CellFrame{pic, 1, rotation}};
        Canvas want(200, 120), out(200, 120);
        CpuRenderer r(threads);
        // The expected picture starts as the wall without the overlay, and the loop below blends
        // the kernel's result over it.
        r.render_into(want.t, l, frames, {lut}, 2, mappings, std::nullopt);
        bool drawn = false;
        r.render_into(out.t, l, frames, {lut}, 2, mappings, std::nullopt, std::pair{v, size_t{0}}, &drawn);
        ASSERT_TRUE(drawn);
        // The kernel's block as the pass lays it out.
        const layout::PxRect n = l.rect_px(v.rect_css, 2);
        const bool swap = rotation == 90 || rotation == 270;
        // Upright, the scale is min(122/40, 80/24) = 3.05, which leaves bars above and below;
        // turned, min(122/24, 80/40) = 2 gives a 48-wide picture with bars at the sides, from x =
        // 58 to 106.
        const double dw = swap ? 24 : 40, dh = swap ? 40 : 24, k = std::min(n.width / dw, n.height / dh);
        const double fx0 = std::round(n.x + (n.width - dw * k) / 2), fx1 = std::round(n.x + (n.width + dw * k) / 2);
        const double fy0 = std::round(n.y + (n.height - dh * k) / 2), fy1 = std::round(n.y + (n.height + dh * k) / 2);
        render::Navigator block{};
        block.cell = {render::kBt709.k_r, render::kBt709.k_g, render::kBt709.k_b,
                      {render::kScale8, float(rotation / 90), 1, lut ? 1.0f : 0.0f}, {1, 0, 0, 0}, {0, 1, 0, 0}};
        // The picture's box as fractions of the overlay: in the turned case it starts at (58 - 21)
        // / 122 = 0.303 and is 48 / 122 = 0.393 wide.
        block.fit = {float((fx0 - n.x) / n.width), float((fy0 - n.y) / n.height), float((fx1 - fx0) / n.width),
                     float((fy1 - fy0) / n.height)};
        block.polygon01 = {0.1f, 0.3f, 0.7f, -0.2f};
        block.polygon23 = {1.2f, 0.6f, 1.2f, 0.6f};
        block.params = {float(alpha), float(n.width), float(n.height), 2};
        size_t strokes = 0;
        for (uint32_t y = n.y; y < n.y + n.height; ++y)
            for (uint32_t x = n.x; x < n.x + n.width; ++x) {
                const render::float4 c = render::navigator_fragment(
                    {float((x + 0.5 - n.x) / n.width), float((y + 0.5 - n.y) / n.height)}, block, pic.luma, pic.chroma,
                    lut ? *lut : cube);
                uint8_t* px = &want.px[(size_t{y} * 200 + x) * 4];
                // Counts pixels whose three colours all equal alpha, which is white in
                // premultiplied form, to prove that the outlines are part of what is compared.
                strokes += c[0] == c[3] && c[1] == c[3] && c[2] == c[3];
                const float src[4] = {c[2], c[1], c[0], c[3]};
                // The source colour already contains alpha, so only the wall is scaled: white at
                // alpha 0.6 over 100 gives 0.6 + 0.392 * 0.4 = 0.757, which is 193. The cap holds
                // back sums just above 1.
                for (int ch = 0; ch < 4; ++ch)
                    px[ch] = uint8_t(std::lrintf(std::fmin(src[ch] + px[ch] / 255.0f * (1 - c[3]), 1.0f) * 255.0f));
            }
        EXPECT_GT(strokes, 1000u);
        size_t differ = 0;
        // Compares the whole canvas with alpha, so paint outside the overlay's rectangle counts as
        // a difference too.
        for (size_t i = 0; i < want.px.size(); ++i) differ += want.px[i] != out.px[i];
        EXPECT_EQ(differ, 0u) << rotation << " alpha " << alpha << " LUT " << (lut != nullptr) << " threads " << threads;
    }
}

// Row bands: a large pass with overlapping cells, holes, turns and the navigator is the same in
// one band and in four, and leaves no pixel of the old picture uncleared.
TEST(WallCompositor, BandsDrawTheSamePicture) {
    std::vector<uint8_t> planes(64 * 36 * 3 / 2);
    uint32_t seed = 9;
    for (auto& b : planes) b = static_cast<uint8_t>(16 + (seed = seed * 1103515245u + 12345u) % 220);
    const Picture pic{PixelFormat::Nv12, {planes.data(), 64, 36, 64, 1, false}, {planes.data() + 64 * 36, 32, 18, 64, 2, false}, false};
    // The first two cells overlap at x 150 to 250, y 100 to 160, so the result depends on paint
    // order, which must hold within each band.
    const auto l = grid(400, 300, {{0, 0, 250, 160}, {150, 100, 250, 200}, {20, 180, 120, 110}, {300, 0, 100, 90}},
                        {{60, 40, 40, 30}, {200, 150, 30, 120}});
    const std::vector<std::optional<CellFrame>> frames{CellFrame{pic}, CellFrame{pic, 1.5f, 90}, CellFrame{pic, 1, 180},
                                                       CellFrame{pic, 1, 270}};
    lut::CubeLut cube = lut::identity_cube(4);
    for (size_t i = 0; i < cube.data.size(); i += 4) cube.data[i + 1] = 1 - cube.data[i + 1];
    const std::vector<CellMapping> mappings{NoMapping{}, NoMapping{}, AskMapping{{130, 10, -5, 3}, 1.0, 1}, NoMapping{}};
    const navigator::Visual v{{{{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}}}, {160, 20, 80, 50}, 0.75};
    Canvas one(400, 300), four(400, 300);
    CpuRenderer r1(1), r4(4);
    bool d1 = false, d4 = false;
    // The LUT list is shorter than the cell list; cells past its end are drawn without one.
    EXPECT_EQ(r1.render_into(one.t, l, frames, {nullptr, &cube}, 1, mappings, std::nullopt, std::pair{v, size_t{0}}, &d1).drawn, 4u);
    EXPECT_EQ(r4.render_into(four.t, l, frames, {nullptr, &cube}, 1, mappings, std::nullopt, std::pair{v, size_t{0}}, &d4).drawn, 4u);
    EXPECT_TRUE(d1);
    EXPECT_EQ(d4, d1);
    EXPECT_EQ(one.px, four.px);
    size_t stale = 0;
    // Alpha 191 is allowed because an overlay at 0.75 over a clear pixel gives 0.75 * 255 =
    // 191.25. A pixel left at the canvas's initial 7 counts as stale.
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x) stale += four.alpha(x, y) != 0 && four.alpha(x, y) != 255 && four.alpha(x, y) != 191;
    EXPECT_EQ(stale, 0u);
    // The turned picture in the second cell has scale min(250/36, 200/64) = 3.125, so it is 112.5
    // wide and covers x 219 to 331. Column 275 is inside it and column 399 is not.
    EXPECT_EQ(four.alpha(275, 250), 255);
    EXPECT_EQ(four.alpha(70, 50), 0);    // a hole
    EXPECT_EQ(four.alpha(399, 299), 0);  // right of the turned cell's picture box
    // Export passes are opaque black wherever nothing is drawn.
    EXPECT_EQ(r4.render_export(four.t, CellFrame{pic}, nullptr, std::nullopt, {0.5f, 0.5f}, {2, 2}), std::nullopt);
    // A crop twice the size of the picture shows it at half size in the middle, so the corner lies
    // outside it.
    EXPECT_EQ(four.alpha(0, 0), 255);
    EXPECT_EQ(four.grey(0, 0), 0);
}

}  // namespace
}  // namespace video::compositor

extern "C" {
#include <libavutil/frame.h>
}

namespace video::compositor {
namespace {

// Live passes: LUTs by key from the set (cached on first use, forgotten once the set drops
// them), presentation, and one report to the navigator's completion when a cell was drawn.
TEST(WallCompositor, LivePassLutsAndCompletion) {
    Halves src(32, 18);
    CpuRenderer r;
    Canvas c(64, 18);
    const auto l = grid(64, 18, {{0, 0, 32, 18}, {32, 0, 32, 18}});
    auto inverted = std::make_shared<lut::CubeLut>(lut::identity_cube(2));
    // Skips the fourth float of each entry, which is not a colour. With two nodes an axis, the
    // inverted cube turns black into white and back.
    for (size_t i = 0; i < inverted->data.size(); ++i)
        if (i % 4 != 3) inverted->data[i] = 1 - inverted->data[i];
    const lut::LutKey a{"a", 0}, b{"b", 0}, missing{"c", 1};
    const std::vector<std::optional<CellFrame>> frames{CellFrame{src.pic}, CellFrame{src.pic}};
    int presents = 0;
    std::vector<PassReport> reports;
    // Counts the call and returns true through the comma operator.
    auto present = [&] { return ++presents, true; };
    auto completion = [&](const PassReport& p) { reports.push_back(p); };
    LutSet set{{a, inverted}, {b, inverted}};
    EXPECT_EQ(r.render_live(c.t, present, l, frames, {a, missing}, 1, set, {}, std::nullopt, completion).drawn, 2u);
    EXPECT_EQ(c.grey(1, 9), 255);   // black through the inverting LUT
    EXPECT_EQ(c.grey(33, 9), 0);    // a key the set lacks: no LUT
    // Only the LUT that a cell used is cached: `b` is in the set but no cell asked for it, and the
    // missing key leaves no entry.
    EXPECT_EQ(r.cached_luts(), 1u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (PassReport{false, true, true, true}));
    // The set no longer holds a: the cached LUT is forgotten and the cell drawn without it.
    EXPECT_EQ(r.render_live(c.t, nullptr, l, frames, {a}, 1, {{b, inverted}}, {}, std::nullopt, completion).drawn, 2u);
    EXPECT_EQ(r.cached_luts(), 0u);
    EXPECT_EQ(c.grey(1, 9), 0);
    // The second flag is false here because no present function was given; in the other two
    // reported passes it is true.
    EXPECT_EQ(reports.back(), (PassReport{false, false, true, true}));
    // The overlay drawn is reported; a pass that draws no cell presents but reports nothing.
    const navigator::Visual v{{{{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}}}, {4, 2, 16, 9}, 1.0};
    r.render_live(c.t, present, l, frames, {}, 1, set, {}, std::pair{v, size_t{0}}, completion);
    EXPECT_EQ(reports.back(), (PassReport{true, true, true, true}));
    const size_t before = reports.size();
    // Without frames no cell is drawn, so the overlay has nothing to report. Present is still
    // called, which makes three calls in all, the second pass having had none.
    r.render_live(c.t, present, l, {}, {}, 1, set, {}, std::pair{v, size_t{0}}, completion);
    EXPECT_EQ(reports.size(), before);
    EXPECT_EQ(presents, 3);
}

// Pictures over decoded pixel buffers: the planes of "420v" and "x422" buffers, the BT.2020
// tag in either form; other buffers fail the cell.
TEST(WallCompositor, PixelBufferPictures) {
    auto make = [](AVPixelFormat format, uint32_t fourcc, AVColorSpace space) {
        AVFrame* f = av_frame_alloc();
        // Format, size and colour space go in first, since av_frame_get_buffer reads the format
        // and size to lay out the planes.
        f->format = format, f->width = 32, f->height = 18, f->colorspace = space;
        EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
        const bool ten = format == AV_PIX_FMT_P210LE;
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 32; ++x) {
                const unsigned code = x >= 16 ? 235 : 16;
                // The line size is in bytes, so the row offset is added to the byte pointer before
                // the cast to 16-bit samples.
                if (ten)
                    reinterpret_cast<uint16_t*>(f->data[0] + y * f->linesize[0])[x] = uint16_t(code << 8);
                else
                    f->data[0][y * f->linesize[0] + x] = uint8_t(code);
            }
        // The grey format has no second plane, so its chroma loop runs zero times and does not
        // touch a null pointer.
        const int chroma_rows = f->data[1] ? (ten ? 18 : 9) : 0;
        for (int y = 0; y < chroma_rows; ++y)
            for (int x = 0; x < 32; ++x) {  // 16 CbCr pairs: 32 samples of 128
                if (ten)
                    reinterpret_cast<uint16_t*>(f->data[1] + y * f->linesize[1])[x] = uint16_t(128 << 8);
                else
                    f->data[1][y * f->linesize[1] + x] = 128;
            }
        return std::make_shared<const media::Frame>(f, fourcc, false);
    };
    // True means BT.2020. A missing buffer and all other colour spaces, the unspecified one
    // included, come out as false.
    EXPECT_FALSE(matrix_of(nullptr));
    EXPECT_TRUE(matrix_of(make(AV_PIX_FMT_NV12, media::kFourcc420v, AVCOL_SPC_BT2020_NCL)));
    EXPECT_TRUE(matrix_of(make(AV_PIX_FMT_NV12, media::kFourcc420v, AVCOL_SPC_BT2020_CL)));
    for (AVColorSpace other : {AVCOL_SPC_BT709, AVCOL_SPC_SMPTE170M, AVCOL_SPC_UNSPECIFIED})
        EXPECT_FALSE(matrix_of(make(AV_PIX_FMT_NV12, media::kFourcc420v, other)));
    CpuRenderer r;
    for (auto [format, fourcc] : {std::pair{AV_PIX_FMT_NV12, media::kFourcc420v}, std::pair{AV_PIX_FMT_P210LE, media::kFourccX422}}) {
        Canvas c(32, 18);
        const CellFrame f = CellFrame::of(make(format, fourcc, AVCOL_SPC_BT709));
        EXPECT_EQ(f.picture.format, fourcc == media::kFourccX422 ? PixelFormat::P210 : PixelFormat::Nv12);
        ASSERT_EQ(r.render_into(c.t, grid(32, 18, {{0, 0, 32, 18}}), {f}, {}, 1, {}, std::nullopt).drawn, 1u);
        EXPECT_EQ(c.grey(2, 9), 0);
        EXPECT_EQ(c.grey(29, 9), 255);
    }
    Canvas c(32, 18);
    // Two ways to fail: the first buffer has the expected code but no chroma plane, the second has
    // the right planes under another code. Both must land in the last count, not among the
    // skipped.
    const CellFrame planar = CellFrame::of(make(AV_PIX_FMT_GRAY8, media::kFourcc420v, AVCOL_SPC_BT709));
    const CellFrame foreign = CellFrame::of(make(AV_PIX_FMT_NV12, 0x79757632, AVCOL_SPC_BT709));
    EXPECT_EQ(r.render_into(c.t, grid(32, 18, {{0, 0, 16, 18}, {16, 0, 16, 18}}), {planar, foreign}, {}, 1, {}, std::nullopt),
              (PaintCounts{0, 0, 0, 2}));
}

}  // namespace
}  // namespace video::compositor

// Allocations counted while a pass runs (not in the sanitizer builds, which bring their own
// allocator).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Both variables are atomic because the pass under test has four threads, and any of them may
// allocate while the count is on.
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC, seeing operator new inlined, takes free for a
// mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    if (counting.load()) ++allocations;
    // malloc(0) may return null, which would look like a failed allocation, while operator new
    // must return a real pointer for size 0. Asking for one byte avoids that.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, so that whichever the compiler picks
// hands the memory back to free.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace video::compositor {
namespace {

// Once a wall has been drawn, drawing it again allocates nothing: row bands, holes, pieces,
// LUTs, turned and upright cells, the navigator.
TEST(WallCompositor, ASecondPassAllocatesNothing) {
    std::vector<uint8_t> planes(64 * 36 * 3 / 2, 128);
    const Picture pic{PixelFormat::Nv12, {planes.data(), 64, 36, 64, 1, false}, {planes.data() + 64 * 36, 32, 18, 64, 2, false}, false};
    // The hole from (180, 130) to (220, 170) lies over the point (200, 150) where the four cells
    // meet, so each of them loses a corner and is drawn in pieces.
    const auto l = grid(400, 300, {{0, 0, 200, 150}, {200, 0, 200, 150}, {0, 150, 200, 150}, {200, 150, 200, 150}},
                        {{180, 130, 40, 40}});
    const std::vector<std::optional<CellFrame>> frames{CellFrame{pic}, CellFrame{pic, 1, 90}, CellFrame{pic}, CellFrame{pic, 2, 0}};
    const std::vector<CellMapping> mappings{NoMapping{}, NoMapping{}, AskMapping{{130, 10, -5, 3}, 16.0 / 9.0, 1}, NoMapping{}};
    auto cube = std::make_shared<const lut::CubeLut>(lut::identity_cube(9));
    const LutSet set{{{"a", 0}, cube}};
    const std::vector<std::optional<lut::LutKey>> keys{lut::LutKey{"a", 0}, std::nullopt, lut::LutKey{"a", 0}};
    const navigator::Visual v{{{{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}}}, {20, 20, 80, 45}, 0.5};
    const auto nav = std::optional{std::pair{v, size_t{0}}};
    Canvas c(400, 300);
    CpuRenderer r(4);
    int reports = 0;
    auto completion = [&](const PassReport&) { ++reports; };
    // Converted to the callback type once, ahead of the count, so that the conversion is not
    // charged to the pass. The layout, keys and overlay are built beforehand for the same reason.
    const NavigatorCompletion report = completion;
    // The warm-up: buffers grow to their sizes and the LUT enters the cache here, so the second
    // pass must use the same arguments to reuse them.
    r.render_live(c.t, nullptr, l, frames, keys, 1, set, mappings, nav, report);
    counting = true;
    const PaintCounts counts = r.render_live(c.t, nullptr, l, frames, keys, 1, set, mappings, nav, report);
    // Counting stops before the first check, since the test macros may allocate on their own.
    counting = false;
    EXPECT_EQ(counts.drawn, 4u);
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(allocations.load(), 0u);
}

}  // namespace
}  // namespace video::compositor
#endif

namespace video::compositor {
namespace {

// Colour bars scaled into a cell larger and smaller than the picture, against swscale's
// bilinear scale with the same colour conversion, in BT.709 and BT.2020: enlarged, a PSNR of at
// least 40 dB; reduced, where swscale widens its filter and a sampler reads two taps, the bar
// interiors within 1 LSB.
TEST(WallCompositor, ScaledColourBarsMatchSwscale) {
    engine::test::TempDir dir;
    const uint32_t w = 192, h = 108;
    const auto nv12 = dir / "bars.nv12", bgra = dir / "bars.bgra";
    const std::string src = colour_bars_nv12(dir, w, h);
    ASSERT_EQ(src.size(), size_t{w} * h * 3 / 2);
    for (const char* matrix : {"bt709", "bt2020"})
        for (auto [cw, ch] : {std::pair{384u, 216u}, std::pair{128u, 72u}}) {
            ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "192x108", "-i",
                                         nv12.string(), "-vf",
                                         "scale=" + std::to_string(cw) + ":" + std::to_string(ch) + ":in_color_matrix=" + matrix +
                                             ":in_range=tv:out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int,format=bgra",
                                         "-f", "rawvideo", bgra.string()}),
                      0);
            const std::string ref = engine::test::read_file(bgra);
            ASSERT_EQ(ref.size(), size_t{cw} * ch * 4);
            // The final flag must follow the matrix named in the ffmpeg command, or the two
            // pictures are converted by different rules.
            const Picture pic{PixelFormat::Nv12, {src.data(), w, h, w, 1, false}, {src.data() + size_t{w} * h, w / 2, h / 2, w, 2, false},
                              std::string(matrix) == "bt2020"};
            Canvas out(cw, ch);
            CpuRenderer r;
            ASSERT_EQ(r.render_into(out.t, grid(cw, ch, {{0, 0, double(cw), double(ch)}}), {CellFrame{pic}}, {}, 1, {}, std::nullopt).drawn,
                      1u);
            if (cw > w) {
                double squares = 0;
                // Leaves out each fourth byte, alpha, so the mean is taken over three values per
                // pixel.
                for (size_t i = 0; i < ref.size(); ++i)
                    if (i % 4 != 3) squares += std::pow(double(out.px[i]) - double(uint8_t(ref[i])), 2);
                // 40 dB allows a mean square error of 65025 / 10000 = 6.5, about 2.5 steps per
                // value. Identical pictures divide by zero, which gives infinity and passes.
                const double psnr = 10 * std::log10(255.0 * 255.0 / (squares / (double(cw) * ch * 3)));
                EXPECT_GE(psnr, 40.0) << matrix;
                continue;
            }
            const auto [worst, compared] = worst_in_flat_areas(out, ref);
            // The bound is a quarter here, lower than in the unscaled test, and guards against an
            // empty comparison: at 128 x 72 at least 2304 pixels must be flat.
            EXPECT_GT(compared, size_t{cw} * ch / 4) << matrix;
            EXPECT_LE(worst, 1) << matrix;
        }
}

}  // namespace
}  // namespace video::compositor
