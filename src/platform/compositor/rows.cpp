#include "platform/compositor/rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace video::compositor::rows {
namespace {

// The kernel's bilinear tap in the order `Plane::bilinear` computes it: along source y first,
// then along source x. Without a swap the lines are source rows (y weight per row, x taps per
// pixel); with one they are source columns (x weight per row, y taps per pixel).
inline float tap(const float* l0, const float* l1, int32_t a, int32_t b, float w, float row_w, bool swap) {
    if (!swap) {
        const float left = l0[a] * (1 - row_w) + l1[a] * row_w;
        const float right = l0[b] * (1 - row_w) + l1[b] * row_w;
        return left * (1 - w) + right * w;
    }
    const float left = l0[a] * (1 - w) + l0[b] * w;
    const float right = l1[a] * (1 - w) + l1[b] * w;
    return left * (1 - row_w) + right * row_w;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::lrintf(v * 255.0f)); }

void draw_scalar(uint8_t* out, size_t from, size_t n, const RowSamples& s, const AxisTaps& lt, const AxisTaps& ct, bool swap, const render::CellUniforms& u, const lut::CubeLut& lut) {
    for (size_t i = from; i < n; ++i) {
        const size_t k = i;
        const float y = tap(s.l0, s.l1, lt.a[k], lt.b[k], lt.w[k], s.lw, swap);
        const float cb = tap(s.c0, s.c1, ct.a[k], ct.b[k], ct.w[k], s.cw, swap);
        const float cr = tap(s.c0 + s.cstride, s.c1 + s.cstride, ct.a[k], ct.b[k], ct.w[k], s.cw, swap);
        const render::float3 rgb = render::ycc_rgb(y, cb, cr, u, lut);
        uint8_t* px = out + i * 4;
        px[0] = to_byte(rgb[2]);
        px[1] = to_byte(rgb[1]);
        px[2] = to_byte(rgb[0]);
        px[3] = 255;
    }
}

bool have_avx512();

// The wide kernels are compiled for their instruction sets, every function of the block (its
// helpers and lambdas too: clang inlines an intrinsic only into a function of the same target);
// they run only where the processor check allows.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif

// Upright taps of sixteen pixels: two windows of the padded line and a two-source permute, or
// gathers when the group's pairs spread wider than 32 values.
inline __m512 tap16(const float* padded, const AxisTaps& t, size_t i, __m512 w) {
    const float* from = padded + t.base16[i / 16];
    const __m512i ra = _mm512_loadu_si512(&t.rel16[i]), rb = _mm512_add_epi32(ra, _mm512_set1_epi32(1));
    __m512 a, b;
    if (t.window16[i / 16]) {
        const __m512 lo = _mm512_loadu_ps(from), hi = _mm512_loadu_ps(from + 16);
        a = _mm512_permutex2var_ps(lo, ra, hi);
        b = _mm512_permutex2var_ps(lo, rb, hi);
    } else {
        a = _mm512_i32gather_ps(ra, from, 4);
        b = _mm512_i32gather_ps(rb, from, 4);
    }
    const __m512 w1 = _mm512_sub_ps(_mm512_set1_ps(1.0f), w);
    return _mm512_add_ps(_mm512_mul_ps(a, w1), _mm512_mul_ps(b, w));
}

inline __m512 dot16(const __m512* k, __m512 a, __m512 b, __m512 c) {
    return _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(k[0], a), _mm512_mul_ps(k[1], b)), _mm512_mul_ps(k[2], c));
}

inline __m512i byte16(__m512 v) {
    const __m512 clamped = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
    return _mm512_cvtps_epi32(_mm512_mul_ps(clamped, _mm512_set1_ps(255.0f)));
}

