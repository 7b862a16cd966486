// Spectrum metering: the band table, the analyser against numpy, the meter thread's ticks and
// the frame's reading protocol.
#include "engine/meter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <sstream>
#include <thread>

#include "engine/threads.h"
#include "support.h"

namespace engine::meter {
namespace {

std::vector<float> sine(double bin, double amplitude, size_t n = Analyzer::kSize) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * bin * static_cast<double>(i) / 2048));
    return v;
}

TEST(Meter, BandTable) {
    Analyzer a;
    const std::pair<size_t, std::pair<uint16_t, uint16_t>> rows[] = {
        {0, {1, 1}}, {7, {1, 2}}, {20, {7, 8}}, {36, {41, 46}}, {48, {151, 169}}, {63, {766, 853}}};
    for (const auto& [band, bins] : rows) EXPECT_EQ(a.bands()[band], bins) << band;
    EXPECT_EQ(band_range_hz(63).second, 20000.0f);
    EXPECT_EQ(band_range_hz(64), (std::pair{20000.0f, 20000.0f}));
    EXPECT_EQ(band_range_hz(0).first, 20.0f);
}

TEST(Meter, SpectraAgreeWithNumpyWithinOneStep) {
    Analyzer a;
    std::mt19937 rng(4);
    std::vector<std::vector<float>> blocks = {sine(100, 0.5), sine(3.3, 0.01),
                                              std::vector<float>(2048, 0.0f)};
    for (int i = 0; i < 4; ++i) {
        std::vector<float> v(2048);
        for (float& x : v) x = std::uniform_real_distribution<float>(-0.3f, 0.3f)(rng) * (i + 1) / 4;
        blocks.push_back(v);
    }
    std::string input;
    std::vector<std::array<uint8_t, 64>> ours;
    for (const auto& b : blocks) {
        for (float x : b) input += fmt::format("{} ", x);
        input += "\n";
        ours.push_back(a.analyze(b));
    }
    const std::vector<std::string> ref = test::oracle_lines("meter_oracle.py", input);
    ASSERT_EQ(ref.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        std::istringstream s(ref[i]);
        for (size_t b = 0; b < 64; ++b) {
            int want;
            ASSERT_TRUE(s >> want);
            EXPECT_LE(std::abs(int{ours[i][b]} - want), 1) << "block " << i << " band " << b;
        }
    }
    // A full-scale sine on a bin centre reads 255 in every band holding that bin; silence and
    // -100 dBFS read 0; only the last 2048 samples count.
    for (size_t b = 0; b < 64; ++b) {
        const auto [first, last] = a.bands()[b];
        const auto bytes = a.analyze(sine((first + last) / 2, 1.0));
        EXPECT_EQ(bytes[b], 255) << b;
    }
    EXPECT_EQ(a.analyze(sine(200, 1e-5)), (std::array<uint8_t, 64>{}));
    std::vector<float> tail = sine(200, 1.0, 4096);
    std::fill(tail.begin() + 2048, tail.end(), 0.0f);
    EXPECT_EQ(a.analyze(tail), (std::array<uint8_t, 64>{}));
}

struct Taps {
    Taps() {
        auto [mp, mc] = meter_tap(48000);
        auto [fp, fc] = meter_tap(1000);  // asked below the floor: 2048
        master.emplace(std::move(mp));
        focus.emplace(std::move(fp));
        frame = std::make_shared<MeterFrame>(0);
        state.emplace(std::move(mc), FocusInput{std::move(fc), cell}, nullptr, frame);
    }
    void feed(TapProducer& p, size_t n, float amp = 0.5f) {
        const std::vector<float> s = sine(64, amp, n);
        p.push(s);
    }
    std::shared_ptr<std::atomic<int32_t>> cell = std::make_shared<std::atomic<int32_t>>(-2);
    std::optional<TapProducer> master, focus;
    std::shared_ptr<MeterFrame> frame;
    std::optional<MeterState> state;
};

