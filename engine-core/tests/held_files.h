// File operations whose reads of chosen files wait on a latch, so a test can hold a lane's
// reader in the middle of a read and let it go again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "engine/files.h"

namespace engine::test {

class HeldFiles : public FileOps {
public:
    int open_read(const std::string& path) override {
        const int fd = FileOps::open_read(path);
        std::lock_guard lock(m_);
        if (fd >= 0) held_fds_[fd] = path.find("held") != std::string::npos;
        return fd;
    }
    // Reads of files whose path holds "held" wait while the latch is set.
    ssize_t pread(int fd, void* buf, size_t n, uint64_t offset) override {
        std::unique_lock lock(m_);
        if (!held_fds_[fd]) {
            lock.unlock();
            return FileOps::pread(fd, buf, n, offset);
        }
        ++reads_waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
        --reads_waiting_;
        lock.unlock();
        return FileOps::pread(fd, buf, n, offset);
    }
    void set_hold(bool h) {
        std::lock_guard lock(m_);
        hold_ = h;
        cv_.notify_all();
    }
    // Waits up to `limit` for a read to wait on the latch; whether one does.
    bool wait_for_reader(std::chrono::seconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return reads_waiting_ > 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false;
    int reads_waiting_ = 0;
    std::map<int, bool> held_fds_;
};

}  // namespace engine::test
