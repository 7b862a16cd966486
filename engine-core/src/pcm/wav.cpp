#include "engine/pcm/wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "engine/pcm.h"
#include "shown/shown.h"

namespace engine::pcm {
namespace {

constexpr size_t kChunkBytes = 8192;

// Reads up to `len` bytes at `offset`, retrying interrupted reads; stops at end of file or
// at an error. Returns the bytes read.
size_t pread_full(int fd, uint8_t* buf, size_t len, uint64_t offset) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Chunks walked before both "fmt " and "data" are found; past this the header is refused as
// lacking the chunk still missing. Real files carry a handful (bext, iXML, LIST, JUNK, ...).
constexpr int kMaxChunks = 4096;

// Reads a file's bytes through one buffer of kChunkBytes, so that walking many small chunks
// costs one positional read per buffer rather than one per chunk.
class BufferedBytes {
public:
    explicit BufferedBytes(int fd) : fd_(fd) {}

    // Up to `len` (at most kChunkBytes) bytes at `offset`; fewer only at the end of the file or
    // at a read error. The pointer stays valid until the next call.
    std::span<const uint8_t> at(uint64_t offset, size_t len) {
        if (offset < start_ || offset + len > start_ + got_) {
            start_ = offset;
            got_ = pread_full(fd_, buf_, kChunkBytes, offset);
        }
        const uint64_t skip = offset - start_;
        return {buf_ + skip,
                static_cast<size_t>(std::min<uint64_t>(len, got_ - std::min<uint64_t>(skip, got_)))};
    }

private:
    int fd_;
    uint64_t start_ = 0;
    size_t got_ = 0;
    uint8_t buf_[kChunkBytes];
};

using Decoder = size_t (*)(std::span<const uint8_t>, size_t, std::span<float>);

// The decoder of a (bits, coding) pair the engine plays, or none.
Decoder decoder_for(uint16_t bits, bool is_float) {
    if (is_float) {
        if (bits == 32) return decode_f32le;
        if (bits == 64) return decode_f64le;
        return nullptr;
    }
    switch (bits) {
        case 16:
            return decode_s16le;
        case 24:
            return decode_s24le;
        case 32:
            return decode_s32le;
        default:
            return nullptr;
    }
}

}  // namespace

Result<WavInfo, WavError> WavInfo::from_file(int fd, std::string_view path) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return Err(WavError{fmt::format("{}: {}", shown::name(path), std::strerror(errno))});
    const auto length = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));

    uint8_t head[12];
    if (pread_full(fd, head, sizeof head, 0) < sizeof head) {
        return Err(WavError{fmt::format("{}: troppo corto per essere un WAV", shown::name(path))});
    }
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return Err(WavError{fmt::format("{}: non e' un RIFF/WAVE", shown::name(path))});
    }
    if (length < 20) return Err(WavError{fmt::format("{}: manca il chunk fmt", shown::name(path))});

    bool have_fmt = false;
    bool have_data = false;
    uint16_t tag = 0;
    WavInfo info;
    uint64_t data_size = 0;
    uint64_t at = 12;
    BufferedBytes bytes(fd);
    for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
        const std::span<const uint8_t> header = bytes.at(at, 8);
        if (header.size() < 8) break;
        const uint32_t size = le32(header.data() + 4);
        const uint64_t payload = at + 8;
        if (std::memcmp(header.data(), "data", 4) == 0) {
            info.data_offset = payload;
            data_size = size;
            have_data = true;
        } else if (std::memcmp(header.data(), "fmt ", 4) == 0) {
            const std::span<const uint8_t> fmt_span = bytes.at(payload, std::min<size_t>(size, 40));
            const uint8_t* fmt_bytes = fmt_span.data();
            const size_t got = fmt_span.size();
            if (got < 16) return Err(WavError{fmt::format("{}: chunk fmt troncato", shown::name(path))});
            tag = le16(fmt_bytes);
            info.channels = le16(fmt_bytes + 2);
            info.sample_rate = le32(fmt_bytes + 4);
            info.bits = le16(fmt_bytes + 14);
            // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the real tag.
            if (got > 25 && tag == 0xFFFE) tag = le16(fmt_bytes + 24);
            have_fmt = true;
        }
        if (have_fmt && have_data) break;
        // Chunks are padded to an even size. Stop unless the next header lies wholly in the file.
        const uint64_t next = payload + size + (size & 1);
        if (next <= at || next > length || length - next < 8) break;
        at = next;
    }
    if (!have_fmt) return Err(WavError{fmt::format("{}: manca il chunk fmt", shown::name(path))});
    if (!have_data) return Err(WavError{fmt::format("{}: manca il chunk data", shown::name(path))});
    if (tag != 1 && tag != 3)
        return Err(WavError{fmt::format("{}: formato WAV {} non supportato", shown::name(path), tag)});
    if (info.channels == 0 || info.bits == 0 || info.bits % 8 != 0) {
        return Err(WavError{
            fmt::format("{}: header incoerente ({} canali, {} bit)", shown::name(path), info.channels, info.bits)});
    }
    info.is_float = tag == 3;
    const uint64_t available = length > info.data_offset ? length - info.data_offset : 0;
    info.frames = std::min(available, data_size) / (uint64_t{info.bits} / 8 * info.channels);
    return info;
}

std::optional<std::string> WavInfo::playable() const {
    if (sample_rate != 48000) return fmt::format("{} Hz invece di {}", sample_rate, 48000);
    if (channels < 1 || channels > 8) return fmt::format("{} canali (ammessi 1..={})", channels, 8);
    if (decoder_for(bits, is_float) == nullptr) {
        return fmt::format("{} bit {} non decodificabili", bits, is_float ? "float" : "interi");
    }
    if (frames == 0) return std::string("0 frame leggibili (data vuoto o file troncato)");
    return std::nullopt;
}

size_t WavInfo::read_frames(int fd, uint64_t start_frame, float* out, size_t out_len,
                            uint64_t* nonfinite) const {
    const uint64_t frame_bytes = uint64_t{bits} / 8 * channels;
    if (frame_bytes == 0 || frame_bytes > kChunkBytes) return 0;
    const uint64_t left = start_frame < frames ? frames - start_frame : 0;
    const uint64_t wanted = std::min<uint64_t>(left, out_len / channels);
    const Decoder decode = decoder_for(bits, is_float);
    if (wanted == 0 || decode == nullptr) return 0;

    alignas(8) uint8_t buf[kChunkBytes];
    const uint64_t per_chunk = kChunkBytes / frame_bytes;
    uint64_t done = 0;
    while (done < wanted) {
        const uint64_t n = std::min(per_chunk, wanted - done);
        const size_t got =
            pread_full(fd, buf, n * frame_bytes, data_offset + (start_frame + done) * frame_bytes);
        const size_t whole = got / frame_bytes;
        if (whole == 0) break;
        const size_t decoded =
            decode({buf, whole * frame_bytes}, channels, {out + done * channels, whole * channels});
        if (is_float) {
            const size_t replaced = silence_nonfinite({out + done * channels, decoded * channels});
            if (nonfinite != nullptr) *nonfinite += replaced;
        }
        done += decoded;
        if (decoded < n) break;
    }
    return done;
}

std::string unreadable_header_text(const WavError& e) {
    return fmt::format("header illeggibile ({})", e.message);
}

}  // namespace engine::pcm
