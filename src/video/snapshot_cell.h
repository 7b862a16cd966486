// The process-wide snapshot cell of the wall's state (layout, timeline, program zoom, LUTs,
// reframe table, playback): a shared immutable value that readers take without waiting on a
// writer and may keep as long as they like; a writer replaces the whole value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace video {

// Readers announce themselves in the counter of the current epoch, copy the current value's
// reference and leave. A writer swaps the value in, moves to the next epoch and waits until
// the previous epoch's readers have left before it drops the old value's holder. Readers
// retry only when an epoch change falls between their two epoch reads; they never wait.
template <class T>
class SnapshotCell {
public:
    explicit SnapshotCell(std::shared_ptr<const T> initial) : cur_(new Holder{std::move(initial)}) {}
    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;
    ~SnapshotCell() { delete cur_.load(); }

    std::shared_ptr<const T> load() const {
        uint64_t e;
        for (;;) {
            e = epoch_.load();
            readers_[e & 1].fetch_add(1);
            if (epoch_.load() == e) break;
            readers_[e & 1].fetch_sub(1);
        }
        std::shared_ptr<const T> out = cur_.load()->value;
        readers_[e & 1].fetch_sub(1);
        return out;
    }

    // Installs `next`; the old value is freed when its last holder lets go.
    void store(std::shared_ptr<const T> next) {
        std::lock_guard lock(writer_);
        Holder* old = cur_.exchange(new Holder{std::move(next)});
        const uint64_t e = epoch_.fetch_add(1);
        while (readers_[e & 1].load() != 0) std::this_thread::yield();
        delete old;
    }

private:
    struct Holder {
        std::shared_ptr<const T> value;
    };
    std::mutex writer_;
    std::atomic<Holder*> cur_;
    mutable std::atomic<uint64_t> epoch_{0};
    mutable std::atomic<uint64_t> readers_[2] = {0, 0};
};

// Immortal cells: created on first use, never destroyed, so threads left running at exit
// still find them.
template <class T>
SnapshotCell<T>& immortal_cell(std::shared_ptr<const T> (*make)()) {
    static SnapshotCell<T>* cell = new SnapshotCell<T>(make());
    return *cell;
}

}  // namespace video
