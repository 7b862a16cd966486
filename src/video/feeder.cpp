/*
 * Keeps a ring of decoded frames filled for a cell, with a worker thread per feeder. The owner
 * writes requests, clip lists and demand into a shared control record; the worker copies them
 * under the lock, opens or seeks its source, then decodes a frame per turn. The worker updates
 * health and the ring only while the control's serial matches its own copy, so outdated work
 * leaves no trace there. Stopping signals first and joins within a limit; a thread that misses it
 * is detached and keeps its state alive through shared ownership. The rest records locate costs
 * and works out picture rotation.
 */
#include "video/feeder.h"

#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "engine/host/publisher.h"
#include "engine/json/reader.h"
#include "engine/log.h"
#include "engine/threads.h"
#include "shown/shown.h"

namespace video {
namespace {

using Clock = std::chrono::steady_clock;
using engine::timeline::ProxyKind;
using timeline::VideoClip;

// Seconds to a duration, rounded to the nanosecond and saturated.
std::chrono::nanoseconds from_seconds(double s) {
    return std::chrono::nanoseconds(saturating_cast<int64_t>(std::round(s * 1e9)));
}

// An addition overflows only when both terms have the same sign, so the sign of b tells which
// limit to clamp to.
std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a.count(), b.count(), &out))
        out = b.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return std::chrono::nanoseconds(out);
}

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

struct CostEntry {
    std::string key;
    bool from_proxy = false;
    LocateCost cost;
};

// Never destroyed: workers that were let go may still record a cost while the process exits.
struct CostTable {
    std::mutex mu;
    std::vector<CostEntry> entries;
};
CostTable& cost_table() {
    static auto* table = new CostTable;
    return *table;
}

// 48000 / fps rounded half away from zero, with the clip's rate when it is usable, else the
// file's nominal rate, else 0.
int64_t frame_len_for(std::optional<double> clip_fps, float nominal_fps) {
    // 25 fps gives 1920 samples per frame and 29.97 gives 1602. A rate that is zero, negative,
    // infinite or NaN is passed over, not turned into a length.
    if (clip_fps && std::isfinite(*clip_fps) && *clip_fps > 0) return round_half_away(48000.0 / *clip_fps);
    if (std::isfinite(nominal_fps) && nominal_fps > 0) return round_half_away(48000.0 / nominal_fps);
    return 0;
}

const char* reason_for_read(const DecodeError& e) {
    return e.kind == DecodeError::Kind::Open || e.kind == DecodeError::Kind::NoVideoTrack ? "container" : "codec";
}

std::string error_text(const std::system_error& e) { return e.code().message(); }

// What the current reader was opened with. locate() compares every field but clip_index to decide
// whether the reader can be reused, so clips that share a file and these settings share the
// reader.
struct OpenFile {
    std::string path;
    bool proxy = false;
    std::optional<DecodeSpec> spec;
    uint64_t clip_index = 0;
    int32_t rotation_deg = 0;
    int32_t rotation_delta_deg = 0;
    std::optional<ProxyKind> proxy_kind;
    bool exact = false;
};

struct WantedFile {
    std::string path;
    bool proxy = false;
};

// The feeder thread's state and loop. Everything it touches is owned through shared pointers,
// so a worker that was let go ends safely on its own.
class Worker {
public:
    Worker(std::unique_ptr<FrameSource<DecodedFrame>> source, std::shared_ptr<FrameRing> ring,
           std::shared_ptr<Guarded<FeederCtl>> ctl, std::shared_ptr<Guarded<Health>> health, ClipList clips)
        : source_(std::move(source)), ring_(std::move(ring)), ctl_(std::move(ctl)), health_(std::move(health)),
          clips_(std::move(clips)) {}

    void run();

private:
    // Runs `write` on the health record only while the control's serial is still ours
    // (control lock, then health lock).
    template <class F>
    bool guarded(F&& write) {
        // `write` runs with both locks held, so it must not take either one again. False means
        // that the control has moved on and nothing was written.
        std::lock_guard c(ctl_->mu);
        if (ctl_->value.serial != serial_) return false;
        std::lock_guard h(health_->mu);
        write(health_->value);
        return true;
    }

