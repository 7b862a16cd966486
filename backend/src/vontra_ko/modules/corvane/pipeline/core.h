#pragma once
// The numeric core of the run's narrow measurements: where a clip lies inside an excerpt
// of a longer recording, by valid-mode cross-correlation of the two unit-energy signals,
// with the standard score of the peak. No Python here.
//
// A valid-mode correlation of a clip of n samples inside an excerpt of m > n samples has
// m - n + 1 values, c[k] = sum over j of excerpt[k + j] * clip[j]: k is the sample of the
// excerpt at which the clip starts. A circular correlation of length next_fast_len(m)
// is exact at those lags, so the transforms need no padding beyond the excerpt.
#include <cstddef>
#include <optional>

namespace pipeline {

inline constexpr double norm_floor = 1e-9;       // added to each signal's L2 norm
inline constexpr double deviation_floor = 1e-9;  // below it the score is 0.0

struct Peak {
    std::size_t index = 0;  // first lag of the largest correlation value
    double score = 0.0;     // (peak - mean) / population deviation of the correlation
};

// The peak of the valid-mode correlation of `clip` (n samples) inside `excerpt`
// (m samples), each divided by (its L2 norm + 1e-9) first. Nothing when n is 0 or
// m <= n. Throws std::bad_alloc.
std::optional<Peak> narrow_peak(const float* excerpt, std::size_t m, const float* clip, std::size_t n);

}  // namespace pipeline
