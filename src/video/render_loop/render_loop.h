// The wall's render thread. Each round reads the engine's anchor and turns it into the session
// position heard at the round's host time, decides per cell which frame to show or pre-roll,
// keeps the camera feeders pointed at the right place of the right clip, picks frames from
// their rings, paints into the wall's layer and publishes statistics. Between rounds the
// thread sleeps on the wake counter; a round that fails abnormally is counted and retried, the
// eighth failure in a row ends the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/transport.h"
#include "platform/compositor/cpu_renderer.h"
#include "platform/wall_view/wall_layer.h"
#include "video/feeder.h"
#include "video/layout.h"
#include "video/lut.h"
#include "video/navigator/runtime.h"
#include "video/reframe.h"
#include "video/render_loop/step.h"
#include "video/snapshot_cell.h"
#include "video/stats.h"
#include "video/timeline.h"
#include "video/wake.h"

namespace video::render_loop {

// The running feeders, in the order of the loop's device slots; shared with the video runtime,
// which empties it when the wall stops.
// A retargeted program feeder keeps its thread and takes a new key, so the key lives here.
struct FeederEntry {
    FeederKey key;
    std::unique_ptr<CellFeeder> feeder;
};
struct FeederRegistry {
    std::shared_mutex mu;
    std::vector<FeederEntry> feeders;
};

using LayoutStore = SnapshotCell<layout::Layout>;

// What the wall reads of the audio engine: its anchor and whether it faulted.
struct EngineHandle {
    std::function<std::optional<engine::SessionAnchor>()> session_anchor;
    std::function<bool()> faulted;
};

// Everything the loop takes from outside its own state, so that a simulator can drive it.
struct Environment {
    // The running engine's handle; none while no engine runs.
    std::function<std::optional<EngineHandle>()> control;
    // The audio output latency the engine host publishes (ns).
    std::function<uint64_t()> latency_ns;
    // Host clock ticks (CLOCK_MONOTONIC ns; the time base is 1/1).
    std::function<uint64_t()> host_ticks;
    // Instants: request ages, publication and overload periods.
    const engine::clock::Clock* clock = &engine::clock::system_clock();
    // The pause after a failed round.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // The wait between rounds: until the wake counter differs from `seen` or the time is up.
    std::function<void(uint64_t seen, std::chrono::nanoseconds timeout)> wait = [](uint64_t seen, std::chrono::nanoseconds t) {
        wait_wake(seen, t);
    };
    // A frame source for a new feeder.
    std::function<std::unique_ptr<FrameSource<DecodedFrame>>()> make_source;
    // The learned time a feeder of `camera` needs to locate (proxy or original); none when
    // nothing was learned.
    std::function<std::optional<std::chrono::nanoseconds>(const std::string& camera, bool proxy)> locate_cost;
    // How long painting waits for a free drawable.
    std::chrono::nanoseconds drawable_wait{std::chrono::seconds(1)};

