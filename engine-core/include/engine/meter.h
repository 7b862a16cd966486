// Metering taps: single-producer single-consumer rings of mono float samples from the render
// thread (producer) to the meter thread (consumer). The producer takes as many samples as
// there is room for, earliest first, and drops the rest; it never waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace engine::meter {

struct TapRing {
    explicit TapRing(size_t capacity);
    size_t capacity;
    std::unique_ptr<float[]> data;
    std::atomic<size_t> head{0};  // next sample to take (consumer)
    std::atomic<size_t> tail{0};  // next free place (producer)
};

class TapProducer {
public:
    explicit TapProducer(std::shared_ptr<TapRing> r) : ring_(std::move(r)) {}
    // Appends as many of `samples` as fit; returns how many.
    size_t push(std::span<const float> samples);
    // Appends (left[i] + right[i]) x 0.5 for as many frames as fit; returns how many.
    size_t push_mid(const float* left, const float* right, size_t n);

private:
    size_t room() const;
    std::shared_ptr<TapRing> ring_;
};

class TapConsumer {
public:
    explicit TapConsumer(std::shared_ptr<TapRing> r) : ring_(std::move(r)) {}
    // Takes up to out.size() samples, oldest first; returns how many.
    size_t pop(std::span<float> out);
    size_t available() const;

private:
    std::shared_ptr<TapRing> ring_;
};

// A tap of capacity max(capacity, 2048) samples.
std::pair<TapProducer, TapConsumer> meter_tap(size_t capacity);

}  // namespace engine::meter
