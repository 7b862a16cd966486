// The workers of a test when one runs out of memory. Built as its own program: it replaces the
// global allocation functions with ones that fail on a thread that asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
