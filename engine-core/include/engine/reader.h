// The I/O readers: one thread per lane group keeps the group's lane rings filled 3 to 4 s
// ahead of playback. It opens each lane's clip files lazily, reads them with positional reads,
// decodes them, sums a lane's clips into one stereo stream and pushes it into the lane's ring
// at absolute session positions. The clip files a reader holds open are bounded (the process's
// budget, engine/open_files.h): past it the least recently used one is closed, and reopened
// when it is read again. It also answers locates (empty the rings at a position and
// pre-fill them) and grains (mix a short stretch anywhere, for scrubbing). Each lane's reading
// state and ring counters are shared with the engine through its lane slot.
//
// Log lines start with "[engine-io {reader}]"; the thread is "engine-io-{reader}".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/channel.h"
#include "engine/clock.h"
#include "engine/files.h"
#include "engine/open_files.h"
#include "engine/pcm/wav.h"
#include "engine/ring.h"
#include "engine/timeline.h"

namespace engine {

// The reading state of one lane, in the order of the codes; codes 3 to 7 are errors.
enum class LaneStatus : uint8_t { Ok, Growing, Starved, Missing, Permission, Volume, Failed, Io };

// A stored code as a status: a value above 7 reads as Ok.
LaneStatus lane_status_of(uint8_t code);
bool is_error(LaneStatus s);
// "Ok", "Growing", ..., "Io".
std::string_view display_name(LaneStatus s);

// A status with the OS error number that goes with Io.
struct StatusErr {
    LaneStatus status = LaneStatus::Ok;
    int32_t err = 0;
    bool operator==(const StatusErr&) const = default;
};
// The display text: "Missing", ..., "Io(5)".
std::string status_text(const StatusErr& s);
// Ok < Starved < Growing < Failed < Io < Missing < Permission < Volume.
int severity(LaneStatus s);
// Keeps the more severe of `current` and `next`; on equal severity the current one stays.
void combine(std::optional<StatusErr>& current, const StatusErr& next);
// The status of an OS error, by its symbolic name: ENOENT Missing; EACCES, EPERM Permission;
// EIO, ENXIO, ENODEV, ENOTCONN, ESTALE Volume (the disk or volume is gone); any other Io with
// its number, Io(0) when there is none.
StatusErr classify_errno(int err);

// The shared state of one lane: its ring and what its reader reports about it. Shared by the
// reader thread, the engine's service and control threads and the render callback.
struct LaneSlot {
    explicit LaneSlot(std::string id) : lane_id(std::move(id)) {}
    std::string lane_id;
    LaneRing ring{LaneRing::kLaneCapacity};
    // The hole that stopped the last fill, or the largest position when there is none.
    std::atomic<int64_t> blocked_at{std::numeric_limits<int64_t>::max()};
    std::atomic<int32_t> io_errno{0};  // the errno that goes with Io
    std::atomic<int32_t> open_files{0};
    std::atomic<uint8_t> status{static_cast<uint8_t>(LaneStatus::Ok)};

    StatusErr load_status() const;
    // Stores an error always; Ok, Growing and Starved only while the lane holds no error
    // (an error stays until the next locate). For Io the errno is stored first.
    void store_status(const StatusErr& s);
    // Stores unconditionally (a locate's reset).
    void reset_status();
};

// A reader's lane slots, in its lane order, shared with the snapshots that play them.
using LaneSlots = std::vector<std::unique_ptr<LaneSlot>>;

struct OpenClip {
    timeline::Clip clip;
    std::filesystem::path sidecar_path;
    std::optional<StatusErr> last_failure;  // the last open or read failure
    std::optional<clock::Nanos> retry_at;   // no new open before it
    std::optional<pcm::WavInfo> wav;        // a WAV clip's accepted header
    uint64_t frame_bytes = 0;               // 0 for a WAV clip until its header is read
    int64_t readable_frames = 0;            // frames readable from the clip's start, 0..max(0, length)
    int fd = -1;                            // the open file, or -1
    std::list<OpenClip*>::iterator in_use;  // its place among the reader's open files, with fd
    uint16_t channels = 0;
    bool sidecar_seen = false;      // a sidecar read was attempted
    bool nonfinite_logged = false;  // non-finite samples were found and logged
    timeline::ClipFormat format = timeline::ClipFormat::S24le;
    timeline::ClipState state = timeline::ClipState::Missing;

