#include "engine/meter.h"

#include <algorithm>

namespace engine::meter {

TapRing::TapRing(size_t cap) : capacity(cap), data(new float[cap]()) {}

size_t TapProducer::room() const {
    const size_t head = ring_->head.load(std::memory_order_acquire);
    const size_t tail = ring_->tail.load(std::memory_order_relaxed);
    return ring_->capacity - (tail - head);
}

size_t TapProducer::push(std::span<const float> samples) {
    const size_t n = std::min(room(), samples.size());
    size_t tail = ring_->tail.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i, ++tail) ring_->data[tail % ring_->capacity] = samples[i];
    ring_->tail.store(tail, std::memory_order_release);
    return n;
}

size_t TapProducer::push_mid(const float* left, const float* right, size_t count) {
    const size_t n = std::min(room(), count);
    size_t tail = ring_->tail.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i, ++tail) ring_->data[tail % ring_->capacity] = (left[i] + right[i]) * 0.5f;
    ring_->tail.store(tail, std::memory_order_release);
    return n;
}

size_t TapConsumer::available() const {
    return ring_->tail.load(std::memory_order_acquire) - ring_->head.load(std::memory_order_relaxed);
}

size_t TapConsumer::pop(std::span<float> out) {
    const size_t n = std::min(available(), out.size());
    size_t head = ring_->head.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i, ++head) out[i] = ring_->data[head % ring_->capacity];
    ring_->head.store(head, std::memory_order_release);
    return n;
}

std::pair<TapProducer, TapConsumer> meter_tap(size_t capacity) {
    auto ring = std::make_shared<TapRing>(std::max<size_t>(capacity, 2048));
    return {TapProducer(ring), TapConsumer(ring)};
}

}  // namespace engine::meter
