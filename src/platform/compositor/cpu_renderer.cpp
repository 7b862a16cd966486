#include "platform/compositor/cpu_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/render/holes.h"

namespace video::compositor {
namespace {

using layout::PxRect;

uint32_t sat_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

void clear(const Target& t, bool opaque) {
    for (uint32_t y = 0; y < t.height; ++y) {
        uint8_t* row = t.data + t.stride * y;
        if (!opaque) {
            std::memset(row, 0, size_t{t.width} * 4);
            continue;
        }
        for (uint32_t x = 0; x < t.width; ++x) {
            row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = 0;
            row[x * 4 + 3] = 255;
        }
    }
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lrintf(v * 255.0f)); }

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

// Draws the pixels whose centres lie in `piece` and in the viewport `vp`.
void draw_piece(const Target& t, const PxRect& piece, const Box& vp, const render::CellUniforms& u,
                const Picture& pic, const lut::CubeLut& lut) {
    // Pixel rows and columns whose centres fall in [vp.x, vp.x + vp.w), computed in f64 and
    // saturated, then intersected with the piece and the target.
    auto span = [](double origin, double size, uint32_t lo, uint32_t len, uint32_t limit) {
        const double first = std::ceil(origin - 0.5), last = std::ceil(origin + size - 0.5);
        uint32_t a = std::max(sat_u32(first), lo);
        const uint64_t hi_piece = uint64_t{lo} + len;
        uint32_t b = static_cast<uint32_t>(std::min<uint64_t>({hi_piece, limit, sat_u32(last)}));
        return std::pair{a, std::max(a, b)};
    };
    const auto [x0, x1] = span(vp.x, vp.w, piece.x, piece.width, t.width);
    const auto [y0, y1] = span(vp.y, vp.h, piece.y, piece.height, t.height);
    if (x0 >= x1 || y0 >= y1) return;
    auto store = [](uint8_t* px, const render::float3& rgb) {
        px[0] = to_byte(rgb[2]);
        px[1] = to_byte(rgb[1]);
        px[2] = to_byte(rgb[0]);
        px[3] = 255;
    };
    auto dx_of = [&](uint32_t x) { return static_cast<float>((x + 0.5 - vp.x) / vp.w); };
    auto dy_of = [&](uint32_t y) { return static_cast<float>((y + 0.5 - vp.y) / vp.h); };
    const bool axis_aligned = !(u.uv_x[3] > 0.5f) || (u.uv_x[1] == 0 && u.uv_y[0] == 0);
    if (!axis_aligned) {
        for (uint32_t y = y0; y < y1; ++y) {
            uint8_t* row = t.data + t.stride * y;
            const float dy = dy_of(y);
            for (uint32_t x = x0; x < x1; ++x)
                store(row + size_t{x} * 4, render::cell_rgb(render::cell_uv({dx_of(x), dy}, u), u, pic.luma, pic.chroma, lut));
        }
        return;
    }
    // Separable: each source coordinate follows one target axis (which one depends on the
    // quarter turn), so the sampling taps are computed once per column and once per row; the
    // arithmetic per pixel is the kernel's own, so the picture is the same bit for bit.
    const int q = static_cast<int>(u.params[1] + 0.5f) % 4;
    const bool swap = q == 1 || q == 3;
    using Taps = render::Plane::Taps;
    thread_local std::vector<Taps> col_l, col_c, row_l, row_c;
    col_l.resize(x1 - x0), col_c.resize(x1 - x0), row_l.resize(y1 - y0), row_c.resize(y1 - y0);
    const float dy_ref = dy_of(y0), dx_ref = dx_of(x0);
    for (uint32_t x = x0; x < x1; ++x) {
        const auto uv = render::cell_uv({dx_of(x), dy_ref}, u);
        const float c = swap ? uv[1] : uv[0];
        col_l[x - x0] = render::Plane::taps(c, swap ? pic.luma.height : pic.luma.width);
        col_c[x - x0] = render::Plane::taps(c, swap ? pic.chroma.height : pic.chroma.width);
    }
    for (uint32_t y = y0; y < y1; ++y) {
        const auto uv = render::cell_uv({dx_ref, dy_of(y)}, u);
        const float c = swap ? uv[0] : uv[1];
        row_l[y - y0] = render::Plane::taps(c, swap ? pic.luma.width : pic.luma.height);
        row_c[y - y0] = render::Plane::taps(c, swap ? pic.chroma.width : pic.chroma.height);
    }
    for (uint32_t y = y0; y < y1; ++y) {
        uint8_t* row = t.data + t.stride * y;
        const Taps& rl = row_l[y - y0];
        const Taps& rc = row_c[y - y0];
        for (uint32_t x = x0; x < x1; ++x) {
            const Taps& cl = col_l[x - x0];
            const Taps& cc = col_c[x - x0];
            const Taps& lx = swap ? rl : cl;
            const Taps& ly = swap ? cl : rl;
            const Taps& cx = swap ? rc : cc;
            const Taps& cy = swap ? cc : rc;
            store(row + size_t{x} * 4, render::ycc_rgb(pic.luma.bilinear(lx, ly, 0), pic.chroma.bilinear(cx, cy, 0),
                                                       pic.chroma.bilinear(cx, cy, 1), u, lut));
        }
    }
}

// The navigator overlay over its cell: the whole picture fitted into the overlay rectangle N,
// black bands, the outline, all at the visual's alpha, blended premultiplied over the wall.
bool draw_navigator(const Target& t, const layout::Layout& layout, double s, const std::vector<PxRect>& holes,
                    const navigator::Visual& v, const Box& box, double dw, double dh, const render::CellUniforms& u,
                    const Picture& pic, const lut::CubeLut& lut) {
    PxRect n = layout.rect_px(v.rect_css, s);
    n.x = std::min(n.x, t.width);
    n.width = std::min(n.width, t.width - n.x);
    n.y = std::min(n.y, t.height);
    n.height = std::min(n.height, t.height - n.y);
    if (n.width == 0 || n.height == 0 || dw == 0 || dh == 0) return false;
    const double k = std::min(n.width / dw, n.height / dh);
    const double fw = dw * k, fh = dh * k;
    const double ox = n.x + (n.width - fw) / 2, oy = n.y + (n.height - fh) / 2;
    const double fx0 = std::round(ox), fx1 = std::round(ox + fw), fy0 = std::round(oy), fy1 = std::round(oy + fh);
    const double sw = std::fmax(fx1 - fx0, 0.0), sh = std::fmax(fy1 - fy0, 0.0);
    const double offx = std::fmax(fx0 - n.x, 0.0), offy = std::fmax(fy0 - n.y, 0.0);
    const bool inside = n.x >= box.x && n.y >= box.y && n.x + double(n.width) <= box.x + box.w &&
                        n.y + double(n.height) <= box.y + box.h;
    if (!inside || sw == 0 || sh == 0) return false;
    const auto pieces = render::minus_holes(n, holes);
    if (pieces.empty() || !(pieces.front() == n)) return false;
    render::Navigator block{};
    block.cell = u;
    block.fit = {float(offx / n.width), float(offy / n.height), float(sw / n.width), float(sh / n.height)};
    block.polygon01 = {float(v.polygon[0][0]), float(v.polygon[0][1]), float(v.polygon[1][0]), float(v.polygon[1][1])};
    block.polygon23 = {float(v.polygon[2][0]), float(v.polygon[2][1]), float(v.polygon[3][0]), float(v.polygon[3][1])};
    block.params = {float(v.alpha), float(n.width), float(n.height), float(s)};
    for (uint32_t y = n.y; y < n.y + n.height; ++y) {
        uint8_t* row = t.data + t.stride * y;
        for (uint32_t x = n.x; x < n.x + n.width; ++x) {
            const render::float2 uv{float((x + 0.5 - n.x) / n.width), float((y + 0.5 - n.y) / n.height)};
            const render::float4 c = render::navigator_fragment(uv, block, pic.luma, pic.chroma, lut);
            uint8_t* px = row + size_t{x} * 4;
            const float keep = 1 - c[3];
            const float src[4] = {c[2], c[1], c[0], c[3]};  // BGRA
            for (int ch = 0; ch < 4; ++ch)
                px[ch] = to_byte(std::fmin(src[ch] + px[ch] / 255.0f * keep, 1.0f));
        }
    }
    return true;
}

}  // namespace

