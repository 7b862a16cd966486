// The PulseAudio system: the server's sinks as output devices (id = sink index + 1, so that 0
// never names a device), outputs as playback streams on the default sink, fed from the
// stream's write callback on Pulse's mainloop thread.
//
// One threaded mainloop and one context serve everything; a lost context is connected again
// by the next make_output. Pulse has no per-device buffer size: set_buffer_frame_size records
// our own request for that sink and applies it to our stream playing there, and
// buffer_frame_size reads our stream's granted request size (or the recorded request), so a
// device guard only ever round-trips our own setting.
//
// Default-device listeners fire when the server's default sink changes; configuration-change
// observers fire when our stream is moved to another sink, resumes after a suspension, or
// fails. Listener callbacks run on the mainloop thread and must not call back into the
// system (its methods wait on that thread). An output's `underruns` are the underflows the
// server reported on its stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/output/audio_system.h"

namespace engine::output {

class PulseAudioSystem : public AudioSystem {
public:
    // Connects to `server` (none: the default server); none when no server answers within
    // `limit`.
    static std::unique_ptr<PulseAudioSystem> connect(
        const std::optional<std::string>& server = std::nullopt,
        std::chrono::milliseconds limit = std::chrono::seconds(1));
    ~PulseAudioSystem() override;

    std::optional<DeviceId> default_output_device() override;
    std::optional<uint32_t> buffer_frame_size(DeviceId dev) override;
    bool set_buffer_frame_size(DeviceId dev, uint32_t frames) override;
    std::optional<double> nominal_sample_rate(DeviceId dev) override;
    ListenerToken add_listener(std::optional<DeviceId> dev, Property p, std::function<void()> fn) override;
    ListenerToken observe_configuration_change(std::function<void()> fn) override;
    std::variant<std::unique_ptr<AudioOutput>, BuildError> make_output(const Format& f,
                                                                       RenderBlock block) override;
    // Underflows the server reported on our streams so far.
    uint64_t underflows() const;

    struct Impl;

private:
    explicit PulseAudioSystem(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace engine::output
