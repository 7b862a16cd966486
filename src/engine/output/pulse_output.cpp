/*
 * Plays rendered audio through a PulseAudio server. One threaded mainloop carries the traffic:
 * methods that talk to the server take its lock, issue asynchronous requests and sleep in wait()
 * until a callback signals, while stream callbacks run on the loop's own thread with that lock
 * held. make_output only creates a stream; start connects it and records it as `playing`, and from
 * then on the server's write requests pull samples from the render block. Outputs share ownership
 * of Impl, so the loop and context live as long as the last of them.
 */
#include "engine/output/pulse_output.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "engine/output/listeners.h"

namespace engine::output {

namespace {

constexpr uint32_t kDefaultFrames = 512;
// Bounds both the scratch buffers of an output and the largest size set_buffer_frame_size accepts.
// A larger server request is still served, split into several render calls.
constexpr size_t kMaxChunk = 4096;
constexpr size_t kFrameBytes = 8;  // float32 stereo

// The seconds are widened to 64 bits before multiplying, so the product keeps its range: 2 s and 5
// ns give 2000000005.
uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Holds the mainloop's lock for a scope.
class Locked {
public:
    // Must not run on the mainloop thread: Pulse forbids its callbacks to take this lock, since
    // they already run under it.
    explicit Locked(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Locked() { pa_threaded_mainloop_unlock(m_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* m_;
};

class PulseOutput;

}  // namespace

struct PulseAudioSystem::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::optional<std::string> server;

    std::shared_ptr<ListenerRegistry> listeners = std::make_shared<ListenerRegistry>();

    // Under the mainloop lock.
    std::string default_sink;               // last known default sink name
    std::map<DeviceId, uint32_t> requests;  // our requested buffer frames per sink
    PulseOutput* playing = nullptr;         // our started output, if any
    std::atomic<uint64_t> underflows{0};    // of every output so far

    ~Impl();
    // Under the lock; waits at most `limit_us` for the server (0: no limit).
    bool ensure_context(pa_usec_t limit_us = 0);
    void wait(pa_operation* op);              // under the lock
    std::optional<DeviceId> query_default();  // under the lock

    // Both arguments empty is the configuration-change key, the same pair
    // observe_configuration_change registers with.
    void fire(std::optional<DeviceId> dev, std::optional<Property> p) { listeners->fire(dev, p); }
};

namespace {

// One playback stream and the render block that feeds it. The stream exists from construction but
// is connected only by start; `started_`, `frames_` and the stream itself are used under the
// mainloop lock.
class PulseOutput : public AudioOutput {
public:
    PulseOutput(std::shared_ptr<PulseAudioSystem::Impl> sys, pa_stream* stream, uint32_t frames,
                RenderBlock block)
        : sys_(std::move(sys)), stream_(stream), frames_(frames), block_(std::move(block)) {
        // The buffers point into left_ and right_, which keep their size for the object's life;
        // resizing either vector would leave these pointers dangling.
        buffers_[0] = {left_.data(), kMaxChunk * sizeof(float)};
        buffers_[1] = {right_.data(), kMaxChunk * sizeof(float)};
    }
    // stop() comes first so that no callback can reach this object while it is torn down. The lock
    // is released at the end of the body, before the sys_ member goes, because dropping the last
    // reference there stops and frees the loop.
    ~PulseOutput() override {
        stop();
        Locked lock(sys_->loop);
        if (stream_) pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    std::optional<std::string> start() override {
        Locked lock(sys_->loop);
        if (!stream_) return std::string("stream gone");
        if (started_) return std::nullopt;
        // Callbacks are in place before the connect so that no state change or first write request
        // is missed. None of them can run until the wait below releases the lock.
        pa_stream_set_state_callback(stream_, &PulseOutput::on_state, this);
        pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
        pa_stream_set_underflow_callback(stream_, &PulseOutput::on_underflow, this);
        pa_stream_set_moved_callback(stream_, &PulseOutput::on_moved, this);
        pa_stream_set_suspended_callback(stream_, &PulseOutput::on_suspended, this);
        pa_buffer_attr attr = attr_for(frames_);
        // ADJUST_LATENCY lets the server tune the sink's own latency towards the requested target.
        // The two timing flags keep interpolated timing data at hand, which presentation_latency_s
        // needs to answer without a round trip.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
            return std::string(pa_strerror(pa_context_errno(sys_->context)));
        // The wait releases the lock while it sleeps and on_state signals each state change. A
        // wake-up may have another cause, so the state is read again every time round.
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) {
                std::string text = pa_strerror(pa_context_errno(sys_->context));
                clear_callbacks();
                return text;
            }
            pa_threaded_mainloop_wait(sys_->loop);
        }
        // Set only once the stream is ready. Until then on_state does not fire observers for a
        // failure, which start reports through its return value instead.
        started_ = true;
        sys_->playing = this;
        return std::nullopt;
    }

