/*
 * Provides an audio output with no hardware behind it: it calls the render block and keeps the
 * latest samples in a ring for reading back. A paced output has its own thread that sleeps from
 * deadline to deadline on the monotonic clock, while a manual one renders when pull is called.
 * Devices are plain records shared between the system and its outputs, so a new buffer size
 * reaches a running output at its next period. Outputs point back to their system, which must
 * outlive them.
 */
#include "engine/output/null_output.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <thread>

namespace engine::output {

// buffer_frames stays between 1 and kMaxFrames, since both setters enforce it; run_paced divides
// by a period made from it. latency_s does not follow the buffer size: it starts at 512 / 48000,
// about 10.7 ms, and changes only through set_presentation_latency.
struct NullAudioSystem::Device {
    DeviceId id;
    std::atomic<uint32_t> buffer_frames{512};
    std::atomic<double> latency_s{512.0 / 48000.0};
    explicit Device(DeviceId i) : id(i) {}
};

namespace {

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

NullAudioSystem::NullAudioSystem(Pacing pacing)
    : pacing_(pacing), registry_(std::make_shared<ListenerRegistry>()) {
    devices_.emplace(1, std::make_shared<Device>(1));
    default_ = 1;
}

NullAudioSystem::~NullAudioSystem() = default;

// Hands out shared ownership, so the caller can go on using the device after mutex_ is released.
std::shared_ptr<NullAudioSystem::Device> NullAudioSystem::device(DeviceId dev) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(dev);
    return it == devices_.end() ? nullptr : it->second;
}

std::optional<DeviceId> NullAudioSystem::default_output_device() {
    std::lock_guard lock(mutex_);
    return default_;
}

std::optional<uint32_t> NullAudioSystem::buffer_frame_size(DeviceId dev) {
    if (refuse_size_read_) return std::nullopt;
    auto d = device(dev);
    if (!d) return std::nullopt;
    return d->buffer_frames.load();
}

bool NullAudioSystem::set_buffer_frame_size(DeviceId dev, uint32_t frames) {
    if (refuse_size_set_ || frames == 0 || frames > NullOutput::kMaxFrames) return false;
    auto d = device(dev);
    if (!d) return false;
    // Listeners hear only of a real change: setting 512 on a device already at 512 succeeds
    // without an event.
    if (d->buffer_frames.exchange(frames) != frames) fire(dev, Property::BufferFrameSize);
    return true;
}

std::optional<double> NullAudioSystem::nominal_sample_rate(DeviceId dev) {
    if (!device(dev)) return std::nullopt;
    return 48000.0;
}

ListenerToken NullAudioSystem::add_listener(std::optional<DeviceId> dev, Property p,
                                            std::function<void()> fn) {
    if (refuse_listeners_) return nullptr;
    return registry_->add(dev, p, std::move(fn));
}

ListenerToken NullAudioSystem::observe_configuration_change(std::function<void()> fn) {
    return registry_->add(std::nullopt, std::nullopt, std::move(fn));
}

void NullAudioSystem::fire(std::optional<DeviceId> dev, Property p) {
    registry_->fire(dev, p);
}

void NullAudioSystem::fire_configuration_change() {
    registry_->fire(std::nullopt, std::nullopt);
}

// An id not seen before gets a new device with default values; none leaves the system without a
// default, and make_output then fails at the Engine step.
void NullAudioSystem::set_default_device(std::optional<DeviceId> dev) {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        if (dev && !devices_.count(*dev)) devices_.emplace(*dev, std::make_shared<Device>(*dev));
        changed = default_ != dev;
        default_ = dev;
    }
    // Fired once mutex_ is released, because a listener may ask for the default device, which
    // takes that mutex.
    if (changed) fire(std::nullopt, Property::DefaultOutputDevice);
}

// Unlike set_buffer_frame_size, this clamps a size out of range instead of refusing it, and
// notifies even when the value stays the same.
void NullAudioSystem::change_buffer_size(DeviceId dev, uint32_t frames) {
    auto d = device(dev);
    if (!d) return;
    d->buffer_frames.store(std::clamp<uint32_t>(frames, 1, NullOutput::kMaxFrames));
    fire(dev, Property::BufferFrameSize);
}

void NullAudioSystem::set_presentation_latency(DeviceId dev, double seconds) {
    if (auto d = device(dev)) d->latency_s.store(seconds);
}

