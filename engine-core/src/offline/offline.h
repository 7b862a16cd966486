// Offline rendering: the engine's render core driven block by block on the calling thread,
// with no audio device, while the engine's service and I/O reader threads run as during
// playback. Before each stretch of blocks the renderer waits for the readers so that the
// output never holds the silence of a dry lane ring; it hides the limiters' look-ahead, times
// every block and returns a report. Beside it: the synthetic sessions of the command-line
// tools (one clip per PCM fixture file, the timeline document around a list of lanes) and the
// PCM fixture writer with its sidecar.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/mixer.h"
#include "engine/result.h"
#include "engine/timeline.h"
#include "userfile/userfile.h"

namespace engine::offline {

using clock::Nanos;

// What one render call did.
struct OfflineReport {
    Nanos elapsed{0};    // from before the locate to after the last block and the pause
    uint64_t frames = 0;  // delivered to the sink
    uint64_t blocks = 0;
    uint64_t xruns = 0;   // growth of the engine's xrun_total during the call
    uint64_t stalls = 0;  // growth of its stall_total
    uint64_t waits = 0;   // waits for the readers that ended well, the first one included
    uint64_t waits_timed_out = 0;  // always 0: an expired wait ends the render
    // Bucket i counts the blocks whose whole microseconds t have floor(log2 t) = i (0 µs: 0).
    std::array<uint32_t, 64> block_us_hist{};
    uint64_t max_block_us = 0;
    bool faulted = false;  // the engine said it had faulted when the render ended

    // The lower bound in µs of the bucket where the running count first reaches
    // max(ceil(q × blocks), 1); none for an empty histogram, 2^63 when no bucket reaches it.
    std::optional<uint64_t> percentile_us(double q) const;
    // Counts one block of `us` microseconds.
    void add_block_us(uint64_t us);
};

// The pause between two looks at a slow engine: 0 yields the thread, otherwise sleeps that
// long. Tests replace it to move a manual clock instead.
using Pause = std::function<void(Nanos)>;
void system_pause(Nanos d);

// Counts the time spent waiting across looks. A gap above 1 s between two looks means the
// process was stopped (a debugger, a system sleep): it counts only the pause chosen before it.
class WaitTally {
public:
    explicit WaitTally(Nanos start) : begun_(start), last_(start) {}
    void look(Nanos now, Nanos paused_before);
    Nanos counted() const { return counted_; }
    // ", piu' {:.1} s col processo fermo che non contano" when the wall time since the start
    // exceeds the counted time by more than 1 s; else empty.
    std::string stopped_note(Nanos now) const;

private:
    Nanos begun_, last_, counted_{0};
};

// Seconds with one decimal, as the waiting texts give them.
std::string seconds_1(Nanos d);

// After a wait that found `ready` frames in the slowest lane, the blocks that can follow a
// block of `n` frames without another look: (min(ready, 192000) - (n + 136))+ / block.
uint64_t blocks_covered(uint64_t ready, uint64_t n, uint64_t block);

// Fails for the first lane in error, in list order.
Result<void, std::string> check_lanes(std::span<const LaneState> lanes);

// The mix sink gets each block's left and right; the stem sink gets, per block, one call per
// captured stem (lane id, left, right), the crowd bed last as kBedLaneId.
using MixSink = std::function<void(std::span<const float>, std::span<const float>)>;
using StemSink = std::function<void(uint32_t, std::span<const float>, std::span<const float>)>;

class OfflineRenderer {
public:
    // Look-ahead the output carries: both limiters for the mix, the channel limiter for stems.
    static constexpr uint64_t kMixLatency = 144;
    static constexpr uint64_t kStemLatency = 72;
    // Frames a lane needs beyond the block for its ring to serve it.
    static constexpr uint64_t kMargin = 136;
    // A successful wait covers at most this many frames without another look.
    static constexpr uint64_t kCover = 192000;

    // Takes the control handle and the engine's render core (after the timeline load) and
    // lets the transport run past the timeline's end.
    OfflineRenderer(EngineControl control, RenderCore core, const clock::Clock* clock = nullptr,
                    Pause pause = system_pause);

