/*
 * Drives the video wall round by round. A turn reads the engine anchor, turns it into a sample
 * position, matches feeders and cells to the layout, observes what the rings hold, lets tick
 * decide, and executes the seeks, parks and presents. Entries of devices_ and of the registry's
 * feeders share indexes, and cells refer to both by index, so sync has to run before observing.
 * What was last painted is remembered per cell, so a change of layout, LUT or reframe can be told
 * from a standing picture. Without a live anchor the loop only repaints pictures it already shows.
 */
#include "video/render_loop/render_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>

#include "cnum/cnum.h"
#include "engine/host/host.h"
#include "engine/log.h"
#include "shown/shown.h"
#include "engine/threads.h"
#include "engine/video_clock.h"
#include "video/choice.h"
#include "video/render_loop/traced_source.h"

namespace video::render_loop {

using engine::clock::Nanos;
using layout::CellRole;
using namespace std::chrono_literals;

namespace {

// A request younger than this does not yet count as stalled or stuck, which gives the feeder time
// to deliver a first picture.
constexpr Nanos kAged = 250ms;
constexpr Nanos kPublishEvery = 250ms;

// Foreground cells pick in each round unless held or pre-rolling, can mark the round pending or
// stalled, and give their feeder priority 0. Standby belongs neither to this group nor to the wall
// roles below.
bool foreground(CellRole r) { return r == CellRole::OnAir || r == CellRole::Hover || r == CellRole::Program; }
bool wall_role(CellRole r) { return r == CellRole::OnAir || r == CellRole::Hover || r == CellRole::Idle; }

const char* state_name(FeederState s) {
    switch (s) {
        case FeederState::Idle: return "opening";
        case FeederState::Active: return "decoding";
        case FeederState::Parked: return "frozen";
        case FeederState::Unsupported: return "unsupported";
        case FeederState::Failed: return "failed";
    }
    return "opening";
}

// Signed addition overflows only when both operands have the same sign, so the sign of b is enough
// to choose the limit.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Turns away zero, negatives, NaN, infinity and subnormals. It guards frame rates before they are
// used as divisors, and the layer scale.
bool normal_positive(double x) { return std::isfinite(x) && x > 0 && std::isnormal(x); }

// The live decode settings: the source's own size at the playback divisor.
DecodeSpec live_spec(uint32_t denom) {
    DecodeSpec s;
    s.resolution_denom = denom;
    s.pixel_format = PixelFormat::P420v;
    s.metal_compatible = true;
    return s;
}

// The clip clock's rational rate wins over the plain fps value, so 30000/1001 is kept as 29.97. A
// result of 0 means the rate is unknown, and observe then falls back to the rate reported by the
// feeder.
double clip_rate(const timeline::VideoClip& c) {
    if (c.clipclock && c.clipclock->frame_rate.denominator > 0)
        return static_cast<double>(c.clipclock->frame_rate.numerator) / static_cast<double>(c.clipclock->frame_rate.denominator);
    return c.fps.value_or(0);
}

void trace(const std::string& event, const std::string& fields, uint64_t host_ns) { write_trace(host_ns, event, fields); }

std::string frame_text(const std::optional<engine::SourceFrame>& f) {
    if (!f) return "None";
    return "Some(" + std::to_string(f->index) + "@" + std::to_string(f->frame_rate.numerator) + "/" +
           std::to_string(f->frame_rate.denominator) + ")";
}

std::string origin_text(const RingFrame& f) {
    if (!f.origin || !f.origin->lane) return "None";
    return "Some(" + shown::name(f.origin->lane->device_id) + ":" + shown::name(f.origin->lane->lane_key) + "#" +
           std::to_string(f.origin->clip_index) + "/" + std::to_string(f.origin->serial) + ")";
}

// Whether `f` was made for what the feeder serves now, against a copy of its control's binding.
bool belongs(const FeederKey& key, const std::shared_ptr<const LaneBinding>& lane, uint64_t serial, const RingFrame& f,
             size_t clip) {
    // A frame without an origin is accepted as it is. Otherwise the binding is compared by pointer
    // as well as by name: sync makes a new binding when it retargets a feeder, and a park of an
    // exact request keeps the binding but raises the serial, so older pictures fail one test or
    // the other.
    if (!f.origin) return true;
    const FrameOrigin& o = *f.origin;
    return o.lane && o.lane->device_id == key.device_id && o.lane->lane_key == key.lane_key && o.clip_index == clip &&
           o.lane == lane && o.serial == serial;
}

// Mappings of different kinds differ. Two of the same kind are compared by value, and two empty
// ones fall through to equal, so a cell without reframe asks for no repaint.
bool same_mapping(const compositor::CellMapping& a, const compositor::CellMapping& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<compositor::AskMapping>(&a)) {
        const auto& y = std::get<compositor::AskMapping>(b);
        return x->ask == y.ask && x->frame_aspect == y.frame_aspect && x->zoom == y.zoom;
    }
    if (const auto* x = std::get_if<reframe::UvMatrix>(&a)) return *x == std::get<reframe::UvMatrix>(b);
    return true;
}

struct HealthView {
    FeederState state = FeederState::Idle;
    float fps = 0;
    std::optional<bool> from_proxy;
    Transform transform;
};

// Copies the fields under the health lock, so a caller judges a cell on one consistent state
// without holding the lock while it works.
HealthView health_of(const CellFeeder& f) {
    std::lock_guard lock(f.health->mu);
    const Health& h = f.health->value;
    return {h.state, h.nominal_fps, h.from_proxy, h.transform};
}

}  // namespace

// The returned pointer points into `luts` and lasts no longer than that table. Paint passes the
// frame's proxy flag as `look_only`, so a proxy picture gets the look LUT if the camera has one
// and the main LUT otherwise.
const lut::LutKey* lut_for(const std::string& camera, bool look_only, const lut::CameraLuts& luts, bool bypass) {
    if (bypass) return nullptr;
    const auto it = luts.cameras.find(camera);
    if (it == luts.cameras.end()) return nullptr;
    return look_only && it->second.look ? &*it->second.look : &it->second.main;
}

// Returns degrees, not a count of turns. With a = d = 0, b = 1 and c = -1 the result is 270.
// Mirrored, skewed or other matrices give 0, so they are shown unturned.
uint16_t quarter_turns(const Transform& t) {
    if (std::fabs(t.b) < 1e-6 && std::fabs(t.c) < 1e-6) return t.a < 0 && t.d < 0 ? 180 : 0;
    if (std::fabs(t.a) < 1e-6 && std::fabs(t.d) < 1e-6) {
        if (t.b < 0 && t.c > 0) return 90;
        if (t.b > 0 && t.c < 0) return 270;
    }
    return 0;
}

bool pause_trace_on() {
    // The environment is read once, on the first call, so changing the variable later has no
    // effect on a running process.
    static const bool on = trace_enabled_by(std::getenv("QUARN_VIDEO_PAUSE_TRACE"));
    return on;
}

