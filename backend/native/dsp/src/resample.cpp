#include "dsp/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace dsp {

void SoxrHqStream::Deleter::operator()(soxr* s) const { soxr_delete(s); }

SoxrHqStream::SoxrHqStream(double orig_rate, double target_rate) {
    if (!(orig_rate > 0) || !(target_rate > 0)) throw std::invalid_argument("Sample rate should be over 0");
    ratio_ = target_rate / orig_rate;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    rs_.reset(soxr_create(orig_rate, target_rate, 1, &err, &io, &quality, nullptr));
    if (err != nullptr) throw std::runtime_error(std::string("libsoxr: ") + err);
}

SoxrHqStream::SoxrHqStream(SoxrHqStream&&) noexcept = default;
SoxrHqStream& SoxrHqStream::operator=(SoxrHqStream&&) noexcept = default;
SoxrHqStream::~SoxrHqStream() = default;

std::uint64_t SoxrHqStream::output_length(std::uint64_t n) const {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * ratio_));
}

void SoxrHqStream::push(const float* x, std::size_t n) {
    if (n == 0) return;
    // No output asked for (into room for none: libsoxr needs a buffer all the same): it takes
    // the whole input and makes nothing yet.
    float room = 0.0f;
    std::size_t done = 0;
    const soxr_error_t err = soxr_process(rs_.get(), x, n, nullptr, &room, 0, &done);
    if (err != nullptr) throw std::runtime_error(std::string("libsoxr: ") + err);
    fed_ += n;
}

void SoxrHqStream::finish() { finished_ = true; }

std::size_t SoxrHqStream::pull(std::vector<float>& out, std::size_t most) {
    // Past the whole signal's length for the input so far a sample might yet be cut: it is
    // left inside libsoxr until more input comes or the signal ends.
    const std::uint64_t length = output_length(fed_);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(most, length - handed_));
    const std::size_t at = out.size();
    out.resize(at + want);
    std::size_t got = 0;
    // A null input is the flush; an empty one asks for what the input so far gives.
    static const float none = 0.0f;
    while (got < want) {
        std::size_t done = 0;
        const soxr_error_t err =
            soxr_process(rs_.get(), finished_ ? nullptr : &none, 0, nullptr, out.data() + at + got, want - got, &done);
        if (err != nullptr) {
            out.resize(at + got);
            handed_ += got;
            throw std::runtime_error(std::string("libsoxr: ") + err);
        }
        if (done == 0) {
            // librosa's fix_length: the flushed output zero-padded to the length.
            if (finished_) got = want;  // out's zeros
            break;
        }
        got += done;
    }
    out.resize(at + got);
    handed_ += got;
    return got;
}

std::vector<float> resample_soxr_hq(const float* x, std::size_t n, double orig_rate, double target_rate) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) throw std::invalid_argument("Audio buffer is not finite everywhere");
    SoxrHqStream stream(orig_rate, target_rate);
    const auto length = static_cast<std::size_t>(stream.output_length(n));
    std::vector<float> y;
    y.reserve(length);
    stream.push(x, n);
    stream.finish();
    stream.pull(y, length);
    return y;
}

}  // namespace dsp
