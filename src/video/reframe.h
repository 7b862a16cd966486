// Reframe mapping: the installed reframe table (standing reframes per camera, the cut list's
// spans, the live reframe), which ask applies to a wall cell or to the program cell, and the
// texture-coordinate matrix that turns an ask into a zoomed, panned and turned window.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace video::reframe {

// Zoom in percent (100..300), pan in percent (-100..100), turn in degrees (-10..10);
// values outside are clamped by `uv_map`.
struct ReframeAsk {
    double scale = 100;
    double x = 0;
    double y = 0;
    double rotation = 0;
    // Float comparison: -0.0 equals 0.0.
    bool operator==(const ReframeAsk&) const = default;
};

struct ReframeSpan {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    int64_t hold_sample = 0;
    std::string device_id;
    ReframeAsk ask;
    bool operator==(const ReframeSpan&) const = default;
};

struct ReframeLive {
    std::string device_id;
    std::optional<int64_t> start_sample;
    std::optional<int64_t> end_sample;
    ReframeAsk ask;
    bool operator==(const ReframeLive&) const = default;
};

inline constexpr double kDefaultAspect = 16.0 / 9.0;

struct ReframeTable {
    double frame_aspect = kDefaultAspect;
    std::map<std::string, ReframeAsk> cameras;
    std::vector<ReframeSpan> cuts;
    std::optional<ReframeLive> live;
    bool bypass = false;
    bool operator==(const ReframeTable&) const = default;
};

// u = a·x + b·y + c, v = d·x + e·y + f: display coordinates of the picture box (0..1) to
// source texture coordinates.
struct UvMatrix {
    std::array<float, 6> m{1, 0, 0, 0, 1, 0};
    bool operator==(const UvMatrix&) const = default;
};

// Installs `wire` (a frame aspect that is not finite and positive counts as 16/9) unless it
// equals the installed table; wakes the render thread on a change.
bool set_table(ReframeTable wire);
std::shared_ptr<const ReframeTable> table();
// Back to the empty table (after the wall shuts down).
void clear();

std::optional<ReframeAsk> ask_for_wall(const ReframeTable& t, const std::string& device_id);
std::optional<ReframeAsk> ask_for_program(const ReframeTable& t, bool has_position, int64_t position,
                                          const std::string& device_id);

// The window of `ask` on a picture of aspect `source_aspect` inside an output frame of aspect
// `frame_aspect`, further zoomed by `z` (at least 1).
UvMatrix uv_map(const ReframeAsk& ask, double source_aspect, double frame_aspect, float z);
// A crop window (centre, size, zoom) applied before `base`.
UvMatrix compose_window(const UvMatrix& base, float cx, float cy, float cw, float ch, float z);

}  // namespace video::reframe