namespace {
// The program spans starting after position - 24000 and not after position + 384000 (8 s), in
// start order (found by binary search on the start).
std::span<const timeline::ProgramZoom> cut_window(const std::vector<timeline::ProgramZoom>& spans, int64_t position) {
    // Both searches use upper_bound, so the low end is exclusive and the high end inclusive:
    // position 1000000 covers starts from 976001 to 1384000. The spans must be sorted by start
    // sample or the search result is meaningless.
    const int64_t lo = sat_add(position, -24'000);
    const int64_t hi = sat_add(position, 384'000);
    const auto starts_after = [](int64_t v, const timeline::ProgramZoom& s) { return v < s.start_sample; };
    const auto first = std::upper_bound(spans.begin(), spans.end(), lo, starts_after);
    const auto last = std::upper_bound(first, spans.end(), hi, starts_after);
    return {first, last};
}
}  // namespace

// Gives the earliest span of the camera in the window. As the window reaches back half a second, a
// cut that has just passed is still found. The pointer refers into `spans` and must not outlive
// it.
const timeline::ProgramZoom* standby_cut(const std::vector<timeline::ProgramZoom>& spans, const std::string& camera,
                                         int64_t position) {
    for (const auto& span : cut_window(spans, position))
        if (span.device_id == camera) return &span;
    return nullptr;
}

std::unique_ptr<FrameSource<DecodedFrame>> reader_source() {
    return std::make_unique<ReaderSource>();
}

Environment Environment::program() {
    Environment e;
    e.control = []() -> std::optional<EngineHandle> {
        auto c = engine::host::control();
        if (!c) return std::nullopt;
        // The control is moved into shared ownership because both callbacks of the handle need the
        // same object for as long as the handle lives.
        auto shared = std::make_shared<engine::EngineControl>(std::move(*c));
        return EngineHandle{[shared] { return shared->session_anchor(); }, [shared] { return shared->faulted(); }};
    };
    e.latency_ns = [] { return engine::host::latency_ns(); };
    e.host_ticks = [] { return engine::host::system_host_clock().ticks(); };
    e.sleep = [](Nanos d) { std::this_thread::sleep_for(d); };
    e.make_source = [] { return reader_source(); };
    e.locate_cost = [](const std::string& camera, bool proxy) -> std::optional<Nanos> {
        auto c = video::locate_cost(camera, proxy);
        if (!c) return std::nullopt;
        return c->average;
    };
    return e;
}

// Buffers kept between rounds so that their capacity is reused. Observe fills the observations,
// picks and stalled flags, tick writes the decisions from the observations, and execute consumes
// the picks and decisions. Paint uses the per-cell frame, LUT, mapping and zoom arrays.
struct RenderLoop::Scratch {
    std::vector<CellObservation> observations;
    std::vector<std::optional<RingFrame>> picked;
    std::vector<uint8_t> stalled;
    Decisions decisions;
    struct Previous {
        std::optional<RingFrame> shown;
        std::optional<int64_t> shown_pts;
        std::optional<std::string> origin;
        uint16_t rotation = 0;
    };
    // What a cell showed before a present was tried. An empty entry means the cell took no new
    // picture, so there is nothing to restore if painting fails.
    std::vector<std::optional<Previous>> previous;
    std::vector<std::optional<compositor::CellFrame>> frames;
    std::vector<std::optional<lut::LutKey>> lut_keys;
    std::vector<compositor::CellMapping> mappings;
    std::vector<float> zooms;
};

RenderLoop::RenderLoop(std::shared_ptr<LayoutStore> layout_store, std::shared_ptr<FeederRegistry> registry,
                       std::shared_ptr<stats::Stats> stats, std::shared_ptr<std::atomic<bool>> stop, Environment env)
    : layout_store_(std::move(layout_store)), registry_(std::move(registry)), stats_(std::move(stats)),
      stop_(std::move(stop)), env_(std::move(env)), scratch_(std::make_unique<Scratch>()) {
    last_publish_ = last_rate_sample_ = now();
    playback_ = *playback::settings();
    timeline_ = timeline::timeline();
    program_ = timeline::program_zoom();
    // The painted tables start equal to the current ones, so the tables alone do not ask for a
    // repaint at the start; from here on only a successful paint brings them level.
    luts_ = luts_painted_ = timeline::camera_luts();
    reframe_ = reframe_painted_ = reframe::table();
    // The engine may not be available yet. An empty control is asked for again in turn.
    if (env_.control) control_ = env_.control();
    effective_ = std::make_shared<layout::Layout>();
}

RenderLoop::~RenderLoop() = default;

std::optional<std::chrono::nanoseconds> RenderLoop::cost_of(const std::string& camera, bool proxy) const {
    return env_.locate_cost ? env_.locate_cost(camera, proxy) : std::nullopt;
}

// True when the proxy is wanted and exists, or when it is the only file the clip has. A clip with
// neither file gives false.
bool RenderLoop::clip_prefers_proxy(const timeline::VideoClip& clip) const {
    return (playback_.proxy && clip.proxy_path) || (!clip.source && clip.proxy_path);
}

// Converts the measured locate cost from nanoseconds to samples at 48 kHz: 100 ms becomes 4800. A
// known `from_proxy` outranks the guess made from the clip, and with neither of them, or without a
// measurement, there is no result.
std::optional<int64_t> RenderLoop::cost_samples(const std::string& camera, std::optional<bool> from_proxy,
                                                const timeline::VideoClip* clip) const {
    bool proxy;
    if (from_proxy) proxy = *from_proxy;
    else if (clip) proxy = clip_prefers_proxy(*clip);
    else return std::nullopt;
    const auto c = cost_of(camera, proxy);
    if (!c) return std::nullopt;
    return round_half_away(static_cast<double>(c->count()) * 48000.0 / 1e9);
}

// Walks the coming cuts in start order and takes a camera at its first usable cut, until the
// budget is reached. Skipped are the program camera, cameras already in the layout, repeats, and
// cameras with no lane or no playable clip at the cut.
void RenderLoop::upcoming_standbys(const std::vector<timeline::ProgramZoom>& spans, int64_t position,
                                   const std::string& program_camera, const std::vector<std::string_view>& excluded,
                                   size_t budget, bool prefer_proxy, std::vector<Upcoming>& out) const {
    out.clear();
    if (budget == 0) return;
    for (const auto& span : cut_window(spans, position)) {
        const timeline::ProgramZoom* it = &span;
        const std::string& cam = it->device_id;
        if (cam == program_camera || std::find(excluded.begin(), excluded.end(), cam) != excluded.end()) continue;
        if (std::any_of(out.begin(), out.end(), [&](const Upcoming& u) { return u.camera == cam; })) continue;
        const timeline::VideoLane* lane = timeline_ ? timeline_->lane(cam) : nullptr;
        if (!lane) continue;
        // The clip is looked up at the start of the cut, not at the current position, because that
        // is the file the standby will have to open.
        const auto active = lane->active_clip_at(it->start_sample);
        if (!active) continue;
        const timeline::VideoClip& clip = lane->clips()[active->first];
        bool proxy;
        if ((prefer_proxy && clip.proxy_path) || (!clip.source && clip.proxy_path)) proxy = true;
        else if (clip.source) proxy = false;
        else continue;
        if (const auto cost = cost_of(cam, proxy)) {
            // The lead is twice the locate cost plus half a second, kept within 3 to 8 seconds: a
            // cost of 2 s gives 4.5 s, or 216000 samples. Without a measured cost the whole window
            // counts as near enough. A cut that is too far off is skipped without ending the walk,
            // since a later cut of a slower camera may already be due.
            const double lead = std::clamp(2.0 * static_cast<double>(cost->count()) / 1e9 + 0.5, 3.0, 8.0);
            if (it->start_sample - position > round_half_away(lead * 48000.0)) continue;
        }
        out.push_back({cam, it->start_sample});
        if (out.size() >= budget) break;
    }
}

// Cached on the identity of the incoming layout, so once_inner clears `layout_seen_` when the
// upcoming cameras change. Returning the same pointer while nothing changed is what lets sync
// leave early.
std::shared_ptr<const layout::Layout> RenderLoop::effective_layout(const std::shared_ptr<const layout::Layout>& layout) {
    // With no upcoming camera the layout itself; else the layout with one standby cell per
    // upcoming camera over the program cell.
    if (layout_seen_ == layout && effective_ && layout_) return effective_is_layout_ ? layout : effective_;
    layout_seen_ = layout;
    layout_ = layout;
    const auto program = std::find_if(layout->cells.begin(), layout->cells.end(),
                                      [](const layout::CellLayout& c) { return c.role == CellRole::Program; });
    effective_is_layout_ = upcoming_.empty() || program == layout->cells.end();
    if (effective_is_layout_) return layout;
    // The stored layout is shared and const, so it is copied. Standby cells are appended at the
    // end, which leaves the indexes of the existing cells unchanged, and the camera in their id
    // keeps them apart.
    auto e = std::make_shared<layout::Layout>(*layout);
    for (const auto& u : upcoming_)
        e->cells.push_back(layout::CellLayout{program->id + ":ahead:" + u.camera, u.camera, program->rect, CellRole::Standby});
    effective_ = std::move(e);
    return effective_;
}

// Brings feeders, device slots and cell slots in line with the layout and timeline. Work is done
// only when the digest or the timeline generation changed. The registry's feeders and devices_ are
// rebuilt side by side, and each push to one needs a push to the other, because cells address both
// with a single index.
void RenderLoop::sync(const std::shared_ptr<const layout::Layout>& snapshot) {
    static const std::string kNoGeneration;
    const std::string& generation = timeline_ ? timeline_->generation : kNoGeneration;
    // The very snapshot last synchronised has the same digest.
    if (snapshot == synced_ && layout_digest_ && timeline_generation_ == generation) return;
    const layout::Layout& effective = *snapshot;
    const uint64_t digest = effective.digest();
    // Stored before the digest comparison, so a new snapshot with equal content takes the pointer
    // shortcut next time.
    synced_ = snapshot;
    if (layout_digest_ == digest && timeline_generation_ == generation) return;
    layout_digest_ = digest;
    timeline_generation_ = generation;

    struct Wanted {
        std::string camera;
        const timeline::VideoLane* lane;
        bool program;
    };
    std::vector<Wanted> wanted;
    // A camera shown in a wall cell is served by a wall feeder, which its program and standby
    // cells then share. Only when no wall cell shows it does the camera get a feeder marked as
    // program.
    auto on_wall = [&](const std::string& cam) {
        return std::any_of(effective.cells.begin(), effective.cells.end(),
                           [&](const layout::CellLayout& c) { return wall_role(c.role) && c.device_id == cam; });
    };
    for (const auto& cell : effective.cells) {
        const bool program = (cell.role == CellRole::Program || cell.role == CellRole::Standby) && !on_wall(cell.device_id);
        if (std::any_of(wanted.begin(), wanted.end(),
                        [&](const Wanted& w) { return w.camera == cell.device_id && w.program == program; }))
            continue;
        // A camera without a lane gets no feeder, and its cell ends up without a device. The lane
        // pointers refer into `timeline_`, which must not be replaced before this function is done
        // with them.
        const timeline::VideoLane* lane = timeline_ ? timeline_->lane(cell.device_id) : nullptr;
        if (!lane) continue;
        wanted.push_back({cell.device_id, lane, program});
    }

    std::vector<std::unique_ptr<CellFeeder>> retired;
    {
        // Exclusive, because both lists are taken apart and rebuilt and readers must not see them
        // half done. The control and health locks are taken inside this one, one after the other
        // and never both at once.
        std::unique_lock lock(registry_->mu);
        std::vector<FeederEntry> old = std::move(registry_->feeders);
        registry_->feeders.clear();
        std::vector<DeviceSlot> old_devices = std::move(devices_);
        devices_.clear();
        std::vector<bool> taken(old.size(), false);
        // A slot with no request on record. The request time is set to now, so the age tests in
        // observe start afresh and the new feeder is not called stalled at once.
        const auto fresh_slot = [&](FeederKey key) {
            DeviceSlot s;
            s.key = std::move(key);
            s.requested_at = now();
            return s;
        };
        for (const auto& w : wanted) {
            FeederKey key{w.camera, w.lane->key(), w.program};
            const size_t n = std::min(old.size(), old_devices.size());
            size_t hit = n;
            // An exact key match comes first: that feeder keeps its ring, its control and its
            // request history, so a mere change of geometry does not interrupt decoding.
            for (size_t i = 0; i < n; ++i)
                if (!taken[i] && old[i].feeder && old_devices[i].key == key) {
                    hit = i;
                    break;
                }
            if (hit < n) {
                taken[hit] = true;
                registry_->feeders.push_back(std::move(old[hit]));
                devices_.push_back(std::move(old_devices[hit]));
                continue;
            }
            // Only a program entry may take over a feeder of another camera, and only one that is
            // itself marked as program. Wall feeders are kept by exact match or retired.
            if (w.program) {
                for (size_t i = 0; i < n; ++i)
                    if (!taken[i] && old[i].feeder && old_devices[i].key.program) {
                        hit = i;
                        break;
                    }
            }
            auto clips = std::make_shared<const std::vector<timeline::VideoClip>>(w.lane->clips());
            if (hit < n) {
                taken[hit] = true;
                std::unique_ptr<CellFeeder> f = std::move(old[hit].feeder);
                // Retarget: the same thread serves the new camera.
                {
                    std::lock_guard c(f->ctl->mu);
                    FeederCtl& ctl = f->ctl->value;
                    // The serial, clips, binding and cost key change under one lock, so the feeder
                    // cannot see the new camera with the old clips. Frames stamped with the
                    // previous serial or binding no longer pass `belongs`.
                    ++ctl.serial;
                    ctl.new_clips = clips;
                    ctl.lane = std::make_shared<const LaneBinding>(LaneBinding{key.device_id, key.lane_key});
                    ctl.cost_key = std::make_shared<const std::string>(key.device_id);
                    ctl.exact = false;
                    ctl.reopen = false;
                    ctl.request.reset();
                    ctl.prefer_proxy = playback_.proxy;
                    ctl.spec = live_spec(playback_.resolution_denom);
                }
                // Emptied after the control change, so pictures of the old camera are not left to
                // be picked. One that arrives later with the old serial is still refused by the
                // exact pick.
                f->ring->flush();
                {
                    std::lock_guard h(f->health->mu);
                    // The old camera's health would mislead the next round: a stale `from_proxy`
                    // would select the wrong locate cost, and a stale transform the wrong rotation
                    // for frames without an origin.
                    Health& hv = f->health->value;
                    hv.state = FeederState::Idle;
                    hv.error.clear();
                    hv.reason = nullptr;
                    hv.from_proxy.reset();
                    hv.nominal_fps = 0;
                    hv.width = hv.height = 0;
                    hv.transform = Transform{};
                }
                // Wakes the ring once control and health are ready, so a thread waiting there can
                // notice the new assignment.
                f->ring->wake();
                // The feeder keeps its thread; its entry takes the new key.
                registry_->feeders.push_back({key, std::move(f)});
                devices_.push_back(fresh_slot(key));
                continue;
            }
            auto source = env_.make_source ? env_.make_source() : reader_source();
            // The tracing wrapper is added only when the trace is on, and only to feeders created
            // here; retargeted ones keep the source they have.
            if (pause_trace_on())
                source = std::make_unique<TracedSource>(std::move(source), TracedSource::next_number(), env_.host_ticks);
            FeederCtl initial;
            initial.spec = live_spec(playback_.resolution_denom);
            initial.prefer_proxy = playback_.proxy;
            initial.lane = std::make_shared<const LaneBinding>(LaneBinding{key.device_id, key.lane_key});
            initial.cost_key = std::make_shared<const std::string>(key.device_id);
            registry_->feeders.push_back({key, std::make_unique<CellFeeder>(key, clips, std::move(source), std::move(initial))});
            devices_.push_back(fresh_slot(key));
        }
        // A feeder that was reused has been moved from and is null here, so what remains is
        // exactly what the layout no longer wants.
        for (size_t i = 0; i < old.size(); ++i)
            if (old[i].feeder) retired.push_back(std::move(old[i].feeder));
    }
    // The registry lock is already released, so stopping threads does not hold up those who read
    // the registry.
    if (!retired.empty()) stop_all_detached_within(std::move(retired), std::chrono::seconds(10));

    std::vector<CellSlot> old_cells = std::move(cells_);
    cells_.clear();
    for (const auto& cell : effective.cells) {
        // Device and lane indexes are looked up again for each cell, because the rebuilt lists may
        // have a different order.
        CellSlot s;
        s.id = cell.id;
        const bool program = (cell.role == CellRole::Program || cell.role == CellRole::Standby) && !on_wall(cell.device_id);
        for (size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i].key.device_id == cell.device_id && devices_[i].key.program == program) {
                s.device = i;
                break;
            }
        if (timeline_) {
            for (size_t i = 0; i < timeline_->lanes.size(); ++i)
                if (timeline_->lanes[i].device_id() == cell.device_id) {
                    s.lane = i;
                    break;
                }
        }
        // Cells are matched by id and keep their picture, so a change of layout does not blank
        // them. The old painted rectangle, zoom and mapping are kept too: comparing them with the
        // new layout is how a moved cell asks for a repaint.
        auto prev = std::find_if(old_cells.begin(), old_cells.end(), [&](const CellSlot& c) { return c.id == cell.id; });
        if (prev != old_cells.end()) {
            s.shown = std::move(prev->shown);
            s.retry = std::move(prev->retry);
            s.shown_pts = prev->shown_pts;
            s.origin = std::move(prev->origin);
            s.rotation = prev->rotation;
            s.rect_px = prev->rect_px;
            s.zoom = prev->zoom;
            s.mapping = prev->mapping;
        }
        cells_.push_back(std::move(s));
    }

    // One role stands for the whole layout: on air wins over program, program over hover, and idle
    // is left when none of them is present.
    uint8_t focus = static_cast<uint8_t>(CellRole::Idle);
    auto any = [&](CellRole r) {
        return std::any_of(effective.cells.begin(), effective.cells.end(), [&](const layout::CellLayout& c) { return c.role == r; });
    };
    if (any(CellRole::OnAir)) focus = static_cast<uint8_t>(CellRole::OnAir);
    else if (any(CellRole::Program)) focus = static_cast<uint8_t>(CellRole::Program);
    else if (any(CellRole::Hover)) focus = static_cast<uint8_t>(CellRole::Hover);
    stats::FOCUS_ROLE.store(focus, std::memory_order_relaxed);
}

// Feeders leave the registry under its lock but are stopped after it is released, with a common
// deadline 200 ms away. Clearing the digest makes the next sync rebuild everything, even for the
// snapshot it saw last.
void RenderLoop::stop_feeders() {
    std::vector<std::unique_ptr<CellFeeder>> all;
    {
        std::unique_lock lock(registry_->mu);
        for (auto& e : registry_->feeders) all.push_back(std::move(e.feeder));
        registry_->feeders.clear();
    }
    if (!all.empty()) stop_all_by(all, std::chrono::steady_clock::now() + 200ms);
    devices_.clear();
    cells_.clear();
    Scratch& s = *scratch_;
    s.observations.clear();
    s.picked.clear();
    s.stalled.clear();
    layout_digest_.reset();
}

// The camera of the picture on show outranks the one the layout assigns. Between a cut and the
// first new picture the cell still shows the old camera, and its LUT, zoom and reframe must fit
// that picture. The index must be valid in the layout when the slot has no origin.
const std::string& RenderLoop::camera_of(const layout::Layout& l, size_t index) const {
    if (index < cells_.size() && cells_[index].origin) return *cells_[index].origin;
    return l.cells[index].device_id;
}

// Only program cells zoom. The factor comes from the shot of this camera at the last live
// position, and is 1 when there is no such shot or no position yet.
float RenderLoop::program_scale_for_cell(CellRole role, const std::string& camera) const {
    if (role != CellRole::Program || !last_position_ || !program_) return 1.0f;
    const auto shot = timeline::program_shot_at(program_->spans, *last_position_, std::string_view(camera));
    return shot ? shot->second : 1.0f;
}

// Wall cells are asked by camera alone, program cells also by position. A program cell without an
// ask gets a default one unless bypass is on, so the mapping still carries the program zoom.
// Standby cells are not drawn and get none.
compositor::CellMapping RenderLoop::reframe_map_for(const layout::Layout& l, size_t index) const {
    if (index >= l.cells.size() || l.cells[index].role == CellRole::Standby || !reframe_) return compositor::NoMapping{};
    const std::string& camera = camera_of(l, index);
    std::optional<reframe::ReframeAsk> ask;
    float zoom = 1.0f;
    if (l.cells[index].role == CellRole::Program) {
        ask = reframe::ask_for_program(*reframe_, last_position_.has_value(), last_position_.value_or(0), camera);
        if (!ask && !reframe_->bypass) ask = reframe::ReframeAsk{};
        zoom = program_scale_for_cell(CellRole::Program, camera);
    } else {
        ask = reframe::ask_for_wall(*reframe_, camera);
    }
    if (!ask) return compositor::NoMapping{};
    return compositor::AskMapping{*ask, reframe_->frame_aspect, zoom};
}

// Compared in pixels, so a change of layer scale counts as a change even when the layout stays the
// same.
bool RenderLoop::holes_changed(const layout::Layout& l, float scale) const {
    if (l.holes.size() != holes_px_.size()) return true;
    for (size_t i = 0; i < l.holes.size(); ++i)
        if (l.rect_px(l.holes[i], scale) != holes_px_[i]) return true;
    return false;
}

namespace {

// A different snapshot, cell or match state, or one of them absent.
bool navigator_changed(const std::optional<navigator::NavigatorPaint>& a,
                       const std::optional<navigator::NavigatorPaint>& b) {
    if (a.has_value() != b.has_value()) return true;
    if (!a) return false;
    return a->snapshot != b->snapshot || a->cell != b->cell || a->precision != b->precision;
}

}  // namespace

// Compares the layout and tables with what the last successful paint recorded. It is the only
// reason to draw while there is no live position; in live rounds observe makes the same
// comparisons for each cell.
bool RenderLoop::needs_repaint(const layout::Layout& l, float scale) const {
    if (luts_ != luts_painted_ || reframe_ != reframe_painted_) return true;
    // Has to come before the loop, which uses the cell slot indexes on the layout's cells.
    if (l.cells.size() != cells_.size()) return true;
    if (holes_changed(l, scale)) return true;
    for (size_t i = 0; i < cells_.size(); ++i) {
        const CellSlot& s = cells_[i];
        if (l.cell_px(i, scale) != s.rect_px) return true;
        if (program_scale_for_cell(l.cells[i].role, camera_of(l, i)) != s.zoom) return true;
        if (!same_mapping(reframe_map_for(l, i), s.mapping)) return true;
    }
    return navigator_changed(navigator_for_paint(l, scale), navigator_paint_);
}

void RenderLoop::set_navigator(navigator::Attachment attachment) {
    // Copied out first, since the next line moves the attachment away.
    timeline_ = attachment.timeline;
    attachment_ = std::move(attachment);
}

// Gives the navigator only when it is certain which picture it belongs to: exactly one program
// cell shows its camera, that picture has an origin with the rotation in use, the overlay lies
// fully inside the cell, and the feeder still accepts the origin. Otherwise there is no overlay.
std::optional<navigator::NavigatorPaint> RenderLoop::navigator_for_paint(const layout::Layout& l, float scale) const {
    if (!attachment_ || !timeline_ || !last_position_) return std::nullopt;
    const auto snap = attachment_->snapshot();
    // Written as a negated comparison so that a NaN alpha is turned away along with zero and
    // negative ones.
    if (!snap || !(snap->visual.alpha > 0)) return std::nullopt;
    std::optional<size_t> cell;
    for (size_t i = 0; i < l.cells.size() && i < cells_.size(); ++i) {
        if (l.cells[i].role != CellRole::Program || camera_of(l, i) != *snap->binding.device_id) continue;
        if (cell) return std::nullopt;  // a second program cell shows the same camera
        cell = i;
    }
    if (!cell) return std::nullopt;
    const CellSlot& slot = cells_[*cell];
    if (!slot.shown || !slot.shown->origin) return std::nullopt;
    const FrameOrigin& origin = *slot.shown->origin;
    if (static_cast<int>(slot.rotation) != static_cast<int>(origin.rotation_deg)) return std::nullopt;
    const layout::PxRect n = l.rect_px(snap->visual.rect_css, scale);
    const layout::PxRect c = l.cell_px(*cell, scale);
    // The sums are made in 64 bits so that they cannot wrap. Touching the far edge is allowed: in
    // a cell at x 100 with width 400, an overlay at x 300 may be 200 wide but not 201.
    if (n.width == 0 || n.height == 0 || n.x < c.x || n.y < c.y ||
        uint64_t{n.x} + n.width > uint64_t{c.x} + c.width || uint64_t{n.y} + n.height > uint64_t{c.y} + c.height)
        return std::nullopt;
    navigator::PaintCell pc;
    pc.index = *cell;
    pc.device_id = *snap->binding.device_id;
    // Points into the slot's own picture, which stays in place for the duration of this call.
    pc.origin = &origin;
    pc.source_frame = slot.shown->source_frame;
    pc.displayed_samples = slot.shown->frame.pts_samples;
    {
        std::shared_lock lock(registry_->mu);
        const auto& feeders = registry_->feeders;
        if (!slot.device || *slot.device >= feeders.size() || !feeders[*slot.device].feeder) return std::nullopt;
        pc.feeder_accepts = feeders[*slot.device].feeder->accepts_origin(origin.lane, origin.serial);
    }
    auto paint = navigator::navigator_for_paint(*attachment_, *timeline_, *last_position_, {pc});
    // The snapshot judged above is the one drawn; a newer one waits for the next round.
    if (paint && paint->snapshot != snap) return std::nullopt;
    return paint;
}

// Draws the cells and hands the drawable to the layer. With `entries` given, a cell without an
// entry is left empty; with null, each cell that has a picture is drawn, standby cells excepted.
// False means nothing was presented, and the painted records then stay as they were, so the reason
// to repaint persists.
bool RenderLoop::paint(const layout::Layout& l, const std::vector<std::optional<size_t>>* entries, bool visible_change,
                       wall_view::WallLayer& layer, compositor::CpuRenderer& renderer, float scale) {
    Scratch& s = *scratch_;
    const size_t n = cells_.size();
    s.frames.resize(n);
    s.lut_keys.resize(n);
    s.mappings.resize(n);
    s.zooms.assign(n, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        CellSlot& slot = cells_[i];
        // The arrays are reused between rounds, so each entry is cleared first; otherwise a cell
        // that is no longer drawn would repeat its previous picture.
        s.frames[i].reset();
        s.lut_keys[i].reset();
        s.mappings[i] = compositor::NoMapping{};
        bool drawn = slot.shown.has_value();
        if (entries && (i >= entries->size() || !(*entries)[i])) drawn = false;
        if (i < l.cells.size() && l.cells[i].role == CellRole::Standby) drawn = false;
        if (!drawn) continue;
        const RingFrame& f = *slot.shown;
        if (i < l.cells.size()) {
            const std::string& camera = camera_of(l, i);
            s.zooms[i] = program_scale_for_cell(l.cells[i].role, camera);
            if (luts_) {
                if (const lut::LutKey* key = lut_for(camera, f.from_proxy, *luts_, luts_->bypass)) s.lut_keys[i] = *key;
            }
            s.mappings[i] = reframe_map_for(l, i);
        }
        s.frames[i] = compositor::CellFrame::of(f.frame.pixel_buffer, s.zooms[i], slot.rotation);
    }
    auto nav = navigator_for_paint(l, scale);
    // An overlay over a cell that is not drawn in this pass would have no picture beneath it.
    if (nav && (nav->cell >= n || !s.frames[nav->cell])) nav.reset();
    std::optional<std::pair<navigator::Visual, size_t>> overlay;
    compositor::NavigatorCompletion completion;
    if (nav) {
        overlay.emplace(nav->snapshot->visual, nav->cell);
        // Holds its own copy of the navigator paint, so the snapshot stays alive until the
        // completion has run, even after this function has moved its copy away.
        completion = [nav](const compositor::PassReport& r) {
            navigator::paint_completed(*nav, {r.overlay_drawn, r.presented, r.completed, r.no_error});
        };
    }
    auto drawable = layer.next_drawable(env_.drawable_wait);
    if (!drawable) return false;
    // Lives on this stack frame and is read straight after render_live, so the present callback
    // must have run by the time render_live returns.
    struct Present {
        wall_view::WallLayer* layer;
        std::shared_ptr<wall_view::Drawable>* drawable;
        bool presented = false;
    } hand_over{&layer, &drawable};
    static const compositor::LutSet kNoLuts;
    renderer.render_live(drawable->target(), [h = &hand_over] {
        h->layer->present(*h->drawable);
        h->presented = true;
        return true;
    }, l, s.frames, s.lut_keys, scale, luts_ ? luts_->luts : kNoLuts, s.mappings, overlay, std::move(completion));
    if (!hand_over.presented) return false;
    // Recorded only after the hand-over, as are the values below: a failed paint must not count as
    // shown.
    navigator_paint_ = std::move(nav);

    const bool tracing = pause_trace_on();
    for (size_t i = 0; i < n; ++i) {
        CellSlot& slot = cells_[i];
        if (tracing && i < l.cells.size() && l.cells[i].role != CellRole::Standby && slot.shown)
            trace("commit", "cell=" + shown::quoted(slot.id) + " pts=" + std::to_string(slot.shown->frame.pts_samples) +
                                " frame=" + frame_text(slot.shown->source_frame) + " origin=" + origin_text(*slot.shown),
                  env_.host_ticks());
        // The rectangle, zoom and mapping are stored for undrawn cells as well. Without that they
        // would look changed and ask for a repaint in each round.
        slot.rect_px = l.cell_px(i, scale);
        slot.zoom = i < l.cells.size() ? program_scale_for_cell(l.cells[i].role, camera_of(l, i)) : 1.0f;
        slot.mapping = reframe_map_for(l, i);
    }
    if (holes_changed(l, scale)) holes_px_ = l.holes_px(scale);
    luts_painted_ = luts_;
    reframe_painted_ = reframe_;
    uint8_t role_class = stats::kNoSample;
    uint64_t latency = 0;
    if (visible_change) {
        // Taking the stamp and zeroing it in one step makes a gesture count once. It is consumed
        // only by a paint that changed a foreground cell.
        const uint64_t stamp = stats::GESTURE_TICKS.exchange(0, std::memory_order_relaxed);
        if (stamp != 0) {
            const uint64_t host_now = env_.host_ticks();
            const uint64_t lat = host_now > stamp ? host_now - stamp : 0;
            // A longer delay is left out of the statistics as no sample at all. An out-of-range
            // role is filed under class 0.
            if (lat <= 2'000'000'000) {
                const uint8_t g = stats::GESTURE_ROLE.load(std::memory_order_relaxed);
                role_class = g >= 4 ? 0 : g;
                latency = lat;
            }
        }
    }
    if (!stop_->load(std::memory_order_acquire)) stats_->mark_presented(role_class, latency);
    return true;
}

// Runs each round but does its work at most once every 250 ms. Rates are computed first, then each
// cell is described through its device, under the shared registry lock that keeps the indexes
// valid.
void RenderLoop::publish(const layout::Layout& l) {
    const Nanos t = now();
    if (t - last_publish_ < kPublishEvery) return;
    last_publish_ = t;
    // Divides by the time that really passed, not the nominal interval: 15 frames in 0.25 s give
    // 60. The counters restart only when a rate was computed, so no frames are lost from the
    // count.
    const float e = static_cast<float>(std::chrono::duration<double>(t - last_rate_sample_).count());
    if (e > 0) {
        last_rate_sample_ = t;
        for (auto& d : devices_) {
            d.decode_fps = static_cast<float>(d.frames_taken) / e;
            d.frames_taken = 0;
        }
    }
    std::vector<stats::CellRuntime>& cells = runtime_;
    cells.resize(l.cells.size());
    uint32_t readers = 0;
    float total = 0;
    {
        std::shared_lock lock(registry_->mu);
        const auto& feeders = registry_->feeders;
        for (size_t i = 0; i < l.cells.size(); ++i) {
            // The entry may hold values from an earlier publication, so its fields are reset
            // before the feeder is consulted. A cell without a device then reads as opening, with
            // source 2 for unknown; 1 stands for proxy and 0 for the source file.
            stats::CellRuntime& r = cells[i];
            r.id = l.cells[i].id;
            r.state = "opening";
            r.reason = nullptr;
            r.decoded_w = r.decoded_h = 0;
            r.fps = 0;
            r.source = 2;
            r.queue_len = 0;
            if (i < cells_.size() && cells_[i].device && *cells_[i].device < feeders.size()) {
                const size_t d = *cells_[i].device;
                const CellFeeder& f = *feeders[d].feeder;
                {
                    std::lock_guard h(f.health->mu);
                    const Health& hv = f.health->value;
                    r.state = state_name(hv.state);
                    r.reason = hv.reason;
                    r.decoded_w = hv.width;
                    r.decoded_h = hv.height;
                    r.source = hv.from_proxy ? (*hv.from_proxy ? 1 : 0) : 2;
                }
                r.fps = d < devices_.size() ? devices_[d].decode_fps : 0;
                r.queue_len = static_cast<uint8_t>(std::min<size_t>(f.ring->len(), 255));
            }
        }
        // Counted per feeder rather than per cell, because two cells can share one and would be
        // added twice. A feeder counts as a reader once it has reported whether it uses a proxy.
        const size_t n = std::min(feeders.size(), devices_.size());
        for (size_t i = 0; i < n; ++i) {
            std::lock_guard h(feeders[i].feeder->health->mu);
            if (feeders[i].feeder->health->value.from_proxy) ++readers;
        }
        for (size_t i = 0; i < n; ++i) total += devices_[i].decode_fps;
    }
    if (!stop_->load(std::memory_order_acquire)) stats_->exchange_cells(cells, readers, total);
}

// The last word of a loop that gave up. It reads the stored layout rather than the effective one,
// so the added standby cells do not appear.
void RenderLoop::publish_failed() {
    if (stop_->load(std::memory_order_acquire)) return;
    const auto l = layout_store_->load();
    std::vector<stats::CellRuntime> cells;
    for (const auto& c : l->cells) {
        stats::CellRuntime r;
        r.id = c.id;
        r.state = "failed";
        r.reason = "system";
        cells.push_back(std::move(r));
    }
    stats_->publish_cells(std::move(cells), 0, 0);
}

// A paint that fails because the loop is stopping is not counted as a dropped frame.
void RenderLoop::drop(bool stopped) {
    if (!stopped) stats_->frames_dropped.fetch_add(1, std::memory_order_relaxed);
}

// Builds one observation per cell for tick and keeps the picked pictures aside for execute.
// Nothing is shown or requested here, though picking takes frames from the rings and the
// per-device timers move on. `pending` is set when a foreground cell still waits for its picture,
// so the caller comes back soon.
void RenderLoop::observe(const layout::Layout& l, int64_t position, bool playing, float scale, bool& pending) {
    Scratch& s = *scratch_;
    const size_t n = cells_.size();
    s.observations.resize(n);
    s.picked.resize(n);
    s.stalled.assign(devices_.size(), 0);
    const bool over_budget = stats_->over_budget.load(std::memory_order_relaxed);
    const bool wall_change = holes_changed(l, scale) || luts_ != luts_painted_ || reframe_ != reframe_painted_;
    const Nanos t = now();
    // Held for the whole walk, so the feeder indexes stored in the cells stay valid.
    std::shared_lock lock(registry_->mu);
    const auto& feeders = registry_->feeders;
    for (size_t i = 0; i < n; ++i) {
        CellSlot& slot = cells_[i];
        CellObservation& o = s.observations[i];
        o = CellObservation{};
        s.picked[i].reset();
        o.shown_pts = slot.shown_pts;
        const CellRole role = i < l.cells.size() ? l.cells[i].role : CellRole::Idle;
        const std::string& camera = i < l.cells.size() ? camera_of(l, i) : slot.id;
        // Worked out before the early exit below, so a cell without a feeder or lane still follows
        // changes of layout, LUT and reframe.
        o.repaint = wall_change || l.cell_px(i, scale) != slot.rect_px ||
                    (i < l.cells.size() && program_scale_for_cell(role, camera) != slot.zoom) ||
                    !same_mapping(reframe_map_for(l, i), slot.mapping);
        if (!slot.device || !slot.lane || *slot.device >= feeders.size() || !timeline_ ||
            *slot.lane >= timeline_->lanes.size())
            continue;
        DeviceSlot& dev = devices_[*slot.device];
        CellFeeder& feeder = *feeders[*slot.device].feeder;
        const FeederKey& fkey = feeders[*slot.device].key;
        const timeline::VideoLane& lane = timeline_->lanes[*slot.lane];
        const bool fg = i < l.cells.size() && foreground(role);
        // While over budget, idle cells stop picking, and their feeders lose priority unless a
        // foreground or standby cell shares them.
        o.hold = role == CellRole::Idle && over_budget;
        const HealthView health = health_of(feeder);

        // Pre-roll of a standby cell served by a program-only feeder.
        if (role == CellRole::Standby && fkey.program && program_) {
            if (const auto* span = standby_cut(program_->spans, l.cells[i].device_id, position)) {
                // The target is computed once per cut and then kept; following the moving position
                // would ask for a new place in each round. While playing, the locate cost is
                // added: position 470000 plus 48000 lies inside a cut starting at 480000 and gives
                // 518000, while position 400000 gives 480000, the start of the cut.
                if (!dev.preroll || dev.preroll->first != span->start_sample) {
                    int64_t lead = 0;
                    if (playing) {
                        const auto active = lane.active_clip_at(span->start_sample);
                        const timeline::VideoClip* clip = active ? &lane.clips()[active->first] : nullptr;
                        lead = cost_samples(l.cells[i].device_id, std::nullopt, clip).value_or(0);
                    }
                    // Keeps the upper limit at or above the lower one, which clamp requires, even
                    // for a span of no length.
                    const int64_t hi = std::max(span->start_sample, span->end_sample - 1);
                    dev.preroll = std::pair{span->start_sample, std::clamp(sat_add(position, lead), span->start_sample, hi)};
                }
                o.preroll = true;
            }
        }
        const int64_t target = o.preroll ? dev.preroll->second : position;
        o.clip = lane.active_clip_at(target);
        // The exact path is used only when the lane can name a source frame and a clip is active
        // there. Otherwise pictures are chosen by time.
        const auto seek = lane.seek_target_at(target);
        if (seek && std::holds_alternative<engine::SourceFrame>(seek->second.target) && o.clip) {
            o.exact = std::get<engine::SourceFrame>(seek->second.target);
            o.target = target;
        }
        const timeline::VideoClip* clip = o.clip ? &lane.clips()[o.clip->first] : nullptr;
        const double rate = clip ? clip_rate(*clip) : 0;
        // Length of a frame in samples, 1920 at 25 fps. The clip's rate comes first, then the
        // feeder's; 0 means neither is known.
        o.frame_period = normal_positive(rate) ? 48000.0 / rate : normal_positive(health.fps) ? 48000.0 / health.fps : 0;

        // The cell has left pre-roll, usually because the cut arrived. The request window is kept
        // if the prepared position is at most the locate lead plus two frames ahead: with a lead
        // of 4800 and a period of 1920, that is 8640 samples. Farther ahead the window is dropped,
        // so it cannot pass for one that covers the present position.
        if (!o.preroll && dev.preroll) {
            const int64_t pre_target = dev.preroll->second;
            dev.preroll.reset();
            dev.request_samples.reset();
            const double lead = static_cast<double>(cost_samples(camera, health.from_proxy, clip).value_or(0));
            if (lead + 2 * o.frame_period < static_cast<double>(pre_target - position)) {
                dev.requested_at_position.reset();
                dev.request_until.reset();
            }
        }

        // Picking.
        std::shared_ptr<const LaneBinding> ctl_lane;
        uint64_t ctl_serial = 0;
        {
            // Binding and serial are copied together, so the tests below see a matching pair
            // without holding the control lock while the ring is searched.
            std::lock_guard c(feeder.ctl->mu);
            ctl_lane = feeder.ctl->value.lane;
            ctl_serial = feeder.ctl->value.serial;
        }
        const size_t len_before = feeder.ring->len();
        o.ring_oldest = feeder.ring->oldest_pts();
        // Cells outside the foreground pick in every second round only. Pre-rolling cells do not
        // pick at all, which leaves their prepared pictures in the ring for the cut.
        const bool picks = !o.preroll && !o.hold && (fg || round_ % 2 == 0);
        std::optional<RingFrame> picked;
        if (picks && o.clip) {
            const size_t g = o.clip->first;
            if (o.exact) {
                // The exact frame must also come from the present binding, serial and clip,
                // because the same frame number can exist in another clip. A paused program cell
                // may show a preview frame meanwhile.
                picked = feeder.ring->pick_frame(*o.exact);
                if (picked && !belongs(fkey, ctl_lane, ctl_serial, *picked, g)) picked.reset();
                if (!picked && role == CellRole::Program && !playing)
                    picked = feeder.ring->pick_preview_frame(*o.exact, [&](const RingFrame& f) {
                        return belongs(fkey, ctl_lane, ctl_serial, f, g);
                    });
            } else {
                picked = feeder.ring->pick(o.clip->second, round_half_away(o.frame_period));
            }
            // A picture whose paint failed has already left the ring, so it is offered again from
            // the slot, provided it still belongs and is still the wanted frame.
            if (!picked && role == CellRole::Program && !playing && slot.retry &&
                belongs(fkey, ctl_lane, ctl_serial, *slot.retry, g) && slot.retry->source_frame == o.exact)
                picked = slot.retry;
        }
        const size_t len_after = feeder.ring->len();
        // Frames used are measured by how far the ring shrank: from 5 to 3 adds 2, including any
        // that picking discarded. The sum is capped instead of wrapping.
        if (len_before > len_after)
            dev.frames_taken = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{dev.frames_taken} + (len_before - len_after),
                                                                        std::numeric_limits<uint32_t>::max()));
        if (pause_trace_on() && picked && (!slot.shown || slot.shown->frame.pts_samples != picked->frame.pts_samples))
            trace("buffer_choice", "cell=" + shown::quoted(slot.id) + " target=" + frame_text(o.exact) + " pts=" +
                                       std::to_string(picked->frame.pts_samples) + " frame=" +
                                       frame_text(picked->source_frame) + " origin=" + origin_text(*picked),
                  env_.host_ticks());

