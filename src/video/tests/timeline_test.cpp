// The video timeline: adoption from engine timeline texts, sources and lane keys, clip
// lookups, the program shot and its zoom ramp, the zoom and playback stores.
#include "video/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "video/wake.h"

namespace video::timeline {
namespace {

// Wraps ready-made lane texts, separated by commas, in an otherwise fixed document; only the
// generation and the lanes vary.
std::string doc(std::string_view generation, std::string_view lanes) {
    return std::string(R"({"schema_version":1,"generation":")") + std::string(generation) +
           R"(","sample_rate":48000,"lane0_samples":0,"length_samples":480000,"grid":{"state":"ready"},"lanes":[)" +
           std::string(lanes) + "]}";
}

// The text in extra is pasted between lane_hash and clips, so it must bring its own leading comma
// and no trailing one.
std::string lane(std::string_view device, std::string_view kind, std::string_view clips,
                 std::string_view extra = "") {
    return std::string(R"({"device_id":")") + std::string(device) + R"(","role":"cam","kind":")" + std::string(kind) +
           R"(","enabled":true,"lane_hash":"h")" + std::string(extra) + R"(,"clips":[)" + std::string(clips) + "]}";
}

// The clip of the engine core's own tests: frames 100..200 of a 25 fps grid showing source
// frames from 10 on.
constexpr std::string_view kClockClip =
    R"({"clip_name":"c1.mov","path":"/m/c1.mov","start_sample":192000,"length_samples":192000,)"
    R"("src_offset_sample":19200,"clipclock":{"version":1,"frame_rate":{"numerator":"25","denominator":"1"},)"
    R"("out_f0":"100","out_f1":"200","source_in_frame":"10"}})";
// No clipclock, so positions in this clip map sample by sample and its seek targets are in
// seconds.
constexpr std::string_view kPlainClip =
    R"({"clip_name":"c2.mov","path":"/p/c2.MOV","start_sample":0,"length_samples":96000,"src_offset_sample":4800})";

// EXPECT only records the failure; if the text was refused, or the previous timeline was kept,
// std::get then throws and ends the test.
Adopted adopted(const std::variant<AdoptOutcome, std::string>& r) {
    EXPECT_EQ(r.index(), 0u) << (r.index() == 1 ? std::get<1>(r) : "");
    return std::get<Adopted>(std::get<0>(r));
}

// Adoption has three outcomes: publish, keep the previous timeline, or refuse with an error text.
// The audio lane is dropped without leaving a gap in the order, while camC counts as a lane
// although it has no clips.
TEST(WallAdopt, VideoLanesKeptInOrderAndRefusalsKeepTheTimeline) {
    clear();
    const std::string three = doc("g1", lane("camA", "video", kClockClip) + "," + lane("mic", "audio", "") + "," +
                                             lane("camB", "video", kPlainClip, R"(,"mapping_view_hash":"abc")") +
                                             "," + lane("camC", "video", ""));
    const Adopted a = adopted(adopt_json(three));
    EXPECT_EQ(a.generation, "g1");
    EXPECT_EQ(a.lanes, 3u);
    auto t = timeline();
    ASSERT_EQ(t->lanes.size(), 3u);
    EXPECT_EQ(t->lanes[0].device_id(), "camA");
    EXPECT_EQ(t->lanes[1].device_id(), "camB");
    // The lookup returns a pointer into the snapshot's own vector, so it is good only as long as
    // the snapshot is held.
    EXPECT_EQ(t->lane("camB"), &t->lanes[1]);
    EXPECT_EQ(t->lane("mic"), nullptr);
    // Keys from the Python transcription of the hash.
    EXPECT_EQ(t->lanes[0].key(), "v1-9b31aaf77995eb8c");
    // camC has no clips, so this is the key of an empty clip list, the same that PythonVectors
    // expects.
    EXPECT_EQ(t->lanes[2].key(), "v1-cbf29ce484222325");
    // The first 19 characters are "v1-" and 16 hex digits; a lane with a mapping_view_hash gets
    // this suffix behind them.
    EXPECT_EQ(t->lanes[1].key().substr(19), ":view:3:abc");

    // No video lanes: the three stay.
    auto kept = adopt_json(doc("g2", lane("mic", "audio", "")));
    ASSERT_EQ(kept.index(), 0u);
    const auto& k = std::get<KeptPrevious>(std::get<0>(kept));
    // The generation reported is that of the document just read, while the published timeline
    // still belongs to g1.
    EXPECT_EQ(k.generation, "g2");
    EXPECT_EQ(k.kept, 3u);
    // Compares the pointers: readers must still get the very same snapshot, not an equal copy.
    EXPECT_EQ(timeline(), t);

    // A refused text: the engine's error text, the timeline unchanged.
    auto bad = adopt_json(R"({"schema_version":2})");
    ASSERT_EQ(bad.index(), 1u);
    EXPECT_FALSE(std::get<1>(bad).empty());
    EXPECT_EQ(timeline(), t);

    // On an empty timeline, a document without video publishes and reports 0 lanes.
    clear();
    // Keeping the previous lanes applies only when there are some. With none, the new document is
    // published even without video, so its generation becomes visible.
    EXPECT_EQ(adopted(adopt_json(doc("g3", lane("mic", "audio", "")))).lanes, 0u);
    EXPECT_EQ(timeline()->generation, "g3");
}