    // The program's engine host, the system clocks, reader sources and learned locate costs.
    static Environment program();
};

// The frame source of a new feeder by default: a reader source with nothing open.
std::unique_ptr<FrameSource<DecodedFrame>> reader_source();

struct Outcome {
    uint8_t kind = 0;  // 0: no live clock; 1: the round followed the clock
    int64_t position = 0;
    bool painted = false;
    bool idle = false;
    bool pending = false;
    bool playing = false;
};

using SeekRequest = std::variant<timeline::Seconds, engine::SourceFrame>;

struct DeviceSlot {
    FeederKey key;
    std::optional<SeekRequest> request;
    std::optional<size_t> request_clip;
    std::optional<int64_t> request_samples;
    std::optional<int64_t> requested_at_position;
    std::optional<int64_t> request_until;
    std::optional<std::pair<int64_t, int64_t>> preroll;  // (span start, pre-roll target)
    engine::clock::Nanos requested_at{0};
    std::optional<engine::clock::Nanos> behind_since;
    uint32_t stalled_rounds = 0;
    uint32_t frames_taken = 0;
    float decode_fps = 0;
    uint8_t priority = 3;
};

struct CellSlot {
    std::string id;
    std::optional<size_t> device;
    std::optional<size_t> lane;
    std::optional<RingFrame> shown;
    std::optional<int64_t> shown_pts;
    std::optional<RingFrame> retry;
    std::optional<std::string> origin;  // the camera the shown frame came from
    uint16_t rotation = 0;
    layout::PxRect rect_px;
    float zoom = 1;
    compositor::CellMapping mapping;
};

// The camera of an upcoming program cut and where its span starts.
struct Upcoming {
    std::string camera;
    int64_t start = 0;
    bool operator==(const Upcoming&) const = default;
};

// The first span of `camera` starting after position - 24000 and not after position + 384000.
const timeline::ProgramZoom* standby_cut(const std::vector<timeline::ProgramZoom>& spans, const std::string& camera,
                                         int64_t position);

// The LUT of a camera's cell: none when bypassed or the camera has none; its look-only LUT for a
// frame decoded from a proxy when it has one, else its main LUT.
const lut::LutKey* lut_for(const std::string& camera, bool look_only, const lut::CameraLuts& luts, bool bypass);

// Quarter turns of a display transform: 0, 90, 180 or 270.
uint16_t quarter_turns(const Transform& t);

// Whether the pause trace is on: QUARN_VIDEO_PAUSE_TRACE is exactly "1" (read once).
bool pause_trace_on();

class RenderLoop {
public:
    RenderLoop(std::shared_ptr<LayoutStore> layout_store, std::shared_ptr<FeederRegistry> registry,
               std::shared_ptr<stats::Stats> stats, std::shared_ptr<std::atomic<bool>> stop, Environment env);
    ~RenderLoop();
    RenderLoop(const RenderLoop&) = delete;
    RenderLoop& operator=(const RenderLoop&) = delete;

    // One round at `host_target` with the anchor read for it.
    Outcome once_inner(const std::optional<engine::SessionAnchor>& anchor, uint64_t host_target,
                       wall_view::WallLayer& layer, compositor::CpuRenderer& renderer, float scale);
    // The round as the thread runs it: adopts a new timeline, reads the anchor (looking the
    // engine up first when there is none) and the host time, then `once_inner`.
    Outcome turn(wall_view::WallLayer& layer, compositor::CpuRenderer& renderer);

    // Keeps the navigator attachment of this installation and starts from its timeline.
    void set_navigator(navigator::Attachment attachment);
    // What the next paint draws of the navigator: its snapshot over the one program cell that
    // shows the bound camera, when that cell's frame matches the binding; none otherwise.
    std::optional<navigator::NavigatorPaint> navigator_for_paint(const layout::Layout& l, float scale) const;

    // Brings the registry, device slots and cell slots in line with `effective` and the timeline.
    void sync(const std::shared_ptr<const layout::Layout>& effective);
    // Takes every feeder out of the registry and stops them within 200 ms; forgets the layout
    // so that a later sync rebuilds everything.
    void stop_feeders();
    // Per-cell facts and decode rates to the statistics, at most once per 250 ms.
    void publish(const layout::Layout& effective);
    // Marks every cell of the current layout "failed" with failure source "system".
    void publish_failed();

    // The upcoming standby cameras: spans from position - 24000 up to position + 384000 of
    // cameras neither the program camera nor excluded, whose learned locate lead reaches them.
    void upcoming_standbys(const std::vector<timeline::ProgramZoom>& spans, int64_t position,
                           const std::string& program_camera, const std::vector<std::string_view>& excluded,
                           size_t budget, bool prefer_proxy, std::vector<Upcoming>& out) const;

    // Test access.
    const std::vector<DeviceSlot>& devices() const { return devices_; }
    const std::vector<CellSlot>& cells() const { return cells_; }
    const std::optional<int64_t>& last_position() const { return last_position_; }
    const std::vector<Upcoming>& upcoming() const { return upcoming_; }
    uint64_t round() const { return round_; }
    const std::optional<navigator::NavigatorPaint>& navigator_paint() const { return navigator_paint_; }
    size_t standby_budget = 3;

private:
    struct Scratch;

