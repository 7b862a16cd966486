/*
 * Passes decoded frames from a pushing thread to a picking one through a vector of at most
 * kCapacity frames under one mutex. A push wakes nobody; when frames leave the front, or on wake
 * and flush, the generation rises and waiters are notified. A producer refused by a full ring can
 * thus sleep until room may have appeared. The ownership test at the end works on a frame already
 * taken out, under the feeder control's own lock.
 */
#include "video/ring.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "engine/video_clock.h"

namespace video {

void FrameRing::changed() {
    ++generation_;
    cv_.notify_all();
}

bool FrameRing::push(RingFrame frame) {
    std::lock_guard lock(mu_);
    if (frames_.size() >= kCapacity) return false;
    frames_.push_back(std::move(frame));
    return true;
}

std::optional<RingFrame> FrameRing::pick(int64_t target, int64_t frame_len) {
    std::lock_guard lock(mu_);
    int64_t pts[kCapacity];
    const size_t n = std::min(frames_.size(), kCapacity);
    for (size_t i = 0; i < n; ++i) pts[i] = frames_[i].frame.pts_samples;
    const auto chosen = engine::video_clock::choose_frame(std::span<const int64_t>(pts, n), target, frame_len);
    if (!chosen) return std::nullopt;
    // A copy, so the chosen frame stays in the ring and a later pick can return it again.
    RingFrame out = frames_[*chosen];
    const int64_t at = out.frame.pts_samples;
    const size_t before = frames_.size();
    // With pts 100, 200, 300 and 200 chosen, only 100 goes. Picking 200 again erases nothing, so
    // the generation stands still and no waiter wakes.
    std::erase_if(frames_, [at](const RingFrame& f) { return f.frame.pts_samples < at; });
    if (frames_.size() != before) changed();
    return out;
}

std::optional<RingFrame> FrameRing::pick_frame(const engine::SourceFrame& target) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < frames_.size(); ++i) {
        if (frames_[i].source_frame && *frames_[i].source_frame == target) {
            RingFrame out = frames_[i];
            if (i > 0) {
                // Drops whatever precedes the match, frames without a source frame included; with
                // no match the ring stays as it was.
                frames_.erase(frames_.begin(), frames_.begin() + static_cast<ptrdiff_t>(i));
                changed();
            }
            return out;
        }
    }
    return std::nullopt;
}

std::optional<RingFrame> FrameRing::pick_preview_frame(const engine::SourceFrame& target,
                                                       const std::function<bool(const RingFrame&)>& accept) {
    std::vector<RingFrame> copies;
    {
        std::lock_guard lock(mu_);
        copies.assign(frames_.begin(), frames_.begin() + static_cast<ptrdiff_t>(std::min(frames_.size(), kCapacity)));
    }
    // The predicate may take other locks: the ring's is released.
    std::optional<size_t> best;
    std::tuple<uint64_t, bool> best_key{};
    for (size_t i = 0; i < copies.size(); ++i) {
        const RingFrame& f = copies[i];
        if (!f.origin || !accept(f)) continue;
        if (!f.source_frame || f.source_frame->frame_rate != target.frame_rate) continue;
        // Subtracted in 128 bits so that indices far apart cannot overflow.
        const __int128 d = static_cast<__int128>(target.index) - f.source_frame->index;
        const auto distance = static_cast<uint64_t>(d < 0 ? -d : d);
        // On equal distance the earlier frame wins: for target 10, frames 8 and 12 give (2, false)
        // and (2, true), so 8 is taken.
        const std::tuple<uint64_t, bool> key{distance, f.source_frame->index > target.index};
        if (!best || key < best_key) {
            best = i;
            best_key = key;
        }
    }
    if (!best) return std::nullopt;
    return std::move(copies[*best]);
}

std::optional<int64_t> FrameRing::oldest_pts() const {
    std::lock_guard lock(mu_);
    if (frames_.empty()) return std::nullopt;
    return frames_.front().frame.pts_samples;
}

std::optional<RingFrame> FrameRing::oldest_frame() const {
    std::lock_guard lock(mu_);
    if (frames_.empty()) return std::nullopt;
    return frames_.front();
}

// Returns at once if the generation has already moved past `seen`. Read generation() before the
// push that may be refused; read afterwards, it could already include the change being waited for.
void FrameRing::wait_for_change(uint64_t seen) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return generation_ != seen; });
}

uint64_t FrameRing::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

size_t FrameRing::len() const {
    std::lock_guard lock(mu_);
    return frames_.size();
}

void FrameRing::wake() {
    std::lock_guard lock(mu_);
    changed();
}

void FrameRing::flush() {
    // Declared before the lock, so it is destroyed after the unlock and the frames are released
    // outside the mutex.
    std::vector<RingFrame> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(frames_);
    frames_.reserve(kCapacity);
    changed();
}

}  // namespace video

#include "video/feeder_ctl.h"

namespace video {

bool frame_belongs_to(const FeederKey& key, Guarded<FeederCtl>& ctl, const RingFrame& frame, uint64_t clip_index) {
    if (!frame.origin) return true;
    const FrameOrigin& o = *frame.origin;
    if (!o.lane || o.lane->device_id != key.device_id || o.lane->lane_key != key.lane_key) return false;
    if (o.clip_index != clip_index) return false;
    // The strings only match the key; lane pointer and serial must also equal the current ones,
    // read together under the lock.
    std::lock_guard lock(ctl.mu);
    return o.lane == ctl.value.lane && o.serial == ctl.value.serial;
}

}  // namespace video