        const bool aged = t - dev.requested_at >= kAged;
        // An active feeder with an empty ring under a foreground cell, a quarter second after its
        // request, is a sign of overload. once_inner counts such rounds per device.
        if (health.state == FeederState::Active && len_before == 0 && fg && aged) s.stalled[*slot.device] = 1;
        const bool broken = health.state == FeederState::Unsupported || health.state == FeederState::Failed;
        if (fg && o.clip && !broken) {
            // A preview that is not the wanted frame still counts as missed, so the loop keeps
            // polling at the short interval until the right one is there.
            const bool missed_exact = o.exact && (!picked || picked->source_frame != o.exact);
            const bool waiting = !picked && (health.state == FeederState::Idle || health.state == FeederState::Active);
            if (missed_exact || waiting) pending = true;
        }
        const bool follows = playing && o.clip && !o.preroll;
        if (follows) {
            if (picked) {
                const double lag = static_cast<double>(o.clip->second) - static_cast<double>(picked->frame.pts_samples);
                // More than two frame periods late starts the timer and a picture in time clears
                // it. A round without a pick leaves it running, and with an unknown period a
                // picture never counts as late.
                if (o.frame_period < 1 || lag <= 2 * o.frame_period) dev.behind_since.reset();
                else if (!dev.behind_since) dev.behind_since = t;
            }
            const int64_t cost = cost_samples(camera, health.from_proxy, clip).value_or(0);
            const bool behind_long = dev.behind_since && t - *dev.behind_since >= 2s;
            // The locate lead is kept between 48000 and 144000 samples, so a cost of only 960
            // still gives 48000. It falls to 0 when the feeder is not active or has been late for
            // two seconds.
            o.locate_lead = health.state == FeederState::Active && !behind_long ? std::clamp<int64_t>(cost, 48'000, 144'000) : 0;
            int64_t left;
            // Limits the lead to what is left of the clip, so the request does not run past its
            // last picture. With a clip clock the limit is one sample before the out point;
            // otherwise it is the remaining source length less one frame. An out point that cannot
            // be converted gives -1, which the clamp below turns into no lead.
            if (clip->clipclock) {
                const auto end = clip->clipclock->frame_rate.sample(clip->clipclock->out_f1);
                left = end ? sat_add(sat_add(*end, -1), -target) : -1;
            } else {
                left = static_cast<int64_t>(static_cast<double>(clip->src_offset_sample + clip->length_samples - o.clip->second) -
                                            std::max(o.frame_period, 1.0));
            }
            o.lead_ahead = std::clamp<int64_t>(std::min(cost, left), 0, 192'000);
            // Half open: the position where the request was made counts as inside, the end does
            // not. A device without a recorded window is outside.
            o.in_window = dev.requested_at_position && dev.request_until && *dev.requested_at_position <= position &&
                          position < *dev.request_until;
        } else {
            dev.behind_since.reset();
        }
        // A target is only set together with an active clip, so the clip index may be read here.
        // The frame at the advanced position is used only if it lies in the same clip; otherwise
        // the frame at the target itself stays the goal.
        if (o.target) {
            o.seek_to = sat_add(*o.target, o.lead_ahead);
            o.lead_exact = o.exact;
            if (const auto ahead = lane.seek_target_at(*o.seek_to);
                ahead && ahead->first == o.clip->first && std::holds_alternative<engine::SourceFrame>(ahead->second.target))
                o.lead_exact = std::get<engine::SourceFrame>(ahead->second.target);
        }
        // A request was made and has aged, yet the ring is empty, the feeder is idle and no
        // request is waiting in its control. Nothing more will come by itself, so tick is told
        // that the cell is stuck.
        if (len_before == 0 && dev.request_clip && !picked && aged) {
            bool quiet;
            {
                std::lock_guard c(feeder.ctl->mu);
                quiet = !feeder.ctl->value.request && feeder.ctl->value.idle;
            }
            o.stuck = quiet && health.state == FeederState::Idle;
        }
        o.requested_clip = dev.request_clip;
        o.requested_samples = dev.request_samples;
        if (picked) o.picked_pts = picked->frame.pts_samples;
        // Missing the exact frame is not enough by itself, as a short queue may still bring it. It
        // counts as behind when more than two frames are queued without it, when the program is
        // paused, or when the oldest queued picture is already later than the wanted position.
        o.behind = o.exact && (!picked || picked->source_frame != o.exact) && picks && !o.preroll && !broken &&
                   (len_before > 2 || (role == CellRole::Program && !playing) ||
                    (o.ring_oldest && o.clip->second < *o.ring_oldest));
        o.same_request = o.exact && dev.request && std::holds_alternative<engine::SourceFrame>(*dev.request) &&
                         std::get<engine::SourceFrame>(*dev.request) == *o.exact;
        // Judged by the pixel buffer and not by time, so picking the same picture again does not
        // count as new.
        o.new_picture = picked && (!slot.shown || slot.shown->frame.pixel_buffer != picked->frame.pixel_buffer);
        o.frozen = health.state == FeederState::Parked;
        o.failed_a_while = health.state == FeederState::Failed && t - dev.requested_at >= 1s;
        o.request_aged = aged;
        s.picked[i] = std::move(picked);
    }
}

