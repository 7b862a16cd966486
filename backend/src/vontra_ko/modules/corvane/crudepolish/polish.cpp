/*
 * Slides a short clip over a longer reference and reports the lag where the two agree best.
 * best_match screens its inputs, takes the raw dot product at every lag from valid_correlation,
 * picks and refines the peak with the lagseek helpers, then lets ncc_at score that whole-sample
 * lag directly from the samples. The peak is chosen on unnormalised products, so loudness counts
 * in the choice, while ncc tells how alike the shapes are.
 */
#include "polish.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "core.h"  // the offset search's peak and parabola
#include "vfft/fft.h"

namespace vontra::crudepolish {

std::vector<float> valid_correlation(std::span<const float> ref, std::span<const float> head) {
    const std::size_t r = ref.size(), m = head.size();
    if (m == 0 || r < m) return {};
    // No room for r + m - 1 is needed: with r = 1000 and m = 97 the last lag kept, 903, reads up
    // to ref[999], still inside n.
    const std::size_t n = vfft::next_fast_len(r, true);
    const std::size_t padded = vfft::padded_real_size(n);
    vfft::Buffer<float> a(padded), b(padded);
    std::copy(ref.begin(), ref.end(), a.data());
    std::fill(a.data() + r, a.data() + padded, 0.0f);
    std::copy(head.begin(), head.end(), b.data());
    std::fill(b.data() + m, b.data() + padded, 0.0f);
    vfft::rfft_inplace(a.data(), n);
    vfft::rfft_inplace(b.data(), n);
    std::complex<float>* fa = a.complex_data();
    const std::complex<float>* fb = b.complex_data();
    // The conjugate makes this a correlation; a plain product would convolve, matching the head
    // reversed in time.
    for (std::size_t k = 0; k < n / 2 + 1; ++k) fa[k] *= std::conj(fb[k]);
    vfft::irfft_inplace(a.data(), n);
    return std::vector<float>(a.data(), a.data() + (r - m + 1));
}

double ncc_at(std::span<const float> clip, std::span<const float> ref, std::int64_t idx) {
    const std::size_t m = clip.size();
    // idx is checked against the size before the subtraction, which is unsigned and would
    // otherwise wrap.
    if (m < 1 || idx < 0 || static_cast<std::uint64_t>(idx) > ref.size() ||
        m > ref.size() - static_cast<std::size_t>(idx))
        return 0.0;
    const float* w = ref.data() + idx;
    double dot = 0.0, cc = 0.0, ww = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double c = clip[i], x = w[i];
        dot += c * x;
        cc += c * c;
        ww += x * x;
    }
    const double cn = std::sqrt(cc), wn = std::sqrt(ww);
    if (cn <= 1e-9 || wn <= 1e-9) return 0.0;
    return dot / (cn * wn);
}

std::optional<Match> best_match(std::span<const float> head, std::span<const float> ref) {
    if (head.size() < 2 || ref.size() < head.size()) return std::nullopt;
    auto finite = [](std::span<const float> v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    // One NaN would spread through the transform to every lag.
    if (!finite(head) || !finite(ref)) return std::nullopt;
    const std::vector<float> cc = valid_correlation(ref, head);
    if (cc.empty()) return std::nullopt;
    const lagseek::Strided<float> view{cc.data(), 1, cc.size()};
    Match out;
    out.peak = lagseek::argmax(view);
    out.refined = lagseek::parabolic_refine(view, out.peak);
    out.ncc = ncc_at(head, ref, static_cast<std::int64_t>(out.peak));
    return out;
}

}  // namespace vontra::crudepolish
