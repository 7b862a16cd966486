// The audio file as mono 48 kHz samples, block by block.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/audio_file.h"
#include "dsp/channels.h"
#include "noisetag.h"

namespace noisetag {

namespace {

// Frames read per call from a file already at 48 kHz.
constexpr std::size_t kBlockFrames = std::size_t{1} << 16;

}  // namespace

struct MonoReader::State {
    dsp::AudioReader reader;
    std::string path;
    std::size_t channels = 0;
    std::size_t chunk = 0;          // frames read (and resampled) per step
    std::vector<double> raw;        // one chunk as read, interleaved
    std::vector<float> frames;      // the same as floats
    std::vector<float> mono;        // the chunk's mono samples
    std::int64_t read_frames = 0;   // frames read so far
    bool input_ended = false;
    bool ended = false;

    // Resampling (a file at another rate). The samples the resampler has given are handed out
    // only up to the length of the whole signal's result for the input read so far, never
    // beyond what a longer input could cut, so none has to be taken back at the end.
    std::unique_ptr<soxr, decltype(&soxr_delete)> rs{nullptr, &soxr_delete};
    double rate = 0;
    double ratio = 0;
    std::vector<float> scratch;     // one resampler call's output
    std::vector<float> held;        // resampled, not yet handed out
    std::int64_t handed = 0;        // resampled samples handed out so far

    std::int64_t declared = 0;      // the header's frames at 48 kHz

    explicit State(dsp::AudioReader r, std::string p) : reader(std::move(r)), path(std::move(p)) {}

    // The whole signal's resampled length for `n` input samples, and the most samples its
    // output buffer could take (dsp::resample_soxr_hq sizes both so).
    std::int64_t out_length(std::int64_t n) const {
        return static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * ratio));
    }
    std::int64_t out_capacity(std::int64_t n) const {
        return static_cast<std::int64_t>(static_cast<double>(n) * kRate / rate + 1);
    }

    // Hands the resampler `n` samples at `in` (all of them, as dsp::resample_soxr_hq does) and
    // appends to `held` everything it has ready; `in` null flushes it.
    void resample(const float* in, std::size_t n) {
        std::size_t done = 0;
        do {
            const soxr_error_t err = soxr_process(rs.get(), in, n, nullptr, scratch.data(), scratch.size(), &done);
            if (err != nullptr) throw std::runtime_error(std::string("libsoxr: ") + err);
            held.insert(held.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(done));
            n = 0;
        } while (done == scratch.size());
    }

    // Moves the held samples with indices below `limit` to `out`.
    void hand_out(std::int64_t limit, std::vector<float>& out) {
        const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(limit - handed, 0, static_cast<std::int64_t>(held.size())));
        out.insert(out.end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
        handed += static_cast<std::int64_t>(n);
    }

    // Reads the next chunk into `mono`; the input ends at the first short read.
    void read_chunk() {
        raw.resize(chunk * channels);
        const std::size_t got = reader.read_double(raw.data(), chunk);
        if (got < chunk) input_ended = true;
        // As floats: libsndfile gives the same values reading doubles as reading floats.
        frames.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(got * channels));
        mono.resize(got);
        if (got > 0) dsp::channel_mean(frames.data(), got, channels, mono.data());
        for (std::size_t i = 0; i < got; ++i)
            if (!std::isfinite(mono[i]))
                throw std::runtime_error("Error reading " + path + ": the sample at frame " +
                                         std::to_string(read_frames + static_cast<std::int64_t>(i)) +
                                         " is not a finite number");
        read_frames += static_cast<std::int64_t>(got);
    }

    void step(std::vector<float>& out) {
        read_chunk();
        if (!rs) {
            out.insert(out.end(), mono.begin(), mono.end());
            if (input_ended) ended = true;
            return;
        }
        if (!mono.empty()) resample(mono.data(), mono.size());
        if (!input_ended) {
            hand_out(std::min(out_length(read_frames), out_capacity(read_frames)), out);
            return;
        }
        if (read_frames > 0) resample(nullptr, 0);
        // The whole signal's result: at most its buffer's capacity of the resampler's
        // samples, then zero-padded or cut to its length.
        const std::int64_t length = out_length(read_frames);
        const std::int64_t real = std::min({out_capacity(read_frames), length,
                                            handed + static_cast<std::int64_t>(held.size())});
        hand_out(real, out);
        out.resize(out.size() + static_cast<std::size_t>(std::max<std::int64_t>(0, length - real)), 0.0f);
        held.clear();
        ended = true;
    }
};

MonoReader::MonoReader(const std::string& path) {
    dsp::AudioReader reader = dsp::AudioReader::open_file(path, path);
    const dsp::AudioHeader header = reader.header();
    if (header.channels <= 0 || header.frames < 0)
        throw dsp::AudioFileError("Error opening " + path + ": invalid frame or channel count");
    state_ = std::make_unique<State>(std::move(reader), path);
    State& s = *state_;
    s.channels = static_cast<std::size_t>(header.channels);
    s.chunk = kBlockFrames;
    s.declared = std::min(header.frames, Grid::kNever);
    if (header.sample_rate == kRate) return;
    // dsp::resample_soxr_hq's resampler, fed the chunks it feeds.
    s.rate = header.sample_rate;
    s.ratio = kRate / s.rate;
    s.chunk = static_cast<std::size_t>(std::max(1000.0, 48000 * s.rate / kRate));  // its chunk length
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    s.rs.reset(soxr_create(s.rate, kRate, 1, &err, &io, &quality, nullptr));
    if (err != nullptr) throw std::runtime_error(std::string("libsoxr: ") + err);
    const double declared = std::ceil(static_cast<double>(header.frames) * s.ratio);
    s.declared = declared < static_cast<double>(Grid::kNever) ? static_cast<std::int64_t>(declared) : Grid::kNever;
    s.scratch.resize(static_cast<std::size_t>(static_cast<double>(s.chunk) * s.ratio) + 4096);
}

MonoReader::MonoReader(MonoReader&&) noexcept = default;
MonoReader& MonoReader::operator=(MonoReader&&) noexcept = default;
MonoReader::~MonoReader() = default;

std::int64_t MonoReader::declared_length() const { return state_->declared; }

bool MonoReader::next(std::vector<float>& out) {
    out.clear();
    while (out.empty() && !state_->ended) state_->step(out);
    return !out.empty();
}

}  // namespace noisetag