    void stop() override {
        Locked lock(sys_->loop);
        if (!started_) return;
        // Callbacks run under the mainloop lock: none is running now, and none runs again.
        clear_callbacks();
        pa_stream_disconnect(stream_);
        started_ = false;
        // Another output may have started since and taken the slot, so it is cleared only when it
        // still points here.
        if (sys_->playing == this) sys_->playing = nullptr;
    }

    // What the stream holds once it runs (its granted target length), or the live latency when
    // that is larger. The live figure alone is no device latency: after a fill, the server's
    // interpolated read position runs on until the sink asks again, and an idle null sink asks
    // again only after a long while, so right after a start it falls to 0 (or below).
    double presentation_latency_s() const override {
        Locked lock(sys_->loop);
        // The fallback is two periods, matching the target length in attr_for: with 512 frames,
        // 1024 / 48000 is about 21.3 ms. A granted length replaces it, 8192 bytes being 1024
        // frames again.
        double target = static_cast<double>(2 * frames_) / 48000.0;
        if (!stream_ || !started_) return target;
        if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_); a && a->tlength != static_cast<uint32_t>(-1))
            target = static_cast<double>(a->tlength / kFrameBytes) / 48000.0;
        pa_usec_t usec = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &usec, &negative) < 0 || negative) return target;
        return std::max(target, static_cast<double>(usec) / 1e6);
    }

    uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }

    // Under the mainloop lock.
    DeviceId device() const { return stream_ ? pa_stream_get_device_index(stream_) + 1 : 0; }
    // The server may grant a request size other than the one asked for, so this reads the stream's
    // current attributes: a minreq of 4096 bytes gives 512 frames. All ones means no usable value.
    std::optional<uint32_t> granted_frames() const {
        if (!started_) return std::nullopt;
        const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_);
        if (!a || a->minreq == static_cast<uint32_t>(-1)) return std::nullopt;
        return a->minreq / kFrameBytes;
    }
    // Before start the size is just stored and goes out with the connect. On a running stream the
    // request is asynchronous: the call returns at once and on_attr fires the listeners when the
    // server has answered.
    void set_frames(uint32_t frames) {
        frames_ = frames;
        if (!started_) return;
        pa_buffer_attr attr = attr_for(frames);
        if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, &PulseOutput::on_attr, this))
            pa_operation_unref(op);
    }

