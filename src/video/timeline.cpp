/*
 * Keeps the state that video playback reads: the lanes with their clips, the program zoom spans,
 * the camera LUTs and the playback settings. Each lives in its own cell as a const snapshot; a
 * setter stores a whole new one, so a reader sees one consistent state for as long as it holds the
 * pointer. adopt_json builds lanes from a document, and a lane then maps a position to a clip and
 * a place in its source. Content keys and value comparisons tell real changes from repeated ones,
 * and new zooms or LUTs also wake the render loop.
 */
#include "video/timeline.h"

#include <cmath>
#include <limits>

#include "video/fnv.h"
#include "video/lut.h"
#include "video/snapshot_cell.h"
#include "video/wake.h"

namespace video::timeline {
namespace {

using engine::timeline::ProxyKind;

// The cell starts with an empty timeline, not a null pointer, which is why callers use the result
// of load() unchecked. The unary plus turns the lambda into a plain function pointer.
SnapshotCell<VideoTimeline>& timeline_store() {
    return immortal_cell<VideoTimeline>(+[] { return std::make_shared<const VideoTimeline>(); });
}
SnapshotCell<ProgramZoomTimeline>& program_store() {
    return immortal_cell<ProgramZoomTimeline>(+[] { return std::make_shared<const ProgramZoomTimeline>(); });
}
SnapshotCell<lut::CameraLuts>& lut_store() {
    return immortal_cell<lut::CameraLuts>(+[] { return std::make_shared<const lut::CameraLuts>(); });
}

// The flag separates an absent text from an empty one, and the length keeps neighbours apart: "ab"
// then "c" must not hash like "a" then "bc".
void feed_text(Fnv1a& h, const std::optional<std::string>& s) {
    h.byte(s ? 1 : 0);
    h.le<uint64_t>(s ? s->size() : 0);
    if (s) h.bytes(*s);
}

VideoClip video_clip(const engine::timeline::Clip& c) {
    VideoClip v;
    v.clipclock = c.clipclock;
    v.fps = c.fps;
    v.clip_name = c.clip_name;
    v.source = source_of(c);
    v.proxy_path = c.proxy_path;
    v.start_sample = c.start_sample;
    v.src_offset_sample = c.src_offset_sample;
    v.length_samples = c.length_samples;
    v.rotation_deg = c.rotation_deg;
    v.rotation_delta_deg = c.rotation_delta_deg;
    v.proxy_kind = c.proxy_kind;
    return v;
}

// The span frame: rate·sample/48000 rounded half away from zero, in f64.
double span_frame(double rate, int64_t sample) { return std::round(rate * static_cast<double>(sample) / 48000.0); }

}  // namespace

// Seconds are rounded to the nearest sample, so 2.5 gives 120000. The limits are tested before the
// cast, which would be undefined for NaN or a value out of range. As a double the upper limit is
// 2^63 itself, hence >= and not >. A source frame may have no sample value, and then there is no
// result.
std::optional<int64_t> VideoSeekTarget::samples() const {
    if (const auto* s = std::get_if<Seconds>(&target)) {
        double v = std::round(s->value * 48000.0);
        if (std::isnan(v)) return 0;
        if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(v);
    }
    auto r = std::get<engine::SourceFrame>(target).samples();
    if (!r) return std::nullopt;
    return *r;
}

VideoLane::VideoLane(std::string device_id, std::string key, std::vector<VideoClip> clips)
    : device_id_(std::move(device_id)), key_(std::move(key)), clips_(std::move(clips)) {
    spans_.reserve(clips_.size());
    // Entry i of spans_ describes clip i, and the lookups below use an index found in one to read
    // the other. The loop reads the member because the parameter has already been moved from.
    for (const VideoClip& c : clips_) spans_.push_back({c.start_sample, c.src_offset_sample, c.length_samples});
}

std::optional<std::pair<size_t, int64_t>> VideoLane::active_clip_at(int64_t position) const {
    auto hit = engine::video_clock::clip_time(spans_, position);
    if (!hit) return std::nullopt;
    const VideoClip& c = clips_[hit->first];
    // Without a clip clock the linear time found from the spans stands. With one, the clock
    // decides, and its failure gives no result instead of falling back to the linear time.
    if (!c.clipclock) return hit;
    auto frame = c.clipclock->frame_at(position);
    if (!frame || !*frame) return std::nullopt;
    auto s = (**frame).samples();
    if (!s) return std::nullopt;
    return std::pair{hit->first, *s};
}

// Chooses the clip as active_clip_at does, but keeps a clocked position as an exact source frame
// instead of turning it into samples. Other clips get seconds: sample 72000 becomes 1.5.
std::optional<std::pair<size_t, VideoSeekTarget>> VideoLane::seek_target_at(int64_t position) const {
    auto hit = engine::video_clock::clip_time(spans_, position);
    if (!hit) return std::nullopt;
    const VideoClip& c = clips_[hit->first];
    if (!c.clipclock) return std::pair{hit->first, VideoSeekTarget{Seconds{static_cast<double>(hit->second) / 48000.0}}};
    auto frame = c.clipclock->frame_at(position);
    if (!frame || !*frame) return std::nullopt;
    return std::pair{hit->first, VideoSeekTarget{**frame}};
}

// The pointer leads into this timeline, so the caller must keep the snapshot alive while using it.
// With a repeated device the first lane wins.
const VideoLane* VideoTimeline::lane(std::string_view device_id) const {
    for (const VideoLane& l : lanes)
        if (l.device_id() == device_id) return &l;
    return nullptr;
}

// An explicit source path wins unchecked. Otherwise the clip's own path is used unless it ends in
// pcm or wav in any case: "/a/b.WAV/" gives nothing, while "/a/.wav" is kept. Trailing slashes are
// dropped only for this test, not from the returned path.
std::optional<std::string> source_of(const engine::timeline::Clip& clip) {
    if (clip.source_path) return clip.source_path;
    std::string_view p = clip.path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A leading dot makes a dot-file, not an extension.
    if (dot != std::string_view::npos && dot > 0) {
        std::string ext(name.substr(dot + 1));
        for (char& ch : ext)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ext == "pcm" || ext == "wav") return std::nullopt;
    }
    return clip.path;
}

