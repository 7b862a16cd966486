// Mixer parameters and the three-slot hand-offs (triple buffers) that carry them, and scrub
// grains, to the render thread: the writer copies a value into its back slot and swaps it in
// as the fresh middle slot; the reader, once per chunk, swaps a fresh middle slot in as its
// front slot and reads that. Neither side waits, and the reader always sees a whole value.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/dsp/biquad.h"

namespace engine {

// The EQ bands of every lane.
inline constexpr size_t kEqBands = 8;
// The master trim's default, -6 dB, as a linear gain.
inline constexpr float kDefaultMasterTrimGain = 0.501187f;

// One lane's parameters. Levels in dB; pan from -1 (full left) to +1 (full right). An absent
// limiter_db leaves the lane limiter effectively off; an absent band is off.
struct ChannelParams {
    std::optional<float> limiter_db;
    std::array<std::optional<dsp::biquad::Coeffs>, kEqBands> eq;
    float gain_db = 0;
    float trim_db = 0;
    float pan = 0;
    bool enabled = true;
    bool mute = false;
    bool solo = false;
    bool fold_mono = false;
    // Field by field, floats compared as floats: a NaN never equals anything.
    bool operator==(const ChannelParams&) const = default;
};

// The master bus.
struct MasterParams {
    float trim_db = -6.0f;
    float ceiling_db = -1.0f;
    float bed_bus_gain_db = 0.0f;
    bool bed_bus_solo = false;
    bool operator==(const MasterParams&) const = default;
};

// One scrub grain of up to 60 ms.
struct GrainBuffer {
    static constexpr size_t kCapacity = 2880;
    std::array<float, kCapacity> left{};
    std::array<float, kCapacity> right{};
    uint64_t seq = 0;     // number of the grain
    uint64_t frames = 0;  // valid samples
    static GrainBuffer silent() { return {}; }
};

// The shared part of a hand-off: three slots and the byte holding the middle index with the
// fresh bit (4).
template <class T>
struct TripleBuffer {
    static constexpr uint8_t kFresh = 4;
    explicit TripleBuffer(const T& initial) : slots{initial, initial, initial} {}
    std::array<T, 3> slots;
    std::atomic<uint8_t> middle{0};
};
static_assert(std::atomic<uint8_t>::is_always_lock_free);

template <class T>
class HandoffWriter {
public:
    explicit HandoffWriter(std::shared_ptr<TripleBuffer<T>> b) : buf_(std::move(b)) {}
    void write(const T& v) {
        buf_->slots[back_] = v;
        back_ = buf_->middle.exchange(static_cast<uint8_t>(back_ | TripleBuffer<T>::kFresh),
                                      std::memory_order_seq_cst) &
                3;
    }

private:
    std::shared_ptr<TripleBuffer<T>> buf_;
    uint8_t back_ = 1;
};

template <class T>
class HandoffReader {
public:
    explicit HandoffReader(std::shared_ptr<TripleBuffer<T>> b) : buf_(std::move(b)) {}
    // A newer value is waiting.
    bool fresh() const { return buf_->middle.load(std::memory_order_seq_cst) & TripleBuffer<T>::kFresh; }
    // Takes the newest value when one is waiting; then the current value.
    const T& read() {
        if (fresh()) front_ = buf_->middle.exchange(front_, std::memory_order_seq_cst) & 3;
        return buf_->slots[front_];
    }
    // The current value, without taking a newer one.
    const T& current() const { return buf_->slots[front_]; }

private:
    std::shared_ptr<TripleBuffer<T>> buf_;
    uint8_t front_ = 2;
};

// The two ends of a new hand-off whose three slots hold `initial` (writer back slot 1,
// reader front slot 2, middle 0).
template <class T>
std::pair<HandoffWriter<T>, HandoffReader<T>> make_handoff(const T& initial) {
    auto b = std::make_shared<TripleBuffer<T>>(initial);
    return {HandoffWriter<T>(b), HandoffReader<T>(b)};
}

// The writing end of one lane's channel parameters: publishes only changed values.
class ParamsWriter {
public:
    explicit ParamsWriter(HandoffWriter<ChannelParams> w) : w_(std::move(w)) {}
    // False, and nothing published, when `v` equals the last published value.
    bool write(const ChannelParams& v) {
        if (v == last_) return false;
        last_ = v;
        w_.write(v);
        return true;
    }
    const ChannelParams& last() const { return last_; }

private:
    HandoffWriter<ChannelParams> w_;
    ChannelParams last_;
};

using ParamsReader = HandoffReader<ChannelParams>;

}  // namespace engine