NullOutput* NullAudioSystem::last_output() {
    std::lock_guard lock(mutex_);
    return last_;
}

std::variant<std::unique_ptr<AudioOutput>, BuildError> NullAudioSystem::make_output(const Format& f,
                                                                                    RenderBlock block) {
    // The exchange makes the failure happen once: with 1 stored, this build fails at
    // BuildStep::Engine and the next one goes ahead normally.
    const int fail = fail_build_.exchange(-1);
    if (fail >= 0) return BuildError{static_cast<BuildStep>(fail), "null output: refused"};
    if (f.sample_rate != 48000 || f.channels != 2) return BuildError{BuildStep::Format, ""};
    auto dev_id = default_output_device();
    auto dev = dev_id ? device(*dev_id) : nullptr;
    if (!dev) return BuildError{BuildStep::Engine, "no output device"};
    std::unique_ptr<NullOutput> out(new NullOutput(this, std::move(dev), pacing_, std::move(block)));
    ++outputs_made_;
    std::lock_guard lock(mutex_);
    // A plain pointer without ownership; the output's destructor clears it if it is still the
    // latest.
    last_ = out.get();
    return std::unique_ptr<AudioOutput>(std::move(out));
}

// The state the paced thread shares with its output.
struct NullOutput::Impl {
    std::shared_ptr<NullAudioSystem::Device> dev;
    Pacing pacing;
    RenderBlock block;
    std::vector<float> left = std::vector<float>(kMaxFrames), right = std::vector<float>(kMaxFrames);
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0}, frames{0}, skipped{0};
    // The capture ring (interleaved), written after each block call.
    mutable std::mutex capture_mutex;
    std::vector<float> capture = std::vector<float>(kCaptureFrames * 2);
    size_t capture_pos = 0, captured = 0;
    std::thread thread;
    // Set by the paced thread when it leaves.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    void play(uint32_t n, uint64_t host_ns, double sample_time) {
        // The planes hold kMaxFrames samples each, and pull passes on whatever count its caller
        // gave.
        n = std::min<uint32_t>(n, kMaxFrames);
        AudioBuffer buffers[2] = {{left.data(), n * sizeof(float)}, {right.data(), n * sizeof(float)}};
        bool silence = false;
        const Timestamp t{true, host_ns, sample_time};
        block(&silence, t, n, std::span<AudioBuffer>(buffers, 2));
        calls.fetch_add(1, std::memory_order_acq_rel);
        frames.fetch_add(n, std::memory_order_acq_rel);
        // Locked only after the block has returned, so a reader in recent() cannot hold up the
        // block itself.
        std::lock_guard lock(capture_mutex);
        for (uint32_t i = 0; i < n; ++i) {
            capture[capture_pos * 2] = left[i];
            capture[capture_pos * 2 + 1] = right[i];
            capture_pos = (capture_pos + 1) % kCaptureFrames;
        }
        // Stops growing at the ring's size; from then on each new frame overwrites the oldest.
        captured = std::min(kCaptureFrames, captured + n);
    }

    // Deadlines are absolute and advance by one period, so time spent in the block does not add up
    // as drift. 512 frames give a period of 10,666,666 ns.
    void run_paced() {
        uint64_t deadline = monotonic_ns();
        double sample_time = 0;
        while (!stop.load(std::memory_order_acquire)) {
            const uint32_t n = dev->buffer_frames.load(std::memory_order_relaxed);
            const uint64_t period = static_cast<uint64_t>(n) * 1'000'000'000u / 48000u;
            deadline += period;
            const uint64_t now = monotonic_ns();
            // Up to one period late, the block is simply called at once to catch up. Beyond that
            // whole periods are dropped: with 480 frames (10 ms), a deadline of 100 ms and now at
            // 135 ms, behind is 3, the deadline becomes 130 ms and sample_time moves on by 1440
            // frames.
            if (now > deadline + period) {
                const uint64_t behind = (now - deadline) / period;
                skipped.fetch_add(behind, std::memory_order_relaxed);
                deadline += behind * period;
                sample_time += static_cast<double>(behind) * n;
            }
            timespec ts{static_cast<time_t>(deadline / 1'000'000'000u),
                        static_cast<long>(deadline % 1'000'000'000u)};
            // A signal can end the sleep early; the deadline is absolute, so the same one is
            // simply used again.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            // stop may have been set during the sleep, and the block should not be called for that
            // period.
            if (stop.load(std::memory_order_acquire)) break;
            play(n, deadline, sample_time);
            sample_time += n;
        }
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    }
};

NullOutput::NullOutput(NullAudioSystem* system, std::shared_ptr<NullAudioSystem::Device> dev, Pacing pacing,
                       RenderBlock block)
    : system_(system), impl_(std::make_shared<Impl>()) {
    impl_->dev = std::move(dev);
    impl_->pacing = pacing;
    impl_->block = std::move(block);
}

// Stops first, so the thread is dealt with before the output leaves the system's record.
NullOutput::~NullOutput() {
    stop();
    std::lock_guard lock(system_->mutex_);
    if (system_->last_ == this) system_->last_ = nullptr;
}

std::optional<std::string> NullOutput::start() {
    if (impl_->running.load()) return std::nullopt;
    // Each refused start uses up one count: with 2 stored, two starts fail and the third goes on.
    if (system_->fail_starts_.load() > 0) {
        system_->fail_starts_.fetch_sub(1);
        return std::string("null output: start refused");
    }
    impl_->stop.store(false);
    impl_->running.store(true, std::memory_order_release);
    if (impl_->pacing == Pacing::Paced) {
        try {
            // The thread holds impl_ and not the output, so its state remains valid if stop has to
            // detach it.
            impl_->thread = std::thread([impl = impl_] {
                pthread_setname_np(pthread_self(), "quarn-null-out");
                impl->run_paced();
            });
        } catch (const std::system_error& e) {
            impl_->running.store(false);
            return std::string(e.what());
        }
    }
    return std::nullopt;
}

void NullOutput::stop() {
    // Only the call that turns running off goes on, so a repeated stop returns at once. A manual
    // output has no thread and ends at the joinable check.
    if (!impl_->running.exchange(false)) return;
    impl_->stop.store(true, std::memory_order_release);
    if (!impl_->thread.joinable()) return;
    std::unique_lock lock(impl_->done_mutex);
    // The predicate is tested before waiting, so a thread that has already finished is not missed.
    if (impl_->done_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return impl_->done; })) {
        lock.unlock();
        impl_->thread.join();
    } else {
        lock.unlock();
        std::fprintf(
            stderr,
            "[engine] uscita nulla: il thread quarn-null-out non si e' fermato in 500 ms, lasciato andare\n");
        impl_->thread.detach();
    }
}