    void publish_parked();
    void publish_status(FeederState state, std::string text, const char* reason);
    void publish_opened(const SourceInfo& info, const Transform& drawing, const DecodeSpec& spec);
    void fault_with(const DecodeError& e, const char* reason);
    void retarget(ClipList clips);
    void locate(const LocateRequest& request);
    bool relocate_if_changed();
    void deliver_one();
    void forget_and_flush();
    std::optional<WantedFile> wanted_file(const VideoClip& clip) const;
    float health_fps();

    std::unique_ptr<FrameSource<DecodedFrame>> source_;
    std::shared_ptr<FrameRing> ring_;
    std::shared_ptr<Guarded<FeederCtl>> ctl_;
    std::shared_ptr<Guarded<Health>> health_;
    ClipList clips_;

    std::shared_ptr<const LaneBinding> lane_;
    std::shared_ptr<const std::string> cost_key_;
    uint64_t serial_ = 0;
    DecodeSpec spec_;
    bool prefer_proxy_ = false;

    std::optional<OpenFile> open_;
    // The last exact frame asked for or delivered. While it is set, deliver_one() demands a
    // matching tag on the next frame.
    std::optional<engine::SourceFrame> exact_at_;
    double position_s_ = 0;
    struct PendingCost {
        std::shared_ptr<const std::string> key;
        Clock::time_point asked_at;
    };
    // A locate's start time, held until its first frame is delivered, so the recorded cost covers
    // opening, seeking and decoding.
    std::optional<PendingCost> pending_cost_;
    bool ended_ = true;
};

// Each turn copies the control record, releases the lock and acts on the copy. At most one frame
// is delivered per turn, so a stop or a new request is seen between two frames.
void Worker::run() {
    source_->on_thread_start();
    for (;;) {
        // Read before the control record, so that a change made while this turn is working is
        // measured against the older generation and does not get lost in the wait at the bottom.
        const uint64_t seen = ring_->generation();
        std::optional<LocateRequest> request;
        ClipList new_clips;
        bool reopen = false, stop = false;
        uint8_t demand = 0;
        {
            std::lock_guard lock(ctl_->mu);
            FeederCtl& c = ctl_->value;
            prefer_proxy_ = c.prefer_proxy;
            spec_ = c.spec;
            serial_ = c.serial;
            if (c.lane != lane_) lane_ = c.lane;
            // Taking the request empties its slot. There is one slot, so a request replaced before
            // it is taken is never served.
            request = std::exchange(c.request, std::nullopt);
            if (request) {
                c.exact = std::holds_alternative<engine::SourceFrame>(request->target);
                c.idle = false;
                cost_key_ = c.cost_key;
            }
            reopen = std::exchange(c.reopen, false);
            demand = c.demand;
            stop = c.stop;
            new_clips = std::exchange(c.new_clips, nullptr);
        }
        if (stop) return;
        const bool retargeted = reopen || new_clips;
        // Reopening means retargeting to the same list: the open file is forgotten, so the next
        // locate cannot reuse the reader.
        if (reopen) retarget(clips_);
        if (new_clips) retarget(std::move(new_clips));
        if (retargeted && !request) continue;
        if (request) {
            locate(*request);
            continue;
        }
        if (relocate_if_changed()) continue;
        // Demand 2 pauses decoding without touching the open file or ended_, so delivery goes on
        // from the same place when the demand changes.
        if (!ended_ && demand != 2) {
            if (ring_->len() < FrameRing::kCapacity) {
                deliver_one();
                continue;
            }
        } else {
            if (demand == 2) publish_parked();
            if (!open_) {
                std::lock_guard lock(ctl_->mu);
                ctl_->value.idle = true;
            }
        }
        ring_->wait_for_change(seen);
    }
}


// prefer_proxy_ only sets the order. A clip that has just a proxy is read from it even when the
// source is preferred, and the answer is empty only when the clip has neither path.
std::optional<WantedFile> Worker::wanted_file(const VideoClip& clip) const {
    if (prefer_proxy_ && clip.proxy_path) return WantedFile{*clip.proxy_path, true};
    if (clip.source) return WantedFile{*clip.source, false};
    if (clip.proxy_path) return WantedFile{*clip.proxy_path, true};
    return std::nullopt;
}

