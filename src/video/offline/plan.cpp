/*
 * Turns the text of a render plan into a RenderPlan, refuses one that breaks the limits of the
 * render, and runs an accepted one as a staged job. cli_with_output hands publish::run_mode two
 * callbacks that share one plan: the first fills it, the second passes it to run_render. Parsing
 * checks only the shape of the JSON; ranges and relations between fields are left to
 * validate_plan, which run_render calls before it looks at a clip or makes a folder.
 */
#include "video/offline/plan.h"

#include <cmath>
#include <cstdio>

#include "engine/json/reader.h"
#include "shown/shown.h"

namespace video::offline {

std::atomic<bool> CLI_CANCEL{false};

namespace {

namespace json = engine::json;

std::atomic<uint64_t> g_staging_counter{0};

// Runs inside a signal handler, so it does nothing but an atomic store; relaxed order is enough
// because the flag guards no other data.
void term_handler(int) { CLI_CANCEL.store(true, std::memory_order_relaxed); }

// The values are positional and follow the member order of publish::Mode. The text "Render
// cancelled" is also compared: report_result returns 130 instead of 1 when the outcome equals it
// and the flag is set.
const publish::Mode kMode{
    "Expected a render plan JSON path after --quarn-render",
    "Cannot read render plan",
    "Invalid render plan JSON",
    "Cannot write render progress",
    "Render cancelled",
    ".quarn-render-",
    "Cannot create render staging directory",
    &CLI_CANCEL,
    &g_staging_counter,
    &term_handler,
    kMaxPlanBytes,
};

// A name's position here is its case number in parse_plan and its bit in the mask below, so a new
// field changes all three. Bit 0 is the rightmost; the one clear bit, 6, is bitrate, which is read
// as nullable.
constexpr std::string_view kPlanFields[] = {"output",       "width",   "height", "fps_num", "fps_den",
                                            "codec",        "bitrate", "total_frames", "shots"};
constexpr json::StructShape kPlanShape{"struct RenderPlan", kPlanFields, 0b110111111};

constexpr std::string_view kShotFields[] = {"clip",   "out_f0", "out_f1", "src_start_s", "rotation", "zoom_a",
                                            "zoom_b", "lut",    "crop",   "crop_w",      "crop_h",   "frame_map"};
// The clear bits 7 and 11 are lut and frame_map, the two fields read through read_nullable.
constexpr json::StructShape kShotShape{"struct PlanShot", kShotFields, 0b011101111111};

template <size_t N>
std::array<float, N> read_floats(json::Reader& r, std::string_view expecting) {
    std::array<float, N> v{};
    size_t n = 0;
    json::read_array(
        r,
        [&] {
            // The check comes before the store, so an extra number does not land past the array:
            // with N = 3 a fourth one fails as "invalid length 4".
            if (n >= N) {
                r.fail_at("invalid length " + std::to_string(n + 1) + ", expected " + std::string(expecting),
                          r.offset());
            }
            v[n++] = r.read_f32();
        },
        expecting);
    if (n != N) r.fail_at("invalid length " + std::to_string(n) + ", expected " + std::string(expecting), r.offset());
    return v;
}

PlanShot read_shot(json::Reader& r) {
    PlanShot s;
    json::read_struct(r, kShotShape, [&](size_t i) {
        switch (i) {
            case 0: s.clip = r.read_string(); break;
            case 1: s.out_f0 = r.read_u64(); break;
            case 2: s.out_f1 = r.read_u64(); break;
            case 3: s.src_start_s = r.read_f64(); break;
            case 4: s.rotation = r.read_u16(); break;
            case 5: s.zoom_a = r.read_f32(); break;
            case 6: s.zoom_b = r.read_f32(); break;
            case 7: s.lut = json::read_nullable(r, [&] { return r.read_string(); }); break;
            case 8:
                json::read_array(r, [&] {
                    const auto p = read_floats<3>(r, "a crop point [t, x, y]");
                    s.crop.push_back({p[0], p[1], p[2]});
                });
                break;
            case 9: s.crop_w = r.read_f32(); break;
            case 10: s.crop_h = r.read_f32(); break;
            case 11:
                s.frame_map = json::read_nullable(r, [&] { return read_floats<6>(r, "six numbers"); });
                break;
        }
    });
    return s;
}

bool is_valid_rotation(uint32_t r) { return r == 0 || r == 90 || r == 180 || r == 270; }

bool shot_ok(const PlanShot& s, uint64_t prev_end, const RenderPlan& p) {
    // Shots cover half-open ranges, out_f0 up to but not including out_f1, in rising order: after
    // a shot ending at 30 the next may start at 30 but not at 29. Gaps are allowed.
    if (s.clip.empty() || s.out_f0 < prev_end || s.out_f0 >= s.out_f1 || s.out_f1 > p.total_frames) return false;
    if (!std::isfinite(s.src_start_s) || s.src_start_s < 0) return false;
    const double fps = static_cast<double>(p.fps_num) / static_cast<double>(p.fps_den);
    // The source time where the shot ends, in 48 kHz samples, has to fit int64_t: 300 frames at 30
    // fps from second 2 end at 12 s, or 576000. The negated comparison below also turns away NaN.
    const double end_samples = (static_cast<double>(s.out_f1 - s.out_f0) / fps + s.src_start_s) * 48000.0;
    if (!(end_samples < 9223372036854775808.0)) return false;
    if (!is_valid_rotation(s.rotation)) return false;
    if (!std::isfinite(s.zoom_a) || !std::isfinite(s.zoom_b) || s.zoom_a < 1 || s.zoom_b < 1) return false;
    const auto unit = [](float v) { return std::isfinite(v) && v > 0 && v <= 1; };
    return unit(s.crop_w) && unit(s.crop_h);
}

bool crop_ok(const PlanShot& s) {
    // Keeps the whole window inside the picture: with crop_w 0.5 the centre may lie from 0.25 to
    // 0.75, and eps allows for float rounding at the edges.
    const float eps = 0.000001f;
    const float x_lo = s.crop_w / 2 - eps, x_hi = 1 - s.crop_w / 2 + eps;
    const float y_lo = s.crop_h / 2 - eps, y_hi = 1 - s.crop_h / 2 + eps;
    for (size_t i = 0; i < s.crop.size(); ++i) {
        const CropPoint& c = s.crop[i];
        // Times must strictly rise, since crop_centre divides by the gap between neighbouring
        // points.
        if (!std::isfinite(c.t) || c.t < 0 || (i > 0 && !(c.t > s.crop[i - 1].t))) return false;
        if (!std::isfinite(c.x) || c.x < x_lo || c.x > x_hi) return false;
        if (!std::isfinite(c.y) || c.y < y_lo || c.y > y_hi) return false;
    }
    return true;
}

bool reframe_ok(const PlanShot& s) {
    if (!s.frame_map) return true;
    const auto& m = *s.frame_map;
    const auto inside = [](float v) { return v >= -0.000001f && v <= 1.000001f; };
    // The map is affine, so a window whose four corners land inside the source picture lands there
    // whole. The same holds for centres interpolated between two crop points, so testing the
    // points alone is enough. A NaN in the map fails the comparisons in inside.
    const auto corners_inside = [&](float cx, float cy) {
        const float x0 = cx - s.crop_w / 2, y0 = cy - s.crop_h / 2;
        const float xs[2] = {x0, x0 + s.crop_w};
        const float ys[2] = {y0, y0 + s.crop_h};
        for (float x : xs)
            for (float y : ys)
                if (!inside(m[0] * x + m[1] * y + m[2]) || !inside(m[3] * x + m[4] * y + m[5])) return false;
        return true;
    };
    if (s.crop.empty()) return corners_inside(0.5f, 0.5f);
    for (const CropPoint& c : s.crop)
        if (!corners_inside(c.x, c.y)) return false;
    return true;
}

}  // namespace

RenderPlan parse_plan(std::string_view text) {
    json::Reader r(text);
    RenderPlan p;
    json::read_struct(r, kPlanShape, [&](size_t i) {
        switch (i) {
            case 0: p.output = r.read_string(); break;
            case 1: p.width = r.read_u32(); break;
            case 2: p.height = r.read_u32(); break;
            case 3: p.fps_num = r.read_u32(); break;
            case 4: p.fps_den = r.read_u32(); break;
            case 5: p.codec = r.read_string(); break;
            case 6: p.bitrate = json::read_nullable(r, [&] { return r.read_u64(); }); break;
            case 7: p.total_frames = r.read_u64(); break;
            case 8: json::read_array(r, [&] { p.shots.push_back(read_shot(r)); }); break;
        }
    });
    r.finish();
    return p;
}

publish::Outcome validate_plan(const RenderPlan& p) {
    const auto size_ok = [](uint32_t v) { return v != 0 && v % 2 == 0 && v <= 16384; };
    if (p.output.empty() || !size_ok(p.width) || !size_ok(p.height)) return "Invalid output path or dimensions";
    // The cast limits fps_num to 1..INT32_MAX. The product is taken in 128 bits so it cannot wrap
    // before it is compared; it bounds the df * fps_den timestamps that the writer sink casts to
    // int64_t.
    const bool rate_ok = static_cast<int32_t>(p.fps_num) > 0 && p.fps_den != 0 && p.total_frames != 0 &&
                         static_cast<unsigned __int128>(p.total_frames) * p.fps_den <= INT64_MAX;
    if (!rate_ok) return "Invalid frame rate or duration";
    const bool codec_ok = p.codec == "h264" || p.codec == "hevc" || p.codec == "prores422hq";
    if (!codec_ok || (p.bitrate && *p.bitrate == 0)) return "Invalid codec or bitrate";
    uint64_t prev_end = 0;
    for (const PlanShot& s : p.shots) {
        // shot_ok goes first because the two checks after it rely on crop_w and crop_h being
        // finite and in (0, 1].
        if (!shot_ok(s, prev_end, p)) return "Invalid shot: " + shown::name(s.clip);
        if (!crop_ok(s)) return "Invalid crop path: " + shown::name(s.clip);
        if (!reframe_ok(s)) return "Invalid reframe: " + shown::name(s.clip);
        prev_end = s.out_f1;
    }
    return std::nullopt;
}

std::string staged_product_name(const std::string& output) {
    const size_t slash = output.rfind('/');
    const std::string_view name = std::string_view(output).substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t dot = name.rfind('.');
    // A leading dot starts no extension, and case counts: "a.mp4" gives video.mp4, while ".mp4"
    // and "a.MP4" give video.mov.
    const bool mp4 = dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "mp4";
    return mp4 ? "video.mp4" : "video.mov";
}

publish::Outcome run_render(const RenderPlan& plan, const publish::Progress& progress, std::atomic<bool>& cancel,
                            RenderFn render) {
    if (auto err = validate_plan(plan)) return err;
    const std::string cancelled(kMode.cancel);
    if (cancel.load(std::memory_order_relaxed)) return cancelled;
    // Looks for missing clips before the staging folder is made, so a disconnected drive is
    // reported at the start and not midway through a long render.
    for (const PlanShot& s : plan.shots)
        if (!publish::is_regular_file(s.clip))
            return shown::name(s.clip) + " is offline. Reconnect the drive and render again";
    if (cancel.load(std::memory_order_relaxed)) return cancelled;
    return publish::stage_and_publish(plan.output, staged_product_name(plan.output), kMode,
                                      [&](const std::string& path) -> publish::Outcome {
                                          if (auto err = render(plan, path, progress, cancel)) return err;
                                          return std::nullopt;
                                      });
}

int cli_with_output(cmdline::Output& out, const std::string& path, RenderFn render) {
    RenderPlan plan;
    return publish::run_mode(
        out, path, kMode,
        publish::json_document(plan, &parse_plan),
        [&](const publish::Progress& progress, std::atomic<bool>& cancel) {
            return run_render(plan, progress, cancel, render);
        });
}

}  // namespace video::offline
