// The wall's per-pixel work on the CPU: the cell kernel (YCbCr planes to RGB with the camera's
// 3D LUT, quarter turns, program zoom and the reframe matrix) and the navigator kernel (the
// whole source picture with the outline of the reframe window), with the uniform blocks laid
// out as a GPU port would read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "video/lut.h"

namespace video::render {

using float2 = std::array<float, 2>;
using float3 = std::array<float, 3>;
using float4 = std::array<float, 4>;

// The cell's constant block: six float4, no padding.
struct CellUniforms {
    float4 k_r;     // row giving red from (Y', Cb, Cr)
    float4 k_g;
    float4 k_b;
    float4 params;  // x sample scale, y quarter turns, z program zoom, w LUT flag (> 0.5 applies)
    float4 uv_x;    // (a, b, c) of the display-to-source matrix; w > 0.5 turns it on
    float4 uv_y;    // (d, e, f)
};
static_assert(sizeof(CellUniforms) == 96);

// The navigator's constant block.
struct Navigator {
    CellUniforms cell;
    float4 fit;        // origin and size of the fitted picture, as fractions of the overlay
    float4 polygon01;  // reframe window points 0 and 1 in displayed-picture coordinates
    float4 polygon23;  // points 2 and 3
    float4 params;     // x alpha, y/z overlay size in pixels, w outline thickness in pixels
};
static_assert(sizeof(Navigator) == 160);

// The YCbCr-to-RGB rows (video range) of BT.709 (also for BT.601 and untagged pictures) and
// BT.2020.
struct KRows {
    float4 k_r, k_g, k_b;
};
inline constexpr KRows kBt709{{1.1643836f, 0, 1.7927411f, 0}, {1.1643836f, -0.2132486f, -0.5329093f, 0}, {1.1643836f, 2.1124017f, 0, 0}};
inline constexpr KRows kBt2020{{1.1643836f, 0, 1.6786741f, 0}, {1.1643836f, -0.1873261f, -0.6504243f, 0}, {1.1643836f, 2.1417723f, 0, 0}};

// Sample scales: 8-bit codes read as code/255; 10-bit codes in the top bits of 16-bit samples
// read as sample/65535·(257/256) = code/1020, the same scale.
inline constexpr float kScale8 = 1.0f;
inline constexpr float kScale10 = 257.0f / 256.0f;

// One plane as a texture: `channels` interleaved unsigned samples per texel (1 luma, 2 CbCr),
// 8 or 16 bits, normalised by 255 or 65535.
struct Plane {
    const void* data = nullptr;
    uint32_t width = 0, height = 0;
    size_t stride = 0;  // bytes per row
    uint8_t channels = 1;
    bool sixteen = false;

    // The two texels and the weight of the second along one axis for a normalised coordinate.
    struct Taps {
        uint32_t a = 0, b = 0;
        float w = 0;
    };
    static Taps taps(float t, uint32_t size);

    float texel(uint32_t x, uint32_t y, int c) const;
    float bilinear(const Taps& x, const Taps& y, int c) const;
    // Bilinear at normalised (u, v) with clamp-to-edge addressing, as a GPU samples.
    float sample(float u, float v, int c) const { return bilinear(taps(u, width), taps(v, height), c); }
};

// Display coordinate d (0..1, top left origin) of the cell box to the source texture
// coordinate: program zoom about the centre, the reframe matrix when on, then the quarter turns.
float2 cell_uv(float2 d, const CellUniforms& u);
// Source rotation by q counter-clockwise quarter turns.
float2 quarter_turn(float2 d, int q);
// RGB in 0..1 of the source at `uv`: conversion, then the LUT when the flag is on, then clamp.
float3 cell_rgb(float2 uv, const CellUniforms& u, const Plane& luma, const Plane& chroma, const lut::CubeLut& lut);
// The RGB of sampled plane values (luma, Cb, Cr as read): the second half of `cell_rgb`.
float3 ycc_rgb(float luma, float cb, float cr, const CellUniforms& u, const lut::CubeLut& lut);
// Distance from p to the segment a-b (a point when the segment is shorter than 1e-4).
float navigator_edge_distance(float2 p, float2 a, float2 b);
// Premultiplied colour of the overlay at overlay coordinate uv.
float4 navigator_fragment(float2 uv, const Navigator& n, const Plane& luma, const Plane& chroma, const lut::CubeLut& lut);

}  // namespace video::render
