#include "dsp/filtfilt.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace dsp {

namespace {

// b and a padded to one common length, normalised so that a[0] == 1 (as lfilter and
// lfilter_zi normalise them).
struct Normalised {
    std::vector<double> b, a;
};

Normalised normalise(const TransferFunction& tf) {
    if (tf.a.empty() || tf.b.empty()) throw std::invalid_argument("filter coefficients must not be empty");
    if (tf.a[0] == 0.0) throw std::invalid_argument("There must be at least one nonzero `a` coefficient.");
    const std::size_t len = std::max(tf.a.size(), tf.b.size());
    Normalised c{tf.b, tf.a};
    c.b.resize(len, 0.0);
    c.a.resize(len, 0.0);
    if (tf.a[0] != 1.0) {
        const double a0 = tf.a[0];
        for (auto& v : c.b) v /= a0;
        for (auto& v : c.a) v /= a0;
    }
    return c;
}

// Transposed direct form II, in scipy's order of operations:
//   y = z0 + b0*x;  z_k = (z_{k+1} + x*b_{k+1}) - y*a_{k+1};  z_last = x*b_N - y*a_N.
// The order is a template parameter for the common small orders so the state stays in
// registers.
template <int N>
void df2t_fixed(const double* b, const double* a, double* data, std::size_t n, double* zstate, int step) {
    // Coefficients and state in locals, the inner loop unrolled: the state stays in
    // registers and the loop runs at the latency of its recursion.
    double bb[N + 1], aa[N + 1], z[N];
    for (int k = 0; k <= N; ++k) {
        bb[k] = b[k];
        aa[k] = a[k];
    }
    for (int k = 0; k < N; ++k) z[k] = zstate[k];
    double* p = step > 0 ? data : data + (n - 1);
    for (std::size_t i = 0; i < n; ++i, p += step) {
        const double x = *p;
        const double y = z[0] + bb[0] * x;
#pragma GCC unroll 8
        for (int k = 0; k < N - 1; ++k) z[k] = z[k + 1] + x * bb[k + 1] - y * aa[k + 1];
        z[N - 1] = x * bb[N] - y * aa[N];
        *p = y;
    }
    for (int k = 0; k < N; ++k) zstate[k] = z[k];
}

void df2t_any(const double* b, const double* a, std::size_t order, double* data, std::size_t n, double* z,
              int step) {
    double* p = step > 0 ? data : data + (n - 1);
    for (std::size_t i = 0; i < n; ++i, p += step) {
        const double x = *p;
        const double y = z[0] + b[0] * x;
        for (std::size_t k = 0; k + 1 < order; ++k) z[k] = z[k + 1] + x * b[k + 1] - y * a[k + 1];
        z[order - 1] = x * b[order] - y * a[order];
        *p = y;
    }
}

void run_filter(const Normalised& c, double* data, std::size_t n, double* z, int step) {
    if (n == 0) return;
    const std::size_t order = c.a.size() - 1;
    const double* b = c.b.data();
    const double* a = c.a.data();
    switch (order) {
        case 0: {
            double* p = data;
            for (std::size_t i = 0; i < n; ++i) p[i] = p[i] * b[0];
            return;
        }
        case 1:
            return df2t_fixed<1>(b, a, data, n, z, step);
        case 2:
            return df2t_fixed<2>(b, a, data, n, z, step);
        case 3:
            return df2t_fixed<3>(b, a, data, n, z, step);
        case 4:
            return df2t_fixed<4>(b, a, data, n, z, step);
        case 5:
            return df2t_fixed<5>(b, a, data, n, z, step);
        case 6:
            return df2t_fixed<6>(b, a, data, n, z, step);
        case 7:
            return df2t_fixed<7>(b, a, data, n, z, step);
        case 8:
            return df2t_fixed<8>(b, a, data, n, z, step);
        default:
            return df2t_any(b, a, order, data, n, z, step);
    }
}

}  // namespace

