#pragma once
// The full envelope correlation curve of a clip inside a reference, its separated peaks
// and the window search, on plain arrays, without Python.
//
// Lag k puts the clip's first frame on reference frame k; the curve holds the lags
// 0 .. R - m, at which the clip lies wholly inside the reference. Its value at lag k is the
// Pearson correlation of the clip with reference frames k .. k + m - 1, unclamped, and
// exactly 0.0 where the normaliser is not above 1e-12 (a flat reference window, or one
// whose normaliser is NaN).
//
// Accuracy: the numerators come from one FFT correlation of the mean-removed reference
// with the centred clip (absolute error about eps * |ref - mean| * |clip - mean| * log N);
// the running sums of the reference and of its squares are compensated, and the variance
// of a window is taken in double-double wherever its sums cancel, so quiet windows after
// loud material keep their variance. A value beyond 1 + 1e-9 in magnitude
// can only come from rounding and is set to 0.0, so that it never stands as a peak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vfft/fft.h"

namespace vontra::seatmend {

// A lag whose normaliser is not above this holds 0.0.
inline constexpr double kMinDenominator = 1e-12;
// A value whose magnitude exceeds this is a rounding artifact and holds 0.0.
inline constexpr double kMaxMagnitude = 1.0 + 1e-9;

// The FFT length at which a reference of r frames is correlated: next_fast_len(r).
std::size_t fft_length(std::size_t r);

// A clip envelope centred on its mean and transformed at a reference's FFT length, ready
// for one curve. A clip longer than the FFT length is kept untransformed (its curve is
// empty anyway).
class ClipTransform {
public:
    ClipTransform(std::span<const double> clip, std::size_t fft_len);
    std::size_t size() const { return size_; }

private:
    friend class Reference;
    std::size_t size_ = 0;
    double norm_ = 0.0;  // of the centred clip; 0.0 for a constant clip
    double sum_ = 0.0;   // of the centred clip: zero up to rounding
    vfft::Buffer<double> buffer_;
};

// A reference envelope prepared for any number of clips: its transform at fft_length(R)
// and its running sums (about 40 bytes a frame). The frames are borrowed; they must
// outlive the object.
class Reference {
public:
    explicit Reference(std::span<const double> frames);
    Reference(Reference&&) noexcept = default;
    Reference& operator=(Reference&&) noexcept = default;

    std::size_t size() const { return frames_.size(); }
    std::size_t fft_len() const { return fft_len_; }

    // The curve of a clip against this reference: R - m + 1 values, none when m is 0 or
    // greater than R; all zeros for a constant clip.
    std::vector<double> curve(std::span<const double> clip) const;
    // The same from the clip's transform at fft_len(), which the call uses up.
    std::vector<double> curve(ClipTransform&& clip) const;

private:
    std::span<const double> frames_;
    std::size_t fft_len_ = 0;
    double mean_ = 0.0;
    vfft::Buffer<double> spectrum_;  // fft_len_ / 2 + 1 bins of frames - mean
    // Compensated running sums with a leading zero: the sum of the frames before index i
    // is s1 + c1 (Neumaier), the sum of their exact squares s2 + c2.
    struct Sums {
        double s1, c1, s2, c2;
    };
    std::unique_ptr<Sums[]> sums_;  // size() + 1 entries
};

// Reference(ref).curve(clip).
std::vector<double> ncc_full_curve(std::span<const double> clip, std::span<const double> ref);

// The mean as x0 + sum(x - x0) / n, exact for a constant array; 0.0 for no values.
double shifted_mean(std::span<const double> x);

struct Peak {
    std::int64_t lag;
    double value;
};

// The index numpy's argmax gives over v[first .. last]: the first NaN, else the lowest
// index of the largest value. v must hold that range and first <= last.
std::size_t argmax(std::span<const double> v, std::size_t first, std::size_t last);

// Up to k peaks of a curve, best first: repeatedly the argmax, stopping at a value that is
// not finite or not above 0.0, each excluding the lags within `sep` of it (both ends
// included, cut at the curve's ends). A negative sep excludes only the lag itself.
std::vector<Peak> top_peaks(std::span<const double> curve, std::int64_t k, std::int64_t sep);

// The argmax of the curve over the lags lo .. hi (both included) that it holds, or nothing
// when none does.
std::optional<Peak> window_argmax(std::span<const double> curve, std::int64_t lo, std::int64_t hi);

}  // namespace vontra::seatmend
