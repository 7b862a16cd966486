#include "dsp/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace dsp {

std::vector<float> resample_soxr_hq(const float* x, std::size_t n, double orig_rate, double target_rate) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) throw std::invalid_argument("Audio buffer is not finite everywhere");
    if (!(orig_rate > 0) || !(target_rate > 0)) throw std::invalid_argument("Sample rate should be over 0");

    const double ratio = target_rate / orig_rate;
    const auto n_out = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio));

    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    std::unique_ptr<soxr, decltype(&soxr_delete)> rs(
        soxr_create(orig_rate, target_rate, 1, &err, &io, &quality, nullptr), &soxr_delete);
    if (err != nullptr) throw std::runtime_error(std::string("libsoxr: ") + err);

    const auto capacity = static_cast<std::size_t>(static_cast<double>(n) * target_rate / orig_rate + 1);
    const auto chunk = static_cast<std::size_t>(std::max(1000.0, 48000 * orig_rate / target_rate));
    std::vector<float> y(capacity, 0.0f);
    std::size_t produced = 0;
    std::size_t done = 0;
    for (std::size_t at = 0; at < n; at += chunk) {
        err = soxr_process(rs.get(), x + at, std::min(chunk, n - at), nullptr, y.data() + produced,
                           capacity - produced, &done);
        produced += done;
        if (err != nullptr) throw std::runtime_error(std::string("libsoxr: ") + err);
    }
    err = soxr_process(rs.get(), nullptr, 0, nullptr, y.data() + produced, capacity - produced, &done);
    produced += done;
    if (err != nullptr) throw std::runtime_error(std::string("libsoxr: ") + err);

    y.resize(produced);
    y.resize(n_out, 0.0f);  // librosa's fix_length: zero-pad or cut
    return y;
}

}  // namespace dsp