// The upright loop without a LUT, sixteen pixels at a time, in the eight-pixel loop's order.
template <bool Plain>
size_t loop16(uint8_t* out, size_t n, const float* const lines[6], const AxisTaps& lt, const AxisTaps& ct, const float* lw,
              const float* cw, const render::CellUniforms& u) {
    const __m512 scale = _mm512_set1_ps(u.params[0]);
    const __m512 y_off = _mm512_set1_ps(16.0f / 255.0f), c_off = _mm512_set1_ps(128.0f / 255.0f);
    const __m512 k[9] = {_mm512_set1_ps(u.k_r[0]), _mm512_set1_ps(u.k_r[1]), _mm512_set1_ps(u.k_r[2]),
                         _mm512_set1_ps(u.k_g[0]), _mm512_set1_ps(u.k_g[1]), _mm512_set1_ps(u.k_g[2]),
                         _mm512_set1_ps(u.k_b[0]), _mm512_set1_ps(u.k_b[1]), _mm512_set1_ps(u.k_b[2])};
    const __m512i alpha = _mm512_set1_epi32(int32_t(0xff000000u));
    const float *l0 = lines[0], *c0 = lines[2], *r0 = lines[4];
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 lwx = _mm512_loadu_ps(lw + i), cwx = _mm512_loadu_ps(cw + i);
        __m512 y = tap16(l0, lt, i, lwx), cb = tap16(c0, ct, i, cwx), cr = tap16(r0, ct, i, cwx);
        __m512 rgb[3];
        if constexpr (Plain) {
            y = _mm512_sub_ps(y, y_off);
            cb = _mm512_sub_ps(cb, c_off);
            cr = _mm512_sub_ps(cr, c_off);
            rgb[0] = _mm512_add_ps(_mm512_mul_ps(k[0], y), _mm512_mul_ps(k[2], cr));
            rgb[1] = dot16(k + 3, y, cb, cr);
            rgb[2] = _mm512_add_ps(_mm512_mul_ps(k[6], y), _mm512_mul_ps(k[7], cb));
        } else {
            y = _mm512_sub_ps(_mm512_mul_ps(y, scale), y_off);
            cb = _mm512_sub_ps(_mm512_mul_ps(cb, scale), c_off);
            cr = _mm512_sub_ps(_mm512_mul_ps(cr, scale), c_off);
            rgb[0] = dot16(k, y, cb, cr), rgb[1] = dot16(k + 3, y, cb, cr), rgb[2] = dot16(k + 6, y, cb, cr);
        }
        const __m512i r = byte16(rgb[0]), g = byte16(rgb[1]), b = byte16(rgb[2]);
        const __m512i px = _mm512_or_si512(_mm512_or_si512(b, _mm512_slli_epi32(g, 8)), _mm512_or_si512(_mm512_slli_epi32(r, 16), alpha));
        _mm512_storeu_si512(out + i * 4, px);
    }
    return i;
}

// v[k] = l0[k]·(1 - w) + l1[k]·w for the first multiple of sixteen of n; answers how many.
size_t blend_lines16(float* v, const float* l0, const float* l1, float w, size_t n) {
    const __m512 wv = _mm512_set1_ps(w), w1 = _mm512_set1_ps(1 - w);
    size_t k = 0;
    for (; k + 16 <= n; k += 16)
        _mm512_storeu_ps(v + k, _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(l0 + k), w1), _mm512_mul_ps(_mm512_loadu_ps(l1 + k), wv)));
    return k;
}

// The reciprocal product corrected by its residual, as the eight-wide conversion does it.
inline __m512 unorm16(__m512i codes, __m512 divisor, __m512 reciprocal) {
    const __m512 c = _mm512_cvtepi32_ps(codes);
    const __m512 q = _mm512_mul_ps(c, reciprocal);
    return _mm512_fmadd_ps(_mm512_fnmadd_ps(q, divisor, c), reciprocal, q);
}

// Samples lo..hi of a source row, sixteen at a time; answers how many were converted.
size_t convert_row16(const render::Plane& p, const uint8_t* base, uint32_t lo, size_t len, float* out) {
    const __m512 d = _mm512_set1_ps(p.sixteen ? 65535.0f : 255.0f), r = _mm512_set1_ps(p.sixteen ? 1.0f / 65535.0f : 1.0f / 255.0f);
    size_t k = 0;
    if (p.channels == 1 && !p.sixteen) {
        for (; k + 16 <= len; k += 16)
            _mm512_storeu_ps(out + k, unorm16(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + lo + k))), d, r));
    } else if (p.channels == 1) {
        for (; k + 16 <= len; k += 16)
            _mm512_storeu_ps(out + k,
                             unorm16(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + (lo + k) * 2))), d, r));
    } else if (!p.sixteen) {
        for (; k + 16 <= len; k += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + (lo + k) * 2));
            const __m256i first = _mm256_and_si256(v, _mm256_set1_epi16(0xff)), second = _mm256_srli_epi16(v, 8);
            _mm512_storeu_ps(out + k, unorm16(_mm512_cvtepu16_epi32(first), d, r));
            _mm512_storeu_ps(out + len + k, unorm16(_mm512_cvtepu16_epi32(second), d, r));
        }
    } else {
        for (; k + 16 <= len; k += 16) {
            const __m512i v = _mm512_loadu_si512(base + (lo + k) * 4);
            const __m512i first = _mm512_and_si512(v, _mm512_set1_epi32(0xffff)), second = _mm512_srli_epi32(v, 16);
            _mm512_storeu_ps(out + k, unorm16(first, d, r));
            _mm512_storeu_ps(out + len + k, unorm16(second, d, r));
        }
    }
    return k;
}

#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

// Eight source values at offsets `idx` of `base`.
#define GATHER(base, idx) _mm256_i32gather_ps((base), (idx), 4)

