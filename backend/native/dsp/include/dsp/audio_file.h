#pragma once
// Reading whole audio files with libsndfile, from a path or from a caller's byte stream,
// as 32-bit float samples (integer formats scaled to [-1, 1) the way libsndfile does by
// default, which is what soundfile.read(..., dtype="float32") returns).
#include <cstdint>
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

// Thrown when libsndfile cannot open or read the input. what() is
// "Error opening <display_name>: <libsndfile's message>".
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads every frame of the file at `path`. `display_name` names it in errors.
AudioData read_audio_file(const std::string& path, const std::string& display_name);

// Reads every frame from `stream`.
AudioData read_audio_stream(ByteStream& stream, const std::string& display_name);

}  // namespace dsp
