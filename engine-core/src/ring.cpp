#include "engine/ring.h"

#include <algorithm>
#include <cstring>

#include "saturate.h"

namespace engine {
namespace {

// A plane's samples from index `at` into a buffer, `n` of them. Each is read as a relaxed atomic
// load would read it: on x86-64 four at a time with one vector load written as an instruction
// (a load of aligned 4-byte elements reads each of them in one access, which is all a relaxed
// load promises, and the compiler cannot treat the racing read as undefined); elsewhere, and
// under ThreadSanitizer, one relaxed atomic load each.
void read_plane(const float* plane, size_t at, float* out, size_t n) {
    size_t i = 0;
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    using v4 = float __attribute__((vector_size(16)));
    for (; i + 4 <= n; i += 4) {
        v4 v;
        asm("movups %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const float(*)[4]>(plane + at + i)));
        std::memcpy(out + i, &v, sizeof v);
    }
#endif
    for (; i < n; ++i) out[i] = std::atomic_ref<const float>(plane[at + i]).load(std::memory_order_relaxed);
}

// Copies `n` samples between a plane (from index `at`, wrapping at `cap`) and a buffer, as
// relaxed atomic accesses of the plane, in at most two stretches (to the plane's end, then
// from its start) so that no sample pays for a wrap test.
void copy_out(const float* plane, size_t cap, size_t at, float* out, size_t n) {
    while (n > 0) {
        const size_t run = std::min(n, cap - at);
        read_plane(plane, at, out, run);
        out += run;
        n -= run;
        at = 0;
    }
}

void copy_in(float* plane, size_t cap, size_t at, const float* in, size_t n) {
    while (n > 0) {
        const size_t run = std::min(n, cap - at);
        for (size_t i = 0; i < run; ++i)
            std::atomic_ref<float>(plane[at + i]).store(in[i], std::memory_order_relaxed);
        in += run;
        n -= run;
        at = 0;
    }
}

// Asks for the cache lines of floats [from, from + n) to be read ahead, into the second-level
// cache (the render call reads them soon after). On x86-64 the instruction is written out:
// g++ takes a function that only prefetches for one without effect and drops its calls.
void prefetch_lines(const float* from, size_t n) {
    if (n == 0) return;
    constexpr uintptr_t kLine = 64;
    const auto start = reinterpret_cast<uintptr_t>(from);
    const uintptr_t lines = (reinterpret_cast<uintptr_t>(from + n - 1) - (start & ~(kLine - 1))) / kLine + 1;
    const char* line = reinterpret_cast<const char*>(from) - (start & (kLine - 1));
    for (uintptr_t k = 0; k < lines; ++k, line += kLine) {
#if defined(__x86_64__)
        asm volatile("prefetcht1 %0" : : "m"(*line));
#else
        __builtin_prefetch(line, 0, 2);
#endif
    }
}

int64_t clamp_position(int64_t p) {
    return std::clamp(p, -LaneRing::kMaxPosition, LaneRing::kMaxPosition);
}

}  // namespace

static_assert(std::atomic_ref<float>::is_always_lock_free);

LaneRing::LaneRing(int64_t n)
    : capacity_(std::max<int64_t>(1, n)),
      left_(new float[static_cast<size_t>(capacity_)]()),
      right_(new float[static_cast<size_t>(capacity_)]()) {}

uint64_t LaneRing::make_word(uint16_t epoch, int64_t position) {
    return uint64_t{epoch} << 48 | (static_cast<uint64_t>(position) & ((uint64_t{1} << 48) - 1));
}

int64_t LaneRing::word_position(uint64_t word) {
    // Sign-extend bits 0-47.
    return static_cast<int64_t>(word << 16) >> 16;
}

size_t LaneRing::index_of(int64_t p) const {
    const int64_t r = p % capacity_;
    return static_cast<size_t>(r < 0 ? r + capacity_ : r);
}

int64_t LaneRing::buffered() const {
    const int64_t w = write_pos.load(std::memory_order_acquire);
    const int64_t r = read_position();
    return std::clamp(sat_sub(w, r), int64_t{0}, capacity_);
}

size_t LaneRing::push(std::span<const float> left, std::span<const float> right) {
    const int64_t w = write_pos.load(std::memory_order_acquire);
    const int64_t r = read_position();
    const int64_t room = capacity_ - std::clamp(sat_sub(w, r), int64_t{0}, capacity_);
    const size_t n = std::min({static_cast<size_t>(room), left.size(), right.size()});
    if (n == 0) return 0;
    const size_t at = index_of(w);
    const auto cap = static_cast<size_t>(capacity_);
    copy_in(left_.get(), cap, at, left.data(), n);
    copy_in(right_.get(), cap, at, right.data(), n);
    write_pos.store(sat_add(w, static_cast<int64_t>(n)), std::memory_order_release);
    at_hole.store(false, std::memory_order_release);
    return n;
}

size_t LaneRing::consume_at(int64_t p, std::span<float> out_left, std::span<float> out_right, size_t count,
                            bool count_short, EpochGuard guard) {
    const size_t n = std::min({count, out_left.size(), out_right.size()});
    if (n == 0) return 0;
    // Silence from index `from` on (the buffered samples go before it).
    auto silence = [&](size_t from) -> size_t {
        std::fill(out_left.data() + from, out_left.data() + n, 0.0f);
        std::fill(out_right.data() + from, out_right.data() + n, 0.0f);
        return 0;
    };
    const auto span = static_cast<int64_t>(std::min<size_t>(n, static_cast<size_t>(kMaxPosition)));
    if (p < -kMaxPosition || p > kMaxPosition - span) return silence(0);
    // The word before the flag: a locate clears `ready` before it replaces the word, so a
    // word from after the locate comes with that locate's epoch raise visible.
    const uint64_t word = read_word.load(std::memory_order_acquire);
    if (!ready.load(std::memory_order_acquire)) return silence(0);
    if (guard.epoch != nullptr && guard.epoch->load(std::memory_order_acquire) != guard.expected) {
        return silence(0);
    }
    if (p < word_position(word)) return silence(0);
    const int64_t w = write_pos.load(std::memory_order_acquire);
    const auto available = static_cast<size_t>(std::clamp(sat_sub(w, p), int64_t{0}, span));
    const size_t at = index_of(p);
    const auto cap = static_cast<size_t>(capacity_);
    copy_out(left_.get(), cap, at, out_left.data(), available);
    copy_out(right_.get(), cap, at, out_right.data(), available);
    silence(available);
    uint64_t expected = word;
    if (!read_word.compare_exchange_strong(expected, make_word(word_epoch(word), p + span),
                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
        return silence(0);
    }
    if (count_short && available < n) {
        if (at_hole.load(std::memory_order_acquire)) {
            stalls.fetch_add(1, std::memory_order_relaxed);
        } else {
            xruns.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return available;
}

void LaneRing::prefetch(int64_t p, size_t count) const {
    if (p < -kMaxPosition || p > kMaxPosition || count == 0) return;
    const auto cap = static_cast<size_t>(capacity_);
    const size_t at = index_of(p);
    const size_t first = std::min(count, cap - at);  // to the planes' end, then from their start
    const size_t second = std::min(count - first, at);
    for (const float* plane : {left_.get(), right_.get()}) {
        prefetch_lines(plane + at, first);
        prefetch_lines(plane, second);
    }
}

void LaneRing::relocate(int64_t p) {
    p = clamp_position(p);
    ready.store(false, std::memory_order_release);
    at_hole.store(false, std::memory_order_release);
    const uint16_t epoch = word_epoch(read_word.load(std::memory_order_acquire));
    read_word.store(make_word(static_cast<uint16_t>(epoch + 1), p), std::memory_order_release);
    write_pos.store(p, std::memory_order_release);
}

int64_t LaneRing::catch_up() {
    const int64_t w = write_pos.load(std::memory_order_acquire);
    const int64_t r = read_position();
    if (r > w) {
        write_pos.store(r, std::memory_order_release);
        return r;
    }
    return w;
}

}  // namespace engine