// code/255 and sample/65535 as the kernel's division gives them, from the product with the
// reciprocal and one correction by its exact residual: the correctly rounded quotient for every
// 8- and 16-bit code (a test checks all of them), and cheaper than a float division.
inline __m256 unorm8(__m256i codes, __m256 divisor, __m256 reciprocal) {
    const __m256 c = _mm256_cvtepi32_ps(codes);
    const __m256 q = _mm256_mul_ps(c, reciprocal);
    const __m256 residual = _mm256_fnmadd_ps(q, divisor, c);
    return _mm256_fmadd_ps(residual, reciprocal, q);
}

inline __m256i load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Turned pictures: four taps per pixel down the two source columns, then across them.
inline __m256 tap8_columns(const float* l0, const float* l1, __m256i a, __m256i b, __m256 w, __m256 row_w) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 w1 = _mm256_sub_ps(one, w), r1 = _mm256_sub_ps(one, row_w);
    const __m256 left = _mm256_add_ps(_mm256_mul_ps(GATHER(l0, a), w1), _mm256_mul_ps(GATHER(l0, b), w));
    const __m256 right = _mm256_add_ps(_mm256_mul_ps(GATHER(l1, a), w1), _mm256_mul_ps(GATHER(l1, b), w));
    return _mm256_add_ps(_mm256_mul_ps(left, r1), _mm256_mul_ps(right, row_w));
}

// Upright pictures: two taps per pixel across the row's blended line, read as one pair per
// pixel from the padded line.
inline __m256 tap8_blended(const float* padded, const int32_t* pair, __m256 w) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair + 4));
    const auto* base = reinterpret_cast<const double*>(padded);
    const __m256d none = _mm256_setzero_pd(), all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256 g0 = _mm256_castpd_ps(_mm256_mask_i32gather_pd(none, base, p0, all, 4));  // a0 b0 a1 b1 | a2 b2 a3 b3
    const __m256 g1 = _mm256_castpd_ps(_mm256_mask_i32gather_pd(none, base, p1, all, 4));  // a4 b4 a5 b5 | a6 b6 a7 b7
    const __m256 a = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(g0, g1, 0x88)), 0xd8));
    const __m256 b = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(g0, g1, 0xdd)), 0xd8));
    const __m256 w1 = _mm256_sub_ps(_mm256_set1_ps(1.0f), w);
    return _mm256_add_ps(_mm256_mul_ps(a, w1), _mm256_mul_ps(b, w));
}

// The same from a window of the padded line when the group's pairs lie within 8 or 16 values
// of its lowest: one or two loads and permutes in place of the gathers.
inline __m256 tap8_window(const float* padded, const AxisTaps& t, size_t i, __m256 w) {
    const uint8_t kind = t.window[i / 8];
    if (kind == 0) return tap8_blended(padded, &t.pair[i], w);
    const float* from = padded + t.base[i / 8];
    const __m256i ra = load8(&t.rel[i]), rb = _mm256_add_epi32(ra, _mm256_set1_epi32(1));
    const __m256 lo = _mm256_loadu_ps(from);
    __m256 a = _mm256_permutevar8x32_ps(lo, ra), b = _mm256_permutevar8x32_ps(lo, rb);
    if (kind == 2) {
        // permutevar reads the low three bits of each index: the upper eight give the values
        // whose index is 8 or more.
        const __m256 hi = _mm256_loadu_ps(from + 8);
        const __m256i seven = _mm256_set1_epi32(7);
        a = _mm256_blendv_ps(a, _mm256_permutevar8x32_ps(hi, ra), _mm256_castsi256_ps(_mm256_cmpgt_epi32(ra, seven)));
        b = _mm256_blendv_ps(b, _mm256_permutevar8x32_ps(hi, rb), _mm256_castsi256_ps(_mm256_cmpgt_epi32(rb, seven)));
    }
    const __m256 w1 = _mm256_sub_ps(_mm256_set1_ps(1.0f), w);
    return _mm256_add_ps(_mm256_mul_ps(a, w1), _mm256_mul_ps(b, w));
}

// v[k] = l0[k]·(1 - w) + l1[k]·w for k < n: the blend down the two source rows of every column.
void blend_lines(float* v, const float* l0, const float* l1, float w, size_t n) {
    const __m256 wv = _mm256_set1_ps(w), w1 = _mm256_set1_ps(1 - w);
    size_t k = have_avx512() ? blend_lines16(v, l0, l1, w, n) : 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(v + k, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(l0 + k), w1), _mm256_mul_ps(_mm256_loadu_ps(l1 + k), wv)));
    for (; k < n; ++k) v[k] = l0[k] * (1 - w) + l1[k] * w;
}