std::vector<double> lfilter_zi(const TransferFunction& tf) {
    const Normalised c = normalise(tf);
    const std::size_t m = c.a.size() - 1;
    if (m == 0) return {};
    // Solve (I - companion(a)^T) zi = b[1:] - a[1:] * b[0]. Row i of the matrix holds
    // a[i+1] in column 0 (plus 1 on the diagonal) and -1 right of the diagonal. For high
    // orders at low cutoffs the system is very ill-conditioned (a condition number near
    // 1e15 at order 8 and Wn 0.005), and a double-precision solve, LAPACK's included,
    // loses most digits. Gaussian elimination with partial pivoting in quad precision
    // gives the steady state of these coefficients to double precision, so the filtered
    // signal starts with no transient of its own.
    using Q = __float128;
    std::vector<Q> mat(m * m, 0);
    auto at = [&](std::size_t r, std::size_t col) -> Q& { return mat[r * m + col]; };
    for (std::size_t i = 0; i < m; ++i) {
        at(i, 0) = c.a[i + 1];
        at(i, i) += 1;
        if (i + 1 < m) at(i, i + 1) = -1;
    }
    std::vector<Q> rhs(m);
    for (std::size_t i = 0; i < m; ++i) rhs[i] = Q(c.b[i + 1]) - Q(c.a[i + 1]) * Q(c.b[0]);

    auto magnitude = [](Q v) { return v < 0 ? -v : v; };
    for (std::size_t col = 0; col < m; ++col) {
        std::size_t piv = col;
        for (std::size_t r = col + 1; r < m; ++r)
            if (magnitude(at(r, col)) > magnitude(at(piv, col))) piv = r;
        if (piv != col) {
            for (std::size_t k = 0; k < m; ++k) std::swap(at(col, k), at(piv, k));
            std::swap(rhs[col], rhs[piv]);
        }
        const Q d = at(col, col);
        if (d == 0) throw std::invalid_argument("Singular matrix");
        for (std::size_t r = col + 1; r < m; ++r) {
            const Q f = at(r, col) / d;
            if (f == 0) continue;
            for (std::size_t k = col; k < m; ++k) at(r, k) -= f * at(col, k);
            rhs[r] -= f * rhs[col];
        }
    }
    std::vector<Q> solution(m);
    for (std::size_t i = m; i-- > 0;) {
        Q s = rhs[i];
        for (std::size_t k = i + 1; k < m; ++k) s -= at(i, k) * solution[k];
        solution[i] = s / at(i, i);
    }
    return std::vector<double>(solution.begin(), solution.end());
}

void lfilter_inplace(const TransferFunction& tf, double* data, std::size_t n, double* z, int step) {
    run_filter(normalise(tf), data, n, z, step);
}

std::size_t filtfilt_padlen(const TransferFunction& tf) {
    return 3 * std::max(tf.a.size(), tf.b.size());
}

template <class In, class Out>
void filtfilt(const TransferFunction& tf, const In* x, std::size_t n, Out* out) {
    const std::size_t pad = filtfilt_padlen(tf);
    if (n <= pad)
        throw std::invalid_argument(
            "The length of the input vector x must be greater than padlen, which is " + std::to_string(pad) +
            ".");
    const Normalised c = normalise(tf);
    const std::vector<double> zi = lfilter_zi(tf);

    // Odd extension, in the input's own arithmetic: 2*x[0] - x[pad..1] on the left,
    // 2*x[n-1] - x[n-2..n-pad-1] on the right.
    const std::size_t total = n + 2 * pad;
    const std::unique_ptr<double[]> storage(new double[total]);  // every element is written below
    double* const buf = storage.get();
    const In two = 2;
    for (std::size_t i = 0; i < pad; ++i) buf[i] = static_cast<In>(two * x[0] - x[pad - i]);
    for (std::size_t i = 0; i < n; ++i) buf[pad + i] = x[i];
    for (std::size_t i = 0; i < pad; ++i) buf[pad + n + i] = static_cast<In>(two * x[n - 1] - x[n - 2 - i]);

    std::vector<double> z(zi.size());
    for (std::size_t k = 0; k < zi.size(); ++k) z[k] = zi[k] * buf[0];
    run_filter(c, buf, total, z.data(), 1);
    for (std::size_t k = 0; k < zi.size(); ++k) z[k] = zi[k] * buf[total - 1];
    run_filter(c, buf, total, z.data(), -1);

    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(buf[pad + i]);
}

template void filtfilt<float, float>(const TransferFunction&, const float*, std::size_t, float*);
template void filtfilt<double, float>(const TransferFunction&, const double*, std::size_t, float*);
template void filtfilt<double, double>(const TransferFunction&, const double*, std::size_t, double*);
template void filtfilt<float, double>(const TransferFunction&, const float*, std::size_t, double*);

}  // namespace dsp
