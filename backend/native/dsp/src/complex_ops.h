#pragma once
// Complex arithmetic with numpy's rounding: the schoolbook product and numpy's division
// (Smith's method, scaling by a reciprocal). std::complex division rounds differently.
#include <cmath>

namespace dsp::detail {

struct Cplx {
    double re;
    double im;
};

inline Cplx cmul(Cplx a, Cplx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline Cplx cdiv(Cplx a, Cplx b) {
    const double br_abs = std::fabs(b.re);
    const double bi_abs = std::fabs(b.im);
    if (br_abs >= bi_abs) {
        if (br_abs == 0 && bi_abs == 0) return {a.re / br_abs, a.im / br_abs};
        const double rat = b.im / b.re;
        const double scl = 1.0 / (b.re + b.im * rat);
        return {(a.re + a.im * rat) * scl, (a.im - a.re * rat) * scl};
    }
    const double rat = b.re / b.im;
    const double scl = 1.0 / (b.im + b.re * rat);
    return {(a.re * rat + a.im) * scl, (a.im * rat - a.re) * scl};
}

// Complex dot product x0*y0 (+ x1*y1 when x1 is given) summed as OpenBLAS's zdotu does:
// the four real product streams accumulate separately from zero and combine at the end.
inline Cplx cdot2(Cplx x0, Cplx y0, const Cplx* x1, Cplx y1) {
    double rr = 0.0 + x0.re * y0.re, ii = 0.0 + x0.im * y0.im;
    double ri = 0.0 + x0.re * y0.im, ir = 0.0 + x0.im * y0.re;
    if (x1 != nullptr) {
        rr += x1->re * y1.re;
        ii += x1->im * y1.im;
        ri += x1->re * y1.im;
        ir += x1->im * y1.re;
    }
    return {rr - ii, ri + ir};
}

}  // namespace dsp::detail