PaintCounts CpuRenderer::render_into(const Target& target, const layout::Layout& layout,
                                     const std::vector<std::optional<CellFrame>>& frames,
                                     const std::vector<const lut::CubeLut*>& luts, double scale,
                                     const std::vector<CellMapping>& mappings, const std::optional<PassOptions>& options,
                                     const std::optional<std::pair<navigator::Visual, size_t>>& navigator,
                                     bool* overlay_drawn) {
    clear(target, options.has_value());
    if (overlay_drawn) *overlay_drawn = false;
    const bool keep_nav = navigator && !options && navigator->first.alpha > 0 && navigator::valid_visual(navigator->first);
    struct NavCell {
        Box box;
        double dw = 0, dh = 0;
        render::CellUniforms u{};
        const Picture* pic = nullptr;
        const lut::CubeLut* lut = nullptr;
    };
    std::optional<NavCell> nav_cell;
    PaintCounts counts;
    const uint32_t W = target.width, H = target.height;
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    const std::vector<PxRect> holes = layout.holes_px(s);
    for (size_t i = 0; i < layout.cells.size(); ++i) {
        if (i >= frames.size() || !frames[i]) {
            ++counts.no_picture;
            continue;
        }
        const CellFrame& frame = *frames[i];
        PxRect cell = layout.rect_px(layout.cells[i].rect, s);
        cell.x = std::min(cell.x, W);
        cell.width = std::min(cell.width, W - cell.x);
        cell.y = std::min(cell.y, H);
        cell.height = std::min(cell.height, H - cell.y);
        if (cell.width == 0 || cell.height == 0) {
            ++counts.skipped;
            continue;
        }
        const Picture& pic = frame.picture;
        if (pic.format == PixelFormat::Other || !pic.luma.data || !pic.chroma.data) {
            ++counts.failed;
            continue;
        }
        const int q = frame.rotation == 90 ? 1 : frame.rotation == 180 ? 2 : frame.rotation == 270 ? 3 : 0;
        const bool swap = q == 1 || q == 3;
        const double dw = swap ? pic.luma.height : pic.luma.width, dh = swap ? pic.luma.width : pic.luma.height;
        const CellMapping& mapping = i < mappings.size() ? mappings[i] : CellMapping{NoMapping{}};
        Box box;
        reframe::UvMatrix m;
        bool mapped = true;
        float zoom = 1;
        if (const auto* ask = std::get_if<AskMapping>(&mapping)) {
            m = reframe::uv_map(ask->ask, dw / dh, ask->frame_aspect, ask->zoom);
            const double F = std::isfinite(ask->frame_aspect) && ask->frame_aspect > 0 ? ask->frame_aspect : reframe::kDefaultAspect;
            box.h = std::min(cell.width / F, static_cast<double>(cell.height));
            box.w = F * box.h;
            box.x = cell.x + (cell.width - box.w) / 2;
            box.y = cell.y + (cell.height - box.h) / 2;
        } else if (const auto* mat = std::get_if<reframe::UvMatrix>(&mapping)) {
            m = *mat;
            box = {double(cell.x), double(cell.y), double(cell.width), double(cell.height)};
        } else {
            if (dw == 0 || dh == 0) {
                ++counts.skipped;
                continue;
            }
            const double k = std::min(cell.width / dw, cell.height / dh);
            box = {cell.x + (cell.width - dw * k) / 2, cell.y + (cell.height - dh * k) / 2, dw * k, dh * k};
            mapped = false;
            zoom = frame.zoom;
        }
        const double bx0 = std::round(box.x), bx1 = std::round(box.x + box.w);
        const double by0 = std::round(box.y), by1 = std::round(box.y + box.h);
        const Box snapped{bx0, by0, std::fmax(bx1 - bx0, 0.0), std::fmax(by1 - by0, 0.0)};
        if (!(snapped.w >= 1 && snapped.h >= 1)) {
            ++counts.skipped;
            continue;
        }
        if (pic.luma.width == 0 || pic.luma.height == 0 || pic.chroma.width == 0 || pic.chroma.height == 0) {
            ++counts.failed;
            continue;
        }
        const std::vector<PxRect> pieces = render::minus_holes(cell, holes);
        if (pieces.empty()) {
            ++counts.skipped;
            continue;
        }
        const Box vp = options ? Box{options->x, options->y, options->width, options->height} : snapped;
        const render::KRows& k = pic.bt2020 ? render::kBt2020 : render::kBt709;
        const lut::CubeLut* lut = i < luts.size() ? luts[i] : nullptr;
        render::CellUniforms u{k.k_r, k.k_g, k.k_b,
                               {pic.format == PixelFormat::P210 ? render::kScale10 : render::kScale8, float(q), zoom, lut ? 1.0f : 0.0f},
                               {1, 0, 0, 0}, {0, 1, 0, 0}};
        if (mapped) {
            u.uv_x = {m.m[0], m.m[1], m.m[2], 1};
            u.uv_y = {m.m[3], m.m[4], m.m[5], 0};
        }
        for (const PxRect& piece : pieces) draw_piece(target, piece, vp, u, pic, lut ? *lut : identity_);
        ++counts.drawn;
        if (keep_nav && navigator->second == i) {
            render::CellUniforms nu = u;
            nu.params[2] = 1;
            nu.uv_x = {1, 0, 0, 0};
            nu.uv_y = {0, 1, 0, 0};
            nav_cell = NavCell{snapped, dw, dh, nu, &pic, lut ? lut : &identity_};
        }
    }
    if (nav_cell) {
        const bool drawn = draw_navigator(target, layout, s, holes, navigator->first, nav_cell->box, nav_cell->dw,
                                          nav_cell->dh, nav_cell->u, *nav_cell->pic, *nav_cell->lut);
        if (overlay_drawn) *overlay_drawn = drawn;
    }
    return counts;
}

