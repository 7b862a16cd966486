// A regular file whose reads wait until the reader is interrupted: the one file of a FUSE mount
// served from this process, as a network or user-space file system that stops answering.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace modes_test {

class StalledFile {
public:
    // Mounts the file system at `folder` (made when missing) with the one regular file `name`
    // of `size` bytes; `mounted()` tells whether that worked (it needs root and /dev/fuse).
    StalledFile(const std::filesystem::path& folder, std::string name, uint64_t size);
    StalledFile(const StalledFile&) = delete;
    StalledFile& operator=(const StalledFile&) = delete;
    // Unmounts the file system and stops serving it.
    ~StalledFile();

    bool mounted() const { return fd_ >= 0; }
    std::filesystem::path path() const { return folder_ / name_; }
    // A read of the file waits for its answer now.
    bool reading() const { return reading_.load(); }
    // The file was read again after a read of it was interrupted (that read is answered with
    // the end of the file, so the reader does not wait for ever).
    bool read_again() const { return read_again_.load(); }

private:
    void serve();

    std::filesystem::path folder_;
    std::string name_;
    uint64_t size_;
    int fd_ = -1;
    std::atomic<bool> reading_{false}, read_again_{false};
    std::thread server_;
};

}  // namespace modes_test