float Worker::health_fps() {
    std::lock_guard lock(health_->mu);
    return health_->value.nominal_fps;
}

void Worker::publish_parked() {
    guarded([](Health& h) {
        // A fault stays visible: parking does not overwrite it, even though run() may come here
        // again and again while demand is 2.
        if (h.state == FeederState::Parked || h.state == FeederState::Unsupported || h.state == FeederState::Failed)
            return;
        h.state = FeederState::Parked;
        h.error.clear();
        h.reason = nullptr;
    });
}

// Health keeps the `reason` pointer itself, so callers must pass a string literal or null.
void Worker::publish_status(FeederState state, std::string text, const char* reason) {
    guarded([&](Health& h) {
        h.state = state;
        h.error = std::move(text);
        h.reason = reason;
    });
}

void Worker::publish_opened(const SourceInfo& info, const Transform& drawing, const DecodeSpec& spec) {
    guarded([&](Health& h) {
        h.state = FeederState::Active;
        h.error.clear();
        h.reason = nullptr;
        h.transform = drawing;
        h.nominal_fps = info.nominal_fps;
        const DecodeSpec size = spec.resolved(info.width, info.height);
        if (size.width == 0 && size.height == 0) {
            h.width = info.width;
            h.height = info.height;
        } else {
            h.width = size.width;
            h.height = size.height;
        }
    });
}

// Leaves ended_ to the caller, which has to set it so that run() stops delivering. The zero size
// is what decoded_size() then returns.
void Worker::fault_with(const DecodeError& e, const char* reason) {
    guarded([&](Health& h) {
        h.state = e.kind == DecodeError::Kind::Unsupported ? FeederState::Unsupported : FeederState::Failed;
        h.error = e.text();
        h.reason = reason;
        h.width = 0;
        h.height = 0;
    });
}

void Worker::retarget(ClipList clips) {
    clips_ = std::move(clips);
    open_.reset();
    exact_at_.reset();
    position_s_ = 0;
    pending_cost_.reset();
    ended_ = true;
    guarded([&](Health& h) {
        ring_->flush();
        h = Health{};
    });
}

// Flushes the ring (guarded) and forgets the open file and the exact position.
void Worker::forget_and_flush() {
    guarded([&](Health&) { ring_->flush(); });
    open_.reset();
    exact_at_.reset();
    ended_ = true;
}