    // A clip as it starts: the timeline's state and initial readable extent, no sidecar read,
    // no file.
    OpenClip(timeline::Clip clip, timeline::ClipFormat format, uint16_t channels);

    // Applies the clip's sidecar to its readable extent and state. Unreadable or refused
    // sidecars change nothing and are not reported; a sidecar that disagrees with the clip
    // (rate, channels, format) fails the clip, logged on the first attempt only; after the
    // first attempt the extent only grows. WAV clips have none. `reader` and `lane_id` serve
    // the log line.
    void read_sidecar(uint64_t reader, std::string_view lane_id);

    // Records that `count` non-finite samples of this clip were read as silence; the first
    // time any are, one log line names the file. `reader` and `lane_id` serve the log line.
    void note_nonfinite(uint64_t count, uint64_t reader, std::string_view lane_id);

    // The end of the clip on the session clock, saturating.
    int64_t end() const;
};

// One lane handed to a reader.
struct LaneSpec {
    std::string lane_id;
    std::vector<timeline::Clip> clips;
};

struct LaneWork {
    std::string lane_id;
    std::vector<OpenClip> clips;  // sorted by start_sample, stable
    std::vector<int64_t> ends;    // running maximum of start + max(0, length), saturating
    uint64_t reader = 0;

    LaneWork(std::string lane_id, std::vector<OpenClip> clips, uint64_t reader);
    // The read plan of a lane: its clips with their frame sizes; raw clips without 1 to 8
    // channels, proxy clips and clips without a format are left out with a log line.
    static LaneWork plan(const LaneSpec& lane, uint64_t reader);

    // Index range [first, last) of the clips that may touch [from, to): from the first clip
    // whose running end exceeds `from` to the last clip starting before `to`.
    std::pair<size_t, size_t> candidates(int64_t from, int64_t to) const;

    // read_sidecar for every candidate clip of [from, to) not tried yet.
    void touch_sidecars(int64_t from, int64_t to);
};

// Reply of a locate.
struct LocateOutcome {
    int64_t position = 0;
    uint64_t lanes = 0;
    uint64_t ready = 0;  // lanes holding at least 12288 samples when the prefill ended
    bool timed_out = false;
    bool operator==(const LocateOutcome&) const = default;
};

struct GrainLane {
    std::vector<float> left, right;
};

struct GrainReply {
    std::vector<GrainLane> lanes;  // one per lane, in lane order
    int64_t position = 0;
    uint64_t frames = 0;
};

namespace io_cmd {
struct Locate {
    OneShot<LocateOutcome>::Sender reply;
    int64_t position;
};
struct Refill {};
struct Grain {
    OneShot<GrainReply>::Sender reply;
    int64_t position;
    uint64_t frames;
};
struct Stop {};
}  // namespace io_cmd
using IoCmd = std::variant<io_cmd::Locate, io_cmd::Refill, io_cmd::Grain, io_cmd::Stop>;

// What a reader needs from its surroundings: the clock, the file operations and the timings.
struct IoContext {
    const clock::Clock* clock = &clock::system_clock();
    FileOps* files = &system_files();
    clock::Timings timings;
    OpenFileBudget* open_files = &clip_file_budget();
};

// The state of one reader thread; also usable directly, without a thread (tests).
class Io {
public:
    // Samples a locate pre-fills per lane, and the step of a regular fill.
    static constexpr int64_t kPrefill = 12288;
    static constexpr int64_t kFillStep = 48000;

