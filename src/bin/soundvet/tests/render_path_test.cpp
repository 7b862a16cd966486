// The manual host's render path (a pulled block: the output, its render callback, the render
// core, the copy into the caller's lists) allocates nothing, from the very first block. This
// binary counts the allocations made on the test thread while it renders (the sanitizer
// builds, whose runtimes own the allocator, count nothing and only run the calls).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "bin/soundvet/soundvet.h"
#include "support.h"

#define REALTIME_HOOKS_ALLOCATIONS_ONLY
#include "realtime_hooks.h"

TEST(SoundvetRenderPath, PulledBlocksAllocateNothing) {
    engine::test::TempDir tmp;
    auto text = soundvet::tone_timeline(tmp.path().string());
    ASSERT_TRUE(text);
    auto b = soundvet::build(*text);
    ASSERT_TRUE(b) << b.error();
    const engine::EngineControl control = b->control;
    auto started = soundvet::AvfHost::start_manual(std::move(b->core), 512);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<soundvet::AvfHost>>(started));
    auto host = std::move(std::get<std::unique_ptr<soundvet::AvfHost>>(started));
    ASSERT_TRUE(std::move(control.locate(0)).wait(std::chrono::seconds(10)));
    control.play();
    std::vector<float> left, right;
    left.reserve(512);
    right.reserve(512);
    float peak = 0;
    for (int i = 0; i < 200; ++i) {
        left.clear();
        right.clear();
        t_real_time = true;
        const auto r = host->render_offline_block(i % 3 == 0 ? 144 : 512, left, right);
        t_real_time = false;
        ASSERT_TRUE(r);
        for (const float v : left) peak = std::max(peak, std::fabs(v));
    }
    EXPECT_EQ(g_violations.load(), 0u);
    EXPECT_GT(peak, 0.1f);  // the tone really played
    host.reset();
    control.shutdown(std::chrono::seconds(5));
}
