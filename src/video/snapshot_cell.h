// The process-wide snapshot cell of the wall's state (layout, timeline, program zoom, LUTs,
// reframe table, playback): a shared immutable value that readers take without waiting on a
// writer and may keep as long as they like; a writer replaces the whole value.
#pragma once

#include <atomic>
#include <memory>

namespace video {

template <class T>
class SnapshotCell {
public:
    explicit SnapshotCell(std::shared_ptr<const T> initial) : cur_(std::move(initial)) {}
    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;

    std::shared_ptr<const T> load() const { return cur_.load(std::memory_order_acquire); }
    // Installs `next`; the old value is freed when its last holder lets go.
    void store(std::shared_ptr<const T> next) { cur_.store(std::move(next), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const T>> cur_;
};

// Immortal cells: created on first use, never destroyed, so threads left running at exit
// still find them.
template <class T>
SnapshotCell<T>& immortal_cell(std::shared_ptr<const T> (*make)()) {
    static SnapshotCell<T>* cell = new SnapshotCell<T>(make());
    return *cell;
}

}  // namespace video