std::optional<std::string> CpuRenderer::render_export(const Target& output, const std::optional<CellFrame>& frame,
                                                      const lut::CubeLut* lut, const std::optional<reframe::UvMatrix>& matrix,
                                                      render::float2 center, render::float2 crop) {
    // kCVReturnInvalidArgument, as the mapping of an unusable output answers.
    if (!output.data || output.width == 0 || output.height == 0) return "Cannot map render output to Metal: -6661";
    const double w = output.width, h = output.height;
    PassOptions vp{0, 0, w, h};
    std::optional<CellFrame> f = frame;
    if (!matrix) {
        const double z = f ? f->zoom : 1.0;
        const double ex = w * z / crop[0], ey = h * z / crop[1];
        vp = {w / 2 - ex * center[0], h / 2 - ey * center[1], ex, ey};
    }
    if (f) f->zoom = 1;
    layout::Layout one;
    one.cells = {{"export", "export", {0, 0, w, h}, layout::CellRole::Program}};
    one.view_rect = {0, 0, w, h};
    std::vector<CellMapping> mappings{matrix ? CellMapping{*matrix} : CellMapping{NoMapping{}}};
    const PaintCounts c = render_into(output, one, {f}, {lut}, 1.0, mappings, vp);
    if (c.skipped || c.failed) return "Cannot draw original frame into render output";
    return std::nullopt;
}

}  // namespace video::compositor
