// The process's limit of open files, and the share of it that the engine's I/O readers may
// hold with clip files. A program that opens clips raises its soft limit to the hard one as it
// starts, as servers do; the readers then keep only a bounded set of clip files open, however
// many clips a timeline holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace engine {

// The limits on open files of the process (RLIMIT_NOFILE); an unlimited one reads as the
// largest value.
struct OpenFileLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
};

// The limits in force.
OpenFileLimit open_file_limit();

// Raises the soft limit of open files to the hard limit (on Linux no further than the
// kernel's per-process ceiling, fs.nr_open) and returns the limits then in force. Call it
// once as the program starts, before threads that open files; a refusal leaves the limits as
// they were. The raised limit passes to child processes.
OpenFileLimit raise_open_file_limit();

// How many clip files the I/O readers keep open together. Each reader still opens the one it
// reads when the budget is spent (having closed its own least recently used ones first), so
// the readers hold at most the cap plus one file each.
class OpenFileBudget {
public:
    // With `cap` 0 the cap follows the soft limit as it stands at each look: a quarter of it,
    // between 8 and 4096, the rest left to the program's own files.
    explicit OpenFileBudget(size_t cap = 0) : cap_(cap) {}
    OpenFileBudget(const OpenFileBudget&) = delete;
    OpenFileBudget& operator=(const OpenFileBudget&) = delete;

    size_t cap() const;
    // Sets the cap (0: follow the soft limit again).
    void set_cap(size_t cap) { cap_.store(cap, std::memory_order_relaxed); }
    // Clip files open now.
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    // True when the open clip files have reached the cap.
    bool spent() const { return held() >= cap(); }
    void opened() { held_.fetch_add(1, std::memory_order_relaxed); }
    void closed() { held_.fetch_sub(1, std::memory_order_relaxed); }

private:
    std::atomic<size_t> cap_;
    std::atomic<size_t> held_{0};
};

// The budget that the readers of every engine of the process share.
OpenFileBudget& clip_file_budget();

}  // namespace engine