    Io(uint64_t reader, std::vector<LaneWork> lanes, std::shared_ptr<LaneSlots> slots, IoContext ctx);
    ~Io();
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    // Handles one command (not Stop).
    void handle(IoCmd& cmd);
    // Sidecar re-reads and the open-file window every refresh period, then two refill passes.
    void periodic();
    // Empties every ring at `p` and pre-fills the lanes.
    LocateOutcome locate(int64_t p);
    // Mixes min(frames, 48000) frames of every lane from `p`; rings and slots untouched.
    GrainReply grain(int64_t p, uint64_t frames);
    // Tops lane `i` up by at most `limit` frames; returns the samples pushed.
    size_t fill_lane(size_t i, int64_t limit);
    // Adds lane `lane`'s clips over [from, from + n) into `left` and `right` (n <= 48000);
    // returns the most severe failure met, if any.
    std::optional<StatusErr> mix_lane_range(LaneWork& lane, int64_t from, size_t n, float* left,
                                            float* right);

    // The reader thread's body: commands and periodic work until Stop or a closed channel.
    void run(Channel<IoCmd>::Receiver& commands);

    std::vector<LaneWork>& lanes() { return lanes_; }
    // The clip files this reader holds open.
    size_t open_files() const { return in_use_.size(); }

private:
    struct Scratch;
    StatusErr fail(OpenClip& c, const LaneWork& lane, int err);
    void close_file(OpenClip& c);
    bool open_clip(OpenClip& c, const LaneWork& lane, std::optional<StatusErr>& result);
    // Opens a clip's file within the budget: -errno on a failure.
    int open_within_budget(const std::string& path);
    // Marks an open clip as the most recently used.
    void used(OpenClip& c);

    uint64_t reader_;
    std::vector<LaneWork> lanes_;
    std::unique_ptr<Scratch> scratch_;
    clock::Nanos last_refresh_;
    std::shared_ptr<LaneSlots> slots_;
    IoContext ctx_;
    std::list<OpenClip*> in_use_;  // the open clips, least recently used first
};

// The engine's handle on one reader thread. Dropping it stops and joins the thread.
class ReaderHandle {
public:
    ReaderHandle(Channel<IoCmd>::Sender commands, std::shared_ptr<LaneSlots> slots, uint64_t reader);
    ReaderHandle(ReaderHandle&&) noexcept = default;
    // Stops this handle's reader first.
    ReaderHandle& operator=(ReaderHandle&& o) noexcept;
    ~ReaderHandle() { stop(); }

    // Asks for a locate to `p`; the reply arrives on the returned end (closed when the reader
    // has ended or never started).
    OneShot<LocateOutcome>::Receiver locate(int64_t p);
    OneShot<GrainReply>::Receiver grain(int64_t p, uint64_t frames);
    // Runs the periodic work at once.
    void refill();
    // Sends Stop, then joins the thread.
    void stop();
    // Sends Stop (a second call does nothing).
    void request_stop();
    // After request_stop: joins the thread when it ends before `deadline` (on the system
    // clock), else lets it go with a log line. True when joined (or there was no thread).
    bool join_until(clock::Nanos deadline);

    const std::shared_ptr<LaneSlots>& slots() const { return slots_; }
    uint64_t reader() const { return reader_; }
    bool running() const { return thread_.joinable(); }

private:
    friend struct Reader;
    Channel<IoCmd>::Sender commands_;
    std::shared_ptr<LaneSlots> slots_;
    uint64_t reader_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> finished_;
    bool stop_sent_ = false;
};

struct Reader {
    // Builds the lane slots and read plans and starts the thread "engine-io-{reader}". Never
    // fails: when the thread cannot start, the handle has no thread and every lane is Io
    // with the start's errno.
    static ReaderHandle spawn(uint64_t reader, const std::vector<LaneSpec>& lanes, IoContext ctx = {});
};

}  // namespace engine
