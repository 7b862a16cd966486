// The compositor's fast path for axis-aligned maps (no reframe turn): every source coordinate
// follows one target axis, so the sampling taps are computed once per target column and once
// per target row, the two source lines a target row reads are converted to floats once (and,
// when they are source rows, blended into one line), and the pixels of a row are drawn eight at
// a time (AVX2 when the processor has it). The arithmetic per pixel is the cell kernel's own,
// in the same order, so the picture is the same bit for bit.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "video/lut.h"
#include "video/render/shaders.h"

namespace video::compositor::rows {

// The taps of a run of target pixels along one axis: the two source samples of each pixel,
// relative to `lo` (the first source sample any of them reads), and the weight of the second.
struct AxisTaps {
    std::vector<int32_t> a, b;
    std::vector<float> w;
    // The two taps as one pair in a line padded with a copy of its first and last values: b is
    // a or a + 1 (they meet only where the edge clamps them), so pair[i] names the padded
    // position whose value and the next one are the samples at a and b.
    std::vector<int32_t> pair;
    // Per group of eight pixels (from the first): the lowest pair position, and whether every
    // pair lies within the 8 (1) or 16 (2) padded values from there (0: neither); rel holds each
    // pixel's pair position less its group's lowest.
    std::vector<int32_t> base, rel;
    std::vector<uint8_t> window;
    // The same per group of sixteen, whose pairs may lie within 32 values (window16 1) or not.
    std::vector<int32_t> base16, rel16;
    std::vector<uint8_t> window16;
    uint32_t lo = 0, hi = 0;  // source samples lo..hi inclusive are read

    // Fills the taps of n coordinates given by `coord(i)` on an axis of `size` samples.
    template <class F>
    void fill(size_t n, uint32_t size, F&& coord) {
        a.resize(n), b.resize(n), w.resize(n);
        lo = UINT32_MAX, hi = 0;
        for (size_t i = 0; i < n; ++i) {
            const render::Plane::Taps t = render::Plane::taps(coord(i), size);
            a[i] = static_cast<int32_t>(t.a), b[i] = static_cast<int32_t>(t.b), w[i] = t.w;
            lo = std::min(lo, t.a), hi = std::max(hi, t.b);
        }
        pair.resize(n), rel.resize(n), base.resize((n + 7) / 8), window.resize((n + 7) / 8);
        for (size_t i = 0; i < n; ++i) {
            a[i] -= static_cast<int32_t>(lo), b[i] -= static_cast<int32_t>(lo);
            pair[i] = b[i] > a[i] || a[i] > 0 ? a[i] + 1 : 0;
        }
        for (size_t g = 0; g * 8 < n; ++g) {
            const auto [low, high] = std::minmax_element(pair.begin() + g * 8, pair.begin() + std::min(n, g * 8 + 8));
            base[g] = *low;
            const int32_t span = *high + 1 - *low;
            window[g] = span < 8 ? 1 : span < 16 ? 2 : 0;
            for (size_t i = g * 8; i < std::min(n, g * 8 + 8); ++i) rel[i] = pair[i] - *low;
        }
        rel16.resize(n), base16.resize((n + 15) / 16), window16.resize((n + 15) / 16);
        for (size_t g = 0; g * 16 < n; ++g) {
            const auto [low, high] = std::minmax_element(pair.begin() + g * 16, pair.begin() + std::min(n, g * 16 + 16));
            base16[g] = *low;
            window16[g] = *high + 1 - *low < 32;
            for (size_t i = g * 16; i < std::min(n, g * 16 + 16); ++i) rel16[i] = pair[i] - *low;
        }
    }
};

// Source lines converted to the floats the kernel samples (code/255 or sample/65535): up to two
// lines of one plane, kept while the next target rows read them again. For a plane of two
// channels (chroma) each line holds the first channel's values then the second's.
class LineCache {
public:
    void reset() { key_[0] = key_[1] = UINT32_MAX; }
    // Source row `row` (columns lo..hi) or, when `column` is set, source column `row` (rows lo..hi).
    // `keep` is the other line the caller still needs: its slot is not reused.
    const float* line(const render::Plane& p, uint32_t index, uint32_t lo, uint32_t hi, bool column, uint32_t keep);

private:
    std::vector<float> v_[2];
    uint32_t key_[2] = {UINT32_MAX, UINT32_MAX};
};

// What one target row reads: the two lines of luma and chroma (first/second line of the pair
// the row's taps name) and the row's weight of the second line, for luma and chroma.
struct RowSamples {
    const float* l0 = nullptr;
    const float* l1 = nullptr;
    const float* c0 = nullptr;  // chroma: Cb at [i], Cr at [i + cstride]
    const float* c1 = nullptr;
    size_t cstride = 0;
    float lw = 0, cw = 0;
};

// Draws `n` BGRA pixels at `out` from the column taps. Without `swap` the
// lines are source rows and the column taps index along them; with `swap` (a quarter turn of
// 90 or 270) the lines are source columns, the row's weight is horizontal and the column taps
// index down the lines.
void draw_run(uint8_t* out, size_t n, const RowSamples& s, const AxisTaps& luma, const AxisTaps& chroma, bool swap, const render::CellUniforms& u, const lut::CubeLut& lut);

// Draws `n` BGRA pixels at `out` of a cell whose map is not axis-aligned (a turned reframe
// window): each pixel's display coordinate is (dx[i], dy), mapped and sampled on its own, eight
// at a time with AVX2 gathers from the planes, the same bit for bit as the per-pixel kernel.
void draw_mapped(uint8_t* out, size_t n, const float* dx, float dy, const render::CellUniforms& u, const render::Plane& luma,
                 const render::Plane& chroma, const lut::CubeLut& lut);

}  // namespace video::compositor::rows
