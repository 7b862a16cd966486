// The render core: the engine's real-time mixer, and `Shared`, the state that the render
// thread, the engine control, the service thread and the meter thread share.
//
// Once per audio-output callback the render core reads every lane of the current snapshot
// from its ring at the transport position, runs it through its EQ bands, gain ramp,
// look-ahead limiter, envelopes, mono fold and pan, sums the lanes and the crowd bed, runs
// the master gain, pause fade and master limiter, writes the two output planes, measures
// levels, feeds the meter taps, advances the position and publishes the session anchor.
// While scrubbing it plays the grains the service thread prepares instead.
//
// The render path takes no lock, allocates nothing and makes no system call after its first
// call: everything it uses is allocated by RenderCore's constructor, and every other thread
// reaches it through atomics, sequence counters, three-slot hand-offs and the snapshot cell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/dsp/biquad.h"
#include "engine/dsp/envelope.h"
#include "engine/dsp/limiter.h"
#include "engine/meter.h"
#include "engine/params.h"
#include "engine/ring.h"
#include "engine/snapshot.h"
#include "engine/stats.h"
#include "engine/transport.h"

namespace engine {

// -3 dB: a mono fold's level, and a mono file's on each side.
inline constexpr float kFoldGain = 0.70710677f;
// Samples of every gain ramp, and of the pause fade.
inline constexpr uint32_t kRampLength = 240;
// Look-ahead of every limiter; lane plus master delay the output by twice this.
inline constexpr size_t kLookahead = 72;
// The largest chunk the render core processes at once.
inline constexpr size_t kMaxBlock = 4096;

// 10^(clamp(db, -140, 24) / 20) in single precision; 1 for NaN.
float db_to_gain(float db);

// The state one engine's threads share. Created with one lane meter per DSP slot.
//
// Two sequence counters make groups of fields read as one: `position_seq` covers `position`,
// `epoch` and `editorial` (written by move_position), `anchor_seq` covers `anchor` and
// `audible` (written by the render thread). A writer makes its counter odd (relaxed, then a
// sequentially consistent fence, so no payload store moves above it), writes the payload and
// makes the counter even with a release store; a reader loads the counter with acquire, reads
// the payload, issues an acquire fence and accepts the read only if the counter is even and
// unchanged (relaxed reload: the fence orders it after the payload loads).
struct Shared {
    explicit Shared(size_t dsp_slots);

    // Each meter is its own sequence-counted slot (see AtomicLaneMeter).
    std::vector<AtomicLaneMeter> lane_meters;
    AtomicLaneMeter master_meter;
    // The lane the focus tap carries; -2 none. Render thread stores with release, the meter
    // thread loads with acquire, so it sees the tap's samples of that lane.
    std::atomic<int32_t> focus_cell{-2};
    // The transport position. Written by move_position inside the `position_seq` window and
    // by the render thread's compare-exchange (release) when a chunk advances it; read with
    // acquire. The compare-exchange fails when a move came in between, so a move always wins.
    std::atomic<int64_t> position{0};
    // Where playback stops; kNoStop: none. The control stores it sequentially consistent, the
    // render thread loads it with acquire and clears it by compare-exchange (release) once it
    // is reached, so a newer value set meanwhile survives.
    std::atomic<int64_t> stop_at{kNoStop};
    // Counts position moves. Incremented (acq_rel) inside the `position_seq` window; the
    // render thread loads it with acquire before it advances the position or publishes its
    // epoch, to find out whether a move overtook the chunk.
    std::atomic<int64_t> epoch{0};
    std::atomic<uint64_t> position_seq{0};  // odd while position, epoch and editorial change
    PositionSlot editorial;                 // the reference of the latest position change
    // The last epoch the render thread played from: release store by the render thread,
    // acquire loads by position readers (which then report the position as audible).
    std::atomic<int64_t> audible_epoch{-1};
    // Counts the render thread's changes between playing and not playing: acq_rel increment
    // by the render thread, acquire loads by the service thread and the anchor writer.
    std::atomic<uint32_t> transport_changes{0};
    // Samples left of the pause fade. The control stores it sequentially consistent; the
    // render thread loads it with acquire and counts it down by compare-exchange (release),
    // so a control store in between wins.
    std::atomic<uint32_t> fade_remaining{0};
    // The TransportState. The control stores it sequentially consistent; the render thread
    // loads it with acquire and moves Playing to Located by compare-exchange (release).
    std::atomic<uint8_t> state{static_cast<uint8_t>(TransportState::Stopped)};
    Stats stats;  // relaxed counters: each is a tally, not a signal
    AnchorSlot anchor;
    PositionSlot audible;  // the reference published with the anchor
    std::atomic<uint32_t> anchor_seq{0};  // odd while anchor and audible change
    // Tallies of position reads that found no consistent state; relaxed.
    std::atomic<uint64_t> torn_reads{0};
    std::atomic<uint64_t> torn_reads_playing{0};
    // The lane the focus tap should carry; -2 none. The control stores it sequentially
    // consistent, the render thread loads it with acquire once per chunk.
    std::atomic<int32_t> focus_request{-2};
    // Set (release) by the render thread when a snapshot broke the limits; read with acquire.
    std::atomic<bool> faulted{false};
    // Underflows of the audio output (the device played before our samples reached it) while
    // playing; each is also an xrun in `stats`. Relaxed tallies.
    std::atomic<uint64_t> output_underruns{0};

