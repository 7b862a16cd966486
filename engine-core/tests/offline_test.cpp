// The offline renderer on a real engine (tone clips written by write_pcm, sessions written by
// timeline_json), its waiting texts on a manual clock, the report's percentiles, the
// synthetic-session writers and the PCM fixture writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/threads.h"
#include "offline.h"
#include "support.h"

namespace {
// Thread-local, so the count read in a test covers the reading thread alone: what an engine thread
// allocates meanwhile does not enter it. It never goes down; a test takes the difference of two
// readings.
thread_local size_t g_allocations = 0;
}

// The allocation count needs the program's own operator new, which the ThreadSanitizer build
// cannot have: clang links its runtime's into the program, and a second one does not link.
#if defined(__SANITIZE_THREAD__)
#define OFFLINE_COUNTS_ALLOCATIONS 0
#else
// Defined as 0 or 1 rather than left undefined, because the allocation test reads it in an
// ordinary if and skips itself when it is 0.
#define OFFLINE_COUNTS_ALLOCATIONS 1
// The replacements pair malloc with free; GCC sees operator new inlined into callers and
// takes the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    ++g_allocations;
    // malloc(0) may return null, which would be taken here for a lack of memory, so a request for
    // zero bytes becomes one byte. The standard array forms forward to this operator, so their
    // allocations are counted too.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The lane list's stable sort takes its buffer through the nothrow form: it must pair with the
// delete below.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    // A failed allocation still counts, and the caller gets null instead of an exception.
    ++g_allocations;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may pick the sized form when it knows the type, so this one must also end in free,
// the partner of malloc above.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#endif

namespace engine::offline {
namespace {

using namespace std::chrono_literals;
using timeline::Lane;

// The lane hash is derived from the device name, so lanes with distinct names also get distinct
// hashes.
Lane lane(const std::string& device, std::vector<timeline::Clip> clips) {
    return synthetic_lane(device, "h-" + device, std::move(clips));
}

// The two channels of a render, gathered block after block; both are expected to have one sample
// per frame rendered.
struct Stereo {
    std::vector<float> left, right;
};

// Owns the engine and the renderer that drives its core. A test first writes its clips with tone,
// then calls load, then mix or the renderer itself; mix dereferences the renderer and so needs
// load before it.
class Offline : public ::testing::Test {
protected:
    // An engine with `lanes` loaded, its core handed to a renderer.
    OfflineRenderer& load(std::vector<Lane> lanes, int64_t length = 48000) {
        EngineConfig c;
        c.locate_deadline = 250ms;
        c.lanes = 128;
        engine_.emplace(Engine::create(c));
        // The timeline goes in while the engine still has its core. A failed load is recorded as a
        // test failure, but the fixture goes on and returns a renderer all the same.
        auto report = engine_->control.load_timeline(timeline_json(std::move(lanes), length));
        EXPECT_TRUE(report.ok()) << report.error();
        // The core is moved out, so from here on it is reached through the renderer and the one
        // left inside engine_ must not be used. The control side stays with the engine.
        renderer_.emplace(engine_->control, std::move(*engine_->core));
        return *renderer_;
    }
    // A one-second s24le clip of the constant `v`.
    std::string tone(const std::string& name, float v, uint64_t frames = 48000) {
        const std::string path = (dir_ / name).string();
        // The generator ignores its index, so both channels hold `v` throughout. At 48000 frames
        // per second the default length is one second.
        EXPECT_TRUE(write_pcm(path, 2, frames, PcmFormat::S24le, [v](uint64_t) { return v; }).ok());
        return path;
    }
    // Renders start..end and joins the blocks handed to the callback. If the render fails, the
    // failure is recorded, `report` keeps its old content and the samples received so far are
    // returned, so callers check the size before indexing.
    Stereo mix(int64_t start, int64_t end, size_t block, OfflineReport* report = nullptr) {
        Stereo out;
        auto r = renderer_->render_range(start, end, block, [&](std::span<const float> l, std::span<const float> r) {
            out.left.insert(out.left.end(), l.begin(), l.end());
            out.right.insert(out.right.end(), r.begin(), r.end());
        });
        EXPECT_TRUE(r.ok()) << r.error();
        if (r && report) *report = *r;
        return out;
    }
    // The order matters: the service side is shut down while the renderer still exists, then the
    // renderer goes, then the engine whose control it was built on. A test that failed before load
    // has no engine, hence the check.
    void TearDown() override {
        if (engine_) engine_->control.shutdown(5s);
        renderer_.reset();
        engine_.reset();
        // Waits, for 5000 sleeps of 1 ms at most, until no engine thread is counted as live, so
        // that the next test does not start beside threads of this one. Running out of tries is
        // not reported.
        for (int i = 0; i < 5000 && threads::live() != 0; ++i) std::this_thread::sleep_for(1ms);
    }

