// The lane ring: one lane's decoded stereo samples between its I/O reader (the only producer)
// and the render callback (the only consumer), addressed by absolute session position.
//
// The sample for position p lives at index p mod capacity (the non-negative remainder, so
// negative positions work like any other). The read word packs a 16-bit locate epoch (bits
// 48-63) with the read position as a signed 48-bit value (bits 0-47): a consume that races a
// locate fails its compare-and-swap on the epoch and delivers silence instead of moving the
// read position back. Neither side locks or waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace engine {

// A consume only while the chunk that asks still plays position epoch `expected` of `epoch`
// (when `epoch` is given): a locate raises that epoch before it re-positions the ring, so a
// chunk that read its position before the locate can never consume from the re-positioned
// ring.
struct EpochGuard {
    const std::atomic<int64_t>* epoch = nullptr;
    int64_t expected = 0;
};

class LaneRing {
public:
    // Samples per plane of every lane ring: 4 s at 48 kHz.
    static constexpr int64_t kLaneCapacity = 192000;
    // The read word holds positions within +-kMaxPosition (about 93 years of samples);
    // nothing beyond can be delivered.
    static constexpr int64_t kMaxPosition = (int64_t{1} << 47) - 1;

    // A ring of max(1, n) zeroed samples per plane; the only allocation.
    explicit LaneRing(int64_t n);
    LaneRing(const LaneRing&) = delete;
    LaneRing& operator=(const LaneRing&) = delete;

    int64_t capacity() const { return capacity_; }

    // Reader side. Appends at `write_pos` as many samples as there is free room for (the same
    // count from both lists) and returns that count; 0 when the ring is full.
    size_t push(std::span<const float> left, std::span<const float> right);

    // Render side. Fills min(count, room of each output) samples from position `p`: the
    // buffered ones, silence for the rest; returns how many were real. The read position
    // advances by the whole request. Returns 0 (all silence, nothing moved, nothing counted)
    // when the ring is not ready, `p` lies before the read position or beyond the read
    // word's range, or a locate intervened. With `count_short`, a short read adds 1 to
    // `stalls` when the lane waits at a hole, else to `xruns`.
    size_t consume_at(int64_t p, std::span<float> out_left, std::span<float> out_right, size_t count,
                      bool count_short, EpochGuard guard = EpochGuard{});

    // Render side: asks the processor to bring the samples of positions [p, p + count) of both
    // planes towards its caches ahead of a consume_at, so that their reads overlap other work.
    // Reads nothing and changes nothing.
    void prefetch(int64_t p, size_t count) const;

    // Reader side: the ring part of a locate to `p` (clamped to +-kMaxPosition): clears
    // `ready` and `at_hole`, stores (epoch + 1, p) as the read word and p as `write_pos`.
    void relocate(int64_t p);

    // Reader side, before a fill: when the render side consumed past the buffered data, moves
    // `write_pos` up to the read position. Returns the write position to fill from.
    int64_t catch_up();

    static uint64_t make_word(uint16_t epoch, int64_t position);
    static int64_t word_position(uint64_t word);
    static uint16_t word_epoch(uint64_t word) { return static_cast<uint16_t>(word >> 48); }

    int64_t read_position() const { return word_position(read_word.load(std::memory_order_acquire)); }
    // write_pos - read position, clamped to [0, capacity].
    int64_t buffered() const;
    int64_t free_room() const { return capacity_ - buffered(); }

    // The fields that a locate and the lane reports use directly.
    std::atomic<int64_t> write_pos{0};
    std::atomic<uint64_t> read_word{0};
    std::atomic<uint32_t> xruns{0};
    std::atomic<uint32_t> stalls{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> at_hole{false};

private:
    size_t index_of(int64_t p) const;

    int64_t capacity_;
    // Plane samples are accessed as relaxed atomics: a locate may refill a stretch that a
    // racing consume is still copying (that consume then fails its swap and discards what
    // it copied).
    std::unique_ptr<float[]> left_;
    std::unique_ptr<float[]> right_;
};

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

}  // namespace engine