// Checks the request, picks the file, reuses or opens a reader, seeks, and only then empties the
// ring and allows delivery. A step that fails leaves ended_ true and reports through health; a
// failed seek keeps the reader open for the next request.
void Worker::locate(const LocateRequest& request) {
    // An earlier locate that never delivered must not charge its waiting time to this one.
    pending_cost_.reset();
    if (!clips_ || request.clip_index >= clips_->size()) {
        forget_and_flush();
        publish_parked();
        return;
    }
    const VideoClip& clip = (*clips_)[request.clip_index];
    const auto* exact_target = std::get_if<engine::SourceFrame>(&request.target);
    bool agrees = exact_target == nullptr;
    if (clip.clipclock) {
        const engine::Clipclock& cc = *clip.clipclock;
        // 128-bit sums cannot overflow here. With source_in_frame 100, out_f0 0 and out_f1 50, the
        // range is 100 to 149 and frame 150 is refused.
        const __int128 first = cc.source_in_frame;
        const __int128 end = first + (static_cast<__int128>(cc.out_f1) - cc.out_f0);
        agrees = exact_target && exact_target->frame_rate == cc.frame_rate && first <= exact_target->index &&
                 exact_target->index < end;
    }
    if (!agrees) {
        ended_ = true;
        fault_with(DecodeError::unsupported("Canonical video requires an exact source-frame target"), "codec");
        return;
    }
    const std::optional<WantedFile> want = wanted_file(clip);
    if (!want) {
        forget_and_flush();
        publish_status(FeederState::Failed, shown::name(clip.clip_name) + ": nessun file da aprire", "container");
        return;
    }
    const bool exact = exact_target != nullptr;
    // The rotation fields count too, because the drawing transform is worked out and published
    // only when a file is opened.
    const bool reuse = open_ && open_->path == want->path && open_->proxy == want->proxy &&
                       open_->rotation_deg == clip.rotation_deg && open_->proxy_kind == clip.proxy_kind &&
                       open_->rotation_delta_deg == clip.rotation_delta_deg && open_->exact == exact && open_->spec &&
                       *open_->spec == spec_;
    bool fresh = false;
    if (!reuse) {
        auto info = exact ? source_->open_frame(want->path, spec_) : source_->open(want->path, spec_);
        if (!info) {
            open_.reset();
            ended_ = true;
            fault_with(info.error(), reason_for_open(info.error(), want->path));
            return;
        }
        open_ = OpenFile{want->path, want->proxy, spec_, request.clip_index, clip.rotation_deg,
                         clip.rotation_delta_deg, clip.proxy_kind, exact};
        const AttachedProxy sidecar = want->proxy ? attached_proxy(want->path) : AttachedProxy{};
        const Transform drawing = transform_to_draw(*info, want->proxy, sidecar, clip.rotation_deg, clip.proxy_kind,
                                                    clip.rotation_delta_deg);
        // Has to come before health_fps() below, which reads the nominal rate published here.
        publish_opened(*info, drawing, spec_);
        fresh = true;
    }
    open_->clip_index = request.clip_index;
    guarded([&](Health& h) { h.from_proxy = want->proxy; });
    const int64_t frame_len = frame_len_for(clip.fps, health_fps());
    Result<void, DecodeError> sought;
    if (exact_target) {
        sought = source_->seek_frame(*exact_target);
    } else {
        // At 25 fps a frame is 1920 samples or 0.04 s, so on a fresh reader a target up to 0.02 s
        // is not sought. With a frame length of 0, any target above 0 is.
        const double at = std::get<double>(request.target);
        // A new reader starts at the beginning: no seek within half a frame of it.
        if (!fresh || at > static_cast<double>(frame_len) / 48000.0 * 0.5) sought = source_->seek(at);
    }
    if (!sought) {
        ended_ = true;
        fault_with(sought.error(), reason_for_read(sought.error()));
        return;
    }
    // Emptied after the seek has succeeded, so until then the old frames stay available.
    guarded([&](Health&) { ring_->flush(); });
    if (exact_target) {
        exact_at_ = *exact_target;
        const auto samples = exact_target->samples();
        position_s_ = samples ? static_cast<double>(*samples) / 48000.0 : 0.0;
    } else {
        exact_at_.reset();
        position_s_ = std::get<double>(request.target);
    }
    ended_ = false;
    pending_cost_ = PendingCost{cost_key_, request.asked_at};
    publish_status(FeederState::Active, {}, nullptr);
}

// Handles a change of preference or spec that came without a request. It locates again at the
// oldest frame still in the ring, so the flushed frames are decoded again from the new file. An
// exact frame is tried before a time, since a clip with a clipclock refuses a time target.
bool Worker::relocate_if_changed() {
    if (!open_ || !clips_ || open_->clip_index >= clips_->size()) return false;
    const std::optional<WantedFile> want = wanted_file((*clips_)[open_->clip_index]);
    const bool same = want && want->path == open_->path && want->proxy == open_->proxy && open_->spec &&
                      *open_->spec == spec_;
    if (same) return false;
    LocateRequest again{0.0, Clock::now(), open_->clip_index};
    const std::optional<RingFrame> oldest = ring_->oldest_frame();
    if (oldest && oldest->source_frame) {
        again.target = *oldest->source_frame;
    } else if (exact_at_) {
        again.target = *exact_at_;
    } else if (oldest) {
        again.target = static_cast<double>(oldest->frame.pts_samples) / 48000.0;
    } else {
        again.target = position_s_;
    }
    locate(again);
    return true;
}