// Carries out the decisions in the order tick listed them. Seeks and parks change feeder control
// and the device's notes; a present moves the picked pictures into the cells and paints. The
// remaining kind of action paints only if the navigator changed.
void RenderLoop::execute(const layout::Layout& l, const Decisions& d, int64_t position, wall_view::WallLayer& layer,
                         compositor::CpuRenderer& renderer, float scale, bool& painted) {
    Scratch& s = *scratch_;
    const bool stopped = stop_->load(std::memory_order_acquire);
    for (const Action& a : d.actions) {
        if (const auto* seek = std::get_if<Seek>(&a)) {
            if (seek->cell >= cells_.size() || !cells_[seek->cell].device) continue;
            const size_t di = *cells_[seek->cell].device;
            DeviceSlot& dev = devices_[di];
            {
                std::shared_lock lock(registry_->mu);
                // The key is compared under the lock, so a request cannot reach a feeder that
                // serves something other than what this device slot stands for.
                if (di >= registry_->feeders.size() || registry_->feeders[di].key != dev.key) continue;
                CellFeeder& f = *registry_->feeders[di].feeder;
                if (pause_trace_on()) {
                    const CellSlot& slot = cells_[seek->cell];
                    std::string source = "None";
                    if (timeline_ && slot.lane && seek->clip < timeline_->lanes[*slot.lane].clips().size()) {
                        const auto& c = timeline_->lanes[*slot.lane].clips()[seek->clip];
                        if (c.source) source = "Some(" + shown::quoted(*c.source) + ")";
                    }
                    // frame_text gives `Some(10@25/1)`. Dropping its first five characters and
                    // putting `Frame(` in front reuses the closing bracket: `Frame(10@25/1)`.
                    std::string req = std::holds_alternative<engine::SourceFrame>(seek->request.target)
                                          ? "Frame(" + frame_text(std::get<engine::SourceFrame>(seek->request.target)).substr(5)
                                          : "Seconds(" + cnum::format("%f", std::get<timeline::Seconds>(seek->request.target).value) + ")";
                    trace("seek_request", "key=" + shown::name(dev.key.device_id) + "/" + shown::name(dev.key.lane_key) + " clip=" +
                                              std::to_string(seek->clip) + " target=" + req + " path=" + source,
                          env_.host_ticks());
                }
                {
                    std::lock_guard c(f.ctl->mu);
                    LocateRequest r;
                    if (const auto* sf = std::get_if<engine::SourceFrame>(&seek->request.target)) r.target = *sf;
                    else r.target = std::get<timeline::Seconds>(seek->request.target).value;
                    r.asked_at = std::chrono::steady_clock::now();
                    r.clip_index = seek->clip;
                    // Replaces a request that has not been served yet, so the feeder goes to the
                    // latest place only. The ring is woken after the control lock is released.
                    f.ctl->value.request = std::move(r);
                    f.ctl->value.exact = std::holds_alternative<engine::SourceFrame>(seek->request.target);
                }
                f.ring->wake();
            }
            // These notes are what observe compares with in the next round to tell a request
            // already made from one still needed.
            dev.request_clip = seek->clip;
            dev.request = seek->request.target;
            dev.request_samples = seek->request.samples();
            dev.requested_at = now();
            dev.stalled_rounds = 0;
            dev.requested_at_position = position;
            const CellObservation& o = s.observations[seek->cell];
            // Without an explicit end the window runs to the pre-roll target, or as far ahead as
            // the request leads the clip position: at position 100000, clip position 5000 and
            // request 53000 it ends at 148000.
            if (seek->until) dev.request_until = seek->until;
            else if (dev.preroll && o.preroll) dev.request_until = dev.preroll->second;
            else dev.request_until = sat_add(position, o.clip ? dev.request_samples.value_or(0) - o.clip->second : 0);
            dev.behind_since.reset();
        } else if (const auto* park = std::get_if<Park>(&a)) {
            if (park->cell >= cells_.size()) continue;
            CellSlot& slot = cells_[park->cell];
            if (slot.device) {
                const size_t di = *slot.device;
                {
                    std::shared_lock lock(registry_->mu);
                    if (di < registry_->feeders.size()) {
                        CellFeeder& f = *registry_->feeders[di].feeder;
                        bool withdrawn = false;
                        {
                            std::lock_guard c(f.ctl->mu);
                            FeederCtl& ctl = f.ctl->value;
                            // An exact request is withdrawn in full: the raised serial disowns
                            // frames still under way, and the feeder is told to reopen. For other
                            // requests it is enough to empty the ring.
                            if (ctl.exact) {
                                ++ctl.serial;
                                ctl.exact = false;
                                ctl.reopen = true;
                                ctl.request.reset();
                                withdrawn = true;
                            }
                        }
                        if (withdrawn) {
                            // With the proxy flag empty, the locate cost is again estimated from
                            // the clip, not from the reader that was just withdrawn.
                            std::lock_guard h(f.health->mu);
                            f.health->value.from_proxy.reset();
                            f.health->value.transform = Transform{};
                        }
                        f.ring->flush();
                    }
                }
                // Forgetting the request lets the next seek for this device count as new, even to
                // the same frame.
                devices_[di].request_clip.reset();
                devices_[di].request_samples.reset();
                devices_[di].request.reset();
            }
            // A cell without a picture is not drawn, so parking also clears it in the next paint.
            slot.shown.reset();
            slot.retry.reset();
            slot.shown_pts.reset();
            slot.origin.reset();
        } else if (std::holds_alternative<Present>(a)) {
            // The pictures are put in place first because paint reads them from the slots. The old
            // state goes to `previous`, so that a failed paint can be undone.
            s.previous.resize(cells_.size());
            bool visible = false;
            for (size_t i = 0; i < cells_.size(); ++i) {
                s.previous[i].reset();
                if (i >= d.entries.size() || !d.entries[i] || !s.picked[i]) continue;
                CellSlot& slot = cells_[i];
                RingFrame& f = *s.picked[i];
                // Checked again because the feeder's control may have changed since the pick.
                // Frames without a source frame are not tested.
                if (f.source_frame && slot.device) {
                    std::shared_lock lock(registry_->mu);
                    const size_t di = *slot.device;
                    if (di >= registry_->feeders.size() ||
                        !frame_belongs_to(registry_->feeders[di].key, *registry_->feeders[di].feeder->ctl, f, *d.entries[i])) {
                        s.picked[i].reset();
                        continue;
                    }
                }
                const CellRole role = i < l.cells.size() ? l.cells[i].role : CellRole::Idle;
                // A copy is kept before the picture is moved into the slot; if the paint fails,
                // observe can offer it again while the program is paused.
                if (role == CellRole::Program) slot.retry = f;
                s.previous[i] = Scratch::Previous{std::move(slot.shown), slot.shown_pts, slot.origin, slot.rotation};
                slot.shown_pts = f.frame.pts_samples;
                if (f.origin && f.origin->lane) {
                    if (!slot.origin || *slot.origin != f.origin->lane->device_id) slot.origin = f.origin->lane->device_id;
                    // The rotation comes from the picture's own origin, so it stays right when the
                    // feeder has already moved to another file. Only a frame without an origin
                    // falls back to the feeder's current transform.
                    slot.rotation = static_cast<uint16_t>(f.origin->rotation_deg);
                } else {
                    const std::string& cam = i < l.cells.size() ? l.cells[i].device_id : slot.id;
                    if (!slot.origin || *slot.origin != cam) slot.origin = cam;
                    slot.rotation = 0;
                    if (slot.device) {
                        std::shared_lock lock(registry_->mu);
                        if (*slot.device < registry_->feeders.size())
                            slot.rotation = quarter_turns(health_of(*registry_->feeders[*slot.device].feeder).transform);
                    }
                }
                slot.shown = std::move(f);
                s.picked[i].reset();
                if (i < l.cells.size() && foreground(role)) visible = true;
            }
            const bool ok = paint(l, &d.entries, visible, layer, renderer, scale);
            // On success the retry copy is no longer needed. On failure the cell returns to the
            // picture still on the screen, with the time, camera and rotation that go with it.
            for (size_t i = 0; i < cells_.size(); ++i) {
                if (!s.previous[i]) continue;
                if (ok) {
                    cells_[i].retry.reset();
                } else {
                    cells_[i].shown = std::move(s.previous[i]->shown);
                    cells_[i].shown_pts = s.previous[i]->shown_pts;
                    cells_[i].origin = std::move(s.previous[i]->origin);
                    cells_[i].rotation = s.previous[i]->rotation;
                }
                s.previous[i].reset();
            }
            if (ok) painted = true;
            else drop(stopped);
        } else if (navigator_changed(navigator_for_paint(l, scale), navigator_paint_)) {
            // Idle: the navigator alone asks for a repaint without new frames.
            if (paint(l, nullptr, false, layer, renderer, scale)) painted = true;
            else drop(stopped);
        }
    }
}