double NullOutput::presentation_latency_s() const {
    return impl_->dev->latency_s.load();
}

// Renders on the caller's thread, and only for a started manual output. The frames played so far
// serve as the sample time, so after two pulls of 512 the third starts at 1024.
bool NullOutput::pull(uint32_t frames, uint64_t host_ns) {
    if (impl_->pacing != Pacing::Manual || !impl_->running.load(std::memory_order_acquire)) return false;
    impl_->play(frames, host_ns, static_cast<double>(impl_->frames.load()));
    return true;
}

std::vector<float> NullOutput::recent(size_t frames) const {
    std::lock_guard lock(impl_->capture_mutex);
    const size_t n = std::min(frames, impl_->captured);
    std::vector<float> out(n * 2);
    // Starts n frames before the write position; adding kCaptureFrames first keeps the unsigned
    // subtraction from wrapping. In a ring of 100 with capture_pos 5 and n 8, reading starts at 97
    // and goes on at 0 after three frames, oldest first.
    size_t pos = (impl_->capture_pos + kCaptureFrames - n) % kCaptureFrames;
    for (size_t i = 0; i < n; ++i) {
        out[i * 2] = impl_->capture[pos * 2];
        out[i * 2 + 1] = impl_->capture[pos * 2 + 1];
        pos = (pos + 1) % kCaptureFrames;
    }
    return out;
}

uint64_t NullOutput::calls() const {
    return impl_->calls.load(std::memory_order_acquire);
}
uint64_t NullOutput::frames_played() const {
    return impl_->frames.load(std::memory_order_acquire);
}
// Periods dropped for lateness are counted here alone, not in calls() or frames_played().
uint64_t NullOutput::skipped_periods() const {
    return impl_->skipped.load(std::memory_order_acquire);
}
DeviceId NullOutput::device_id() const {
    return impl_->dev->id;
}
bool NullOutput::running() const {
    return impl_->running.load(std::memory_order_acquire);
}

}  // namespace engine::output