private:
    // Fields set to all ones are left to the server. One period is the smallest request and two
    // are the buffer target: 512 frames give a minreq of 4096 bytes and a tlength of 8192.
    static pa_buffer_attr attr_for(uint32_t frames) {
        pa_buffer_attr a;
        a.maxlength = static_cast<uint32_t>(-1);
        a.prebuf = static_cast<uint32_t>(-1);
        a.fragsize = static_cast<uint32_t>(-1);
        a.minreq = frames * kFrameBytes;
        a.tlength = 2 * frames * kFrameBytes;
        return a;
    }
    void clear_callbacks() {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    }

    static void on_state(pa_stream* s, void* self) {
        auto* me = static_cast<PulseOutput*>(self);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (me->started_ && st == PA_STREAM_FAILED) me->sys_->fire(std::nullopt, std::nullopt);
        pa_threaded_mainloop_signal(me->sys_->loop, 0);
    }
    // A move changes the sink index, and with it what device() returns, so observers are told to
    // look at the configuration again.
    static void on_moved(pa_stream*, void* self) {
        static_cast<PulseOutput*>(self)->sys_->fire(std::nullopt, std::nullopt);
    }
    static void on_suspended(pa_stream* s, void* self) {
        // Pulse calls this on suspension and on resumption alike; only the resumption is passed
        // on.
        if (!pa_stream_is_suspended(s))
            static_cast<PulseOutput*>(self)->sys_->fire(std::nullopt, std::nullopt);
    }
    // Counts twice, for this output and for the whole system, so the system's total survives the
    // output. The counters are atomic because their readers take no lock.
    static void on_underflow(pa_stream*, void* self) {
        auto* me = static_cast<PulseOutput*>(self);
        me->underruns_.fetch_add(1, std::memory_order_relaxed);
        me->sys_->underflows.fetch_add(1, std::memory_order_relaxed);
    }
    static void on_attr(pa_stream*, int, void* self) {
        auto* me = static_cast<PulseOutput*>(self);
        me->sys_->fire(me->device(), Property::BufferFrameSize);
    }

    // Renders what the server asks for, in chunks of at most kMaxChunk frames.
    static void on_write(pa_stream* s, size_t nbytes, void* self) {
        auto* me = static_cast<PulseOutput*>(self);
        while (nbytes >= kFrameBytes) {
            void* data = nullptr;
            size_t size = nbytes;
            if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
            // The library may offer more or less room than asked. The size is capped at what is
            // still wanted and cut to whole frames: 4100 bytes become 4096, and the 4 left over
            // end the outer loop.
            size = std::min(size, nbytes) / kFrameBytes * kFrameBytes;
            if (size == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            auto* out = static_cast<float*>(data);
            const size_t frames = size / kFrameBytes;
            const uint64_t host = monotonic_ns();
            // A piece of 5000 frames takes two calls of the block, with 4096 and 904 frames. The
            // buffers' byte counts are set anew before each call because the chunk length varies.
            for (size_t done = 0; done < frames;) {
                const size_t m = std::min(kMaxChunk, frames - done);
                bool silence = false;
                Timestamp t{true, host, 0};
                me->buffers_[0].bytes = me->buffers_[1].bytes = m * sizeof(float);
                me->block_(&silence, t, static_cast<uint32_t>(m), std::span<AudioBuffer>(me->buffers_, 2));
                for (size_t i = 0; i < m; ++i) {
                    out[2 * (done + i)] = me->left_[i];
                    out[2 * (done + i) + 1] = me->right_[i];
                }
                done += m;
            }
            // Hands the memory from begin_write back to the library, so `data` must not be touched
            // after this. Whatever is still wanted goes through another begin_write.
            pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes -= size;
        }
    }

    std::shared_ptr<PulseAudioSystem::Impl> sys_;
    pa_stream* stream_;
    uint32_t frames_;
    RenderBlock block_;
    std::vector<float> left_ = std::vector<float>(kMaxChunk), right_ = std::vector<float>(kMaxChunk);
    AudioBuffer buffers_[2];
    bool started_ = false;
    std::atomic<uint64_t> underruns_{0};
};

void on_context_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

// The thread is stopped first, so no callback runs during the teardown, and the loop is freed last
// because the context uses its API. The caller must not hold the mainloop lock, as stopping waits
// for the thread to end.
PulseAudioSystem::Impl::~Impl() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
}

