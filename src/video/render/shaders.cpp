/*
 * Computes single pixels on the CPU from YCbCr planes. A coordinate first goes through zoom,
 * optional matrix and quarter turn, then the planes are read bilinearly, converted by the three
 * matrix rows, optionally sent through the LUT and clamped. The navigator path reuses that colour
 * path for a fitted picture, then paints outlines over it and premultiplies by alpha. The
 * functions keep no state, so the result depends on the arguments and the plane and LUT memory
 * they point to.
 */
#include "video/render/shaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace video::render {
namespace {

float dot3(const float4& k, float a, float b, float c) { return k[0] * a + k[1] * b + k[2] * c; }
// With one NaN operand fmax returns the other, so NaN becomes 0 here and cannot reach the integer
// casts of the LUT lookup.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// Trilinear lookup of a LUT at normalised coordinates through the half-texel mapping:
// clamp(rgb)·(n-1)/n + 0.5/n samples at grid position clamp(rgb)·(n-1).
float3 lut_lookup(const lut::CubeLut& lut, float3 rgb) {
    const uint32_t n = lut.size;
    uint32_t i0[3], i1[3];
    float w[3];
    for (int k = 0; k < 3; ++k) {
        const float p = clamp01(rgb[k]) * static_cast<float>(n - 1);
        const float f = std::floor(p);
        // The last grid point is its own neighbour: with n = 33 an input of 1 gives p = 32, both
        // indexes 32 and weight 0.
        i0[k] = std::min(static_cast<uint32_t>(f), n - 1);
        i1[k] = std::min(i0[k] + 1, n - 1);
        w[k] = p - f;
    }
    const float* d = lut.data.data();
    // Red varies fastest, then green, then blue, with four floats per entry; the fourth is not
    // read.
    auto at = [&](uint32_t r, uint32_t g, uint32_t b, int c) { return d[(r + n * g + n * n * b) * 4 + static_cast<size_t>(c)]; };
    float3 out;
    for (int c = 0; c < 3; ++c) {
        const float c00 = at(i0[0], i0[1], i0[2], c) * (1 - w[0]) + at(i1[0], i0[1], i0[2], c) * w[0];
        const float c10 = at(i0[0], i1[1], i0[2], c) * (1 - w[0]) + at(i1[0], i1[1], i0[2], c) * w[0];
        const float c01 = at(i0[0], i0[1], i1[2], c) * (1 - w[0]) + at(i1[0], i0[1], i1[2], c) * w[0];
        const float c11 = at(i0[0], i1[1], i1[2], c) * (1 - w[0]) + at(i1[0], i1[1], i1[2], c) * w[0];
        out[c] = (c00 * (1 - w[1]) + c10 * w[1]) * (1 - w[2]) + (c01 * (1 - w[1]) + c11 * w[1]) * w[2];
    }
    return out;
}

float len2(float x, float y) { return std::sqrt(x * x + y * y); }

}  // namespace

float Plane::texel(uint32_t x, uint32_t y, int c) const {
    const auto* row = static_cast<const uint8_t*>(data) + stride * y;
    if (sixteen) {
        uint16_t s;
        // Copying the bytes avoids a uint16_t read from an address that may not be aligned for it.
        std::memcpy(&s, row + (size_t{x} * channels + static_cast<size_t>(c)) * 2, 2);
        return static_cast<float>(s) / 65535.0f;
    }
    return static_cast<float>(row[size_t{x} * channels + static_cast<size_t>(c)]) / 255.0f;
}

Plane::Taps Plane::taps(float t, uint32_t size) {
    // Texel centres sit at half steps: with size 4, t = 0.5 gives x = 1.5, so texels 1 and 2 at
    // weight 0.5. At t = 0 both indexes clamp to 0. The size must be at least 1, because size - 1
    // is unsigned.
    const float x = t * static_cast<float>(size) - 0.5f;
    const float f = std::floor(x);
    Taps out;
    out.w = x - f;
    const float hi = static_cast<float>(size - 1);
    // NaN coordinates fall on texel 0.
    out.a = static_cast<uint32_t>(std::fmin(std::fmax(f, 0.0f), hi));
    out.b = static_cast<uint32_t>(std::fmin(std::fmax(f + 1, 0.0f), hi));
    // A NaN or infinite coordinate leaves a NaN weight, which would spread through the blend.
    if (!std::isfinite(out.w)) out.w = 0;
    return out;
}

// Down each of the two columns first, then across: a row of pictures blends its two source
// rows once and then reads two taps per pixel.
float Plane::bilinear(const Taps& x, const Taps& y, int c) const {
    const float left = texel(x.a, y.a, c) * (1 - y.w) + texel(x.a, y.b, c) * y.w;
    const float right = texel(x.b, y.a, c) * (1 - y.w) + texel(x.b, y.b, c) * y.w;
    return left * (1 - x.w) + right * x.w;
}