    std::shared_ptr<const layout::Layout> effective_layout(const std::shared_ptr<const layout::Layout>& layout);
    bool holes_changed(const layout::Layout& l, float scale) const;
    std::optional<std::chrono::nanoseconds> cost_of(const std::string& camera, bool proxy) const;
    bool clip_prefers_proxy(const timeline::VideoClip& clip) const;
    std::optional<int64_t> cost_samples(const std::string& camera, std::optional<bool> from_proxy,
                                        const timeline::VideoClip* clip) const;
    float program_scale_for_cell(layout::CellRole role, const std::string& camera) const;
    compositor::CellMapping reframe_map_for(const layout::Layout& l, size_t index) const;
    const std::string& camera_of(const layout::Layout& l, size_t index) const;
    bool needs_repaint(const layout::Layout& l, float scale) const;
    bool paint(const layout::Layout& l, const std::vector<std::optional<size_t>>* entries, bool visible_change,
               wall_view::WallLayer& layer, compositor::CpuRenderer& renderer, float scale);
    void observe(const layout::Layout& l, int64_t position, bool playing, float scale, bool& pending);
    void execute(const layout::Layout& l, const Decisions& d, int64_t position, wall_view::WallLayer& layer,
                 compositor::CpuRenderer& renderer, float scale, bool& painted);
    void priorities(const layout::Layout& l, bool over_budget);
    void drop(bool stopped);
    engine::clock::Nanos now() const { return env_.clock->now(); }

    std::shared_ptr<LayoutStore> layout_store_;
    std::shared_ptr<FeederRegistry> registry_;
    std::shared_ptr<stats::Stats> stats_;
    std::shared_ptr<std::atomic<bool>> stop_;
    Environment env_;

    std::optional<int64_t> last_position_;
    std::unique_ptr<Scratch> scratch_;
    std::vector<DeviceSlot> devices_;
    std::vector<CellSlot> cells_;
    std::vector<layout::PxRect> holes_px_;
    std::vector<Upcoming> upcoming_, upcoming_next_;
    std::vector<std::string_view> excluded_;
    std::vector<stats::CellRuntime> runtime_;
    std::shared_ptr<const layout::Layout> synced_;
    std::optional<uint64_t> layout_digest_;
    std::optional<std::string> timeline_generation_;
    engine::clock::Nanos last_publish_, last_rate_sample_;
    std::optional<engine::clock::Nanos> overload_since_;
    playback::PlaybackSettings playback_;
    std::shared_ptr<const timeline::VideoTimeline> timeline_;
    std::shared_ptr<const timeline::ProgramZoomTimeline> program_;
    std::shared_ptr<const lut::CameraLuts> luts_, luts_painted_;
    std::shared_ptr<const reframe::ReframeTable> reframe_, reframe_painted_;
    std::optional<EngineHandle> control_;
    uint64_t round_ = 0;
    std::shared_ptr<const layout::Layout> layout_seen_;
    std::shared_ptr<const layout::Layout> layout_;
    std::shared_ptr<layout::Layout> effective_;
    bool effective_is_layout_ = true;
    std::optional<uint8_t> last_rate_seen_;
    std::optional<navigator::Attachment> attachment_;
    std::optional<navigator::NavigatorPaint> navigator_paint_;
};

// The layer, scale and hidden cells the thread draws into, and the navigator attachment of
// this installation.
struct ThreadInputs {
    std::shared_ptr<wall_view::WallLayer> layer;
    std::shared_ptr<LayoutStore> layout_store;
    std::shared_ptr<FeederRegistry> registry;
    std::shared_ptr<stats::Stats> stats;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<navigator::Attachment> attachment;
};

// What the thread runs each iteration: a round, or an exception.
using Turn = std::function<Outcome()>;

// The thread's loop: rounds until the stop flag is set, with the wake, hidden, pacing and
// failure rules. `turn` runs a round; `on_give_up` marks the cells failed after the eighth
// failure in a row.
void run_rounds(const ThreadInputs& in, const Turn& turn, const std::function<void()>& on_give_up,
                const Environment& env);

// Starts "quarn-video-render" running a RenderLoop over `in`; none (with its line on standard
// error) when the thread cannot be created.
std::optional<std::thread> spawn(ThreadInputs in, Environment env = Environment::program());

}  // namespace video::render_loop
