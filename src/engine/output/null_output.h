// The null audio system: devices that exist only in this process and outputs that play into
// memory. Always available; every test uses it, and the program falls back to it when no
// sound server answers.
//
// Paced outputs call the render block from their own thread ("quarn-null-out") at real-time
// pace: one period of the device's buffer size per deadline on CLOCK_MONOTONIC, the host
// ticks of each call being its deadline in nanoseconds; a thread that falls behind skips the
// missed periods and counts them. Manual outputs have no thread: the caller pulls each period
// (deterministic tests, offline runs). Either kind keeps the last second of its output.
//
// Test controls change the default device or a buffer size (firing the listeners), fire a
// configuration change, refuse listeners or size reads/writes, and make output builds or
// starts fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/output/audio_system.h"
#include "engine/output/listeners.h"

namespace engine::output {

enum class Pacing { Paced, Manual };

class NullOutput;

class NullAudioSystem : public AudioSystem {
public:
    // One device (id 1, 512 frames, 48000 Hz, latency of one period), the default.
    explicit NullAudioSystem(Pacing pacing = Pacing::Paced);
    ~NullAudioSystem() override;

    std::optional<DeviceId> default_output_device() override;
    std::optional<uint32_t> buffer_frame_size(DeviceId dev) override;
    bool set_buffer_frame_size(DeviceId dev, uint32_t frames) override;
    std::optional<double> nominal_sample_rate(DeviceId dev) override;
    ListenerToken add_listener(std::optional<DeviceId> dev, Property p, std::function<void()> fn) override;
    ListenerToken observe_configuration_change(std::function<void()> fn) override;
    std::variant<std::unique_ptr<AudioOutput>, BuildError> make_output(const Format& f,
                                                                       RenderBlock block) override;

    // Test controls.
    // Adds the device if new and makes it the default (none: no default); fires the
    // default-device listeners when it changed.
    void set_default_device(std::optional<DeviceId> dev);
    // Changes a device's buffer size from outside (another program) and fires its listeners.
    void change_buffer_size(DeviceId dev, uint32_t frames);
    void set_presentation_latency(DeviceId dev, double seconds);
    void fire_configuration_change();
    void refuse_listeners(bool on) { refuse_listeners_ = on; }
    void refuse_size_read(bool on) { refuse_size_read_ = on; }
    void refuse_size_set(bool on) { refuse_size_set_ = on; }
    // The next `n` starts fail with "null output: start refused".
    void fail_starts(int n) { fail_starts_ = n; }
    // The next build fails at `step`.
    void fail_build(BuildStep step) { fail_build_ = static_cast<int>(step); }
    Pacing pacing() const { return pacing_; }
    // Outputs built so far.
    int outputs_made() const { return outputs_made_; }
    // The most recently built output still alive (its owner keeps it), or null.
    NullOutput* last_output();

    struct Device;

private:
    friend class NullOutput;

    std::shared_ptr<Device> device(DeviceId dev);
    void fire(std::optional<DeviceId> dev, Property p);

    const Pacing pacing_;
    std::mutex mutex_;  // devices, default, last output
    std::map<DeviceId, std::shared_ptr<Device>> devices_;
    std::optional<DeviceId> default_;
    NullOutput* last_ = nullptr;
    std::shared_ptr<ListenerRegistry> registry_;
    std::atomic<bool> refuse_listeners_{false}, refuse_size_read_{false}, refuse_size_set_{false};
    std::atomic<int> fail_starts_{0}, fail_build_{-1}, outputs_made_{0};
};

class NullOutput : public AudioOutput {
public:
    ~NullOutput() override;
    std::optional<std::string> start() override;
    void stop() override;
    double presentation_latency_s() const override;

    // Manual outputs: one call of the block with `frames` (at most 4096) at `host_ns`, while
    // started; false when not started.
    bool pull(uint32_t frames, uint64_t host_ns);
    // The last `frames` frames played (interleaved stereo, oldest first; fewer if fewer were
    // played).
    std::vector<float> recent(size_t frames) const;
    uint64_t calls() const;
    uint64_t frames_played() const;
    uint64_t skipped_periods() const;
    DeviceId device_id() const;
    bool running() const;

    static constexpr size_t kMaxFrames = 4096;
    static constexpr size_t kCaptureFrames = 48000;

private:
    friend class NullAudioSystem;
    struct Impl;
    NullOutput(NullAudioSystem* system, std::shared_ptr<NullAudioSystem::Device> dev, Pacing pacing,
               RenderBlock block);

    NullAudioSystem* system_;
    std::shared_ptr<Impl> impl_;  // shared with the paced thread, which may outlive a stop
};

}  // namespace engine::output
