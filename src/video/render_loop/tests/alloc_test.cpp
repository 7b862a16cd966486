// The round path allocates nothing once warmed up: a simulated playback of two cells, rounds
// that pick, present and publish, counted on the render thread only (the feeders' own threads
// allocate as they decode). The one allocation left is the wall layer's queue of presented
// drawables (a std::deque, which takes a new block every 32 presents). Not in the sanitizer
// builds, which bring their own allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "video/render_loop/tests/sim.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

// The replacements pair malloc with free; GCC, seeing operator new inlined, takes free for a
// mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace video::render_loop {
namespace {

using namespace std::chrono_literals;

TEST(WallRound, AllocatesNothingAfterWarmUp) {
    sim::Sim s({{"a", "A", layout::CellRole::OnAir}, {"b", "B", layout::CellRole::Idle}});
    s.play_from(0);
    // Warm up: a second of playback with both cells drawn.
    for (int i = 0; i < 50; ++i) {
        s.advance(20ms);
        s.settle([&] { return s.shown(0) == s.position() / 1920 && s.shown(1) >= 0; }, 500);
    }
    size_t rounds = 0, painted = 0, total = 0, without_paint = 0;
    for (int i = 0; i < 100; ++i) {
        s.advance(20ms);
        for (int k = 0; k < 3; ++k) {
            s.clock.advance(std::chrono::milliseconds(1));
            counting = true;
            const Outcome o = s.loop->turn(*s.layer, *s.renderer);
            counting = false;
            total += allocations;
            if (!o.painted) without_paint += allocations;
            allocations = 0;
            ++rounds;
            painted += o.painted;
            s.layer->vsync();
            std::this_thread::sleep_for(300us);
        }
    }
    EXPECT_GT(painted, 20u);
    EXPECT_EQ(without_paint, 0u) << "over " << rounds << " rounds";
    EXPECT_LE(total, painted / 32 + 1) << "over " << painted << " painted rounds";
}

}  // namespace
}  // namespace video::render_loop
#endif