TEST(Meter, TicksPublishMasterAndFocusSpectra) {
    Taps t;
    t.feed(*t.master, 1000);
    t.state->tick();
    MeterSnapshot m = t.frame->read();
    EXPECT_EQ(m.fft_seq, 0u);  // fewer than 2048 samples so far
    EXPECT_EQ(m.seq, 1u);
    EXPECT_FALSE(m.focus);
    t.feed(*t.master, 1100);
    t.state->tick();
    m = t.frame->read();
    EXPECT_EQ(m.fft_seq, 1u);
    EXPECT_GT(m.master_spectrum[40], 200);
    t.state->tick();  // no audio: the history is analysed again all the same
    EXPECT_EQ(t.frame->read().fft_seq, 2u);

    // The focus: a change clears; samples show once 2048 arrived; two idle ticks zero it.
    t.cell->store(3);
    t.feed(*t.focus, 2048);  // drained in the tick that sees the change: discarded
    t.state->tick();
    m = t.frame->read();
    ASSERT_TRUE(m.focus);
    EXPECT_EQ(m.focus->first, 3);
    EXPECT_EQ(m.focus->second, (std::array<uint8_t, 64>{}));
    t.feed(*t.focus, 2048);
    t.state->tick();
    EXPECT_GT(t.frame->read().focus->second[40], 200);
    t.state->tick();  // first idle tick keeps it
    EXPECT_GT(t.frame->read().focus->second[40], 200);
    t.state->tick();  // the second zeroes it, still under lane 3
    m = t.frame->read();
    EXPECT_EQ(m.focus->first, 3);
    EXPECT_EQ(m.focus->second, (std::array<uint8_t, 64>{}));
    t.cell->store(-2);
    t.state->tick();
    EXPECT_FALSE(t.frame->read().focus);
    // A tap asked below 2048 holds 2048; a full tap drops the rest.
    EXPECT_EQ(t.focus->push(std::vector<float>(5000, 1.0f)), 2048u);
    EXPECT_EQ(t.focus->push(std::vector<float>(5, 1.0f)), 0u);
}

// A reader that finds the writer busy 8 times running (a writer preempted mid-write) returns
// its last copy as it is, which may mix two writes; otherwise every copy is one whole write.
// A broken protocol would tear a large share of the reads.
TEST(Meter, ReadsAgainstAWriterAreWholeWrites) {
    auto frame = std::make_shared<MeterFrame>(4);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::array<uint8_t, 64> spectrum;
        // A write every 20 us or more, as the meter thread writes every 50 ms.
        for (uint32_t k = 0; k < 2000; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            spectrum.fill(static_cast<uint8_t>(k));
            const std::pair<uint32_t, LaneMeter> lanes[] = {{k, {float(k), float(k), 0, 0}}};
            frame->write({lanes, {float(k), 0, 0, 0}, &spectrum, std::pair{int32_t(k % 100), spectrum}});
        }
        done.store(true);
    });
    size_t reads = 0, torn = 0;
    while (!done.load()) {
        const MeterSnapshot m = frame->read();
        if (m.lane_ids.empty()) continue;
        const uint32_t k = m.lane_ids[0];
        const bool whole = m.lane_levels[0].peak_left == float(k) && m.master.peak_left == float(k) &&
                           m.master_spectrum[63] == uint8_t(k) && m.focus &&
                           m.focus->first == int32_t(k % 100) && m.focus->second[0] == uint8_t(k) &&
                           m.fft_seq == k + 1 && m.seq == k + 1;
        ++reads;
        torn += !whole;
    }
    writer.join();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // (Under the sanitizers the writer is slowed and preempted so often that the reader's
    // last-copy fallback is common; there the test only lets them watch for races.)
    EXPECT_LT(torn * 100, reads + 100) << torn << " of " << reads;
#else
    (void)torn;
#endif
    const MeterSnapshot last = frame->read();
    EXPECT_EQ(last.seq, 2000u);
    EXPECT_EQ(last.fft_seq, 2000u);
    EXPECT_EQ(frame->read_raw(), last);
}

TEST(Meter, ThreadStartsStopsAndReportsAFailedStart) {
    auto frame = std::make_shared<MeterFrame>(0);
    auto [p, c] = meter_tap(48000);
    p.push(std::vector<float>(4096, 0.25f));
    MeterThread t =
        MeterThread::spawn(std::move(c), std::nullopt, nullptr, frame, std::chrono::milliseconds(1));
    for (int i = 0; i < 20000 && frame->read().fft_seq == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(frame->read().fft_seq, 0u);
    t.stop();
    EXPECT_FALSE(t.running());
    test::LogCapture log;
    threads::fail_next_starts(1, EAGAIN);
    auto [p2, c2] = meter_tap(48000);
    MeterThread dead =
        MeterThread::spawn(std::move(c2), std::nullopt, nullptr, std::make_shared<MeterFrame>(0));
    EXPECT_FALSE(dead.running());
    EXPECT_EQ(log.count("[engine-meter] thread non avviato: "), 1u);
}

}  // namespace
}  // namespace engine::meter
