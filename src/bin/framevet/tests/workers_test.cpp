// The workers of a test when one runs out of memory. Built as its own program: it replaces the
// global allocation functions with ones that fail on a thread that asks for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bin/framevet/workers.h"

namespace {
thread_local bool refuse_allocations = false;
}  // namespace

void* operator new(std::size_t n) {
    if (refuse_allocations) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Out {
    std::string name = "?";
    std::optional<std::string> error;
    int value = 0;
};

// A worker whose memory runs out, before the start or after it, ends with the panic text like
// any worker that throws, and the others keep their results: where the text was built on the
// worker's own thread, its allocation threw again and the program ended in std::terminate.
TEST(FramevetWorkers, AWorkerOutOfMemoryEndsWithThePanicText) {
    std::vector<Out> outs(4);
    std::barrier<> barrier(static_cast<std::ptrdiff_t>(outs.size() + 1));
    framevet::Workers<Out> workers(
        outs, barrier,
        [](size_t i, framevet::Gate& gate) {
            if (i == 1) {  // while opening its reader
                refuse_allocations = true;
                throw std::bad_alloc();
            }
            gate.pass();
            if (i == 2) {  // while decoding
                refuse_allocations = true;
                throw std::bad_alloc();
            }
            Out o;
            o.name = "clip.mp4";
            o.value = static_cast<int>(i) + 1;
            return o;
        },
        "flusso");
    workers.join("il thread del flusso e' andato in panic");
    EXPECT_EQ(workers.start_error(), "");
    for (size_t i = 0; i < outs.size(); ++i) {
        if (i == 1 || i == 2) {
            EXPECT_EQ(outs[i].name, "?");
            EXPECT_EQ(outs[i].error, "il thread del flusso e' andato in panic");
        } else {
            EXPECT_EQ(outs[i].name, "clip.mp4");
            EXPECT_EQ(outs[i].error, std::nullopt);
            EXPECT_EQ(outs[i].value, static_cast<int>(i) + 1);
        }
    }
}

// The address space the process maps, in bytes, read without allocating.
uint64_t mapped() {
    char text[64] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    return n > 0 ? std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

size_t threads_now() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A worker's work (where framevet opens a reader and measures what the open maps) begins only
// once every worker's thread stands, with the arena of its allocations: a thread still being
// started, or a thread's first allocation, maps tens of MB (its stack, its malloc arena) that
// were counted as the open's.
TEST(FramevetWorkers, WorkBeginsOnceEveryThreadStandsWithItsArena) {
    struct Seen {
        std::optional<std::string> error;
        size_t threads = 0;
        uint64_t grown = 0;
    };
    std::vector<Seen> outs(12);
    std::barrier<> barrier(static_cast<std::ptrdiff_t>(outs.size() + 1));
    std::mutex one_at_a_time;
    const size_t before = threads_now();
    framevet::Workers<Seen> workers(
        outs, barrier,
        [&](size_t, framevet::Gate& gate) {
            Seen seen;
            {
                const std::lock_guard lock(one_at_a_time);
                const uint64_t at = mapped();
                void* volatile block = std::malloc(4096);
                seen.grown = mapped() - at;
                std::free(block);
                seen.threads = threads_now();
            }
            gate.pass();
            return seen;
        },
        "flusso");
    workers.join("il thread del flusso e' andato in panic");
    for (size_t i = 0; i < outs.size(); ++i) {
        EXPECT_EQ(outs[i].threads, before + outs.size()) << i;
        EXPECT_LT(outs[i].grown, uint64_t{1} << 20) << i;
    }
}

}  // namespace
