// Clip PCM files: the sample codings and their decoding to 32-bit float, the JSON sidecar of
// a raw PCM file, and how a clip's readable extent follows from the timeline and from the
// sidecar.
//
// Raw files ("s24le", "f32le") are headerless and interleaved from byte 0 at 48 kHz, 1 to 8
// channels; a trailing partial frame is never used. WAV files are read through pcm/wav.h.
// The engine plays channel 0 left and channel 1 right; a mono file feeds both sides at
// kMonoGain; further channels are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/timeline.h"

namespace engine::pcm {

using timeline::ClipFormat;
using timeline::ClipState;

// -3 dB: the level of a mono file on each side.
inline constexpr float kMonoGain = 0.70710677f;

// Bytes of one sample of a raw clip format (3 for s24le, 4 for f32le; 0 for the others).
size_t raw_sample_bytes(ClipFormat f);

// Each decoder converts interleaved little-endian samples to floats and returns the frames
// decoded: min(out.size() / channels, bytes.size() / (sample bytes x channels)), 0 when
// channels is 0. Integers are divided by 2^(bits-1); 64-bit floats are rounded to the
// nearest single; 32-bit floats are copied bit for bit.
size_t decode_s16le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out);
size_t decode_s24le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out);
size_t decode_s32le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out);
size_t decode_f32le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out);
size_t decode_f64le(std::span<const uint8_t> bytes, size_t channels, std::span<float> out);

// Float clips may hold NaN or infinite samples (a recorder's glitch, a bad conversion); the
// mixer must never see one. Every reader of float samples passes them through this once,
// right after decoding: each non-finite sample becomes 0 (silence). Returns how many were
// replaced.
size_t silence_nonfinite(std::span<float> samples);

struct SidecarSource {
    std::string rel_path;
    int64_t size = 0;
    double mtime = 0;
    bool operator==(const SidecarSource&) const = default;
};

// The JSON document beside a raw PCM clip that says how much of it is readable.
struct Sidecar {
    uint32_t schema_version = 1;
    uint32_t sample_rate = 48000;
    uint16_t channels = 0;
    ClipFormat format = ClipFormat::S24le;
    int64_t frames_total = 0;
    int64_t frames_written = 0;
    ClipState state = ClipState::Missing;
    std::optional<std::string> error;
    SidecarSource source;
    uint32_t conform_version = 1;
    bool operator==(const Sidecar&) const = default;
};

// The sidecar document, or none when it is refused (syntax, a duplicate or missing key, a
// wrong type or range, an unknown enumeration text, trailing text). Unknown keys are ignored.
std::optional<Sidecar> parse_sidecar(std::string_view text);

// The clip's path with its extension replaced by "json" (added when it has none).
std::filesystem::path sidecar_path(const std::filesystem::path& clip_path);

// Readable frames of a clip before any sidecar is read, from its timeline state.
int64_t initial_readable_frames(const timeline::Clip& clip);

// The sidecar document at `path`, or none when it cannot be read or is refused. Only a
// regular file of at most 1 MiB is read, opened without blocking, so a pipe or device under
// that name never stalls the caller.
std::optional<Sidecar> load_sidecar(const std::filesystem::path& path);

// A sidecar's readable frames clamped to a clip's extent [0, max(0, length)].
int64_t clamp_extent(int64_t frames, int64_t length);

}  // namespace engine::pcm
