/*
 * Publishes an immutable Loaded to a render path that reads it as a raw pointer without taking the
 * mutex. store and load handle the owning shared_ptr under owner_mutex_, while acquire_for_render
 * works on atomics alone and announces its pointer in the hazard slots that in_use compares.
 */
#include "engine/snapshot.h"

namespace engine {

SnapshotCell::SnapshotCell(std::shared_ptr<const Loaded> initial)
    : owner_(std::move(initial)), current_(owner_.get()) {}

std::shared_ptr<const Loaded> SnapshotCell::store(std::shared_ptr<const Loaded> next) {
    std::lock_guard lock(owner_mutex_);
    current_.store(next.get(), std::memory_order_seq_cst);
    // After the swap next holds the previous owner, so the caller receives it and decides when the
    // old snapshot is released.
    std::swap(owner_, next);
    return next;
}

std::shared_ptr<const Loaded> SnapshotCell::load() const {
    std::lock_guard lock(owner_mutex_);
    return owner_;
}

bool SnapshotCell::in_use(const Loaded* s) const {
    return hazard_used_.load(std::memory_order_seq_cst) == s ||
           hazard_next_.load(std::memory_order_seq_cst) == s || current_.load(std::memory_order_seq_cst) == s;
}

const Loaded* SnapshotCell::acquire_for_render(const Loaded* cached) {
    const Loaded* p = current_.load(std::memory_order_acquire);
    if (p == cached) return cached;
    for (int i = 0; i < 16; ++i) {
        // Announce, then check that the cell still holds it: a store after the check sees
        // the announcement and keeps the snapshot alive.
        hazard_next_.store(p, std::memory_order_seq_cst);
        const Loaded* again = current_.load(std::memory_order_seq_cst);
        if (again == p) {
            hazard_used_.store(p, std::memory_order_seq_cst);
            hazard_next_.store(nullptr, std::memory_order_release);
            return p;
        }
        p = again;
    }
    // Sixteen changes in a row end the attempt, which bounds the loop; hazard_used_ is left as it
    // was.
    hazard_next_.store(nullptr, std::memory_order_release);
    return cached;
}

}  // namespace engine