TEST(WallAdopt, DoesNotWakeTheRenderThread) {
    // The wake count is shared by the whole process, so tests compare it with an earlier reading
    // and never with a fixed number.
    const uint64_t before = render_loop::wake_count();
    adopt_json(doc("g4", lane("camA", "video", kPlainClip)));
    EXPECT_EQ(render_loop::wake_count(), before);
}

// No value means that the clip has no video to show. Extensions are compared without regard to
// case and as a whole, so .WAV is audio but .wavx is not. A source_path wins over path, even when
// path ends in .wav.
TEST(WallSourceOf, ExtensionOfTheLastComponent) {
    struct Case {
        std::string path;
        std::optional<std::string> source_path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/m/a.WAV", std::nullopt, std::nullopt},
        {"/m/a.pcm", std::nullopt, std::nullopt},
        {"/m/a.mov", std::nullopt, "/m/a.mov"},
        {"/m/noext", std::nullopt, "/m/noext"},
        {"/m/.wav", std::nullopt, "/m/.wav"},           // a dot-file has no extension
        {"/m/a.wav/", std::nullopt, std::nullopt},      // trailing slash ignored
        {"/m.wav/clip", std::nullopt, "/m.wav/clip"},   // only the last component counts
        {"/m/a.wavx", std::nullopt, "/m/a.wavx"},
        {"/m/a.wav", "/src/a.mov", "/src/a.mov"},
    };
    for (const Case& c : cases) {
        engine::timeline::Clip clip;
        clip.path = c.path;
        clip.source_path = c.source_path;
        EXPECT_EQ(source_of(clip), c.want) << c.path;
    }
}

// The keys must agree with the Python side to the last digit. Clip a holds the same values as
// kClockClip, which is why its key equals the one camA gets through adoption; b sets fields that a
// leaves at their defaults, and the last check covers a list of two.
TEST(WallLaneKey, PythonVectors) {
    EXPECT_EQ(video_lane_key({}), "v1-cbf29ce484222325");
    VideoClip a;
    a.source = "/m/c1.mov";
    a.start_sample = 192000;
    a.src_offset_sample = 19200;
    a.length_samples = 192000;
    a.clipclock = engine::Clipclock{1, {25, 1}, 100, 200, 10};
    VideoClip b;
    b.source = "/m/c2.mov";
    b.proxy_path = "/p/c2.mp4";
    b.length_samples = 96000;
    b.rotation_deg = 90;
    b.rotation_delta_deg = -90;
    b.proxy_kind = engine::timeline::ProxyKind::Generated;
    b.fps = 29.97;
    EXPECT_EQ(video_lane_key({a}), "v1-9b31aaf77995eb8c");
    EXPECT_EQ(video_lane_key({a, b}), "v1-d977eb8a765f781d");
}