float2 quarter_turn(float2 d, int q) {
    switch (q) {
        case 1: return {1 - d[1], d[0]};
        case 2: return {1 - d[0], 1 - d[1]};
        case 3: return {d[1], 1 - d[0]};
        default: return d;
    }
}

float2 cell_uv(float2 d, const CellUniforms& u) {
    // Zoom 2 maps 0..1 to 0.25..0.75, the middle half. The zoom must not be zero.
    d = {(d[0] - 0.5f) / u.params[2] + 0.5f, (d[1] - 0.5f) / u.params[2] + 0.5f};
    if (u.uv_x[3] > 0.5f)
        d = {u.uv_x[0] * d[0] + u.uv_x[1] * d[1] + u.uv_x[2], u.uv_y[0] * d[0] + u.uv_y[1] * d[1] + u.uv_y[2]};
    // Adding 0.5 before the cast rounds, so a turn count stored as 2.9999 still means 3.
    const int q = static_cast<int>(u.params[1] + 0.5f) % 4;
    return quarter_turn(d, q);
}

float3 cell_rgb(float2 uv, const CellUniforms& u, const Plane& luma, const Plane& chroma, const lut::CubeLut& lut) {
    return ycc_rgb(luma.sample(uv[0], uv[1], 0), chroma.sample(uv[0], uv[1], 0), chroma.sample(uv[0], uv[1], 1), u, lut);
}

float3 ycc_rgb(float luma, float cb_in, float cr_in, const CellUniforms& u, const lut::CubeLut& lut) {
    const float s = u.params[0];
    // The offsets are subtracted after scaling, on the 8-bit scale: luma code 16 gives 0, and code
    // 235 gives 219/255, which the 1.1643836 factor brings to 1.
    const float y = luma * s - 16.0f / 255.0f;
    const float cb = cb_in * s - 128.0f / 255.0f;
    const float cr = cr_in * s - 128.0f / 255.0f;
    float3 rgb{dot3(u.k_r, y, cb, cr), dot3(u.k_g, y, cb, cr), dot3(u.k_b, y, cb, cr)};
    if (u.params[3] > 0.5f) rgb = lut_lookup(lut, rgb);
    return {clamp01(rgb[0]), clamp01(rgb[1]), clamp01(rgb[2])};
}

float navigator_edge_distance(float2 p, float2 a, float2 b) {
    const float ex = b[0] - a[0], ey = b[1] - a[1];
    const float square = ex * ex + ey * ey;
    const float t = square > 1e-8f ? clamp01(((p[0] - a[0]) * ex + (p[1] - a[1]) * ey) / square) : 0.0f;
    return len2(p[0] - (a[0] + t * ex), p[1] - (a[1] + t * ey));
}

float4 navigator_fragment(float2 uv, const Navigator& n, const Plane& luma, const Plane& chroma, const lut::CubeLut& lut) {
    // Coordinates outside 0..1 fall beside the fitted picture and stay black.
    const float2 d{(uv[0] - n.fit[0]) / n.fit[2], (uv[1] - n.fit[1]) / n.fit[3]};
    float3 rgb{0, 0, 0};
    if (d[0] >= 0 && d[0] <= 1 && d[1] >= 0 && d[1] <= 1) {
        const int q = static_cast<int>(n.cell.params[1] + 0.5f) % 4;
        rgb = cell_rgb(quarter_turn(d, q), n.cell, luma, chroma, lut);
    }
    const float sx = n.params[1], sy = n.params[2], thickness = n.params[3];
    const float2 p{uv[0] * sx, uv[1] * sy};
    bool stroke = std::fmin(std::fmin(p[0], sx - p[0]), std::fmin(p[1], sy - p[1])) <= thickness;
    const float2 pts[4] = {{n.polygon01[0], n.polygon01[1]}, {n.polygon01[2], n.polygon01[3]},
                           {n.polygon23[0], n.polygon23[1]}, {n.polygon23[2], n.polygon23[3]}};
    // Corners are turned into overlay pixels before measuring, so the outline is equally thick in
    // both directions on an overlay that is not square.
    auto corner = [&](const float2& q) {
        return float2{(n.fit[0] + q[0] * n.fit[2]) * sx, (n.fit[1] + q[1] * n.fit[3]) * sy};
    };
    for (int i = 0; i < 4 && !stroke; ++i)
        stroke = navigator_edge_distance(p, corner(pts[i]), corner(pts[(i + 1) % 4])) <= thickness;
    if (stroke) rgb = {1, 1, 1};
    const float a = n.params[0];
    return {rgb[0] * a, rgb[1] * a, rgb[2] * a, a};
}

}  // namespace video::render
