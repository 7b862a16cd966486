// The audio file as mono 48 kHz samples, block by block.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/audio_file.h"
#include "dsp/channels.h"
#include "dsp/resample.h"
#include "noisetag.h"
#include "shown/shown.h"

namespace noisetag {

namespace {

// A block is bounded by what it becomes and by what it reads: at most as many frames as make
// kBlockSamples samples at 48 kHz once resampled, and as hold kBlockValues values over all
// channels, one frame at least. So a block's memory is the same whatever the rate and the
// channels the header declares (a file at 1 Hz gives 48000 samples a frame).
constexpr double kBlockSamples = 65536;
constexpr double kBlockValues = 1 << 17;

}  // namespace

struct MonoReader::State {
    dsp::AudioReader reader;
    std::string name;  // the file's name as messages show it
    std::size_t channels = 0;
    std::size_t block = 0;                    // frames read per block
    std::vector<float> frames;                // one block as read, interleaved
    std::vector<float> mono;                  // the block's mono samples
    std::int64_t read_frames = 0;             // frames read so far
    std::optional<dsp::SoxrHqStream> stream;  // a file at another rate
    std::int64_t declared = 0;                // the header's frames at 48 kHz
    bool input_ended = false;
    bool ended = false;

    State(dsp::AudioReader r, std::string n) : reader(std::move(r)), name(std::move(n)) {}

    // Reads the next block into `mono`; the input ends at the first short read.
    void read_block() {
        frames.resize(block * channels);
        const std::size_t got = reader.read_float(frames.data(), block);
        mono.resize(got);
        if (got > 0) dsp::channel_mean(frames.data(), got, channels, mono.data());
        for (std::size_t i = 0; i < got; ++i)
            if (!std::isfinite(mono[i]))
                throw std::runtime_error("Error reading " + name + ": the sample at frame " +
                                         std::to_string(read_frames + static_cast<std::int64_t>(i)) +
                                         " is not a finite number");
        read_frames += static_cast<std::int64_t>(got);
        input_ended = got < block;
    }

    // Appends the next samples to `out`: a block as read, or at most kBlockSamples of the
    // resampled signal (the resampler is fed a block when it has none ready).
    void step(std::vector<float>& out) {
        if (!stream) {
            read_block();
            out.insert(out.end(), mono.begin(), mono.end());
            ended = input_ended;
            return;
        }
        if (stream->pull(out, static_cast<std::size_t>(kBlockSamples)) > 0) return;
        if (input_ended) {
            ended = true;
            return;
        }
        read_block();
        stream->push(mono.data(), mono.size());
        if (input_ended) stream->finish();
    }
};

MonoReader::MonoReader(const std::string& path) {
    const std::string name = shown::name(path);
    dsp::AudioReader reader = dsp::AudioReader::open_file(path, name);
    const dsp::AudioHeader header = reader.header();
    if (header.channels <= 0 || header.frames < 0)
        throw dsp::AudioFileError("Error opening " + name + ": invalid frame or channel count");
    state_ = std::make_unique<State>(std::move(reader), name);
    State& s = *state_;
    s.channels = static_cast<std::size_t>(header.channels);
    s.declared = std::min(header.frames, Grid::kNever);
    s.block = static_cast<std::size_t>(std::max(
        1.0, std::min(std::floor(kBlockSamples * header.sample_rate / kRate),
                      std::floor(kBlockValues / static_cast<double>(s.channels)))));
    if (header.sample_rate == kRate) return;
    // The whole file's resampling, fed block by block.
    s.stream.emplace(header.sample_rate, kRate);
    const auto declared = static_cast<double>(s.stream->output_length(static_cast<std::uint64_t>(header.frames)));
    s.declared = declared < static_cast<double>(Grid::kNever) ? static_cast<std::int64_t>(declared) : Grid::kNever;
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
