// Exact frame arithmetic between rational video frame grids, CMTime values and the 48 kHz
// session sample clock.
//
// Integer arithmetic only: products are formed in 128-bit integers and tested against the
// range of their result, so no input (rates, frame numbers or times at the limits of their
// widths) fails in any way other than an error message. Every operation validates the rate it
// uses first. The success paths allocate nothing, and so do the failures: the messages are
// literals.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "engine/result.h"

namespace engine {

// The session sample rate: session positions count samples at this rate from the origin.
inline constexpr int64_t kSessionRate = 48000;

struct FrameError {
    const char* message;
    std::string_view text() const { return message; }
    friend bool operator==(const FrameError& a, const FrameError& b) { return a.text() == b.text(); }
};

struct SourceFrame;

// Frames per `denominator` seconds: a reduced positive fraction with a numerator below 2^31
// (it doubles as the CMTime timescale of the grid) and at most one frame per session sample.
struct FrameRate {
    int64_t numerator = 0;
    int64_t denominator = 0;

    Result<void, FrameError> validate() const;
    // Session sample of frame `n`: n * 48000 * denominator / numerator, rounded half to even.
    Result<int64_t, FrameError> sample(int64_t n) const;
    // The frame at CMTime value / timescale exactly; a time between frames is an error.
    Result<SourceFrame, FrameError> frame_from_time(int64_t value, int32_t timescale) const;

    bool operator==(const FrameRate&) const = default;
};

struct CmParts {
    int64_t value;
    int32_t timescale;
    bool operator==(const CmParts&) const = default;
};

// Frame `index` of a source on the grid `frame_rate`; it presents at
// index * denominator / numerator seconds.
struct SourceFrame {
    int64_t index = 0;
    FrameRate frame_rate;

    // The frame's presentation time as CMTime (value index * denominator, timescale numerator).
    Result<CmParts, FrameError> cm_parts() const;
    // The frame's session sample, as if the source started at the session origin.
    Result<int64_t, FrameError> samples() const;

    bool operator==(const SourceFrame&) const = default;
};

// A video clip's frame timing: output frames [out_f0, out_f1), counted on the clip's own grid
// from the session origin, show source frames from source_in_frame on, frame for frame.
struct Clipclock {
    uint32_t version = 0;
    FrameRate frame_rate;
    int64_t out_f0 = 0;
    int64_t out_f1 = 0;
    int64_t source_in_frame = 0;

    Result<void, FrameError> validate() const;
    // The source frame shown at session sample `position`; none outside [sample(out_f0),
    // sample(out_f1)).
    Result<std::optional<SourceFrame>, FrameError> frame_at(int64_t position) const;
    // The clip's sample fields must be the rounded positions of its frames: start_sample =
    // sample(out_f0), length_samples = sample(out_f1) - sample(out_f0), src_offset_sample =
    // sample(source_in_frame).
    Result<void, FrameError> check_sample_wire(int64_t start_sample, int64_t length_samples,
                                               int64_t src_offset_sample) const;

    bool operator==(const Clipclock&) const = default;
};

// Record form for log lines: FrameRate { numerator: 25, denominator: 1 }.
std::ostream& operator<<(std::ostream& os, const FrameRate& r);
std::ostream& operator<<(std::ostream& os, const SourceFrame& f);

}  // namespace engine