// Results are pairs of clip index and source sample. Clips are half-open: the plain one covers 0
// to 95999, and 96000 is already outside.
TEST(WallLane, ClipBoundariesAndSeekTargets) {
    clear();
    adopt_json(doc("g", lane("camA", "video", kClockClip) + "," + lane("camB", "video", kPlainClip)));
    auto t = timeline();
    const VideoLane& clock = *t->lane("camA");
    const VideoLane& plain = *t->lane("camB");

    EXPECT_EQ(plain.active_clip_at(0), (std::pair<size_t, int64_t>{0, 4800}));
    EXPECT_EQ(plain.active_clip_at(95999), (std::pair<size_t, int64_t>{0, 4800 + 95999}));
    EXPECT_FALSE(plain.active_clip_at(96000));
    EXPECT_FALSE(plain.active_clip_at(-1));
    // For p = 12345 the source sample is 4800 + 12345 = 17145. It is carried as 17145 / 48000 =
    // 0.3571875 s and must come back as exactly 17145, which needs rounding and not truncation.
    for (int64_t p : {0, 1, 12345, 95999}) {
        auto s = plain.seek_target_at(p);
        ASSERT_TRUE(s);
        ASSERT_TRUE(std::holds_alternative<Seconds>(s->second.target));
        EXPECT_EQ(s->second.samples(), 4800 + p);  // the seconds round trip
    }

    // Clipclock: output frame 100 (sample 192000) shows source frame 10 (sample 19200).
    EXPECT_EQ(clock.active_clip_at(192000), (std::pair<size_t, int64_t>{0, 19200}));
    // At 25 fps and 48000 Hz a frame is 1920 samples. All positions inside an output frame give
    // the first sample of its source frame, so 1919 samples on is still 19200, and one more moves
    // to source frame 11, sample 21120.
    EXPECT_EQ(clock.active_clip_at(192000 + 1919), (std::pair<size_t, int64_t>{0, 19200}));
    EXPECT_EQ(clock.active_clip_at(192000 + 1920), (std::pair<size_t, int64_t>{0, 21120}));
    // 384000 is output frame 200, the exclusive end out_f1.
    EXPECT_FALSE(clock.active_clip_at(384000));
    // Five frames on is output frame 105, so source frame 10 + 5 = 15. A clipclock clip yields a
    // frame target, not seconds, which keeps the index exact.
    auto s = clock.seek_target_at(192000 + 1920 * 5);
    ASSERT_TRUE(s);
    const auto& f = std::get<engine::SourceFrame>(s->second.target);
    EXPECT_EQ(f.index, 15);
    EXPECT_EQ(s->second.samples(), 15 * 1920);
}

// Half a sample rounds away from zero on both sides. The huge values must be clamped before the
// conversion, because casting a double outside the int64_t range is undefined in C++.
TEST(WallSeekTarget, SecondsRoundHalfAwayAndSaturate) {
    EXPECT_EQ(VideoSeekTarget{Seconds{0.5 / 48000}}.samples(), 1);
    EXPECT_EQ(VideoSeekTarget{Seconds{-0.5 / 48000}}.samples(), -1);
    EXPECT_EQ(VideoSeekTarget{Seconds{1e300}}.samples(), INT64_MAX);
    EXPECT_EQ(VideoSeekTarget{Seconds{-1e300}}.samples(), INT64_MIN);
}

// Two touching shots of one second each: A holds its zoom at 1 and B runs from 1 to 2. Sample
// 48000 belongs to B.
std::vector<ProgramZoom> ab() {
    return {{"A", 0, 48000, 1.0f, 1.0f, 25}, {"B", 48000, 96000, 1.0f, 2.0f, 25}};
}

// Without a filter some shot is found for any position as long as there are spans: before the
// first it is the first, after the last it is the last. A filter narrows the choice to spans of
// that name, even where the shot has already ended, as A has at 60000.
TEST(WallProgramShot, SpansFilterAndRates) {
    struct Case {
        int64_t pos;
        std::optional<std::string> filter;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {47999, std::nullopt, "A"}, {48000, std::nullopt, "B"}, {200000, std::nullopt, "B"},
        {-100000, std::nullopt, "A"},  // before the first span
        {60000, "A", "A"},             // the latest A span starting before the frame
        {0, "B", "B"},                 // no B started yet: the first B span
        {0, "C", std::nullopt},
    };
    const auto spans = ab();
    for (const Case& c : cases) {
        auto got = program_shot_at(spans, c.pos, c.filter);
        EXPECT_EQ(got ? std::optional(got->first) : std::nullopt, c.want) << c.pos;
    }
    EXPECT_FALSE(program_shot_at({}, 0, std::nullopt));
    // Only the first span's rate counts, and a bad one is 25.
    for (double rate : {0.0, -1.0, std::nan("")}) {
        auto s = ab();
        // Spoils the first span only. A zero, negative or NaN rate gives no usable frame length,
        // so 25 takes its place and the cut stays at 48000.
        s[0].frame_rate = rate;
        EXPECT_EQ(program_shot_at(s, 47999, std::nullopt)->first, "A");
        EXPECT_EQ(program_shot_at(s, 48000, std::nullopt)->first, "B");
    }
}

