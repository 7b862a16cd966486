#pragma once
// Sample-rate conversion with libsoxr, as librosa.resample's default ("soxr_hq") makes it: the
// same samples as librosa's own calls, so that results match librosa's to float rounding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace dsp {

// librosa.resample(y, orig_sr=orig_rate, target_sr=target_rate) for a mono float32 signal:
// libsoxr at high quality (SOXR_HQ), float32 in and out, the input fed and then flushed
// (librosa's calls feed chunks of max(1000, 48000 * orig / target) samples; libsoxr gives the
// same samples for any split); the result zero-padded or cut to ceil(n * target / orig).
// Throws std::invalid_argument("Audio buffer is not finite everywhere") for a NaN or
// infinite sample, std::invalid_argument for rates that are not positive, and
// std::runtime_error with libsoxr's message if it fails.
std::vector<float> resample_soxr_hq(const float* x, std::size_t n, double orig_rate, double target_rate);

// resample_soxr_hq for a signal handed in piece by piece and taken out piece by piece, with
// the same samples whatever the pieces (libsoxr's samples depend neither on how its input is
// split nor on how much output each call asks for). libsoxr keeps the input and makes output
// only as it is asked for, so what is held at once is bounded by the pieces, however far the
// rates lie apart: a single input sample at 1 Hz becomes 48000 samples at 48 kHz, and libsoxr
// answers the first thousand such samples with tens of millions at once. A sample is taken
// out only once no later input can cut it. Samples are not checked for being finite (the
// caller does, with its own message).
class SoxrHqStream {
public:
    // Throws std::invalid_argument for rates that are not positive, std::runtime_error with
    // libsoxr's message if it cannot start.
    SoxrHqStream(double orig_rate, double target_rate);
    SoxrHqStream(SoxrHqStream&&) noexcept;
    SoxrHqStream& operator=(SoxrHqStream&&) noexcept;
    ~SoxrHqStream();

    // The output length for `n` input samples: ceil(n * target / orig).
    std::uint64_t output_length(std::uint64_t n) const;
    // Hands libsoxr the next `n` samples of the signal (it keeps a copy).
    void push(const float* x, std::size_t n);
    // The end of the signal: the output is then output_length of the input, zero-padded or
    // cut as resample_soxr_hq's.
    void finish();
    // Appends to `out` the next resampled samples, at most `most` of them; how many. 0 when
    // none can come before the next push, or after finish() at the end of the output.
    std::size_t pull(std::vector<float>& out, std::size_t most);

private:
    struct Deleter {
        void operator()(soxr* s) const;
    };
    std::unique_ptr<soxr, Deleter> rs_;
    double ratio_ = 0;
    std::uint64_t fed_ = 0;     // input samples given to libsoxr
    std::uint64_t handed_ = 0;  // output samples taken out
    bool finished_ = false;
};

}  // namespace dsp
