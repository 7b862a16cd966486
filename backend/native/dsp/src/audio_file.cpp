/*
 * Decodes audio through libsndfile and writes 16-bit WAV files. A reader is opened from a path or
 * from a caller's byte stream, keeps the header libsndfile reported, and hands out frames from the
 * current position onward; read_all loops over the same float read until a short one. Opening,
 * reading and writing failures are thrown with the display name in the message, while probing
 * turns them into an empty result. The free functions at the end wrap these calls for single use.
 */
#include "dsp/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dsp {

namespace {

// These callbacks get back as `user` the ByteStream pointer that open_stream hands to
// sf_open_virtual, so the stream must outlive the reader.
sf_count_t vio_size(void* user) {
    return static_cast<ByteStream*>(user)->size();
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    return static_cast<ByteStream*>(user)->seek(offset, whence);
}
sf_count_t vio_read(void* dst, sf_count_t count, void* user) {
    return static_cast<ByteStream*>(user)->read(dst, count);
}
// Streams are opened with SFM_READ only; the callback fills the table's write slot and reports
// zero bytes written.
sf_count_t vio_write(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t vio_tell(void* user) {
    return static_cast<ByteStream*>(user)->tell();
}

// Frames read per call, and the most samples reserved before any is read (the rest
// grows with what the source yields).
constexpr sf_count_t kBlockFrames = sf_count_t{1} << 16;
constexpr std::size_t kInitialReserve = std::size_t{1} << 24;

// A descriptor of the regular file at `path`, opened without blocking (a FIFO with no
// writer would block a plain open) and then switched back to blocking reads; -1 with
// `reason` set otherwise.
int open_regular(const std::string& path, std::string& reason) {
    // O_NONBLOCK must be set in the open itself, because the file type can be checked only once a
    // descriptor exists.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A fixed text, since a successful fstat on a directory or FIFO leaves no errno to report.
        reason = "not a regular file";
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The last field looks at the sample encoding alone, so 16-bit PCM counts whatever the container.
AudioHeader header_of(const SF_INFO& info) {
    return AudioHeader{info.samplerate, info.channels, static_cast<std::int64_t>(info.frames),
                       (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16};
}

}  // namespace

// Owns the libsndfile handle. `sf` stays null when opening fails, so the destructor then closes
// nothing.
struct AudioReader::Handle {
    SNDFILE* sf = nullptr;
    SF_VIRTUAL_IO vio{};
    ~Handle() {
        if (sf) sf_close(sf);
    }
};

AudioReader::AudioReader(std::unique_ptr<Handle> handle, AudioHeader header, std::string name)
    : handle_(std::move(handle)), header_(header), name_(std::move(name)) {}
// Defaulted here, where Handle is complete, because unique_ptr needs the full type to delete it.
AudioReader::AudioReader(AudioReader&&) noexcept = default;
AudioReader& AudioReader::operator=(AudioReader&&) noexcept = default;
AudioReader::~AudioReader() = default;

AudioReader AudioReader::open_file(const std::string& path, const std::string& display_name) {
    std::string reason;
    const int fd = open_regular(path, reason);
    if (fd < 0) throw AudioFileError("Error opening " + display_name + ": " + reason);
    SF_INFO info{};
    auto handle = std::make_unique<Handle>();
    handle->sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd, also on failure
    if (handle->sf == nullptr)
        throw AudioFileError("Error opening " + display_name + ": " + sf_strerror(nullptr));
    return AudioReader(std::move(handle), header_of(info), display_name);
}

AudioReader AudioReader::open_stream(ByteStream& stream, const std::string& display_name) {
    SF_INFO info{};
    auto handle = std::make_unique<Handle>();
    handle->vio = SF_VIRTUAL_IO{&vio_size, &vio_seek, &vio_read, &vio_write, &vio_tell};
    handle->sf = sf_open_virtual(&handle->vio, SFM_READ, &info, &stream);
    if (handle->sf == nullptr)
        throw AudioFileError("Error opening " + display_name + ": " + sf_strerror(nullptr));
    return AudioReader(std::move(handle), header_of(info), display_name);
}

std::optional<AudioHeader> AudioReader::probe_file(const std::string& path) {
    std::string reason;
    const int fd = open_regular(path, reason);
    if (fd < 0) return std::nullopt;
    SF_INFO info{};
    SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (sf == nullptr) return std::nullopt;
    sf_close(sf);
    return header_of(info);
}

// Reads from the current position to the end, so frames already taken by the other read calls are
// not included.
AudioData AudioReader::read_all(std::size_t max_samples) {
    AudioData out;
    out.channels = header_.channels;
    out.sample_rate = header_.sample_rate;
    if (header_.channels <= 0 || header_.frames < 0)
        throw AudioFileError("Error opening " + name_ + ": invalid frame or channel count");
    const auto channels = static_cast<std::size_t>(header_.channels);
    // Dividing the budget avoids overflow in frames * channels: with a budget of 10 and 2
    // channels, 6 frames exceed 5 and give 10, while 4 frames give 8.
    const std::size_t declared = static_cast<std::uint64_t>(header_.frames) > max_samples / channels
                                     ? max_samples
                                     : static_cast<std::size_t>(header_.frames) * channels;
    // The header's count only sizes this reservation; the result's length comes from what is
    // actually read.
    out.samples.reserve(std::min({declared, max_samples, kInitialReserve}));
    std::size_t have = 0;
    for (;;) {
        // Checked before growing again, so the buffer overshoots the budget by at most one block.
        if (have > max_samples)
            throw SampleBudgetExceeded("Error reading " + name_ + ": more than " +
                                       std::to_string(max_samples) + " samples");
        out.samples.resize(have + static_cast<std::size_t>(kBlockFrames) * channels);
        const std::size_t got = read_float(out.samples.data() + have, kBlockFrames);
        have += got * channels;
        // A short block marks the end. A source of exactly 65536 frames needs a second read, which
        // returns 0.
        if (got < static_cast<std::size_t>(kBlockFrames)) break;
    }
    // The break skips the check at the top of the loop, so the last block is tested here.
    if (have > max_samples)
        throw SampleBudgetExceeded("Error reading " + name_ + ": more than " + std::to_string(max_samples) +
                                   " samples");
    out.samples.resize(have);
    out.samples.shrink_to_fit();
    out.frames = have / channels;
    return out;
}

// Counts are in frames, so `out` must hold frames * channels values; fewer frames than asked means
// the end was reached.
std::size_t AudioReader::read_double(double* out, std::size_t frames) {
    const sf_count_t got = sf_readf_double(handle_->sf, out, static_cast<sf_count_t>(frames));
    if (got < 0) throw AudioFileError("Error reading " + name_ + ": " + sf_strerror(handle_->sf));
    return static_cast<std::size_t>(got);
}

std::size_t AudioReader::read_float(float* out, std::size_t frames) {
    const sf_count_t got = sf_readf_float(handle_->sf, out, static_cast<sf_count_t>(frames));
    if (got < 0) throw AudioFileError("Error reading " + name_ + ": " + sf_strerror(handle_->sf));
    return static_cast<std::size_t>(got);
}

std::size_t AudioReader::read_short(std::int16_t* out, std::size_t frames) {
    const sf_count_t got = sf_readf_short(handle_->sf, out, static_cast<sf_count_t>(frames));
    if (got < 0) throw AudioFileError("Error reading " + name_ + ": " + sf_strerror(handle_->sf));
    return static_cast<std::size_t>(got);
}

AudioData read_audio_file(const std::string& path, const std::string& display_name) {
    return AudioReader::open_file(path, display_name).read_all();
}

AudioData read_audio_stream(ByteStream& stream, const std::string& display_name) {
    return AudioReader::open_stream(stream, display_name).read_all();
}

// Relies on the header's frame count without decoding; a file that cannot be opened counts as
// having none.
bool has_audio_frames(const std::string& path) {
    const std::optional<AudioHeader> header = AudioReader::probe_file(path);
    return header && header->frames > 0;
}

void write_wav_pcm16(const std::string& path, const std::string& display_name, const float* samples,
                     std::size_t frames, int channels, int sample_rate) {
    auto fail = [&](const char* reason) {
        throw AudioFileError("Error writing " + display_name + ": " + reason);
    };
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Tested before sf_open, so an unsupported format neither creates nor truncates the file.
    if (channels < 1 || sample_rate < 1 || !sf_format_check(&info)) fail("unsupported format");
    SNDFILE* sf = nullptr;
    VONTRA_HOUSE_EXCEPTION("writes the file its one caller made for it: harvest's cleaned crowd sample, a new "
                           "temporary file (mkstemp)",
                           sf = sf_open(path.c_str(), SFM_WRITE, &info);)
    if (!sf) fail(sf_strerror(nullptr));
    constexpr std::size_t kBlockFrames = 8192;
    std::vector<float> block;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < frames) {
        const std::size_t n = std::min(kBlockFrames, frames - done);
        const float* from = samples + done * static_cast<std::size_t>(channels);
        // The samples are const, so each block is copied before it is clamped.
        block.assign(from, from + n * static_cast<std::size_t>(channels));
        // Values beyond full scale do not fit 16 bits: 1.5 is written as 1.0 and -2.0 as -1.0.
        for (float& v : block) v = std::clamp(v, -1.0f, 1.0f);
        ok = sf_writef_float(sf, block.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
        done += n;
    }
    // Copied before sf_close, which frees the handle the message is asked from.
    const std::string reason = ok ? std::string() : std::string(sf_strerror(sf));
    // The file is closed in either case, but a write error takes precedence over a failed close.
    if (sf_close(sf) != 0 && ok) fail("close failed");
    if (!ok) fail(reason.c_str());
}

}  // namespace dsp