    // Declared first and so destroyed last: the directory with the clips outlives the engine that
    // reads them.
    test::TempDir dir_;
    std::optional<Engine> engine_;
    std::optional<OfflineRenderer> renderer_;
};

// Renders the same tone with and without latency alignment and compares the two sample by sample.
TEST_F(Offline, OneLaneToneAlignedAndRaw) {
    const std::string path = tone("tone.pcm", 0.5f);
    OfflineRenderer& r = load({lane("CAM", {synthetic_clip(path, 0, 48000, false)})});
    OfflineReport report;
    const Stereo aligned = mix(0, 48000, 512, &report);
    EXPECT_EQ(report.frames, 48000u);
    // 48000 / 512 is 93.75, so there are 93 full blocks and a last one of 384 frames.
    EXPECT_EQ(report.blocks, 94u);
    EXPECT_EQ(report.xruns, 0u);
    EXPECT_EQ(report.waits_timed_out, 0u);
    EXPECT_GE(report.waits, 2u);
    ASSERT_EQ(aligned.left.size(), 48000u);
    // The default master trim of -6 dB, unity channel, centred: no limiting at this level.
    const float expected = 0.5f * static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    // The expected value is 0.5 × 0.5012, about 0.2506. Finding it already at sample 0 shows that
    // alignment removes the leading delay and that nothing fades in.
    EXPECT_NEAR(aligned.left[0], expected, 1e-6);
    EXPECT_NEAR(aligned.right[47000], expected, 1e-6);

    r.align_latency = false;
    const Stereo raw = mix(0, 48000, 512);
    ASSERT_EQ(raw.left.size(), 48000u);
    // Without alignment the mix starts with 144 silent frames, twice the 72 found on the stems in
    // the next test: the mix path adds as much delay again.
    for (size_t i = 0; i < 144; ++i) ASSERT_EQ(raw.left[i], 0.0f) << i;
    // The comparison is exact: alignment may shift the samples but not change them. The step of 97
    // shares no factor with 512, so the probes fall on different offsets within the blocks.
    for (size_t i = 0; i + 144 < 48000; i += 97) ASSERT_EQ(raw.left[i + 144], aligned.left[i]) << i;
}

TEST_F(Offline, StemsCarryTheChannelLimiterDelayOnly) {
    const std::string a = tone("a.pcm", 0.5f), b = tone("b.pcm", 0.25f);
    OfflineRenderer& r = load({lane("A", {synthetic_clip(a, 0, 48000, false)}),
                               lane("B", {synthetic_clip(b, 0, 48000, false)})});
    const auto stems = [&] {
        std::map<uint32_t, std::vector<float>> out;
        size_t calls = 0;
        // The callback receives one lane's block at a time with the lane's id, so the samples are
        // gathered by id. The left channel is enough here.
        auto rep = r.render_stems(0, 4096, 512, [&](uint32_t id, std::span<const float> l, std::span<const float>) {
            out[id].insert(out[id].end(), l.begin(), l.end());
            ++calls;
        });
        EXPECT_TRUE(rep.ok()) << rep.error();
        // 4096 / 512 is 8 blocks, times two lanes.
        EXPECT_EQ(calls, 16u);  // two stems per block
        return out;
    };
    const auto aligned = stems();
    r.align_latency = false;
    const auto raw = stems();
    ASSERT_EQ(aligned.size(), 2u);
    for (const auto& [id, s] : raw) {
        ASSERT_EQ(s.size(), 4096u);
        for (size_t i = 0; i < 72; ++i) ASSERT_EQ(s[i], 0.0f);
        // The first sample after the delay must equal the first aligned one, and the next check
        // excludes zero, since two silent stems would also compare equal.
        EXPECT_EQ(s[72], aligned.at(id)[0]);
        EXPECT_NE(s[72], 0.0f);
    }
    // After the capture is off, the mix is heard again.
    r.align_latency = true;
    const Stereo m = mix(0, 512, 512);
    EXPECT_NE(m.left[0], 0.0f);
}

TEST_F(Offline, RangesAndBlockSizes) {
    const std::string path = tone("t.pcm", 0.5f);
    OfflineRenderer& r = load({lane("CAM", {synthetic_clip(path, 0, 48000, false)})});
    struct Case {
        int64_t start, end;
        size_t block;
        uint64_t blocks;
    };
    // An empty range gives no block; one frame gives one short block; a block size of 0 works as
    // 1, so five frames take five blocks; a range may start before zero, and -300..200 is 500
    // frames, still one block.
    for (const Case c : {Case{100, 100, 512, 0}, Case{0, 1, 512, 1}, Case{0, 5, 0, 5}, Case{0, 8192, 5000, 2},
                         Case{-300, 200, 512, 1}}) {
        OfflineReport rep;
        const Stereo s = mix(c.start, c.end, c.block, &rep);
        EXPECT_EQ(rep.blocks, c.blocks) << c.start << ".." << c.end << " / " << c.block;
        EXPECT_EQ(rep.frames, static_cast<uint64_t>(c.end - c.start));
        EXPECT_EQ(s.left.size(), rep.frames);
        // This holds for the empty range too: a call that renders nothing still does a wait.
        EXPECT_GE(rep.waits, 1u);
    }
    // An end before the start is refused with an error, unlike an end equal to it, which is a
    // valid empty render.
    auto bad = r.render_range(5, 4, 512, [](auto, auto) {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "intervallo rovesciato: 5..4");
}

TEST_F(Offline, NoLanesRendersSilence) {
    OfflineRenderer& r = load({});
    // With no lane to limit it, the answer is the largest uint64_t. Code that computes with the
    // number of ready frames has to cope with that value, as blocks_covered does in the cadence
    // test.
    EXPECT_EQ(*r.wait_ready(1000, 0), std::numeric_limits<uint64_t>::max());
    const Stereo s = mix(0, 1024, 512);
    ASSERT_EQ(s.left.size(), 1024u);
    for (const float v : s.left) ASSERT_EQ(v, 0.0f);
}

TEST_F(Offline, MissingClipFileStopsTheRender) {
    OfflineRenderer& r = load({lane("CAM \"1\"", {synthetic_clip((dir_ / "gone.pcm").string(), 0, 48000, false)})});
    std::string error;
    // The missing file need not show in the first render, because the I/O thread finds it in its
    // own time; one of 50 renders has to report it. The quotes in the device name check that the
    // message escapes them.
    for (int i = 0; i < 50 && error.empty(); ++i) {
        auto rep = r.render_range(0, 4800, 512, [](auto, auto) {});
        if (!rep) error = rep.error();
    }
    EXPECT_EQ(error,
              "la lane \"CAM \\\"1\\\"\" (id 0) e' in errore: Missing. Il thread di I/O non riesce a leggerla e al posto "
              "della sua clip ha messo silenzio: il render offline si ferma invece di consegnarlo come audio");
}

// The pause of the waits moves a manual clock: `step` per pause, once `stop` (the process
// stopped) at the third pause.
struct ManualPauses {
    // The clock and the pause function share this object: the lambda keeps `this`, so the object
    // must stay where it is and outlive the renderer that holds the function.
    clock::ManualClock clock;
    Nanos step{500ms}, stop{0};
    int pauses = 0;
    Pause pause() {
        // The requested duration is ignored and nothing sleeps, so a wait of 120 s passes at once.
        // With `stop` left at zero, the third pause moves no time.
        return [this](Nanos) {
            ++pauses;
            clock.advance(pauses == 3 ? stop : step);
        };
    }
};

TEST_F(Offline, WaitTextsOnAManualClock) {
    // A growing clip that never receives a frame: its lane never holds what a block needs.
    const std::string path = (dir_ / "slow.pcm").string();
    // The empty file and a sidecar in state growing go together: the file exists, so the lane is
    // waiting for frames and not in error.
    test::write_file(path, "");
    test::write_file((dir_ / "slow.json").string(),
                     R"({"schema_version":1,"sample_rate":48000,"channels":2,"format":"s24le","frames_total":null,)"
                     R"("frames_written":0,"state":"growing","error":null,"conform_version":1})");
    auto clip = synthetic_clip(path, 0, 48000, false);
    clip.state = timeline::ClipState::Growing;
    clip.frames_written = 0;
    load({lane("SLOW", {clip})});
    // The first pass has no stop, the second a jump of 60 s. Steps of 500 ms stay under the
    // one-second gap limit and count in full; the jump exceeds it and must show up in the note
    // instead of shortening the timeout.
    for (const Nanos stop : {Nanos(0), Nanos(60s)}) {
        ManualPauses m;
        m.stop = stop;
        // Each pass takes the core from the fixture's renderer to build one on the manual clock.
        // `m` is declared before it and so destroyed after it.
        OfflineRenderer r(engine_->control, std::move(renderer_->core()), &m.clock, m.pause());
        r.wait_timeout = 120s;
        // Asks for 648 frames at position 4800; both numbers come back in the error text.
        auto w = r.wait_ready(648, 4800);
        ASSERT_FALSE(w.ok());
        const std::string note = stop > 0s ? ", piu' 60.0 s col processo fermo che non contano" : "";
        // The lane's status is the reader's (Ok or Growing, as its looks go): not pinned here.
        std::string text = w.error();
        const size_t at = text.find("(stato ");
        ASSERT_NE(at, std::string::npos);
        // Replaces what lies between "(stato ", seven characters long, and the next comma, so the
        // rest of the text can be compared exactly.
        text.replace(at + 7, text.find(',', at) - at - 7, "X");
        EXPECT_EQ(text, "render offline fermo a 4800: la lane \"SLOW\" (id 0) aspetta i suoi campioni da 120.0 s" + note +
                                 " (stato X, non ancora primata, 0 frame pronti su 648). Il thread di I/O non li "
                                 "consegna: volume che non risponde o conform fermo. Il render si ferma invece di "
                                 "consegnare uno stem con un buco")
            << w.error();
        // The core goes back to the fixture, otherwise the next pass would move from an emptied
        // renderer.
        renderer_.emplace(engine_->control, std::move(r.core()));
    }
}

TEST_F(Offline, LocateTextOnAManualClock) {
    load({});
    engine_->control.shutdown(5s);  // no service thread: a locate is never answered
    for (const Nanos stop : {Nanos(0), Nanos(60s)}) {
        ManualPauses m;
        m.stop = stop;
        OfflineRenderer r(engine_->control, std::move(renderer_->core()), &m.clock, m.pause());
        // The start, 7, is the position named in the error. The range is valid and not empty, so
        // the failure comes from the locate alone.
        auto rep = r.render_range(7, 9, 512, [](auto, auto) {});
        ASSERT_FALSE(rep.ok());
        // 0.5 s per look, the stopped look counts only the 1 ms sleep before it.
        const std::string text = stop > 0s ? "il locate a 7 non ha risposto in 10.0 s, piu' 60.0 s col processo fermo "
                                             "che non contano: il thread di servizio del motore e' bloccato"
                                           : "il locate a 7 non ha risposto in 10.0 s: il thread di servizio del "
                                             "motore e' bloccato";
        EXPECT_EQ(rep.error(), text);
        renderer_.emplace(engine_->control, std::move(r.core()));
    }
}

// The callback runs on the rendering thread, so it can read that thread's allocation count between
// blocks.
TEST_F(Offline, BlockPathAllocatesNothingAfterTheFirstCall) {
    if (!OFFLINE_COUNTS_ALLOCATIONS) GTEST_SKIP() << "no allocation count under ThreadSanitizer";
    const std::string path = tone("t.pcm", 0.5f);
    OfflineRenderer& r = load({lane("CAM", {synthetic_clip(path, 0, 48000, false)})});
    // Leaves out the waits for the readers, so the count measures the rendering of blocks and not
    // the waiting.
    r.wait_for_readers = false;
    size_t first = 0, last = 0, calls = 0;
    auto rep = r.render_range(0, 24000, 512, [&](std::span<const float>, std::span<const float>) {
        // The first reading is taken inside the first call, after whatever the setup and the first
        // block allocated. The later 46 blocks must add nothing; the callback itself allocates
        // nothing either.
        if (calls++ == 0) first = g_allocations;
        last = g_allocations;
    });
    ASSERT_TRUE(rep.ok()) << rep.error();
    EXPECT_EQ(calls, 47u);
    EXPECT_EQ(last - first, 0u);
}

TEST(OfflineReport, Percentiles) {
    OfflineReport r;
    EXPECT_EQ(r.percentile_us(0.5), std::nullopt);
    // Bucket n holds times from 2^n up to 2^(n+1) - 1 microseconds: 16, 20 and 31 fall in bucket
    // 4, 700 in bucket 9 (512 to 1023).
    for (const uint64_t us : {16, 20, 31, 700}) r.add_block_us(us);
    EXPECT_EQ(r.block_us_hist[4], 3u);
    EXPECT_EQ(r.block_us_hist[9], 1u);
    EXPECT_EQ(r.max_block_us, 700u);
    // A percentile is the lower bound of its bucket, not a measured time: the median of the four
    // is 16, and 0.99 reaches the last one and gives 512 although the block took 700. With no
    // blocks there is no value at all.
    EXPECT_EQ(r.percentile_us(0.5), 16u);
    EXPECT_EQ(r.percentile_us(0.99), 512u);
    EXPECT_EQ(r.percentile_us(0.0), 16u);
    // A fraction above 1 asks for more blocks than there are, so the answer is the bound of the
    // top bucket.
    EXPECT_EQ(r.percentile_us(2.0), uint64_t{1} << 63);
    // Zero has no logarithm, so it shares bucket 0 with 1.
    r.add_block_us(0);
    r.add_block_us(1);
    EXPECT_EQ(r.block_us_hist[0], 2u);
}

TEST(OfflineReport, WaitCadence) {
    // A full lane ring (192000 frames) at block 512: one look every 374 blocks.
    EXPECT_EQ(blocks_covered(192000, 512, 512), 373u);
    // The unlimited answer of an engine without lanes is capped at the ring size, so it gives the
    // same cadence as a full ring.
    EXPECT_EQ(blocks_covered(std::numeric_limits<uint64_t>::max(), 512, 512), 373u);  // no lane
    EXPECT_EQ(blocks_covered(648, 512, 512), 0u);
    EXPECT_EQ(blocks_covered(1159, 512, 512), 0u);
    // 1160 is 648 + 512, the first amount that covers one further block; 1159 falls one frame
    // short.
    EXPECT_EQ(blocks_covered(1160, 512, 512), 1u);
    EXPECT_EQ(blocks_covered(192000, 1, 1), 191863u);
}

TEST(WaitTally, GapsOverOneSecondCountOnlyThePause) {
    WaitTally t(Nanos(0));
    t.look(Nanos(0), Nanos(0));
    // The gap of 900 ms is within a second, so it counts whole, although the pause asked for was 1
    // ms.
    t.look(Nanos(900ms), 1ms);
    EXPECT_EQ(t.counted(), 900ms);
    // A gap of 61 s counts just its 10 ms pause, giving 910 ms. The note shows elapsed minus
    // counted time: 61.9 - 0.91 is 60.99, printed as 61.0.
    t.look(Nanos(900ms) + 61s, 10ms);
    EXPECT_EQ(t.counted(), 910ms);
    EXPECT_EQ(t.stopped_note(Nanos(900ms) + 61s), ", piu' 61.0 s col processo fermo che non contano");
    WaitTally u(Nanos(0));
    u.look(2s, 0ms);
    EXPECT_EQ(u.stopped_note(2s), ", piu' 2.0 s col processo fermo che non contano");
    // Here the uncounted time is exactly one second, and no note is written.
    EXPECT_EQ(u.stopped_note(Nanos(1s)), "");
}

// Pins field order, nulls and spacing of the generated session. A change in the writer that keeps
// the JSON equivalent still fails here.
TEST(Synthetic, BenchSessionIsTheDocumentByteForByte) {
    const std::string doc =
        timeline_json({synthetic_lane("BENCH00", "bench-0", {synthetic_clip("DIR/lane00_000.pcm", 0, 48000, false)})},
                      48000);
    EXPECT_EQ(doc,
              R"({"schema_version":1,"generation":"mixrun","sample_rate":48000,"lane0_samples":0,"length_samples":48000,)"
              R"("lanes":[{"device_id":"BENCH00","role":"cam","kind":"audio","enabled":true,"group":null,"lane_hash":"bench-0",)"
              R"("clips":[{"clip_name":"lane00_000.pcm","path":"DIR/lane00_000.pcm","source_path":null,"start_sample":0,)"
              R"("src_offset_sample":0,"length_samples":48000,"channels":2,"format":"s24le","state":"ready","frames_written":48000,)"
              R"("fps":null,"rotation_deg":0,"proxy_path":null,"proxy_kind":null,"rotation_delta_deg":0}],"envelopes":[]}],)"
              R"("bed_lane":null,"skipped":[],"drops_samples":[],"beats_samples":null,"grid":{"state":"ready","detail":null}})");
    auto back = timeline::load_json(doc);
    ASSERT_TRUE(back.ok());
    // Loading and writing again must give the same bytes, so the loader drops no field of this
    // session and the two writers agree on the format.
    EXPECT_EQ(timeline::to_json(*back), doc);
    EXPECT_EQ(timeline_json({}, 0).find(R"("lanes":[],)") != std::string::npos, true);
}

TEST(Synthetic, NamesDecimalsAndEnvelopes) {
    struct Case {
        std::string path, name, shown;
    };
    // The name is the last path component: a trailing slash is ignored, while ".." and an empty
    // path give an empty name. The path itself is kept unchanged.
    for (const Case& c : std::vector<Case>{{"/a/b/tone.pcm", "tone.pcm", "/a/b/tone.pcm"},
                                           {"tone.pcm", "tone.pcm", "tone.pcm"},
                                           {"a/b/..", "", "a/b/.."},
                                           {"a/b/", "b", "a/b/"},
                                           {"", "", ""},
                                           // Bytes that are not UTF-8 stay as they are, through the
                                           // timeline's JSON and back.
                                           {"d/x\xff\xe2\x82.pcm", "x\xff\xe2\x82.pcm", "d/x\xff\xe2\x82.pcm"}}) {
        const timeline::Clip k = synthetic_clip(c.path, 5, 10, true);
        EXPECT_EQ(k.clip_name, c.name) << c.path;
        EXPECT_EQ(k.path, c.shown);
        EXPECT_EQ(k.format, timeline::ClipFormat::F32le);
        const auto back = timeline::load_json(timeline_json({lane("E", {k})}, 48000));
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(back->lanes[0].clips[0].path, c.path);
    }
    EXPECT_NE(timeline_json({lane("E", {synthetic_clip("d/x\xff.pcm", 0, 1, true)})}, 1).find(R"("d/x\udcff.pcm")"),
              std::string::npos);
    EXPECT_EQ(decimal_i64(-5), "\"-5\"");
    EXPECT_EQ(decimal_i64(0), "\"0\"");
    // The smallest value is the edge case, because its positive counterpart does not fit in
    // int64_t.
    EXPECT_EQ(decimal_i64(std::numeric_limits<int64_t>::min()), "\"-9223372036854775808\"");

    Lane l = lane("E", {});
    // JSON has no NaN, so the writer puts null for that value, and the loader then refuses the
    // document.
    l.envelopes.push_back({timeline::EnvKind::Swell, {{0, std::nanf("")}, {48000, 0.5f}}});
    const std::string doc = timeline_json({l}, 48000);
    EXPECT_NE(doc.find(R"("points":[[0,null],[48000,0.5]])"), std::string::npos) << doc;
    EXPECT_FALSE(timeline::load_json(doc).ok());
}

TEST(WritePcm, SamplesSidecarAndFailures) {
    test::TempDir dir;
    // The index counts frames, not single samples: both channels of a frame get the same value,
    // 0.5 on even frames and -1.2 on odd ones.
    const auto gen = [](uint64_t j) { return j % 2 == 0 ? 0.5f : -1.2f; };
    // Over 1 MiB of s24le: several chunks and buffer flushes.
    const uint64_t frames = 200000;
    ASSERT_TRUE(write_pcm((dir / "tone.pcm").string(), 2, frames, PcmFormat::S24le, gen).ok());
    ASSERT_TRUE(write_pcm((dir / "f.raw").string(), 2, 3, PcmFormat::F32le, gen).ok());
    // Two channels of three bytes make 6 bytes per frame, 1.2 million bytes in all.
    EXPECT_EQ(std::filesystem::file_size(dir / "tone.pcm"), frames * 6);
    EXPECT_EQ(test::read_file(dir / "tone.json"),
              "{\"schema_version\":1,\"sample_rate\":48000,\"channels\":2,\"format\":\"s24le\",\n"
              "\"frames_total\":200000,\"frames_written\":200000,\"state\":\"ready\",\"error\":null,\n"
              "\"source\":{\"rel_path\":\"tone\",\"mtime\":1.0,\"size\":1},\"conform_version\":1}");
    const std::string bytes = test::read_file(dir / "tone.pcm");
    // Little-endian: 0.5 is 0x400000, and -1.2 is clamped to -8388607, or 0x800001. Each value
    // appears twice, once per channel. The length is passed because the text contains zero bytes.
    EXPECT_EQ(bytes.substr(0, 12), std::string("\x00\x00\x40\x00\x00\x40\x01\x00\x80\x01\x00\x80", 12));
    EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\x01\x00\x80", 3));

    // A separate Python reader decodes the files, so the writer is not checked by its own code.
    // Each request gives path, sample format and number of frames. The s24le clip comes back
    // clamped, while the float one keeps -1.2.
    const auto lines = test::oracle_lines(
        "pcm_readback.py", (dir / "tone.pcm").string() + " PCM_24 4\n" + (dir / "f.raw").string() + " FLOAT 3\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0.5 -0.99999988079071045 0.5 -0.99999988079071045");
    EXPECT_EQ(lines[1], "0.5 -1.2000000476837158 0.5");

    auto missing = write_pcm((dir / "no" / "x.pcm").string(), 2, 1, PcmFormat::F32le, gen);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "non riesco a scrivere " + (dir / "no" / "x.pcm").string() + ": cartella " +
                                   (dir / "no").string() + ": No such file or directory");
    // A full disk (a device of our own that answers every write so): the clip is written in
    // place and fails naming it; no sidecar says it is complete, and the earlier one stays.
    const std::string full = (dir / "full").string();
    // Creating a device node needs privileges. Where mknod fails, this part is skipped and the
    // directory listing below expects no such entries.
    if (::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0) {
        test::write_file(dir / "full.json", "earlier");
        auto failed = write_pcm(full, 2, 100000, PcmFormat::F32le, gen);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "non riesco a scrivere " + full + ": No space left on device");
        EXPECT_EQ(test::read_file(dir / "full.json"), "earlier");
        struct stat st{};
        // lstat confirms that the path is still the device, neither removed nor replaced by a
        // regular file after the failed write.
        ASSERT_EQ(::lstat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // The full listing also shows that no temporary file is left and that the failed write into a
    // missing folder created nothing.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    const bool device = std::filesystem::exists(full);
    std::vector<std::string> expected{"f.json", "f.raw", "tone.json", "tone.pcm"};
    // Position 2 keeps the list sorted: "f." comes before "fu", and "full" before "full.json".
    if (device) expected.insert(expected.begin() + 2, {"full", "full.json"});
    EXPECT_EQ(names, expected);
    // An interrupt stops the writing: nothing is left.
    std::atomic<bool> stop{true};
    auto stopped = write_pcm((dir / "stopped.pcm").string(), 2, 100000, PcmFormat::F32le, gen, &stop);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "scrittura di " + (dir / "stopped.pcm").string() + " interrotta");
    EXPECT_FALSE(std::filesystem::exists(dir / "stopped.pcm"));
}

TEST(WritePcm, Quantisation) {
    struct Case {
        float v;
        int32_t q;
    };
    // Values beyond full scale, infinities included, clamp to ±8388607, so -8388608 is never
    // expected. NaN becomes 0, as converting it to an integer is undefined. In the last case the
    // exact product with 8388607 is about 5465957.35: scaling in double by that factor and
    // rounding would give 5465957 and fail.
    for (const Case c : {Case{1.0f, 8388607}, Case{1.5f, 8388607}, Case{-1.5f, -8388607}, Case{0.5f, 4194304},
                         Case{std::nanf(""), 0}, Case{INFINITY, 8388607}, Case{-INFINITY, -8388607},
                         Case{0.6515929698944092f, 5465958}}) {
        EXPECT_EQ(s24_of(c.v), c.q) << c.v;
    }
}

}  // namespace
}  // namespace engine::offline