void Worker::deliver_one() {
    auto next = source_->next();
    if (!next) {
        ended_ = true;
        fault_with(next.error(), reason_for_read(next.error()));
        return;
    }
    if (!*next) {
        ended_ = true;
        publish_parked();
        return;
    }
    RingFrame out;
    out.frame = std::move(**next);
    out.source_frame = source_->source_frame();
    if (exact_at_) {
        const auto& sf = out.source_frame;
        const bool tagged = sf && sf->frame_rate == exact_at_->frame_rate && sf->samples() &&
                            *sf->samples() == out.frame.pts_samples;
        if (!tagged) {
            ended_ = true;
            out = RingFrame{};  // released before the report
            fault_with(DecodeError::read("Missing or inconsistent canonical frame tag"), "codec");
            return;
        }
    }
    // Follows each delivered tag. A source that tags its frames therefore turns the check above on
    // for the next frame, even after a time target.
    exact_at_ = out.source_frame;
    position_s_ = static_cast<double>(out.frame.pts_samples) / 48000.0;
    const std::optional<PendingCost> cost = std::exchange(pending_cost_, std::nullopt);
    out.from_proxy = open_ && open_->proxy;
    const VideoClip* clip =
        open_ && clips_ && open_->clip_index < clips_->size() ? &(*clips_)[open_->clip_index] : nullptr;
    // The push happens under the control lock with the serial checked, so a frame made for an
    // older serial cannot enter the ring after the control has changed; it is dropped here.
    guarded([&](Health& h) {
        if (open_) {
            out.origin = FrameOrigin{lane_, open_->clip_index, serial_,
                                     frame_len_for(clip ? clip->fps : std::nullopt, h.nominal_fps),
                                     rotation_of(h.transform)};
        }
        ring_->push(std::move(out));
        if (cost && open_) {
            record_locate_cost(cost->key ? *cost->key : std::string(), open_->proxy, Clock::now() - cost->asked_at);
        }
        h.state = FeederState::Active;
        h.error.clear();
        h.reason = nullptr;
    });
}

// What the joiners of `stop_all_by` report on.
struct JoinChannel {
    std::mutex mu;
    std::condition_variable cv;
    size_t done = 0;
};