inline __m256 clamp8(__m256 v) {
    // max_ps returns its second operand for a NaN, as fmax(NaN, 0) gives 0.
    return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

// The float offset of the LUT entry (r, g, b) from r, n·g and n²·b.
inline __m256i entry8(__m256i r, __m256i g, __m256i b) { return _mm256_slli_epi32(_mm256_add_epi32(_mm256_add_epi32(r, g), b), 2); }

// One channel of the LUT between two entries along red.
inline __m256 mix8(const float* d, __m256i lo, __m256i hi, __m256 w1, __m256 w) {
    return _mm256_add_ps(_mm256_mul_ps(GATHER(d, lo), w1), _mm256_mul_ps(GATHER(d, hi), w));
}

// r·k0 + g·k1 + b·k2 in the kernel's order.
inline __m256 dot8(const __m256* k, __m256 a, __m256 b, __m256 c) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(k[0], a), _mm256_mul_ps(k[1], b)), _mm256_mul_ps(k[2], c));
}

// clamp(v, 0, 1)·255 rounded to the nearest integer, ties to even (lrintf). max_ps returns its
// second operand for a NaN, as fmax(NaN, 0) gives 0.
inline __m256i byte8(__m256 v) {
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    return _mm256_cvtps_epi32(_mm256_mul_ps(clamped, _mm256_set1_ps(255.0f)));
}

// The LUT's trilinear lookup of `lut_lookup` in the kernel, eight pixels at a time.
void lut8(const lut::CubeLut& lut, __m256 rgb[3]) {
    const int32_t n = static_cast<int32_t>(lut.size);
    const __m256 scale = _mm256_set1_ps(static_cast<float>(n - 1));
    const __m256i top = _mm256_set1_epi32(n - 1), one_i = _mm256_set1_epi32(1);
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256i i0[3], i1[3];
    __m256 w[3], w1[3];
    for (int k = 0; k < 3; ++k) {
        const __m256 p = _mm256_mul_ps(clamp8(rgb[k]), scale);
        const __m256 f = _mm256_floor_ps(p);
        i0[k] = _mm256_min_epi32(_mm256_cvttps_epi32(f), top);
        i1[k] = _mm256_min_epi32(_mm256_add_epi32(i0[k], one_i), top);
        w[k] = _mm256_sub_ps(p, f);
        w1[k] = _mm256_sub_ps(one, w[k]);
    }
    const __m256i nn = _mm256_set1_epi32(n), nnn = _mm256_set1_epi32(n * n);
    const __m256i g0 = _mm256_mullo_epi32(i0[1], nn), g1 = _mm256_mullo_epi32(i1[1], nn);
    const __m256i b0 = _mm256_mullo_epi32(i0[2], nnn), b1 = _mm256_mullo_epi32(i1[2], nnn);
    const __m256i x000 = entry8(i0[0], g0, b0), x100 = entry8(i1[0], g0, b0), x010 = entry8(i0[0], g1, b0), x110 = entry8(i1[0], g1, b0);
    const __m256i x001 = entry8(i0[0], g0, b1), x101 = entry8(i1[0], g0, b1), x011 = entry8(i0[0], g1, b1), x111 = entry8(i1[0], g1, b1);
    for (int c = 0; c < 3; ++c) {
        const float* d = lut.data.data() + c;
        const __m256 c00 = mix8(d, x000, x100, w1[0], w[0]), c10 = mix8(d, x010, x110, w1[0], w[0]);
        const __m256 c01 = mix8(d, x001, x101, w1[0], w[0]), c11 = mix8(d, x011, x111, w1[0], w[0]);
        rgb[c] = _mm256_add_ps(
            _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c00, w1[1]), _mm256_mul_ps(c10, w[1])), w1[2]),
            _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c01, w1[1]), _mm256_mul_ps(c11, w[1])), w[2]));
    }
}

