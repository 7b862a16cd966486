#pragma once
// Reading audio files with libsndfile, from a path or from a caller's byte stream, as
// 32-bit float samples (integer formats scaled to [-1, 1) the way libsndfile does by
// default, which is what soundfile.read(..., dtype="float32") returns).
//
// A source is opened first (its header: rate, channels, declared frames) and read on
// request, so that a caller can refuse a header before any sample is read. Only regular
// files are opened by path: a FIFO, a device or a directory is refused without blocking
// on it. Samples are read in blocks as the source yields them, so a header that declares
// more data than the source holds costs nothing, and a caller's sample budget bounds
// what one read may hold.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dsp {

struct AudioData {
    std::vector<float> samples;  // frames x channels, interleaved
    std::size_t frames = 0;
    int channels = 0;
    int sample_rate = 0;
};

// What a header says. `frames` is the declared count (libsndfile bounds PCM data by the
// file's size; compressed formats may still declare more than they hold).
struct AudioHeader {
    int sample_rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    bool pcm_16 = false;  // stored as 16-bit PCM: read_short gives the stored values unchanged
};

// A seekable source of bytes. Methods follow libsndfile's virtual I/O callbacks; a
// failing stream returns -1 from seek/tell/size and 0 from read (and remembers why).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual std::int64_t size() = 0;
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;  // SEEK_SET/CUR/END
    virtual std::int64_t read(void* dst, std::int64_t count) = 0;
    virtual std::int64_t tell() = 0;
};

// Thrown when libsndfile cannot open or read the input, or the path is not a regular
// file. what() is "Error opening <display_name>: <reason>" (or "Error reading ...").
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when a source holds more samples than the reader may hold.
class SampleBudgetExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioReader {
public:
    // The regular file at `path`; `display_name` names it in errors.
    static AudioReader open_file(const std::string& path, const std::string& display_name);
    // The bytes of `stream`, which must outlive the reader.
    static AudioReader open_stream(ByteStream& stream, const std::string& display_name);
    // The header of the regular file at `path`; nothing when the path is not a regular
    // file or libsndfile cannot read it.
    static std::optional<AudioHeader> probe_file(const std::string& path);

    AudioReader(AudioReader&&) noexcept;
    AudioReader& operator=(AudioReader&&) noexcept;
    ~AudioReader();

    const AudioHeader& header() const { return header_; }

    // Every frame from the current position. More than `max_samples` samples (frames x
    // channels) throws SampleBudgetExceeded after reading at most one block beyond it.
    AudioData read_all(std::size_t max_samples = std::numeric_limits<std::size_t>::max());

    // Up to `frames` frames from the current position into `out` (frames x channels,
    // interleaved) as doubles on a +-1.0 full scale (16-bit samples divided by 32768), for
    // callers that stream a file block by block; the count read, fewer only at the end.
    std::size_t read_double(double* out, std::size_t frames);
    // The same as floats: the values read_all gives.
    std::size_t read_float(float* out, std::size_t frames);
    // The same as 16-bit integers (for a 16-bit PCM source, the stored values; read_double
    // gives each divided by 32768).
    std::size_t read_short(std::int16_t* out, std::size_t frames);

private:
    struct Handle;
    AudioReader(std::unique_ptr<Handle> handle, AudioHeader header, std::string name);
    std::unique_ptr<Handle> handle_;
    AudioHeader header_;
    std::string name_;
};

// Whether the regular file at `path` is an audio file that declares at least one frame.
bool has_audio_frames(const std::string& path);

// Reads every frame of the regular file at `path` (open_file, then read_all).
AudioData read_audio_file(const std::string& path, const std::string& display_name);

// Reads every frame from `stream`.
AudioData read_audio_stream(ByteStream& stream, const std::string& display_name);

// Writes `frames` frames of `channels` interleaved float samples to `path` as a 16-bit PCM
// WAV file at `sample_rate`, replacing the file. Samples are clamped to [-1, 1] first:
// libsndfile scales by 32767 without clipping, so a sample beyond full scale would wrap
// into a click of the opposite sign. Throws AudioFileError ("Error writing <display_name>:
// <reason>") when libsndfile refuses the format (no channels, say) or the write fails.
void write_wav_pcm16(const std::string& path, const std::string& display_name, const float* samples,
                     std::size_t frames, int channels, int sample_rate);

}  // namespace dsp