std::string millis(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

CellFeeder::CellFeeder(FeederKey k, ClipList clips, std::unique_ptr<FrameSource<DecodedFrame>> source,
                       FeederCtl initial)
    : key(std::move(k)) {
    source->set_stop_signal(stop_flag);
    // The lane, spec, demand and proxy preference given in `initial` are kept. One-shot requests
    // and flags are cleared, and serial 0 matches the worker's own starting value.
    initial.request.reset();
    initial.serial = 0;
    initial.new_clips = nullptr;
    initial.exact = initial.reopen = initial.stop = initial.idle = false;
    ctl->value = std::move(initial);
    // The thread holds the worker by shared pointer, so the worker lives on if the feeder is
    // destroyed and the thread let go.
    auto worker = std::make_shared<Worker>(std::move(source), ring, ctl, health, std::move(clips));
    const std::string name = std::string("video-feeder-") + (key.program ? "program" : "wall") + "-" + key.device_id;
    try {
        thread = engine::threads::start(name, [worker, ended = worker_ended] {
            worker->run();
            ended->store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        engine::log_line("[video] il feeder di " + shown::name(key.device_id) + " non e' nato: " + error_text(e));
        // A feeder without a thread stays a valid object that reports the failure; its destructor
        // and the stop functions find nothing to join.
        std::lock_guard lock(health->mu);
        health->value.state = FeederState::Failed;
        health->value.error = "thread non avviato: " + error_text(e);
        health->value.reason = "system";
    }
}

// Asks for a stop without waiting for the thread to end. The flag is the source's stop signal, the
// control's stop ends the loop, and the wake comes last so that a sleeping worker finds the stop
// already set. A second call is harmless, and the destructor makes one after the stop functions.
void CellFeeder::signal_stop() {
    stop_flag->store(true, std::memory_order_release);
    {
        std::lock_guard lock(ctl->mu);
        ctl->value.stop = true;
    }
    ring->wake();
}

CellFeeder::~CellFeeder() {
    signal_stop();
    if (!thread) return;
    std::thread t = std::move(*thread);
    thread.reset();
    if (!engine::host::join_within(std::move(t), std::chrono::milliseconds(200))) {
        engine::log_line("[video] il feeder di " + shown::name(key.device_id) +
                         " non si e' unito in 200 ms: lasciato andare");
    }
}

std::pair<uint32_t, uint32_t> CellFeeder::decoded_size() const {
    std::lock_guard lock(health->mu);
    return {health->value.width, health->value.height};
}

// The binding is compared by pointer, so a new lane object with equal contents still refuses older
// frames.
bool CellFeeder::accepts_origin(const std::shared_ptr<const LaneBinding>& lane, uint64_t serial) const {
    std::lock_guard lock(ctl->mu);
    return ctl->value.lane == lane && ctl->value.serial == serial;
}

std::pair<FeederState, std::string> CellFeeder::state() const {
    std::lock_guard lock(health->mu);
    return {health->value.state, health->value.error};
}

const char* CellFeeder::reason() const {
    std::lock_guard lock(health->mu);
    return health->value.reason;
}

void stop_all_by(std::vector<std::unique_ptr<CellFeeder>>& feeders, Clock::time_point deadline) {
    // All are signalled before any is joined, so they shut down side by side and one deadline
    // serves them all.
    for (auto& f : feeders) f->signal_stop();
    // Held by shared pointer, because a joiner may still be waiting after the deadline, when this
    // call has returned.
    auto channel = std::make_shared<JoinChannel>();
    size_t joiners = 0;
    for (auto& f : feeders) {
        if (!f->thread) continue;
        // Shared, so that if the joiner cannot start, the thread object is still here to be
        // detached; destroying a joinable thread would end the process.
        auto worker = std::make_shared<std::thread>(std::move(*f->thread));
        f->thread.reset();
        try {
            engine::threads::start("quarn-video-feeder-join", [worker, channel] {
                worker->join();
                std::lock_guard lock(channel->mu);
                ++channel->done;
                channel->cv.notify_all();
            }).detach();
            ++joiners;
        } catch (const std::system_error& e) {
            engine::log_line("[video] nessun thread per unire un feeder: " + error_text(e));
            worker->detach();
        }
    }
    std::unique_lock lock(channel->mu);
    if (!channel->cv.wait_until(lock, deadline, [&] { return channel->done >= joiners; })) {
        engine::log_line("[video] " + std::to_string(joiners - channel->done) + " feeder su " +
                         std::to_string(joiners) + " non si sono uniti in tempo: lasciati andare");
    }
}

// Polls the ended flags and joins only workers that have set theirs, so one stuck worker does not
// hold up the rest. One pass is made even with a limit of zero; what remains at the limit is
// detached.
void join_retired(std::vector<RetiredWorker> workers, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    for (;;) {
        for (auto it = workers.begin(); it != workers.end();) {
            if (!it->ended->load(std::memory_order_acquire)) {
                ++it;
                continue;
            }
            it->thread.join();
            const auto after = Clock::now() - start;
            if (after > std::chrono::milliseconds(200)) {
                engine::log_line("[video] il feeder di " + shown::name(it->device_id) + " si e' unito dopo " +
                                 millis(after) + " ms, fuori dal thread di render");
            }
            it = workers.erase(it);
        }
        if (workers.empty()) return;
        const auto elapsed = Clock::now() - start;
        if (elapsed >= limit) {
            std::string ids;
            for (auto& w : workers) {
                if (!ids.empty()) ids += ", ";
                ids += shown::name(w.device_id);
                w.thread.detach();
            }
            engine::log_line("[video] feeder ritirati non usciti in " + std::to_string(limit.count()) +
                             " ms: lasciati andare (" + ids + ")");
            return;
        }
        std::this_thread::sleep_for(elapsed < std::chrono::milliseconds(200) ? std::chrono::milliseconds(2)
                                                                              : std::chrono::milliseconds(50));
    }
}

void stop_all_detached_within(std::vector<std::unique_ptr<CellFeeder>> feeders, std::chrono::milliseconds limit) {
    for (auto& f : feeders) f->signal_stop();
    auto workers = std::make_shared<std::vector<RetiredWorker>>();
    for (auto& f : feeders) {
        if (!f->thread) continue;
        // Moving the threads out first means that clear() below destroys the feeders without their
        // waits of up to 200 ms.
        workers->push_back(RetiredWorker{f->key.device_id, std::move(*f->thread), f->worker_ended});
        f->thread.reset();
    }
    feeders.clear();
    try {
        engine::threads::start("quarn-video-feeder-join", [workers, limit] {
            join_retired(std::move(*workers), limit);
        }).detach();
    } catch (const std::system_error& e) {
        engine::log_line("[video] nessun thread per unire i feeder ritirati: " + error_text(e) +
                         ": lasciati andare");
        for (auto& w : *workers) w.thread.detach();
    }
}

std::optional<LocateCost> locate_cost(const std::string& key, bool from_proxy) {
    CostTable& t = cost_table();
    std::lock_guard lock(t.mu);
    for (const auto& e : t.entries) {
        if (e.key == key && e.from_proxy == from_proxy) return e.cost;
    }
    return std::nullopt;
}

// Keeps a weighted average, 0.7 old and 0.3 new, and a peak that decays by an eighth per sample
// but never falls below the average or the new value. From an average and peak of 100 ms, a locate
// of 200 ms gives 130 and 200; a following one of 100 ms gives 121 and 175.
void record_locate_cost(const std::string& key, bool from_proxy, std::chrono::nanoseconds elapsed) {
    CostTable& t = cost_table();
    std::lock_guard lock(t.mu);
    for (auto& e : t.entries) {
        if (e.key != key || e.from_proxy != from_proxy) continue;
        LocateCost& c = e.cost;
        const double e_s = seconds_of(elapsed);
        c.average = saturating_add(from_seconds(0.7 * seconds_of(c.average)), from_seconds(0.3 * e_s));
        c.peak = std::max({c.average, elapsed, from_seconds(0.875 * seconds_of(c.peak))});
        if (c.samples != std::numeric_limits<uint32_t>::max()) ++c.samples;
        return;
    }
    t.entries.push_back(CostEntry{key, from_proxy, LocateCost{elapsed, elapsed, 1}});
}

// Kind 1 is an attached proxy whose rotation at attach time is known, 0 one without that rotation
// or a symlink, and 2 everything else. clip.mov is described by clip.json beside it; a missing or
// malformed sidecar falls through to the symlink test.
AttachedProxy attached_proxy(const std::string& proxy_path) {
    namespace fs = std::filesystem;
    std::optional<std::string> source_kind;
    std::optional<int32_t> rotation;
    bool sidecar_ok = false;
    std::ifstream in(fs::path(proxy_path).replace_extension("json"), std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        try {
            engine::json::Reader r(body);
            r.begin_object();
            std::set<std::string, std::less<>> seen;
            std::string_view key;
            while (r.next_key(key)) {
                // A repeated key makes the whole sidecar count as unusable, rather than letting
                // the first or last value win.
                if (!seen.emplace(key).second) throw engine::json::Error{"duplicate field", r.offset()};
                if (key == "source_kind") {
                    source_kind = r.read_string();
                } else if (key == "original_rotation_at_attach") {
                    if (r.peek() == engine::json::Kind::Null) {
                        r.read_null();
                    } else {
                        rotation = r.read_i32();
                    }
                } else {
                    r.skip_value();
                }
            }
            r.finish();
            // Set only after finish() has accepted the text, so a rotation read before a later
            // syntax error is not used.
            sidecar_ok = source_kind.has_value();
        } catch (const engine::json::Error&) {
        }
    }
    if (sidecar_ok && *source_kind == "attached") {
        if (rotation) return AttachedProxy{1, rotation};
        return AttachedProxy{0, std::nullopt};
    }
    std::error_code ec;
    if (fs::symlink_status(proxy_path, ec).type() == fs::file_type::symlink) return AttachedProxy{0, std::nullopt};
    return AttachedProxy{2, std::nullopt};
}

// Tells a missing volume from a bad file. For /media/user/Disk/a.mov two components are taken and
// /media/user/Disk is tested; for /Volumes/Card/a.mov it is /Volumes/Card. If stat fails on that
// folder the reason is network, otherwise container.
const char* reason_for_open(const DecodeError& e, const std::string& path) {
    if (e.kind != DecodeError::Kind::Open && e.kind != DecodeError::Kind::NoVideoTrack) return "codec";
    // Volume roots and how many path components name one volume under them.
    static constexpr std::pair<std::string_view, int> kRoots[] = {
        {"/Volumes", 1}, {"/media", 2}, {"/run/media", 2}, {"/mnt", 1}};
    for (const auto& [root, depth] : kRoots) {
        if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
            continue;
        std::string volume(root);
        size_t at = root.size() + 1;
        for (int i = 0; i < depth; ++i) {
            const size_t end = std::min(path.find('/', at), path.size());
            if (end == at) return "container";
            volume += "/" + path.substr(at, end - at);
            if (end >= path.size() && i + 1 < depth) return "container";
            at = end + 1;
        }
        struct stat st{};
        return ::stat(volume.c_str(), &st) != 0 ? "network" : "container";
    }
    return "container";
}

namespace {

// The quarter turn of a transform: 180 for a half turn; for a quarter turn, `b_over_c` when
// b > 0 and c < 0, the other quarter when b < 0 and c > 0 (the drawing transform and the
// frames' rotation label name the same matrix by opposite turns); else 0.
int quarter_turn(const Transform& t, int b_over_c) {
    if (std::abs(t.b) < 1e-6 && std::abs(t.c) < 1e-6) return t.a < 0 && t.d < 0 ? 180 : 0;
    if (std::abs(t.a) < 1e-6 && std::abs(t.d) < 1e-6) {
        if (t.b > 0 && t.c < 0) return b_over_c;
        if (t.b < 0 && t.c > 0) return 360 - b_over_c;
    }
    return 0;
}

Transform turn(int64_t r) {
    // Callers pass a remainder, which C++ leaves negative for negative angles: -90 becomes 270. An
    // angle that is not a quarter turn draws unrotated.
    if (r < 0) r += 360;
    switch (r) {
        case 90: return Transform{0, 1, -1, 0, 0, 0};
        case 180: return Transform{-1, 0, 0, -1, 0, 0};
        case 270: return Transform{0, -1, 1, 0, 0, 0};
        default: return Transform{};
    }
}

}  // namespace

Transform transform_to_draw(const SourceInfo& info, bool from_proxy, const AttachedProxy& proxy, int32_t rotation_deg,
                            std::optional<ProxyKind> proxy_kind, int32_t rotation_delta_deg) {
    const int64_t q = quarter_turn(info.transform, 90);
    int64_t r = int64_t{rotation_deg} % 360;
    if (proxy.kind == 1) {
        // The rotation already present at attach time is taken off. With rotation_deg 90, no turn
        // in the file and 90 at attach, the result is 0.
        r = (int64_t{rotation_deg} + q - proxy.rotation.value_or(0)) % 360;
    } else if (proxy.kind == 0) {
        r = ((r % 360) + 360) % 360;
        if (r == 180) return turn(180);
        if (r != 90 && r != 270) return Transform{};
        // The frame's shape decides whether a quarter turn is still due: 1920x1080 gets turned,
        // 1080x1920 keeps its own transform.
        if (info.width < info.height) return info.transform;  // already upright
    } else if (from_proxy) {
        // A proxy that was not attached keeps the transform of its file. An attached one ignores
        // rotation_deg and adds rotation_delta_deg to the file's own turn.
        if (proxy_kind != ProxyKind::Attached) return info.transform;
        r = (int64_t{rotation_delta_deg} + q) % 360;
    }
    return turn(r);
}

// The matrix that turn(90) draws is labelled 270 here, and the one for 270 is labelled 90.
int16_t rotation_of(const Transform& t) { return static_cast<int16_t>(quarter_turn(t, 270)); }

}  // namespace video