// The eight-pixel loop, with every constant in a local: the stores go through a byte pointer,
// which may alias anything, so nothing would otherwise stay in a register.
// Plain: a sample scale of 1 and the video matrices' zeros (no Cb in red, no Cr in blue), whose
// products change no output byte (x·1 is x; a zero term adds a signed zero at most, which the
// clamp makes 0), so they are left out.
template <bool Swap, bool Lut, bool Plain>
size_t loop8(uint8_t* out, size_t from, size_t n, const float* const lines[6], const AxisTaps& lt, const AxisTaps& ct,
             const int32_t* la, const int32_t* lb, const float* lw,
             const int32_t* ca, const int32_t* cb_, const float* cw, __m256 lw_row, __m256 cw_row,
             const render::CellUniforms& u, const lut::CubeLut& lut) {
    const __m256 scale = _mm256_set1_ps(u.params[0]);
    const __m256 y_off = _mm256_set1_ps(16.0f / 255.0f), c_off = _mm256_set1_ps(128.0f / 255.0f);
    const __m256 k[9] = {_mm256_set1_ps(u.k_r[0]), _mm256_set1_ps(u.k_r[1]), _mm256_set1_ps(u.k_r[2]),
                         _mm256_set1_ps(u.k_g[0]), _mm256_set1_ps(u.k_g[1]), _mm256_set1_ps(u.k_g[2]),
                         _mm256_set1_ps(u.k_b[0]), _mm256_set1_ps(u.k_b[1]), _mm256_set1_ps(u.k_b[2])};
    const __m256i alpha = _mm256_set1_epi32(int32_t(0xff000000u));
    const float *l0 = lines[0], *l1 = lines[1], *c0 = lines[2], *c1 = lines[3], *r0 = lines[4], *r1 = lines[5];
    size_t i = from;
    for (; i + 8 <= n; i += 8) {
        const __m256 lwx = _mm256_loadu_ps(lw + i), cwx = _mm256_loadu_ps(cw + i);
        __m256 y, cb, cr;
        if constexpr (!Swap) {
            // l0, c0 and r0 are the blended, padded lines.
            y = tap8_window(l0, lt, i, lwx);
            cb = tap8_window(c0, ct, i, cwx);
            cr = tap8_window(r0, ct, i, cwx);
        } else {
            const __m256i ia = load8(la + i), ib = load8(lb + i), ja = load8(ca + i), jb = load8(cb_ + i);
            y = tap8_columns(l0, l1, ia, ib, lwx, lw_row);
            cb = tap8_columns(c0, c1, ja, jb, cwx, cw_row);
            cr = tap8_columns(r0, r1, ja, jb, cwx, cw_row);
        }
        __m256 rgb[3];
        if constexpr (Plain) {
            y = _mm256_sub_ps(y, y_off);
            cb = _mm256_sub_ps(cb, c_off);
            cr = _mm256_sub_ps(cr, c_off);
            const __m256 ky = _mm256_mul_ps(k[0], y);
            rgb[0] = _mm256_add_ps(ky, _mm256_mul_ps(k[2], cr));
            rgb[1] = dot8(k + 3, y, cb, cr);
            rgb[2] = _mm256_add_ps(_mm256_mul_ps(k[6], y), _mm256_mul_ps(k[7], cb));
        } else {
            y = _mm256_sub_ps(_mm256_mul_ps(y, scale), y_off);
            cb = _mm256_sub_ps(_mm256_mul_ps(cb, scale), c_off);
            cr = _mm256_sub_ps(_mm256_mul_ps(cr, scale), c_off);
            rgb[0] = dot8(k, y, cb, cr), rgb[1] = dot8(k + 3, y, cb, cr), rgb[2] = dot8(k + 6, y, cb, cr);
        }
        if constexpr (Lut) lut8(lut, rgb);
        const __m256i r = byte8(rgb[0]), g = byte8(rgb[1]), b = byte8(rgb[2]);
        const __m256i px = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)), _mm256_or_si256(_mm256_slli_epi32(r, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), px);
    }
    return i;
}

// One plane's taps along one axis for eight coordinates, as `Plane::taps` gives them.
struct Taps8 {
    __m256i a, b;
    __m256 w;
};
inline Taps8 taps8(__m256 t, uint32_t size) {
    const __m256 x = _mm256_sub_ps(_mm256_mul_ps(t, _mm256_set1_ps(static_cast<float>(size))), _mm256_set1_ps(0.5f));
    const __m256 f = _mm256_floor_ps(x);
    const __m256 zero = _mm256_setzero_ps(), hi = _mm256_set1_ps(static_cast<float>(size - 1));
    __m256 w = _mm256_sub_ps(x, f);
    // Not finite (w - w is not 0): weight 0. max_ps gives 0 for a NaN coordinate.
    w = _mm256_and_ps(w, _mm256_cmp_ps(_mm256_sub_ps(w, w), zero, _CMP_EQ_OQ));
    const __m256i a = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(f, zero), hi));
    const __m256i b = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(f, _mm256_set1_ps(1.0f)), zero), hi));
    return {a, b, w};
}

// The 32 bits at byte offset `off` of `base` for each lane.
inline __m256i gather_bytes(const uint8_t* base, __m256i off) {
    return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base), off, _mm256_set1_epi32(-1), 1);
}

// The texel value of the first (or, with `second`, the next) channel in the 32 bits read.
inline __m256 texel8(__m256i bits, bool sixteen, bool second) {
    if (sixteen) {
        const __m256i s = second ? _mm256_srli_epi32(bits, 16) : _mm256_and_si256(bits, _mm256_set1_epi32(0xffff));
        return unorm8(s, _mm256_set1_ps(65535.0f), _mm256_set1_ps(1.0f / 65535.0f));
    }
    const __m256i c = _mm256_and_si256(second ? _mm256_srli_epi32(bits, 8) : bits, _mm256_set1_epi32(0xff));
    return unorm8(c, _mm256_set1_ps(255.0f), _mm256_set1_ps(1.0f / 255.0f));
}