    // Renders session samples [start, end) in blocks of at most `block` frames (clamped to
    // 1 .. the core's capacity) into the mix sink.
    Result<OfflineReport, std::string> render_range(int64_t start, int64_t end, size_t block,
                                                    const MixSink& sink);
    // The same with the core's stem capture on (off again afterwards, also after an error).
    Result<OfflineReport, std::string> render_stems(int64_t start, int64_t end, size_t block,
                                                    const StemSink& sink);
    // Waits until every primed lane holds at least `need` frames (`at` only names the place in
    // the error); the smallest ready count (unprimed lanes count 0), or the largest u64 with
    // no lane.
    Result<uint64_t, std::string> wait_ready(uint64_t need, int64_t at);

    bool wait_for_readers = true;
    bool align_latency = true;
    Nanos wait_timeout = std::chrono::seconds(120);
    Nanos locate_timeout = std::chrono::seconds(10);

    RenderCore& core() { return core_; }
    const EngineControl& control() const { return control_; }

private:
    using Deliver = std::function<void(size_t frames)>;
    Result<OfflineReport, std::string> run(int64_t start, int64_t end, size_t block, uint64_t latency,
                                           const Deliver& deliver);
    Result<void, std::string> locate(int64_t start);
    bool mix(size_t frames);

    EngineControl control_;
    RenderCore core_;
    const clock::Clock* clock_;
    Pause pause_;
    std::vector<float> mix_left_, mix_right_;
};

// The canonical decimal string of a frame number: a JSON string, "-" only when negative.
std::string decimal_i64(int64_t v);

// The clip record of a complete PCM fixture file (two channels, s24le or f32le when `is_float`)
// starting at `start`; its name is the path's last component, both byte for byte (a timeline
// writes a byte that is not UTF-8 as the reader reads it back: json::write_string), an empty name
// when the path has no last component (e.g. ending in "..").
timeline::Clip synthetic_clip(std::string_view path, uint64_t start, uint64_t frames, bool is_float);

// An enabled audio lane of role "cam" with no group, no mapping view and no envelopes.
timeline::Lane synthetic_lane(std::string device_id, std::string lane_hash, std::vector<timeline::Clip> clips);

// The engine timeline document of a synthetic session: the program's generation, 48000 Hz,
// the lanes in their order, no bed, grid "ready".
std::string timeline_json(std::vector<timeline::Lane> lanes, int64_t length_samples,
                          std::string generation = "mixrun");

// A write buffer of fixed capacity in front of a descriptor; each call gives 0 or the errno.
class BufferedWriter {
public:
    BufferedWriter(int fd, size_t capacity) : fd_(fd) { buf_.reserve(capacity); }
    int put(const char* data, size_t n);
    int flush();

private:
    int fd_;
    std::vector<char> buf_;
};

enum class PcmFormat { F32le, S24le };
// "f32le", "s24le".
std::string_view pcm_format_name(PcmFormat f);
// One sample as s24le: clamped to ±1 (NaN as 0), × 8388607 in float, halves away from zero.
int32_t s24_of(float v);

// Writes a raw PCM clip of `frames` frames, each frame holding generator(j) in every channel,
// and its sidecar (the path with the extension "json") describing it as complete, both by the
// shared output rule (backend/native/userfile) and published together: on a failure neither is
// there, and whatever stood at their paths is as it was. The error: "non riesco a scrivere
// {file}: {reason}" (userfile::italian::cannot_write), or "scrittura di {file} interrotta" once
// `cancel` is set.
Result<void, std::string> write_pcm(const std::string& path, uint16_t channels, uint64_t frames,
                                    PcmFormat format, const std::function<float(uint64_t)>& generator,
                                    const std::atomic<bool>* cancel = nullptr);
// A count of bytes as people read it: in the unit that keeps it under 1024, one decimal
// ("1023.0 B", "1.5 KiB").
std::string human(uint64_t bytes);
// The space an unprivileged writer has in the file system that holds `path` (statvfs's f_bavail
// blocks); none when it cannot be read.
std::optional<uint64_t> free_bytes(const std::string& path);
// Before `bytes` of fixture are written where `free` bytes are left: the refusal "non c'e' spazio:
// servono {} + 1 GiB di margine, liberi {}" when they and a margin of 1 GiB do not fit; none when
// they do.
std::optional<std::string> no_room(uint64_t bytes, uint64_t free);

// The sidecar text of such a clip (`stem`: the clip file's name without its extension).
std::string pcm_sidecar(uint16_t channels, PcmFormat format, uint64_t frames, std::string_view stem);

}  // namespace engine::offline