// Builds a key from what affects the picture, in clip order; clip_name is left out, so renaming a
// clip keeps the key. Changing the order or width of the fields changes the keys of all non-empty
// lanes.
std::string video_lane_key(const std::vector<VideoClip>& clips) {
    Fnv1a h;
    for (const VideoClip& c : clips) {
        feed_text(h, c.source);
        feed_text(h, c.proxy_path);
        h.le(c.start_sample);
        h.le(c.src_offset_sample);
        h.le(c.length_samples);
        h.le(c.rotation_deg);
        h.byte(!c.proxy_kind ? 0 : *c.proxy_kind == ProxyKind::Generated ? 1 : 2);
        h.le(c.rotation_delta_deg);
        // The flag tells a missing rate from a rate of 0, which would otherwise feed the same
        // eight zero bytes.
        h.byte(c.fps ? 1 : 0);
        if (c.fps)
            h.f64(*c.fps);
        else
            h.le<uint64_t>(0);
        if (c.clipclock) {
            h.bytes("canonical-frame-v1");
            h.le(c.clipclock->version);
            h.le(c.clipclock->frame_rate.numerator);
            h.le(c.clipclock->frame_rate.denominator);
            h.le(c.clipclock->out_f0);
            h.le(c.clipclock->out_f1);
            h.le(c.clipclock->source_in_frame);
        }
    }
    return h.key("v1-");
}

std::variant<AdoptOutcome, std::string> adopt_json(std::string_view json) {
    auto loaded = engine::timeline::load_json(json);
    if (!loaded) return loaded.error().text();
    const engine::timeline::EngineTimeline& doc = *loaded;
    std::vector<VideoLane> lanes;
    for (const engine::timeline::Lane& lane : doc.lanes) {
        if (lane.kind != engine::timeline::LaneKind::Video) continue;
        std::vector<VideoClip> clips;
        clips.reserve(lane.clips.size());
        for (const auto& c : lane.clips) clips.push_back(video_clip(c));
        std::string key = video_lane_key(clips);
        // Lanes with equal clips but different mapping views need different keys. A hash "abc"
        // appends ":view:3:abc".
        if (lane.mapping_view_hash)
            key += ":view:" + std::to_string(lane.mapping_view_hash->size()) + ":" + *lane.mapping_view_hash;
        lanes.emplace_back(lane.device_id, std::move(key), std::move(clips));
    }
    auto current = timeline_store().load();
    // A document without video lanes does not wipe lanes already loaded. The answer then pairs the
    // new document's generation with the old lane count, and the stored snapshot stays as it was.
    if (lanes.empty() && !current->lanes.empty()) return AdoptOutcome{KeptPrevious{doc.generation, current->lanes.size()}};
    // Counted here because the next statement moves the lanes away.
    size_t n = lanes.size();
    timeline_store().store(std::make_shared<const VideoTimeline>(VideoTimeline{doc.generation, std::move(lanes)}));
    return AdoptOutcome{Adopted{doc.generation, n}};
}

std::shared_ptr<const VideoTimeline> timeline() { return timeline_store().load(); }
// Replaces the lanes unconditionally, even with an empty list, unlike adopt_json.
void set_timeline(VideoTimeline t) { timeline_store().store(std::make_shared<const VideoTimeline>(std::move(t))); }

std::string program_zoom_key(const std::vector<ProgramZoom>& spans) {
    Fnv1a h;
    for (const ProgramZoom& z : spans) {
        h.le(z.start_sample);
        h.le(z.end_sample);
        h.le<uint64_t>(z.device_id.size());
        h.bytes(z.device_id);
        h.f32(z.start_scale);
        h.f32(z.end_scale);
        h.f64(z.frame_rate);
    }
    return h.key("z1-");
}