// Sleeps until the operation is no longer running, then drops the reference. It relies on the
// operation's callback to signal the loop. A null operation, a request that could not be issued,
// returns at once and leaves the caller's result empty. The lock is released while sleeping, so
// shared state may have changed on return.
void PulseAudioSystem::Impl::wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
}

// The server's default sink as a device id; also remembers its name.
std::optional<DeviceId> PulseAudioSystem::Impl::query_default() {
    if (!ensure_context()) return std::nullopt;
    // Lives on this stack frame while callbacks on the loop thread write to it, which is why each
    // request is waited for before going on.
    struct Q {
        Impl* self;
        std::string name;
        std::optional<DeviceId> id;
    } q{this, {}, {}};
    wait(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* i, void* p) {
            auto* q = static_cast<Q*>(p);
            if (i && i->default_sink_name) q->name = i->default_sink_name;
            pa_threaded_mainloop_signal(q->self->loop, 0);
        },
        &q));
    if (q.name.empty()) return std::nullopt;
    default_sink = q.name;
    wait(pa_context_get_sink_info_by_name(
        context, q.name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            auto* q = static_cast<Q*>(p);
            // A sink query calls back once with the entry and once more with `eol` set and no
            // entry, so both are checked. Sink index 0 becomes device 1.
            if (!eol && i) q->id = i->index + 1;
            pa_threaded_mainloop_signal(q->self->loop, 0);
        },
        &q));
    return q.id;
}

// Connects (again) when there is no ready context; false when no server answers.
bool PulseAudioSystem::Impl::ensure_context(pa_usec_t limit_us) {
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "vontra");
    if (!context) return false;
    pa_context_set_state_callback(context, on_context_state, loop);
    // NOAUTOSPAWN keeps the library from launching a daemon itself, so a missing server shows up
    // as a failure.
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    const pa_usec_t deadline = limit_us ? pa_rtclock_now() + limit_us : 0;
    pa_time_event* timer = nullptr;
    // The wait below returns only on a signal, so a server that stays silent would hold it past
    // the deadline. The timer supplies that signal, and the loop then sees that the time is up.
    if (deadline)
        timer = pa_context_rttime_new(
            context, deadline,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* l) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            },
            loop);
    bool ready = false;
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(context);
        if (st == PA_CONTEXT_READY) {
            ready = true;
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(st) || (deadline && pa_rtclock_now() >= deadline)) break;
        pa_threaded_mainloop_wait(loop);
    }
    if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
    if (!ready) return false;
    // Default-sink changes: the server event carries no detail, so ask for the default again.
    pa_context_set_subscribe_callback(
        context,
        [](pa_context* c, pa_subscription_event_type_t t, uint32_t, void* p) {
            if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
            // This runs on the mainloop thread, where waiting would block the very thread that
            // delivers the answer. The query is therefore left to finish by itself, and listeners
            // fire only if the name differs from the remembered one.
            if (pa_operation* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* i, void* p) {
                        auto* self = static_cast<Impl*>(p);
                        if (!i || !i->default_sink_name || self->default_sink == i->default_sink_name) return;
                        self->default_sink = i->default_sink_name;
                        self->fire(std::nullopt, Property::DefaultOutputDevice);
                    },
                    p))
                pa_operation_unref(op);
        },
        this);
    wait(pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
        [](pa_context*, int, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop));
    return true;
}