// `Plane::bilinear` for eight pixels: one gather per texel corner reads both chroma channels.
// False when a read would pass the plane's last byte (the caller draws those pixels alone).
inline bool bilinear8(const render::Plane& p, const Taps8& x, const Taps8& y, __m256* first, __m256* second) {
    const int texel_bytes = p.channels * (p.sixteen ? 2 : 1);
    const __m256i stride = _mm256_set1_epi32(static_cast<int32_t>(p.stride)), bytes = _mm256_set1_epi32(texel_bytes);
    const __m256i ya = _mm256_mullo_epi32(y.a, stride), yb = _mm256_mullo_epi32(y.b, stride);
    const __m256i xa = _mm256_mullo_epi32(x.a, bytes), xb = _mm256_mullo_epi32(x.b, bytes);
    const __m256i o00 = _mm256_add_epi32(ya, xa), o01 = _mm256_add_epi32(yb, xa), o10 = _mm256_add_epi32(ya, xb),
                  o11 = _mm256_add_epi32(yb, xb);
    // The last four readable bytes start here.
    const int64_t end = int64_t(p.stride) * (p.height - 1) + int64_t(p.width) * texel_bytes - 4;
    const __m256i last = _mm256_set1_epi32(static_cast<int32_t>(end));
    const __m256i over = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(o00, last), _mm256_cmpgt_epi32(o01, last)),
                                         _mm256_or_si256(_mm256_cmpgt_epi32(o10, last), _mm256_cmpgt_epi32(o11, last)));
    if (!_mm256_testz_si256(over, over)) return false;
    const auto* base = static_cast<const uint8_t*>(p.data);
    const __m256i t00 = gather_bytes(base, o00), t01 = gather_bytes(base, o01), t10 = gather_bytes(base, o10),
                  t11 = gather_bytes(base, o11);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 xw1 = _mm256_sub_ps(one, x.w), yw1 = _mm256_sub_ps(one, y.w);
    for (int c = 0; c < p.channels; ++c) {
        const bool hi = c == 1;
        const __m256 left = _mm256_add_ps(_mm256_mul_ps(texel8(t00, p.sixteen, hi), yw1), _mm256_mul_ps(texel8(t01, p.sixteen, hi), y.w));
        const __m256 right = _mm256_add_ps(_mm256_mul_ps(texel8(t10, p.sixteen, hi), yw1), _mm256_mul_ps(texel8(t11, p.sixteen, hi), y.w));
        (hi ? *second : *first) = _mm256_add_ps(_mm256_mul_ps(left, xw1), _mm256_mul_ps(right, x.w));
    }
    return true;
}

// m0·x + m1·y + m2 in the kernel's order.
inline __m256 affine8(const render::float4& m, __m256 x, __m256 y) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), x), _mm256_mul_ps(_mm256_set1_ps(m[1]), y)),
                         _mm256_set1_ps(m[2]));
}

// Eight pixels of a mapped cell; false when they must be drawn one by one.
template <bool Lut>
bool mapped8(uint8_t* out, const float* dx, float dy, const render::CellUniforms& u, const render::Plane& luma,
             const render::Plane& chroma, const lut::CubeLut& lut) {
    const __m256 half = _mm256_set1_ps(0.5f), zoom = _mm256_set1_ps(u.params[2]);
    __m256 x = _mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(dx), half), zoom), half);
    __m256 y = _mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(_mm256_set1_ps(dy), half), zoom), half);
    if (u.uv_x[3] > 0.5f) {
        const __m256 nx = affine8(u.uv_x, x, y), ny = affine8(u.uv_y, x, y);
        x = nx, y = ny;
    }
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 tx = x, ty = y;
    switch (static_cast<int>(u.params[1] + 0.5f) % 4) {
        case 1: tx = _mm256_sub_ps(one, y), ty = x; break;
        case 2: tx = _mm256_sub_ps(one, x), ty = _mm256_sub_ps(one, y); break;
        case 3: tx = y, ty = _mm256_sub_ps(one, x); break;
        default: break;
    }
    __m256 l, cb, cr;
    if (!bilinear8(luma, taps8(tx, luma.width), taps8(ty, luma.height), &l, &l)) return false;
    if (!bilinear8(chroma, taps8(tx, chroma.width), taps8(ty, chroma.height), &cb, &cr)) return false;
    const __m256 scale = _mm256_set1_ps(u.params[0]);
    l = _mm256_sub_ps(_mm256_mul_ps(l, scale), _mm256_set1_ps(16.0f / 255.0f));
    cb = _mm256_sub_ps(_mm256_mul_ps(cb, scale), _mm256_set1_ps(128.0f / 255.0f));
    cr = _mm256_sub_ps(_mm256_mul_ps(cr, scale), _mm256_set1_ps(128.0f / 255.0f));
    const __m256 k[9] = {_mm256_set1_ps(u.k_r[0]), _mm256_set1_ps(u.k_r[1]), _mm256_set1_ps(u.k_r[2]),
                         _mm256_set1_ps(u.k_g[0]), _mm256_set1_ps(u.k_g[1]), _mm256_set1_ps(u.k_g[2]),
                         _mm256_set1_ps(u.k_b[0]), _mm256_set1_ps(u.k_b[1]), _mm256_set1_ps(u.k_b[2])};
    __m256 rgb[3] = {dot8(k, l, cb, cr), dot8(k + 3, l, cb, cr), dot8(k + 6, l, cb, cr)};
    if constexpr (Lut) lut8(lut, rgb);
    const __m256i r = byte8(rgb[0]), g = byte8(rgb[1]), b = byte8(rgb[2]);
    const __m256i px = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
                                       _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_set1_epi32(int32_t(0xff000000u))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), px);
    return true;
}

