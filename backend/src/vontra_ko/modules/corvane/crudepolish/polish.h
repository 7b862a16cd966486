#pragma once
// Raw refinement's numeric core: where a clip's head matches best inside a stretch of a
// reference recording (valid-mode cross-correlation through a single-precision FFT, first
// maximum, parabolic refinement) and the cosine similarity of the head with one window of
// the stretch. No Python here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vontra::crudepolish {

// cc[k] = sum over i of ref[k + i] * head[i] for k = 0 .. R - m, through an FFT of the next
// fast length >= R (wrap-around only reaches the lags past R - m). Empty when m is 0 or
// R < m.
std::vector<float> valid_correlation(std::span<const float> ref, std::span<const float> head);

// dot(clip, window) / (|clip| |window|) for the window of ref starting at idx, accumulated
// in double, no mean removed; 0.0 when the clip is empty, the window does not fit, or
// either norm is at most 1e-9.
double ncc_at(std::span<const float> clip, std::span<const float> ref, std::int64_t idx);

struct Match {
    std::size_t peak = 0;  // first index of the largest correlation value
    double refined = 0.0;  // sub-sample position of the peak, in samples
    double ncc = 0.0;      // ncc_at the integer peak
};

// The best alignment of head inside ref: nothing when head has fewer than 2 samples or ref
// fewer than head, and nothing when a sample of either is not finite (no peak of such a
// correlation can be trusted).
std::optional<Match> best_match(std::span<const float> head, std::span<const float> ref);

}  // namespace vontra::crudepolish