    static constexpr int64_t kNoStop = INT64_MIN;

    TransportState transport() const { return transport_state_of(state.load(std::memory_order_acquire)); }

    // Moves the transport to `target` under a new epoch with an editorial reference whose
    // floor is the target. The caller is the only position writer (the engine control, under
    // its state lock, or the service thread).
    void move_position(int64_t target);
    // Counts `n` underflows the audio output reported (from its real-time thread: no lock, no
    // allocation): while playing they go into `output_underruns` and `stats.xrun_total`, so a
    // dropout of the device shows where a lane read from an empty ring shows; otherwise they
    // played silence and are not counted.
    void count_output_underruns(uint64_t n);

    // The position reference and transport position, read consistently; none when no
    // consistent read succeeded in 16 tries.
    std::optional<std::pair<PositionReference, int64_t>> position_snapshot() const;
    // The session anchor the video side follows; none before the render thread has published
    // one, or when no consistent read succeeded.
    std::optional<SessionAnchor> session_anchor() const;
    std::optional<PositionedAnchor> positioned_anchor() const;
};

// One lane's (or the bed's, or a free) DSP state inside the render core.
struct LaneDsp {
    LaneDsp();

    struct Band {
        bool active = false;
        dsp::biquad::Coeffs coeffs;
    };

    dsp::limiter::Limiter limiter;
    std::array<Band, kEqBands> bands;
    uint64_t lane_uid = ~uint64_t{0};
    std::array<dsp::biquad::Filter, kEqBands> left;
    std::array<dsp::biquad::Filter, kEqBands> right;
    uint64_t source_uid = ~uint64_t{0};
    // Gain ramp.
    float target = 0, current = 0, step = 0;
    uint32_t remaining = 0;
    uint32_t ramp_length = kRampLength;
    float last_requested = 0;
    uint32_t xrun_mark = 0, stall_mark = 0;
};

// One lane of one chunk as mix_lane sees it.
struct LaneInput {
    LaneRing* ring = nullptr;
    const std::array<std::optional<dsp::biquad::Coeffs>, kEqBands>* bands = nullptr;  // none: no bands
    std::span<const dsp::envelope::Envelope> envelopes;
    std::span<const BedSpan> spans;  // the bed's tiles; empty for lanes
    float pan_left = 1, pan_right = 1;
    uint64_t lane_uid = 0, source_uid = 0;
    float gain = 1;
    float ceiling = 64;
    bool fold_mono = false;
};

// Where mix_lane writes and counts.
struct LaneOutput {
    std::span<float> scratch_left, scratch_right;  // at least `frames` long
    std::span<float> mix_left, mix_right;
    Stats* stats = nullptr;
    AtomicLaneMeter* meter = nullptr;              // optional
    meter::TapProducer* focus_tap = nullptr;       // optional
    std::span<float> capture_left, capture_right;  // optional (empty: no capture)
    EpochGuard guard;                              // the chunk's position epoch
};

// One lane of one chunk: `frames` samples from position `p` into the mix.
void mix_lane(const LaneInput& x, LaneDsp& d, int64_t p, size_t frames, bool playing, bool epoch_changed,
              const LaneOutput& out);

// A render call's timestamp: the host time of its first sample when valid.
struct Timestamp {
    bool host_time_valid = false;
    uint64_t host_ticks = 0;
    double sample_time = 0;  // not used
};

struct RenderInfo {
    int64_t position = 0;  // Shared.position after the call
    bool silent = true;    // every chunk's output was exact silence
    bool faulted = false;  // a snapshot broke the engine's limits: the call rendered silence
};

class RenderCore {
public:
    struct Channels {
        std::vector<ParamsReader> readers;  // one per lane id
        HandoffReader<MasterParams> master;
        HandoffReader<GrainBuffer> grains;
    };

