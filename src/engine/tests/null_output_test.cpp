/*
 * Exercises the null audio system, which stands in for a device. A Recorder supplies the render
 * block and notes each call, make builds an output around it, and the tests start, pull and stop
 * that output. With manual pacing the test passes frame counts and ticks itself; with paced output
 * the calls come on their own and the test polls the counters. The last test covers device
 * properties, listener tokens and failures switched on by request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/output/null_output.h"

using namespace engine;
using namespace engine::output;
using namespace std::chrono_literals;

namespace {

// A block that writes the call number into every sample and notes the timestamps.
struct Recorder {
    // Atomic because a paced output runs the block while the test thread reads these.
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> last_ticks{0};
    std::atomic<uint32_t> last_frames{0};
    std::atomic<bool> monotonic{true};
    RenderBlock block() {
        // Captures this, so the Recorder must outlive the output; the tests declare it first for
        // that reason.
        return [this](bool*, const Timestamp& t, uint32_t frames, std::span<AudioBuffer> b) {
            // Numbering starts at 1, so rendered samples differ from silence.
            const uint64_t n = calls.fetch_add(1) + 1;
            // A repeated timestamp also counts as a failure. The stored value starts at 0, so the
            // first one must be above that.
            if (t.host_ticks <= last_ticks.load()) monotonic = false;
            last_ticks = t.host_ticks;
            last_frames = frames;
            for (auto& buf : b)
                for (size_t i = 0; i < buf.bytes / sizeof(float); ++i) buf.data[i] = static_cast<float>(n);
            return 0;
        };
    }
};

// Gives null when the build fails. Otherwise ownership moves to a pointer of the concrete type,
// which the tests need for pull, recent and calls.
std::unique_ptr<NullOutput> make(NullAudioSystem& sys, RenderBlock block) {
    auto built = sys.make_output(Format{}, std::move(block));
    auto* out = std::get_if<std::unique_ptr<AudioOutput>>(&built);
    if (!out) return nullptr;
    return std::unique_ptr<NullOutput>(static_cast<NullOutput*>(out->release()));
}

// Polls for about five seconds at least, then asks once more for the answer, so the condition must
// stay true once reached.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 5000 && !f(); ++i) std::this_thread::sleep_for(1ms);
    return f();
}

}  // namespace

TEST(NullOutput, ManualPullsPlayWhatTheBlockRendersAndKeepIt) {
    NullAudioSystem sys(Pacing::Manual);
    Recorder rec;
    auto out = make(sys, rec.block());
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->pull(256, 10));  // not started
    // start returns an error if there is one, so false means success.
    ASSERT_FALSE(out->start());
    EXPECT_TRUE(out->pull(256, 10));
    EXPECT_TRUE(out->pull(128, 20));
    EXPECT_EQ(rec.last_ticks.load(), 20u);
    EXPECT_EQ(out->frames_played(), 384u);
    // 130 frames reach past the 128 of the second pull into the last 2 of the first. At two
    // samples a frame that is 260 samples, and the second pull begins at index 4.
    const auto tail = out->recent(130);
    ASSERT_EQ(tail.size(), 260u);
    EXPECT_EQ(tail[0], 1.0f);  // two frames of the first call, then the second's
    EXPECT_EQ(tail[3], 1.0f);
    EXPECT_EQ(tail[4], 2.0f);
    out->stop();
    EXPECT_FALSE(out->pull(256, 30));
}

TEST(NullOutput, PacedOutputCallsAtTheDevicePeriodUntilStopped) {
    NullAudioSystem sys(Pacing::Paced);
    // Set before the output is built, as the default is 512 frames.
    sys.change_buffer_size(1, 256);
    Recorder rec;
    auto out = make(sys, rec.block());
    ASSERT_FALSE(out->start());
    ASSERT_TRUE(eventually([&] { return rec.calls.load() >= 10; }));
    // The call counter rises before the frame count is stored, but at ten calls the earlier ones
    // have already stored theirs.
    EXPECT_EQ(rec.last_frames.load(), 256u);
    EXPECT_TRUE(rec.monotonic.load());
    out->stop();
    const uint64_t after = rec.calls.load();
    // 256 frames at 48 kHz last about 5.3 ms, so a thread still running would call again within
    // this time.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec.calls.load(), after);  // nothing after stop returned
    EXPECT_EQ(out->calls(), after);
}

TEST(NullAudioSystem, DevicesListenersAndFailures) {
    NullAudioSystem sys(Pacing::Manual);
    EXPECT_EQ(sys.default_output_device(), 1u);
    EXPECT_EQ(sys.buffer_frame_size(1), 512u);
    EXPECT_EQ(sys.nominal_sample_rate(1), 48000.0);
    EXPECT_FALSE(sys.buffer_frame_size(9));

    int defaults = 0, sizes = 0, configs = 0;
    // The tokens are kept in variables because dropping one ends its notices.
    auto t1 = sys.add_listener(std::nullopt, Property::DefaultOutputDevice, [&] { ++defaults; });
    auto t2 = sys.add_listener(1, Property::BufferFrameSize, [&] { ++sizes; });
    auto t3 = sys.observe_configuration_change([&] { ++configs; });
    EXPECT_TRUE(sys.set_buffer_frame_size(1, 256));
    EXPECT_TRUE(sys.set_buffer_frame_size(1, 256));  // unchanged: no notice
    sys.change_buffer_size(2, 128);                  // no such device
    sys.set_default_device(2);
    // Repeating the same default gives no second notice, hence one in total.
    sys.set_default_device(2);
    sys.fire_configuration_change();
    EXPECT_EQ(sys.buffer_frame_size(1), 256u);
    EXPECT_EQ(defaults, 1);
    EXPECT_EQ(sizes, 1);
    EXPECT_EQ(configs, 1);
    t1.reset();
    sys.set_default_device(1);
    EXPECT_EQ(defaults, 1);  // a dropped token is never called again

    sys.refuse_listeners(true);
    EXPECT_FALSE(sys.add_listener(std::nullopt, Property::DefaultOutputDevice, [] {}));
    sys.refuse_size_read(true);
    EXPECT_FALSE(sys.buffer_frame_size(1));
    sys.refuse_size_set(true);
    EXPECT_FALSE(sys.set_buffer_frame_size(1, 512));

    Recorder rec;
    // Applies to the next build only: the later one succeeds, and outputs_made counts just that
    // one.
    sys.fail_build(BuildStep::Node);
    auto failed = sys.make_output(Format{}, rec.block());
    ASSERT_TRUE(std::holds_alternative<BuildError>(failed));
    EXPECT_EQ(std::get<BuildError>(failed).step, BuildStep::Node);
    // One start is refused, then the same output starts normally.
    sys.fail_starts(1);
    auto out = make(sys, rec.block());
    EXPECT_EQ(out->start(), "null output: start refused");
    EXPECT_FALSE(out->start());
    EXPECT_EQ(sys.outputs_made(), 1);
    EXPECT_EQ(sys.last_output(), out.get());
    // Destroying the output also clears the system's pointer to it, so last_output doesn't dangle.
    out.reset();
    EXPECT_EQ(sys.last_output(), nullptr);
    // With no default device there is nothing to build on, so this is a build error too.
    sys.set_default_device(std::nullopt);
    EXPECT_TRUE(std::holds_alternative<BuildError>(sys.make_output(Format{}, rec.block())));
}