using Loop8 = size_t (*)(uint8_t*, size_t, size_t, const float* const*, const AxisTaps&, const AxisTaps&, const int32_t*,
                         const int32_t*, const float*, const int32_t*, const int32_t*, const float*, __m256, __m256,
                         const render::CellUniforms&, const lut::CubeLut&);

Loop8 pick(bool swap, bool lut, bool plain) {
    static const Loop8 loops[8] = {loop8<false, false, false>, loop8<false, false, true>, loop8<false, true, false>,
                                   loop8<false, true, true>,   loop8<true, false, false>, loop8<true, false, true>,
                                   loop8<true, true, false>,   loop8<true, true, true>};
    return loops[swap * 4 + lut * 2 + plain];
}

size_t draw_avx2(uint8_t* out, size_t n, const RowSamples& s, const AxisTaps& lt, const AxisTaps& ct, bool swap, const render::CellUniforms& u, const lut::CubeLut& lut) {
    const float* cr0 = s.c0 + s.cstride;
    const float* cr1 = s.c1 + s.cstride;
    const bool with_lut = u.params[3] > 0.5f;
    const bool plain = u.params[0] == 1.0f && u.k_r[1] == 0 && u.k_b[2] == 0;
    const __m256 lw = _mm256_set1_ps(s.lw), cw = _mm256_set1_ps(s.cw);
    if (swap) {
        const float* lines[6] = {s.l0, s.l1, s.c0, s.c1, cr0, cr1};
        const int32_t *la = &lt.a[0], *lb = &lt.b[0], *ca = &ct.a[0], *cb = &ct.b[0];
        return pick(true, with_lut, plain)(out, 0, n, lines, lt, ct, la, lb, &lt.w[0], ca, cb, &ct.w[0], lw, cw, u, lut);
    }
    // Upright: the row's two source lines blended once per column, into three padded lines:
    // [first value, the line, last value], and room for a window of 32 read past the last.
    thread_local std::vector<float> blended;
    const size_t nl = size_t{lt.hi} - lt.lo + 1, nc = s.cstride;
    if (blended.size() < nl + 2 * nc + 38) blended.resize(nl + 2 * nc + 38);
    float* v = blended.data();
    auto padded = [](float* line, const float* l0, const float* l1, float w, size_t len) {
        blend_lines(line + 1, l0, l1, w, len);
        line[0] = line[1];
        line[len + 1] = line[len];
    };
    padded(v, s.l0, s.l1, s.lw, nl);
    padded(v + nl + 2, s.c0, s.c1, s.cw, nc);
    padded(v + nl + nc + 4, cr0, cr1, s.cw, nc);
    const float* lines[6] = {v, nullptr, v + nl + 2, nullptr, v + nl + nc + 4, nullptr};
    const int32_t *lp = &lt.pair[0], *cp = &ct.pair[0];
    // Sixteen at a time first where the processor has AVX-512 (a LUT keeps the eight-pixel loop).
    const size_t done = with_lut || !have_avx512() ? 0 : (plain ? loop16<true> : loop16<false>)(out, n, lines, lt, ct, &lt.w[0], &ct.w[0], u);
    return pick(false, with_lut, plain)(out, done, n, lines, lt, ct, lp, nullptr, &lt.w[0], cp, nullptr, &ct.w[0], lw, cw, u, lut);
}