    // Allocates everything the render thread will use: `dsp_slots` DSP states and lane
    // meters' worth of room, planes of `block_cap` (1..4096) samples, one parameter entry per
    // lane id.
    RenderCore(std::shared_ptr<SnapshotCell> cell, std::shared_ptr<Shared> shared, Channels channels,
               size_t dsp_slots, size_t block_cap, uint32_t timebase_numer, uint32_t timebase_denom);

    // Tap producers (replacing and releasing earlier ones). Before the core is installed.
    void attach_meter_tap(meter::TapProducer p) { master_tap_.emplace(std::move(p)); }
    void attach_focus_tap(meter::TapProducer p) { focus_tap_.emplace(std::move(p)); }

    // The offline renderer's switches: whether playback stops at the timeline's end (on at
    // creation), and stem capture: while on, every lane's processed chunk is kept per DSP slot
    // and the master outputs silence; turning it off clears the master limiter.
    void set_stop_at_end(bool on) { stop_at_end_ = on; }
    void enable_stem_capture();
    void disable_stem_capture();
    // The lanes the last chunk captured (lane id, DSP slot; the bed as kBedLaneId) and a
    // slot's captured samples of that chunk.
    std::span<const std::pair<uint32_t, size_t>> captured() const;
    std::pair<std::span<const float>, std::span<const float>> stem_at(size_t dsp_slot, size_t frames) const;

    // Real-time thread only. Renders min(frames, |left|, |right|) frames.
    RenderInfo render(std::span<float> left, std::span<float> right, size_t frames, const Timestamp& t);

    size_t block_cap() const { return block_cap_; }
    const Shared& shared() const { return *shared_; }
    // The state the core shares with the engine's other threads (the audio output's host counts
    // the device's underflows into it).
    std::shared_ptr<Shared> shared_state() const { return shared_; }
    // The focus cell, shared with the core's state (for the meter thread's focus input).
    std::shared_ptr<const std::atomic<int32_t>> focus_cell() const { return {shared_, &shared_->focus_cell}; }

private:
    struct Capture {
        std::vector<float> left, right;  // dsp_slots x block_cap
        std::vector<std::pair<uint32_t, size_t>> entries;
    };

    void render_chunk(float* out_left, float* out_right, size_t m, bool first_chunk, const Timestamp& t,
                      bool& silent, bool& faulted);
    void play_grain(size_t m);
    void silence_chunk(float* out_left, float* out_right, size_t m);

    std::shared_ptr<SnapshotCell> cell_;
    std::shared_ptr<Shared> shared_;
    Channels channels_;
    std::vector<LaneDsp> dsp_;
    std::vector<float> mix_left_, mix_right_, scratch_left_, scratch_right_;
    std::vector<const ChannelParams*> params_;  // per lane of the snapshot, this chunk
    const Loaded* checked_ = nullptr;           // the last snapshot found within the limits
    dsp::limiter::Limiter master_limiter_;
    std::optional<Capture> capture_;
    const Loaded* cached_ = nullptr;
    size_t block_cap_;
    int64_t last_epoch_ = 0;
    bool jump_ = false;
    int64_t jump_epoch_ = 0;
    int64_t expected_ = 0;
    uint64_t grain_q_ = GrainBuffer::kCapacity;
    std::optional<meter::TapProducer> master_tap_;
    std::optional<meter::TapProducer> focus_tap_;
    // Master gain ramp.
    float master_target_ = kDefaultMasterTrimGain, master_current_ = kDefaultMasterTrimGain, master_step_ = 0,
          master_last_ = kDefaultMasterTrimGain;
    uint32_t master_remaining_ = 0;
    bool master_ramp_init_ = false;
    uint32_t numer_, denom_;
    std::optional<uint64_t> last_host_;
    uint32_t anchor_count_ = 0;
    bool stop_at_end_ = true;
    bool prev_playing_ = false;
};

// The hand-over between the audio output's render block and the host that installs and
// withdraws the core. The block announces itself in `in_render` before it looks at `enabled`;
// the host clears `enabled` and waits for `in_render` to clear before it takes the core
// (sequentially consistent on both sides, so neither can miss the other).
struct CoreCell {
    std::atomic<RenderCore*> core{nullptr};
    std::atomic<bool> enabled{false};
    std::atomic<bool> in_render{false};
};

// The audio output's buffer list: planar float buffers.
struct AudioBuffer {
    float* data = nullptr;
    size_t bytes = 0;
};

// The render block: renders into exactly two non-overlapping buffers, or writes silence (and
// sets `is_silence`) when the core is absent or disabled or the buffers are not two distinct
// planes; zeroes each buffer beyond the rendered frames up to its capacity. Returns 0.
int render_block(CoreCell& cell, bool* is_silence, const Timestamp& t, uint32_t frames,
                 std::span<AudioBuffer> buffers);

}  // namespace engine