// Priority 0 goes to feeders with a foreground cell, 1 to those with a standby cell or an idle
// cell within budget, and 2 to the rest. The best cell decides for a shared feeder. Control is
// touched and the thread woken only when the value changed.
void RenderLoop::priorities(const layout::Layout& l, bool over_budget) {
    std::shared_lock lock(registry_->mu);
    const auto& feeders = registry_->feeders;
    for (size_t d = 0; d < devices_.size() && d < feeders.size(); ++d) {
        uint8_t p = 2;
        if (!cells_.empty()) {
            bool fg = false, mid = false;
            for (size_t i = 0; i < cells_.size(); ++i) {
                if (cells_[i].device != d || i >= l.cells.size()) continue;
                const CellRole r = l.cells[i].role;
                if (foreground(r)) fg = true;
                else if (r == CellRole::Standby || (r == CellRole::Idle && !over_budget)) mid = true;
            }
            p = fg ? 0 : mid ? 1 : 2;
        }
        if (p == devices_[d].priority && devices_[d].priority != 3) continue;
        devices_[d].priority = p;
        {
            std::lock_guard c(feeders[d].feeder->ctl->mu);
            feeders[d].feeder->ctl->value.demand = p;
        }
        feeders[d].feeder->ring->wake();
    }
}

// One round. Tables and settings are refreshed, the position is derived, and the layout is
// extended and synchronised before cells are observed, because the indexes must fit. Without a
// live position it repaints if needed and returns kind 0; otherwise it observes, decides, executes
// and returns kind 1 with the position.
Outcome RenderLoop::once_inner(const std::optional<engine::SessionAnchor>& anchor, uint64_t host_target,
                               wall_view::WallLayer& layer, compositor::CpuRenderer& renderer, float scale_in) {
    if (stop_->load(std::memory_order_acquire)) return {};
    ++round_;
    const bool playing = anchor && anchor->rate != 0;
    if (pause_trace_on()) {
        // Written once per pause, on the round where the rate stops being non-zero, not on each
        // paused round.
        if (!playing && last_rate_seen_ != uint8_t{0}) {
            std::string a = anchor ? "Some(pos=" + std::to_string(anchor->pos_samples) + " rate=" + std::to_string(anchor->rate) + ")"
                                   : "None";
            trace("pause_observed", "anchor=" + a, host_target);
        }
        last_rate_seen_ = anchor ? anchor->rate : uint8_t{0};
    }
    const auto layout = layout_store_->load();
    program_ = timeline::program_zoom();
    luts_ = timeline::camera_luts();
    reframe_ = reframe::table();
    // Pushes changed settings into the feeders that already exist. Feeders created or retargeted
    // later read them from `playback_` in sync.
    if (const auto settings = playback::settings(); *settings != playback_) {
        playback_ = *settings;
        std::shared_lock lock(registry_->mu);
        for (auto& e : registry_->feeders) {
            CellFeeder& f = *e.feeder;
            {
                std::lock_guard c(f.ctl->mu);
                f.ctl->value.prefer_proxy = playback_.proxy;
                f.ctl->value.spec = live_spec(playback_.resolution_denom);
            }
            f.ring->wake();
        }
    }
    const uint64_t latency = env_.latency_ns ? env_.latency_ns() : 0;
    const bool faulted = control_ && control_->faulted();
    // A missing, faulted or stale anchor cannot give a position. The last one is then kept, so the
    // upcoming cameras remain the same.
    const bool live = anchor && !faulted && !engine::video_clock::is_stale(*anchor, host_target, 1, 1);
    std::optional<int64_t> position;
    if (live) position = engine::video_clock::session_pos_at(*anchor, latency, host_target, 1, 1);
    else position = last_position_;

    // Upcoming standby cameras of the program.
    std::vector<Upcoming>& upcoming = upcoming_next_;
    upcoming.clear();
    if (position && program_ && !program_->spans.empty()) {
        // Standbys are prepared only for a program cell whose camera is not on the wall as well.
        const auto program = std::find_if(layout->cells.begin(), layout->cells.end(), [&](const layout::CellLayout& c) {
            return c.role == CellRole::Program &&
                   std::none_of(layout->cells.begin(), layout->cells.end(), [&](const layout::CellLayout& o) {
                       return wall_role(o.role) && o.device_id == c.device_id;
                   });
        });
        if (program != layout->cells.end()) {
            excluded_.clear();
            for (const auto& c : layout->cells) excluded_.push_back(c.device_id);
            const size_t standbys = static_cast<size_t>(std::count_if(
                layout->cells.begin(), layout->cells.end(), [](const layout::CellLayout& c) { return c.role == CellRole::Standby; }));
            // Standby cells already in the layout use up part of the budget. The comparison keeps
            // the unsigned subtraction from wrapping.
            const size_t budget = standby_budget > standbys ? standby_budget - standbys : 0;
            upcoming_standbys(program_->spans, *position, program->device_id, excluded_, budget, playback_.proxy, upcoming);
        }
    }
    // Clearing the remembered layout forces the effective one to be rebuilt. If the list is equal,
    // the old pointer stays and sync has nothing to do. The swap keeps both buffers for reuse.
    if (upcoming != upcoming_) {
        upcoming_.swap(upcoming);
        layout_seen_.reset();
    }
    const auto eff_snapshot = effective_layout(layout);
    sync(eff_snapshot);
    const layout::Layout& eff = *eff_snapshot;

    const float layer_scale = scale_in;
    // A scale of zero, NaN or infinity would spoil the pixel rectangles, so 1 is used instead.
    const float scale = normal_positive(layer_scale) ? layer_scale : 1.0f;
    if (!live) {
        bool painted = false;
        if (needs_repaint(eff, scale)) {
            painted = paint(eff, nullptr, false, layer, renderer, scale);
            if (!painted) drop(stop_->load(std::memory_order_acquire));
        }
        publish(eff);
        Outcome o;
        o.kind = 0;
        o.painted = painted;
        o.playing = playing;
        return o;
    }

    // Set before observing, since the program zoom, the reframe mapping and the navigator read the
    // position from this member.
    last_position_ = position;
    bool pending = false;
    const bool over_budget = stats_->over_budget.load(std::memory_order_relaxed);
    observe(eff, *position, playing, scale, pending);
    Scratch& s = *scratch_;
    for (size_t d = 0; d < devices_.size(); ++d) {
        // Only stalled rounds in a row count: one round without a stall returns the counter to
        // zero, and it stops at its maximum instead of wrapping.
        if (d < s.stalled.size() && s.stalled[d]) devices_[d].stalled_rounds = devices_[d].stalled_rounds == UINT32_MAX ? UINT32_MAX : devices_[d].stalled_rounds + 1;
        else devices_[d].stalled_rounds = 0;
    }
    tick(anchor, host_target, latency, faulted, eff.cells, s.observations, s.decisions);
    bool painted = false;
    execute(eff, s.decisions, *position, layer, renderer, scale, painted);
    priorities(eff, over_budget);
    const Nanos t = now();
    // Eight stalled rounds on one device mark the loop as over budget, and the mark stays until
    // two seconds have passed without such a round. This round still used the value read before
    // observing, so the new one takes effect in the next.
    if (std::any_of(devices_.begin(), devices_.end(), [](const DeviceSlot& d) { return d.stalled_rounds >= 8; }))
        overload_since_ = t;
    if (!stop_->load(std::memory_order_acquire))
        stats_->over_budget.store(overload_since_ && t - *overload_since_ < 2s, std::memory_order_relaxed);
    publish(eff);
    Outcome o;
    o.kind = 1;
    o.position = *position;
    o.painted = painted;
    o.pending = pending;
    o.playing = playing;
    return o;
}