// Source samples lo..hi of one line of a plane into `out` (and the second channel at out + len).
void convert_row_avx2(const render::Plane& p, uint32_t row, uint32_t lo, uint32_t hi, float* out) {
    const size_t len = size_t{hi} - lo + 1;
    const auto* base = static_cast<const uint8_t*>(p.data) + p.stride * row;
    const __m256 d8 = _mm256_set1_ps(255.0f), d16 = _mm256_set1_ps(65535.0f);
    const __m256 r8 = _mm256_set1_ps(1.0f / 255.0f), r16 = _mm256_set1_ps(1.0f / 65535.0f);
    size_t k = have_avx512() ? convert_row16(p, base, lo, len, out) : 0;
    if (p.channels == 1 && !p.sixteen) {
        for (; k + 8 <= len; k += 8) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + lo + k));
            _mm256_storeu_ps(out + k, unorm8(_mm256_cvtepu8_epi32(v), d8, r8));
        }
    } else if (p.channels == 1) {
        for (; k + 8 <= len; k += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (lo + k) * 2));
            _mm256_storeu_ps(out + k, unorm8(_mm256_cvtepu16_epi32(v), d16, r16));
        }
    } else if (p.channels == 2 && !p.sixteen) {
        for (; k + 8 <= len; k += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (lo + k) * 2));
            const __m128i first = _mm_and_si128(v, _mm_set1_epi16(0xff)), second = _mm_srli_epi16(v, 8);
            _mm256_storeu_ps(out + k, unorm8(_mm256_cvtepu16_epi32(first), d8, r8));
            _mm256_storeu_ps(out + len + k, unorm8(_mm256_cvtepu16_epi32(second), d8, r8));
        }
    } else if (p.channels == 2) {
        for (; k + 8 <= len; k += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + (lo + k) * 4));
            const __m256i first = _mm256_and_si256(v, _mm256_set1_epi32(0xffff)), second = _mm256_srli_epi32(v, 16);
            _mm256_storeu_ps(out + k, unorm8(first, d16, r16));
            _mm256_storeu_ps(out + len + k, unorm8(second, d16, r16));
        }
    }
    for (; k < len; ++k)
        for (int c = 0; c < p.channels; ++c) out[k + c * len] = p.texel(lo + static_cast<uint32_t>(k), row, c);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool have_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

}  // namespace

const float* LineCache::line(const render::Plane& p, uint32_t index, uint32_t lo, uint32_t hi, bool column, uint32_t keep) {
    for (int i = 0; i < 2; ++i)
        if (key_[i] == index) return v_[i].data();
    const int slot = key_[0] == keep ? 1 : 0;
    const size_t len = size_t{hi} - lo + 1;
    std::vector<float>& v = v_[slot];
    if (v.size() < len * p.channels) v.resize(len * p.channels);
    float* out = v.data();
    if (column) {
        for (size_t k = 0; k < len; ++k)
            for (int c = 0; c < p.channels; ++c) out[k + c * len] = p.texel(index, lo + static_cast<uint32_t>(k), c);
    } else if (have_avx2()) {
        convert_row_avx2(p, index, lo, hi, out);
    } else {
        for (size_t k = 0; k < len; ++k)
            for (int c = 0; c < p.channels; ++c) out[k + c * len] = p.texel(lo + static_cast<uint32_t>(k), index, c);
    }
    key_[slot] = index;
    return out;
}

void draw_mapped(uint8_t* out, size_t n, const float* dx, float dy, const render::CellUniforms& u, const render::Plane& luma,
                 const render::Plane& chroma, const lut::CubeLut& lut) {
    const bool with_lut = u.params[3] > 0.5f;
    // Offsets of 32-bit gathers must fit the plane.
    const bool fast = have_avx2() && uint64_t(luma.stride) * luma.height < (uint64_t(1) << 31) &&
                      uint64_t(chroma.stride) * chroma.height < (uint64_t(1) << 31);
    for (size_t i = 0; i < n;) {
        if (fast && i + 8 <= n &&
            (with_lut ? mapped8<true>(out + i * 4, dx + i, dy, u, luma, chroma, lut)
                      : mapped8<false>(out + i * 4, dx + i, dy, u, luma, chroma, lut))) {
            i += 8;
            continue;
        }
        const size_t end = std::min(n, i + 8);
        for (; i < end; ++i) {
            const render::float3 rgb = render::cell_rgb(render::cell_uv({dx[i], dy}, u), u, luma, chroma, lut);
            uint8_t* px = out + i * 4;
            px[0] = to_byte(rgb[2]);
            px[1] = to_byte(rgb[1]);
            px[2] = to_byte(rgb[0]);
            px[3] = 255;
        }
    }
}

void draw_run(uint8_t* out, size_t n, const RowSamples& s, const AxisTaps& luma, const AxisTaps& chroma, bool swap, const render::CellUniforms& u, const lut::CubeLut& lut) {
    const size_t done = have_avx2() ? draw_avx2(out, n, s, luma, chroma, swap, u, lut) : 0;
    draw_scalar(out, done, n, s, luma, chroma, swap, u, lut);
}

}  // namespace video::compositor::rows
