// The render path takes no lock, allocates nothing and makes no system call after its first
// call. This binary counts, on a thread marked real-time, every operator new and delete,
// malloc, free, mutex lock, condition wait and sleep; and renders in a child process under
// strict seccomp, where any system call but exit kills it. The sanitizer builds, whose
// runtimes own these functions, count nothing and only run the storm. Other threads meanwhile storm the core
// with parameters, transport moves, grains and snapshot swaps, which also gives ThreadSanitizer the render
// path against its writers.
#include <dlfcn.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "render_harness.h"

#include "realtime_hooks.h"

namespace engine {
namespace {

using test::Harness;

// Six EQ'd, limited, enveloped lanes and a bed, with both meter taps attached.
struct Rig {
    Rig() : h(8, 1024) {
        std::vector<test::LaneSource> sources;
        for (int i = 0; i < 7; ++i) {
            test::LaneSource s{std::vector<float>(150000), std::vector<float>(150000), 0};
            for (size_t k = 0; k < s.left.size(); ++k)
                s.left[k] = s.right[k] = 0.8f * ((k * (i + 3)) % 97 / 48.0f - 1);
            sources.push_back(std::move(s));
        }
        auto slots = Harness::group(sources);
        for (int variant = 0; variant < 2; ++variant) {
            Loaded l;
            for (uint32_t i = 0; i < 6; ++i) {
                l.lanes.push_back(
                    Harness::lane(slots, i, i, i, {dsp::envelope::Envelope({{0, 0.5f}, {200000, 1.0f}})}));
                l.lanes.back().lane_uid += variant;
            }
            LoadedBed bed;
            bed.slots = slots;
            bed.ring = 6;
            bed.dsp_slot = 8;
            bed.spans = {{0, 100000, 0.5f}, {50000, 150000, 0.25f}};
            l.bed = bed;
            snapshots[variant] = std::make_shared<const Loaded>(std::move(l));
        }
        h.cell->store(snapshots[0]);
        auto [mp, mc] = meter::meter_tap(48000);
        auto [fp, fc] = meter::meter_tap(48000);
        h.core->attach_meter_tap(std::move(mp));
        h.core->attach_focus_tap(std::move(fp));
        master_tap.emplace(std::move(mc));
        focus_tap.emplace(std::move(fc));
        h.shared->focus_request.store(2);
        for (size_t i = 0; i < 6; ++i) h.writers[i].write(params(i, 0));
        h.set_state(TransportState::Playing);
        left.assign(4096, 0);
        right.assign(4096, 0);
    }

    static ChannelParams params(size_t lane, int round) {
        ChannelParams p;
        for (size_t b = 0; b < 8; ++b)
            p.eq[b] = dsp::biquad::peaking(100.0f * (b + 1) * (lane + 1), 1, (round % 5) - 2.0f, 48000);
        p.limiter_db = -6.0f - static_cast<float>(round % 3);
        p.gain_db = static_cast<float>(round % 7) - 3;
        p.pan = static_cast<float>(lane) / 6 - 0.5f;
        p.fold_mono = lane == 3;
        p.mute = round % 11 == 0 && lane == 1;
        return p;
    }

    RenderInfo render(size_t n, uint64_t ticks) { return h.core->render(left, right, n, {true, ticks}); }

    // Another thread playing the control side for `rounds` rounds.
    void storm(int rounds) {
        for (int round = 1; round <= rounds; ++round) {
            for (size_t i = 0; i < 6; ++i) h.writers[i].write(params(i, round));
            h.master->write({-3.0f + round % 4, -1.0f, static_cast<float>(round % 3), round % 13 == 0});
            if (round % 17 == 0) h.cell->store(snapshots[(round / 17) % 2]);
            if (round % 23 == 0) h.shared->move_position(round * 10 % 100000);
            if (round % 29 == 0) {
                GrainBuffer g;
                g.frames = 1000 + round % 1800;
                g.seq = static_cast<uint64_t>(round);
                h.grains->write(g);
            }
            const TransportState states[] = {TransportState::Playing, TransportState::Playing,
                                             TransportState::Scrubbing, TransportState::Located};
            if (round % 31 == 0) h.set_state(states[(round / 31) % 4]);
            if (round % 37 == 0) h.shared->fade_remaining.store(240);
            if (round % 41 == 0) h.shared->stop_at.store(round % 2 ? round * 10 % 100000 : Shared::kNoStop);
            float drain[4096];
            master_tap->pop(drain);
            focus_tap->pop(drain);
        }
    }

    Harness h;
    std::shared_ptr<const Loaded> snapshots[2];
    std::optional<meter::TapConsumer> master_tap, focus_tap;
    std::vector<float> left, right;
};

TEST(Realtime, RenderTakesNoLockAndAllocatesNothingAfterItsFirstCall) {
    Rig rig;
    rig.h.core->enable_stem_capture();
    rig.render(512, 1);  // the first call
    rig.h.core->disable_stem_capture();
    std::atomic<bool> done{false};
    std::thread control([&] {
        rig.storm(20000);
        done.store(true);
    });
    uint64_t ticks = 1000;
    size_t calls = 0;
    CoreCell cell;
    cell.core.store(rig.h.core.get());
    cell.enabled.store(true);
    t_real_time = true;
    while (!done.load(std::memory_order_relaxed) || calls < 2000) {
        const size_t n = 64 + (calls * 97) % 4000;  // up to four chunks per call
        if (calls % 2) {
            rig.render(n, ticks);
        } else {
            AudioBuffer bufs[] = {{rig.left.data(), 4096 * 4}, {rig.right.data(), 4096 * 4}};
            bool silence;
            render_block(cell, &silence, {true, ticks}, static_cast<uint32_t>(n), bufs);
        }
        ticks += n * 20833;
        ++calls;
    }
    t_real_time = false;
    control.join();
    EXPECT_EQ(g_violations.load(), 0u);
    EXPECT_GE(rig.h.shared->stats.snapshot().callbacks, 2000u);
}

#if !ENGINE_SANITIZING
TEST(RealtimeDeathTest, RenderMakesNoSystemCall) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            Rig rig;
            rig.render(512, 1);  // the first call
            if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) ::syscall(SYS_exit, 3);
            for (int i = 0; i < 300; ++i) {
                if (i == 100) rig.h.set_state(TransportState::Scrubbing);
                if (i == 200) rig.h.shared->move_position(5000);
                rig.render(64 + static_cast<size_t>(i) * 13, 1000 + static_cast<uint64_t>(i) * 100000);
            }
            ::syscall(SYS_exit, 0);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace engine