// Collects the inputs of a round: the timeline, the layer scale, the anchor and the host time. A
// new timeline is also passed to the navigator attachment, so both work from the same one. If the
// control has only just been obtained, this round still runs without an anchor.
Outcome RenderLoop::turn(wall_view::WallLayer& layer, compositor::CpuRenderer& renderer) {
    if (auto t = timeline::timeline(); t != timeline_) {
        timeline_ = std::move(t);
        if (attachment_) navigator::adopt(*attachment_, timeline_);
    }
    const float scale = layer.scale().load(std::memory_order_relaxed);
    std::optional<engine::SessionAnchor> anchor;
    if (control_) anchor = control_->session_anchor();
    else if (env_.control) control_ = env_.control();
    const uint64_t host_target = env_.host_ticks();
    // Releases unused picks when the round ends, also by an exception. Otherwise they would hold
    // on to their frames until the next observation.
    struct Restore {
        Scratch& s;
        ~Restore() {
            for (auto& p : s.picked) p.reset();
        }
    } restore{*scratch_};
    return once_inner(anchor, host_target, layer, renderer, scale);
}

// Repeats turns until the stop flag is set, and chooses the pause between them. An exception costs
// one frame and a wait of 250 ms; the eighth in a row calls `on_give_up` and ends the loop.
void run_rounds(const ThreadInputs& in, const Turn& turn, const std::function<void()>& on_give_up,
                const Environment& env) {
    constexpr int kLimit = 8;
    int failures = 0;
    Nanos last_change = env.clock->now();
    std::optional<Outcome> previous;
    while (!in.stop->load(std::memory_order_acquire)) {
        // Read before the turn, so a wake that arrives while it runs differs from this count when
        // the waits below compare it.
        const uint64_t seen = wake_count();
        Outcome out;
        // Nothing is drawn while the layer is hidden. The gesture stamp is dropped as well, or the
        // first paint after showing would measure the hidden time as latency.
        if (in.layer->hidden().load(std::memory_order_relaxed)) {
            stats::GESTURE_TICKS.store(0, std::memory_order_relaxed);
            failures = 0;
            out.idle = true;
        } else {
            try {
                out = turn();
            } catch (...) {
                ++failures;
                if (!in.stop->load(std::memory_order_acquire)) in.stats->frames_dropped.fetch_add(1, std::memory_order_relaxed);
                engine::log_line("[video] panico nel giro di render (" + std::to_string(failures) + "/" + std::to_string(kLimit) + ")");
                if (failures > 7) {
                    engine::log_line("[video] il giro di render non si riprende: si ferma qui");
                    if (!in.stop->load(std::memory_order_acquire) && on_give_up) on_give_up();
                    return;
                }
                env.sleep(250ms);
                continue;
            }
            failures = 0;
        }
        // A change of position, or entering or leaving live rounds, restarts the quiet timer.
        // After 500 ms without one, the loop slows from 16 ms waits to 100 ms.
        const bool same = out.kind == 1 && previous && previous->kind == 1 && previous->position == out.position;
        if (!same && (out.kind == 1 || (previous && previous->kind == 1))) last_change = env.clock->now();
        previous = out;
        if (out.idle) env.wait(seen, 250ms);
        else if (out.painted) continue;
        else if (out.playing || out.pending) env.wait(seen, 16ms);
        else env.wait(seen, env.clock->now() - last_change >= 500ms ? Nanos(100ms) : Nanos(16ms));
    }
}

// Starts the thread that owns the renderer and the loop; both are created and destroyed on it. An
// empty result means the system refused the thread. The captured inputs keep their copies for as
// long as the thread's function lives.
std::optional<std::thread> spawn(ThreadInputs in, Environment env) {
    try {
        return engine::threads::start("quarn-video-render", [in = std::move(in), env = std::move(env)]() mutable {
            // A refused priority class is logged and the thread carries on without it.
            if (const int code = engine::threads::set_user_interactive())
                engine::log_line("[video] QoS user-interactive rifiutata: " + std::to_string(code));
            in.stats->reset();
            compositor::CpuRenderer renderer;
            RenderLoop loop(in.layout_store, in.registry, in.stats, in.stop, env);
            if (in.attachment) loop.set_navigator(*in.attachment);
            run_rounds(in, [&] { return loop.turn(*in.layer, renderer); }, [&] { loop.publish_failed(); }, env);
            // Reached after a normal stop and after giving up alike, so feeders do not keep
            // running without a loop to serve.
            loop.stop_feeders();
        });
    } catch (const std::system_error& e) {
        engine::log_line(std::string("[video] il thread di render non e' nato: ") + e.code().message());
        return std::nullopt;
    }
}

}  // namespace video::render_loop
