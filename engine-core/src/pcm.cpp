/*
 * Turns little-endian PCM bytes into interleaved floats and reads the JSON sidecar that tells how
 * much of a clip can be read. The decoders share one counting rule, whole frames that fit both the
 * input and the output, and they return frames, not samples. Integer samples are scaled by a power
 * of two into -1 to 1, while float samples pass unscaled, so callers run silence_nonfinite over
 * those afterwards. A sidecar goes through a size-limited read and then the parser, and a failure
 * in either gives none.
 */
#include "engine/pcm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/files.h"
#include "engine/json/reader.h"

namespace engine::pcm {
namespace {

static_assert(std::endian::native == std::endian::little, "sample decoding assumes a little-endian host");

// The smaller of two limits, each rounded down: 20 bytes of 24-bit stereo hold 3 frames, but room
// for 5 floats holds 2, so the answer is 2. Zero channels must leave before the divisions.
size_t frames_for(size_t bytes, size_t sample_bytes, size_t channels, size_t room) {
    if (channels == 0) return 0;
    return std::min(room / channels, bytes / (sample_bytes * channels));
}

// Converts the whole frames that fit both the bytes and the room, sample by sample; the
// loops are simple enough for the compiler to vectorise.
template <size_t SampleBytes, class Convert>
size_t decode_each(std::span<const uint8_t> bytes, size_t channels, std::span<float> out, Convert convert) {
    const size_t frames = frames_for(bytes.size(), SampleBytes, channels, out.size());
    const size_t n = frames * channels;
    const uint8_t* p = bytes.data();
    float* o = out.data();
    for (size_t i = 0; i < n; ++i) o[i] = convert(p + SampleBytes * i);
    return frames;
}

// A sidecar is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxSidecarBytes = size_t{1} << 20;

// The whole sidecar text, or none when it cannot be read (a pipe or device under that name
// among the refusals).
std::optional<std::string> read_sidecar_text(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxSidecarBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

using json::Reader;
using json::StructShape;

// A name's position here is its case number in the inner switch of read_sidecar_doc, so the two
// are reordered together.
constexpr std::string_view kSourceFields[] = {"rel_path", "size", "mtime"};
constexpr StructShape kSourceShape{"struct SidecarSource", kSourceFields, json::all_fields(3)};

// Positions match the outer switch of read_sidecar_doc, and the mask in kSidecarShape is tied to
// the same order.
constexpr std::string_view kSidecarFields[] = {"schema_version", "sample_rate",    "channels", "format",
                                               "frames_total",   "frames_written", "state",    "error",
                                               "source",         "conform_version"};
constexpr StructShape kSidecarShape{"struct Sidecar", kSidecarFields, 0b0100011100};

Sidecar read_sidecar_doc(Reader& r) {
    Sidecar s;
    json::read_struct(r, kSidecarShape, [&](size_t i) {
        switch (i) {
            case 0:
                s.schema_version = r.read_u32();
                break;
            case 1:
                s.sample_rate = r.read_u32();
                break;
            case 2:
                s.channels = r.read_u16();
                break;
            case 3:
                s.format = timeline::read_clip_format(r);
                break;
            case 4:
                s.frames_total = r.read_i64();
                break;
            case 5:
                s.frames_written = r.read_i64();
                break;
            case 6:
                s.state = timeline::read_clip_state(r);
                break;
            case 7:
                s.error = json::read_nullable(r, [&] { return r.read_string(); });
                break;
            case 8:
                json::read_struct(r, kSourceShape, [&](size_t k) {
                    switch (k) {
                        case 0:
                            s.source.rel_path = r.read_string();
                            break;
                        case 1:
                            s.source.size = r.read_i64();
                            break;
                        case 2:
                            s.source.mtime = r.read_f64();
                            break;
                    }
                });
                break;
            case 9:
                s.conform_version = r.read_u32();
                break;
        }
    });
    return s;
}

}  // namespace

// Negative arguments count as zero, so the result lies between 0 and the clip's length: 500 frames
// against a length of 300 gives 300.
int64_t clamp_extent(int64_t frames, int64_t length) {
    return std::min(std::max<int64_t>(0, frames), std::max<int64_t>(0, length));
}

// Zero stands for a format without a fixed sample size; a WAV clip gets its frame size from the
// header in Io::open_clip.
size_t raw_sample_bytes(ClipFormat f) {
    switch (f) {
        case ClipFormat::S24le:
            return 3;
        case ClipFormat::F32le:
            return 4;
        default:
            return 0;
    }
}

size_t decode_s16le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out) {
    return decode_each<2>(bytes, channels, out, [](const uint8_t* p) {
        // The cast to int16_t restores the sign: bytes 00 80 become -32768 and so -1.0.
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        return static_cast<float>(v) * (1.0f / 32768.0f);
    });
}

size_t decode_s24le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out) {
    return decode_each<3>(bytes, channels, out, [](const uint8_t* p) {
        // Place the 24 bits at the top of a 32-bit word, then shift back to sign-extend.
        const uint32_t u = uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24;
        // Bytes 00 00 80 make 0x80000000, which shifts down to -8388608 and scales to -1.0. Each
        // 24-bit value fits a float exactly.
        return static_cast<float>(static_cast<int32_t>(u) >> 8) * (1.0f / 8388608.0f);
    });
}

size_t decode_s32le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out) {
    return decode_each<4>(bytes, channels, out, [](const uint8_t* p) {
        int32_t v;
        std::memcpy(&v, p, 4);
        // A float holds 24 significant bits, so large values are rounded: 2147483647 comes out as
        // exactly 1.0.
        return static_cast<float>(v) * (1.0f / 2147483648.0f);
    });
}

// Copies without scaling or checking, so NaN, infinities and values beyond full scale reach the
// output as stored.
size_t decode_f32le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out) {
    const size_t frames = frames_for(bytes.size(), 4, channels, out.size());
    std::memcpy(out.data(), bytes.data(), frames * channels * 4);
    return frames;
}

size_t decode_f64le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out) {
    return decode_each<8>(bytes, channels, out, [](const uint8_t* p) {
        double v;
        std::memcpy(&v, p, 8);
        return static_cast<float>(v);  // round to nearest, ties to even
    });
}

size_t silence_nonfinite(std::span<float> samples) {
    size_t n = 0;
    for (float& x : samples) {
        if (!std::isfinite(x)) {
            x = 0.0f;
            ++n;
        }
    }
    return n;
}

// Only json::Error becomes none; any other exception passes on to the caller.
std::optional<Sidecar> parse_sidecar(std::string_view text) {
    try {
        Reader r(text);
        Sidecar s = read_sidecar_doc(r);
        r.finish();
        return s;
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

std::filesystem::path sidecar_path(const std::filesystem::path& clip_path) {
    std::filesystem::path p = clip_path;
    p.replace_extension("json");
    return p;
}

// The starting figure from the timeline alone, before a sidecar is read. A growing clip with no
// frames_written, like a pending or failed one, begins with nothing readable.
int64_t initial_readable_frames(const timeline::Clip& clip) {
    switch (clip.state) {
        case ClipState::Ready:
            return std::max<int64_t>(0, clip.length_samples);
        case ClipState::Growing:
            return clip.frames_written ? clamp_extent(*clip.frames_written, clip.length_samples) : 0;
        default:
            return 0;
    }
}

// A file that cannot be read and a malformed one look the same to the caller, which suits
// OpenClip::read_sidecar: it keeps its earlier state in both cases.
std::optional<Sidecar> load_sidecar(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_sidecar_text(path);
    if (!text) return std::nullopt;
    return parse_sidecar(*text);
}

}  // namespace engine::pcm
