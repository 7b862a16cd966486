#pragma once
// Sample-rate conversion with libsoxr, following librosa.resample's default ("soxr_hq")
// call by call, so that results match librosa's to float rounding.
#include <cstddef>
#include <vector>

namespace dsp {

// librosa.resample(y, orig_sr=orig_rate, target_sr=target_rate) for a mono float32 signal:
// libsoxr at high quality (SOXR_HQ), float32 in and out, the input fed in chunks of
// max(1000, 48000 * orig / target) samples into an output of floor(n * target / orig) + 1
// samples, then flushed; the result zero-padded or cut to ceil(n * target / orig).
// Throws std::invalid_argument("Audio buffer is not finite everywhere") for a NaN or
// infinite sample, std::invalid_argument for rates that are not positive, and
// std::runtime_error with libsoxr's message if it fails.
std::vector<float> resample_soxr_hq(const float* x, std::size_t n, double orig_rate, double target_rate);

}  // namespace dsp
