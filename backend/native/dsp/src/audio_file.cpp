#include "dsp/audio_file.h"

#include <sndfile.h>

#include <cstdio>
#include <limits>

namespace dsp {

namespace {

sf_count_t vio_size(void* user) {
    return static_cast<ByteStream*>(user)->size();
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    return static_cast<ByteStream*>(user)->seek(offset, whence);
}
sf_count_t vio_read(void* dst, sf_count_t count, void* user) {
    return static_cast<ByteStream*>(user)->read(dst, count);
}
sf_count_t vio_write(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t vio_tell(void* user) {
    return static_cast<ByteStream*>(user)->tell();
}

AudioData read_all(SNDFILE* sf, const SF_INFO& info, const std::string& name) {
    struct Closer {
        SNDFILE* sf;
        ~Closer() { sf_close(sf); }
    } closer{sf};
    AudioData out;
    out.channels = info.channels;
    out.sample_rate = info.samplerate;
    if (info.channels <= 0 || info.frames < 0 ||
        static_cast<std::uint64_t>(info.frames) >
            std::numeric_limits<std::size_t>::max() / sizeof(float) / static_cast<unsigned>(info.channels))
        throw AudioFileError("Error opening " + name + ": invalid frame or channel count");
    out.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = info.frames > 0 ? sf_readf_float(sf, out.samples.data(), info.frames) : 0;
    if (got < 0) throw AudioFileError("Error reading " + name + ": " + sf_strerror(sf));
    out.frames = static_cast<std::size_t>(got);
    out.samples.resize(out.frames * static_cast<std::size_t>(info.channels));
    return out;
}

}  // namespace

AudioData read_audio_file(const std::string& path, const std::string& display_name) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) throw AudioFileError("Error opening " + display_name + ": " + sf_strerror(nullptr));
    return read_all(sf, info, display_name);
}

AudioData read_audio_stream(ByteStream& stream, const std::string& display_name) {
    SF_VIRTUAL_IO vio{&vio_size, &vio_seek, &vio_read, &vio_write, &vio_tell};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &stream);
    if (sf == nullptr) throw AudioFileError("Error opening " + display_name + ": " + sf_strerror(nullptr));
    return read_all(sf, info, display_name);
}

}  // namespace dsp
