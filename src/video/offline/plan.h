// The render mode: the render plan (one output video as a frame grid filled by shots), its
// checks, and the job that stages the output beside the target and publishes it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video/publish/publish.h"

namespace video::offline {

struct CropPoint {
    float t = 0, x = 0, y = 0;
};

struct PlanShot {
    std::string clip;
    uint64_t out_f0 = 0;
    uint64_t out_f1 = 0;
    double src_start_s = 0;
    uint16_t rotation = 0;
    float zoom_a = 1;
    float zoom_b = 1;
    std::optional<std::string> lut;
    std::vector<CropPoint> crop;
    float crop_w = 1;
    float crop_h = 1;
    std::optional<std::array<float, 6>> frame_map;
};

struct RenderPlan {
    std::string output;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps_num = 0;
    uint32_t fps_den = 0;
    std::string codec;
    std::optional<uint64_t> bitrate;
    uint64_t total_frames = 0;
    std::vector<PlanShot> shots;
};

// The mode's cancel flag (set by SIGTERM and by a failed progress write).
extern std::atomic<bool> CLI_CANCEL;

// The largest render plan read: 256 MiB. A plan's bulk is its crop paths (about 40 bytes a
// point); even a day-long edit at 60 fps with a crop point on every output frame (5.2 million
// points, about 210 MB) fits, and the text and the parsed plan stay far inside memory.
inline constexpr uint64_t kMaxPlanBytes = uint64_t{256} << 20;

// Reads a render plan document; throws engine::json::Error.
RenderPlan parse_plan(std::string_view text);

// The plan's checks in order; the first failing one's text, or empty.
publish::Outcome validate_plan(const RenderPlan& plan);

// Writes the frames of a validated plan into `path` (the staged product).
using RenderFn = publish::Outcome (*)(const RenderPlan&, const std::string& path, const publish::Progress&,
                                      std::atomic<bool>& cancel);

// "video.mp4" when the output's extension is exactly "mp4", else "video.mov".
std::string staged_product_name(const std::string& output);

// The render job: checks, offline sources, staging, render, publication.
publish::Outcome run_render(const RenderPlan& plan, const publish::Progress& progress, std::atomic<bool>& cancel,
                            RenderFn render);

// The render mode's entry; `path` is the argument after "--quarn-render" ("" when none).
int cli(const std::string& path);
// The same writing its status lines to `out`, rendering with `render` (tests inject a job).
int cli_with_output(cmdline::Output& out, const std::string& path, RenderFn render);

}  // namespace video::offline
