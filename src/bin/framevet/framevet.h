// framevet: measures the video reader on this machine. `decode` runs several readers over
// whole files in parallel for a fixed time (frame rates, read latencies, CPU and memory);
// `seek` makes several readers jump through one file (restart and first-frame times) and,
// on the fixtures' luma ramp clips, checks that every jump landed on the right frame.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer.h"

namespace framevet {

// The command line after the program name: prints to `out` and `err`, returns the exit code
// (0 passed or help asked for, 1 unable to run or failed, 2 usage error).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The element at index round(q x (n - 1)) of the sorted values (halves away from zero, at
// most n - 1); NaN for none.
double pct(std::vector<double> values, double q);

// The mean of a frame's luma plane, none when the buffer holds no readable plane.
std::optional<double> mean_luma_420(const media::PixelBuffer& frame);

// The luma ramp of the fixtures: frame n has the mean luma 16 + 3 x (n mod 64).
struct Ramp {
    // The ramp index a mean luma stands for: (L - 16) / 3, halves away from zero.
    static int64_t index(double luma);
    // Whether a mean luma is one of the ramp's values (within 1.25 of 16 + 3 x index).
    static bool is_value(double luma);
};

// The seek positions every reader takes, in seconds: duration x frac(0.5 + 0.618033988749895 k).
std::vector<double> seek_positions(double duration, uint64_t seeks);

// The ramp index a seek to `position` must land on at `frame_rate`, none when the target time
// or the rate cannot tell.
std::optional<uint32_t> expected_ramp_index(double position, double frame_rate);

}  // namespace framevet