std::shared_ptr<const ProgramZoomTimeline> program_zoom() { return program_store().load(); }

bool set_program_zoom(std::vector<ProgramZoom> spans) {
    std::string key = program_zoom_key(spans);
    // An equal key means equal spans: nothing is stored, and the render loop is not woken.
    if (program_store().load()->key == key) return false;
    program_store().store(std::make_shared<const ProgramZoomTimeline>(ProgramZoomTimeline{std::move(spans), std::move(key)}));
    // Waking comes after the store, so the loop finds the new spans when it runs.
    render_loop::wake();
    return true;
}

// Finds the shot shown at a position and its zoom scale, working in whole frames. With a filter
// the answer is always a span of that device, or nothing if it has none.
std::optional<std::pair<std::string, float>> program_shot_at(const std::vector<ProgramZoom>& spans,
                                                             int64_t position,
                                                             std::optional<std::string_view> filter) {
    if (spans.empty()) return std::nullopt;
    // The first span's rate serves for all spans, so that their edges lie on one frame grid; an
    // unusable rate becomes 25.
    double rate = spans.front().frame_rate;
    if (!(std::isfinite(rate) && rate > 0)) rate = 25;
    // The half sample keeps a position on a frame edge from falling into the frame before through
    // rounding. At 25 fps, sample 1920 gives 1.0003 and so frame 1, sample 1919 gives 0.9997 and
    // so frame 0.
    const double frame = std::floor((static_cast<double>(position) + 0.5) * rate / 48000.0);
    auto starts = [&](const ProgramZoom& z) { return span_frame(rate, z.start_sample); };
    auto ends = [&](const ProgramZoom& z) { return span_frame(rate, z.end_sample); };

    const ProgramZoom* pick = nullptr;
    for (const ProgramZoom& z : spans)
        if (starts(z) <= frame && frame < ends(z)) {
            pick = &z;
            break;
        }
    // Outside every span the first is taken before the start and the last otherwise, also in a gap
    // between two spans.
    if (!pick) pick = frame < starts(spans.front()) ? &spans.front() : &spans.back();
    if (filter && pick->device_id != *filter) {
        pick = nullptr;
        // Takes the device's last listed span that has already started; if none has, the loop
        // after this one takes its first listed span.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it)
            if (it->device_id == *filter && starts(*it) <= frame) {
                pick = &*it;
                break;
            }
        if (!pick)
            for (const ProgramZoom& z : spans)
                if (z.device_id == *filter) {
                    pick = &z;
                    break;
                }
        if (!pick) return std::nullopt;
    }

    const double s0 = starts(*pick), s1 = ends(*pick);
    double scale = 1;
    const double a = pick->start_scale, b = pick->end_scale;
    if (s1 - s0 > 0 && std::isfinite(a) && a > 0 && std::isfinite(b) && b > 0) {
        // The frame is held between s0 and s1 - 1, so the end scale itself is not reached. For 25
        // frames from scale 1 to 2, frame 12 gives 1.48, and frame 24 or later gives 1.96.
        double t = (frame < s0 ? 0.0 : std::fmin(frame, s1 - 1) - s0) / (s1 - s0);
        scale = a + t * (b - a);
    }
    return std::pair{pick->device_id, static_cast<float>(scale)};
}

std::shared_ptr<const lut::CameraLuts> camera_luts() { return lut_store().load(); }

bool set_camera_luts(lut::CameraLuts luts) {
    auto cur = lut_store().load();
    if (cur->cameras == luts.cameras && cur->bypass == luts.bypass) return false;
    lut_store().store(std::make_shared<const lut::CameraLuts>(std::move(luts)));
    render_loop::wake();
    return true;
}

// Goes through the setters, so the render loop is woken only if zooms or LUTs really changed. The
// playback settings have their own clear.
void clear() {
    set_timeline(VideoTimeline{});
    set_program_zoom({});
    set_camera_luts(lut::CameraLuts{});
}

}  // namespace video::timeline

namespace video::playback {
namespace {
SnapshotCell<PlaybackSettings>& store() {
    return immortal_cell<PlaybackSettings>(+[] { return std::make_shared<const PlaybackSettings>(); });
}
}  // namespace

std::shared_ptr<const PlaybackSettings> settings() { return store().load(); }

// Rounds the divisor down to 1, 2, 4 or 8: 3 becomes 2, 7 becomes 4, 0 becomes 1 and 100 becomes
// 8. The comparison uses the rounded value, so going from 4 to 5 reports no change.
bool set(uint32_t resolution_denom, bool proxy) {
    uint32_t d = resolution_denom >= 8 ? 8 : resolution_denom >= 4 ? 4 : resolution_denom >= 2 ? 2 : 1;
    PlaybackSettings next{d, proxy};
    if (*store().load() == next) return false;
    store().store(std::make_shared<const PlaybackSettings>(next));
    return true;
}

void clear() { store().store(std::make_shared<const PlaybackSettings>()); }

}  // namespace video::playback