// The zoom is start + (end - start) * frame / 10, so frame 5 gives 1.5. The end is exclusive: past
// the shot the last frame, 9, is held at 1.9 and the full 2.0 is not reached.
TEST(WallProgramShot, ZoomRamp) {
    // Frames 0..10 at 25 fps: samples 0..19200.
    const std::vector<ProgramZoom> one{{"A", 0, 19200, 1.0f, 2.0f, 25}};
    auto at_frame = [&](double frame) { return program_shot_at(one, static_cast<int64_t>(frame * 1920), std::nullopt)->second; };
    EXPECT_EQ(at_frame(0), 1.0f);
    EXPECT_EQ(at_frame(5), 1.5f);
    EXPECT_EQ(at_frame(9), 1.9f);
    EXPECT_EQ(at_frame(30), 1.9f);
    // One unusable end of the ramp, be it NaN, zero, negative or infinite, switches the whole ramp
    // to 1.0. Frame 9 is used because a working ramp would be well away from 1.0 there.
    for (auto [a, b] : {std::pair{std::nanf(""), 2.0f}, {0.0f, 2.0f}, {1.0f, -1.0f}, {1.0f, INFINITY}}) {
        const std::vector<ProgramZoom> bad{{"A", 0, 19200, a, b, 25}};
        EXPECT_EQ(program_shot_at(bad, 9 * 1920, std::nullopt)->second, 1.0f);
    }
}

TEST(WallProgramZoomStore, SetTwiceWakesOnce) {
    EXPECT_EQ(program_zoom_key(ab()), "z1-ba3afa2998416e0d");
    // Puts other spans in the store first, so that setting ab() is a change whatever earlier tests
    // left behind. The count is read after this, since this call may wake too.
    set_program_zoom({{"X", 0, 1, 1, 1, 25}});
    const uint64_t before = render_loop::wake_count();
    EXPECT_TRUE(set_program_zoom(ab()));
    EXPECT_FALSE(set_program_zoom(ab()));
    EXPECT_EQ(render_loop::wake_count(), before + 1);
    EXPECT_EQ(program_zoom()->key, "z1-ba3afa2998416e0d");
    EXPECT_EQ(program_zoom()->spans.size(), 2u);
}

// The divisor drops to the nearest of 1, 2, 4 and 8 that is not above it, with 0 raised to 1 and
// 1000 held at 8.
TEST(WallPlayback, DivisorSnapsAndChangesReport) {
    playback::clear();
    EXPECT_EQ(*playback::settings(), (playback::PlaybackSettings{1, true}));
    struct Case {
        uint32_t in;
        bool proxy;
        uint32_t stored;
        bool changed;
    };
    // The rows build on each other, so their order matters: changed compares with what the row
    // before stored. In {4, false} the divisor stays 4 and only the proxy flag flips, which counts
    // as a change; 5 then snaps to 4 again and does not.
    const Case cases[] = {{3, true, 2, true}, {3, true, 2, false}, {2, true, 2, false}, {0, true, 1, true},
                          {1000, true, 8, true}, {7, true, 4, true}, {4, false, 4, true}, {5, false, 4, false}};
    const uint64_t wakes = render_loop::wake_count();
    for (const Case& c : cases) {
        EXPECT_EQ(playback::set(c.in, c.proxy), c.changed) << c.in;
        EXPECT_EQ(*playback::settings(), (playback::PlaybackSettings{c.stored, c.proxy}));
    }
    EXPECT_EQ(render_loop::wake_count(), wakes);  // its command wakes, not the store
}

}  // namespace
}  // namespace video::timeline

namespace video::timeline {
namespace {

TEST(WallStores, ReadersSeeWholeSnapshotsWhileAWriterPublishes) {
    // Needed before the readers start: they parse the generation as a number, and a name such as
    // "g" from an earlier test would make std::stoul throw inside a thread, which terminates the
    // program.
    set_timeline(VideoTimeline{"0", {}});
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<size_t> torn{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                // The pointer held here keeps this snapshot alive and unchanged while the writer
                // publishes the next one.
                auto t = timeline();
                // Every published timeline has as many lanes as its generation says.
                if (t->lanes.size() != (t->generation.empty() ? 0 : std::stoul(t->generation))) ++torn;
                auto p = playback::settings();
                if (p->resolution_denom == 0) ++torn;
            }
        });
    for (int i = 1; i <= 300; ++i) {
        VideoTimeline t;
        // Generation and lane count are both i % 4, so a reader that caught the generation of one
        // timeline with the lanes of another would count it as torn.
        t.generation = std::to_string(i % 4);
        for (int k = 0; k < i % 4; ++k) t.lanes.emplace_back("cam" + std::to_string(k), "v1-", std::vector<VideoClip>{});
        set_timeline(std::move(t));
        // The divisors run from 0 to 8; the zeros are stored as 1, so a reader must never see 0.
        playback::set(static_cast<uint32_t>(i % 9), i % 2 == 0);
    }
    // Set before the joins, because the readers loop until they see it.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0u);
    clear();
}

}  // namespace
}  // namespace video::timeline
