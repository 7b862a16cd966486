// The system audio output, as the engine host sees it: output devices with a buffer size and
// a nominal rate, listeners on the default device and on buffer-size changes, configuration
// change notices, and outputs that call a render block from their real-time thread.
//
// Every AudioSystem method is thread-safe. After a `Listener` token is destroyed its callback
// is never called again (callbacks are dispatched under the registry's lock, so the
// destructor waits for one in progress). Implementations: NullAudioSystem (null_output.h)
// and PulseAudioSystem (pulse_output.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "engine/mixer.h"

namespace engine::output {

using DeviceId = uint32_t;  // never 0

// The render block an output calls once per period, from its real-time thread, with two
// planes of `frames` samples; the planes and the timestamp are the output's own. It must
// neither lock nor allocate. Returns 0.
using RenderBlock = std::function<int(bool* is_silence, const Timestamp& t, uint32_t frames,
                                      std::span<AudioBuffer> buffers)>;

struct Format {
    double sample_rate = 48000;
    uint32_t channels = 2;
};

class AudioOutput {
public:
    // Stops if running.
    virtual ~AudioOutput() = default;
    // Starts calling the block; an error description when it cannot.
    virtual std::optional<std::string> start() = 0;
    // Returns once the block has returned and will not be called again. Idempotent.
    virtual void stop() = 0;
    // The device's presentation latency in seconds (may be NaN or negative: the host checks).
    virtual double presentation_latency_s() const = 0;
    // Underflows the device reported so far: times it ran out of samples before the block's
    // reached it (0 for an output that cannot tell). Any thread, also the real-time one: one
    // atomic read.
    virtual uint64_t underruns() const { return 0; }
};

// Which step of building an output failed.
enum class BuildStep { Format, Engine, Node };
struct BuildError {
    BuildStep step;
    std::string text;  // the system's own description, may be empty
};

// A registered callback; unregisters when destroyed.
class Listener {
public:
    virtual ~Listener() = default;
};
using ListenerToken = std::unique_ptr<Listener>;

enum class Property { DefaultOutputDevice, BufferFrameSize };

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    virtual std::optional<DeviceId> default_output_device() = 0;
    virtual std::optional<uint32_t> buffer_frame_size(DeviceId dev) = 0;
    // Whether the device took the size.
    virtual bool set_buffer_frame_size(DeviceId dev, uint32_t frames) = 0;
    virtual std::optional<double> nominal_sample_rate(DeviceId dev) = 0;
    // A listener on the system (`dev` none: DefaultOutputDevice) or on one device
    // (BufferFrameSize); none when the system refuses it.
    virtual ListenerToken add_listener(std::optional<DeviceId> dev, Property p, std::function<void()> fn) = 0;
    // Called when the output's configuration changed (device lost, format changed, resumed
    // after suspension); the host rebuilds its output.
    virtual ListenerToken observe_configuration_change(std::function<void()> fn) = 0;
    // An output on the current default device playing `block`.
    virtual std::variant<std::unique_ptr<AudioOutput>, BuildError> make_output(const Format& f, RenderBlock block) = 0;
};

}  // namespace engine::output
