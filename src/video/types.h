// The vocabulary every camera video decoder shares: the decoded picture, the decode request
// and its resolution against a track's natural size, the facts an open answers, the error
// type, and the number conversions (rounding half away from zero, saturating casts).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "engine/result.h"
#include "platform/media/pixel_buffer.h"

namespace video {

using engine::Err;
using engine::Result;

// Float to integer conversions that saturate at the type's ends, NaN giving 0.
template <class I>
I saturating_cast(double x) {
    if (std::isnan(x)) return 0;
    if (x <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (x >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

// Rounded half away from zero, then saturated to signed 64 bits.
inline int64_t round_half_away(double x) { return saturating_cast<int64_t>(std::round(x)); }

// Seconds to 48 kHz samples, rounded half away from zero.
inline int64_t seconds_to_samples(double s) { return round_half_away(s * 48000.0); }

struct DecodedFrame {
    media::PixelBuffer pixel_buffer;
    double pts_s = 0;
    int64_t pts_samples = 0;
};

enum class PixelFormat : uint8_t { P420v, X422 };

struct DecodeSpec {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t resolution_denom = 1;
    PixelFormat pixel_format = PixelFormat::P420v;
    bool metal_compatible = false;

    // The spec against a natural size (each side rounded, negatives 0): unchanged when the
    // divisor is below 2 or a side is asked for; else the divided size made even, at least 2;
    // else 0 x 0 (the natural size).
    DecodeSpec resolved(double natural_width, double natural_height) const;
    bool operator==(const DecodeSpec&) const = default;
};

uint32_t fourcc_of(PixelFormat f);

// Even and at least 2: 2 * max(x div 2, 1).
inline uint32_t even_at_least_2(uint32_t x) { return 2 * std::max<uint32_t>(x / 2, 1); }

struct Transform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool operator==(const Transform&) const = default;
};

struct SourceInfo {
    Transform transform;
    double duration_s = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float nominal_fps = 0;
};

struct DecodeError {
    enum class Kind : uint8_t { Open, NoVideoTrack, Start, Read, Unsupported };
    Kind kind;
    std::string payload;

    static DecodeError open(std::string s) { return {Kind::Open, std::move(s)}; }
    static DecodeError no_video_track() { return {Kind::NoVideoTrack, {}}; }
    static DecodeError start(std::string s) { return {Kind::Start, std::move(s)}; }
    static DecodeError read(std::string s) { return {Kind::Read, std::move(s)}; }
    static DecodeError unsupported(std::string s) { return {Kind::Unsupported, std::move(s)}; }

    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace video