std::unique_ptr<PulseAudioSystem> PulseAudioSystem::connect(const std::optional<std::string>& server,
                                                            std::chrono::milliseconds limit) {
    // Declared outside the locked scope below, so an early return there releases the lock before
    // the last reference stops the loop.
    auto impl = std::make_shared<Impl>();
    impl->server = server;
    impl->loop = pa_threaded_mainloop_new();
    if (!impl->loop) return nullptr;
    pa_threaded_mainloop_set_name(impl->loop, "quarn-pulse");
    if (pa_threaded_mainloop_start(impl->loop) < 0) return nullptr;
    {
        Locked lock(impl->loop);
        // Milliseconds become microseconds, so the default of one second is 1000000. A limit of 0
        // would mean no deadline.
        if (!impl->ensure_context(static_cast<pa_usec_t>(limit.count()) * 1000)) return nullptr;
        // Remembers the current default sink's name, so the first server event is compared with a
        // real value.
        impl->query_default();
    }
    return std::unique_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(impl)));
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseAudioSystem::~PulseAudioSystem() = default;

std::optional<DeviceId> PulseAudioSystem::default_output_device() {
    Locked lock(impl_->loop);
    return impl_->query_default();
}

std::optional<uint32_t> PulseAudioSystem::buffer_frame_size(DeviceId dev) {
    Locked lock(impl_->loop);
    // The granted size counts only for the sink our stream plays on. Otherwise the recorded
    // request answers, and a sink never set through this object has no size.
    if (auto* out = impl_->playing; out && out->device() == dev)
        if (auto granted = out->granted_frames()) return granted;
    auto it = impl_->requests.find(dev);
    if (it == impl_->requests.end()) return std::nullopt;
    return it->second;
}

bool PulseAudioSystem::set_buffer_frame_size(DeviceId dev, uint32_t frames) {
    if (dev == 0 || frames == 0 || frames > kMaxChunk) return false;
    Locked lock(impl_->loop);
    // Recorded even when nothing plays there, since make_output looks the size up for its next
    // stream.
    impl_->requests[dev] = frames;
    if (auto* out = impl_->playing; out && out->device() == dev) out->set_frames(frames);
    return true;
}

uint64_t PulseAudioSystem::underflows() const { return impl_->underflows.load(std::memory_order_relaxed); }

std::optional<double> PulseAudioSystem::nominal_sample_rate(DeviceId dev) {
    // 0 names no device, and the `dev - 1` below would not be a sink index.
    if (dev == 0) return std::nullopt;
    Locked lock(impl_->loop);
    if (!impl_->ensure_context()) return std::nullopt;
    struct Q {
        pa_threaded_mainloop* loop;
        std::optional<double> rate;
    } q{impl_->loop, {}};
    impl_->wait(pa_context_get_sink_info_by_index(
        impl_->context, dev - 1,
        [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            auto* q = static_cast<Q*>(p);
            if (!eol && i) q->rate = i->sample_spec.rate;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q));
    return q.rate;
}

ListenerToken PulseAudioSystem::add_listener(std::optional<DeviceId> dev, Property p,
                                             std::function<void()> fn) {
    return impl_->listeners->add(dev, p, std::move(fn));
}

ListenerToken PulseAudioSystem::observe_configuration_change(std::function<void()> fn) {
    return impl_->listeners->add(std::nullopt, std::nullopt, std::move(fn));
}

std::variant<std::unique_ptr<AudioOutput>, BuildError> PulseAudioSystem::make_output(const Format& f,
                                                                                     RenderBlock block) {
    if (f.sample_rate != 48000 || f.channels != 2) return BuildError{BuildStep::Format, ""};
    Locked lock(impl_->loop);
    if (!impl_->ensure_context()) return BuildError{BuildStep::Engine, ""};
    const auto dev = impl_->query_default();
    uint32_t frames = kDefaultFrames;
    // Without a known default sink or a recorded request, the stream gets the default period of
    // 512 frames.
    if (dev)
        if (auto it = impl_->requests.find(*dev); it != impl_->requests.end()) frames = it->second;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* s = pa_stream_new(impl_->context, "vontra", &spec, nullptr);
    if (!s) return BuildError{BuildStep::Node, pa_strerror(pa_context_errno(impl_->context))};
    return std::unique_ptr<AudioOutput>(new PulseOutput(impl_, s, frames, std::move(block)));
}

}  // namespace engine::output
