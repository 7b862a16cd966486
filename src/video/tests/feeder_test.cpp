/*
 * Tests CellFeeder, whose worker thread opens a clip, seeks and decodes ahead until its ring holds
 * three frames. The test plays the wall: it changes the control block under its lock, wakes the
 * ring, and then reads the ring and the health the worker publishes. Most tests use a fake source
 * whose state is shared with the test, so calls can be recorded, blocked or made to fail; the last
 * ones decode real clips. As the worker runs on its own, results are polled for with a time limit.
 * Plain functions for locate costs, error reasons, proxy sidecars and drawing transforms are
 * tested from tables.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/log.h"
#include "engine/threads.h"
#include "video/choice.h"
#include "video/feeder.h"
#include "video/reader.h"
#include "video_support.h"

namespace video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::timeline::ProxyKind;
using timeline::VideoClip;

// At 48000 samples per second one frame of this grid lasts 1920 samples, the unit behind the
// sample positions below.
const engine::FrameRate k25{25, 1};

// What a fake source does and what it was asked: frames numbered from 0 at 25 fps, errors
// and blocking on demand. Shared between the test and the worker that owns the source.
struct FakeState {
    // Guards the fields below once the worker runs. The setup functions write them without it,
    // which works because they run before the feeder exists.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    int64_t frames = 1000;       // frames in the clip
    int64_t next_index = 0;      // the frame `next` gives
    bool exact = false;          // in exact mode (tags every frame)
    bool wrong_tag = false;      // tags frames one index off
    // An error set here is returned by each matching call until the test clears it; it is not used
    // up by the first one.
    std::optional<DecodeError> open_error, next_error, seek_error;
    bool block_open = false;     // open waits for `release`, ignoring the stop flag
    int next_permits = -1;       // -1: unlimited; else `next` waits for a permit
    // Lets a test know that the worker is inside next, so it can change the control block at
    // exactly that moment.
    int waiting_in_next = 0;
    bool release = false;
    SourceInfo info{Transform{}, 40, 1920, 1080, 25};

    void log(std::string s) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(s));
        cv.notify_all();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return calls;
    }
};

// Stands in for a decoder: its frames carry times but no picture, and its position is an index in
// the shared state. The state is held by shared_ptr, so a worker that outlives its feeder can
// still use it.
class FakeSource final : public FrameSource<DecodedFrame> {
public:
    explicit FakeSource(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}

    Result<SourceInfo, DecodeError> open(const std::string& path, const DecodeSpec& spec) override {
        return do_open("open " + path, spec, false);
    }
    Result<SourceInfo, DecodeError> open_frame(const std::string& path, const DecodeSpec& spec) override {
        return do_open("open_frame " + path, spec, true);
    }
    // The checks run in a fixed order: permit, error, end of clip, frame. A call that ends in an
    // error or at the end has therefore used up its permit too.
    Result<std::optional<DecodedFrame>, DecodeError> next() override {
        std::unique_lock lock(s_->mu);
        if (s_->next_permits >= 0) {
            ++s_->waiting_in_next;
            s_->cv.notify_all();
            // A negative count also ends the wait. That is how the harness frees a blocked worker
            // on its way out, and such a pass takes no permit.
            s_->cv.wait(lock, [&] { return s_->next_permits > 0 || s_->next_permits < 0; });
            --s_->waiting_in_next;
            if (s_->next_permits > 0) --s_->next_permits;
        }
        if (s_->next_error) return Err(*s_->next_error);
        if (s_->next_index >= s_->frames) return std::optional<DecodedFrame>();
        const int64_t k = s_->next_index++;
        last_ = k;
        DecodedFrame f;
        f.pts_s = static_cast<double>(k) / 25.0;
        f.pts_samples = k * 1920;
        return std::optional<DecodedFrame>(std::move(f));
    }
    Result<void, DecodeError> seek(double seconds) override {
        // Logged before the lock is taken, because log locks the same mutex and a std::mutex
        // cannot be locked twice by one thread. The call is thus on record even when the seek
        // fails.
        s_->log("seek " + shortest_float(seconds));
        std::lock_guard lock(s_->mu);
        if (s_->seek_error) return Err(*s_->seek_error);
        s_->exact = false;
        // Rounds down to the frame that covers the time: 0.03 s gives 0.75 and so frame 0, 2.04 s
        // gives frame 51. The small addition keeps a product that lands just under a whole number
        // from falling to the frame before.
        s_->next_index = static_cast<int64_t>(std::floor(seconds * 25.0 + 1e-9));
        return {};
    }
    Result<void, DecodeError> seek_frame(const engine::SourceFrame& frame) override {
        s_->log("seek_frame " + std::to_string(frame.index));
        std::lock_guard lock(s_->mu);
        if (s_->seek_error) return Err(*s_->seek_error);
        s_->exact = true;
        s_->next_index = frame.index;
        return {};
    }
    // There is a tag only in exact mode and after a frame has been decoded since the open. With
    // wrong_tag set, frame 12 is reported as 13, which the feeder has to notice.
    std::optional<engine::SourceFrame> source_frame() const override {
        std::lock_guard lock(s_->mu);
        if (!s_->exact || !last_) return std::nullopt;
        return engine::SourceFrame{*last_ + (s_->wrong_tag ? 1 : 0), k25};
    }
    void on_thread_start() override { s_->log("start"); }
    void set_stop_signal(std::shared_ptr<std::atomic<bool>> stop) override { stop_ = std::move(stop); }

private:
    Result<SourceInfo, DecodeError> do_open(std::string call, const DecodeSpec& spec, bool exact) {
        // Recorded before the wait, so a test can see that the worker has entered an open that is
        // still blocked.
        s_->log(call + " /" + std::to_string(spec.resolution_denom));
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return !s_->block_open || s_->release; });
        // A fresh open starts at frame 0 with no last frame. Which of the two opens was called
        // decides whether frames are tagged, until a seek changes it.
        last_.reset();
        s_->next_index = 0;
        s_->exact = exact;
        if (s_->open_error) return Err(*s_->open_error);
        return s_->info;
    }

    std::shared_ptr<FakeState> s_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<int64_t> last_;
};

// Polls about once per millisecond and looks one last time after the limit, so a condition met
// during the final sleep still counts. The predicate runs on the calling thread without any lock,
// so it has to take the locks it needs.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// Collects log lines for the lifetime of the object.
struct LogCapture {
    // Static because the sink is a lambda without captures and can reach nothing else. The mutex
    // is needed as workers log from their own threads, and the constructor empties the list left
    // by an earlier capture.
    static inline std::mutex mu;
    static inline std::vector<std::string> lines;
    engine::LogSink previous;
    LogCapture() {
        std::lock_guard lock(mu);
        lines.clear();
        previous = engine::set_log_sink([](std::string_view l) {
            std::lock_guard lock(mu);
            lines.emplace_back(l);
        });
    }
    // Puts back the sink that was active before, so captures have to end in the reverse order of
    // their start.
    ~LogCapture() { engine::set_log_sink(previous); }
    std::vector<std::string> get() {
        std::lock_guard lock(mu);
        return lines;
    }
};

// Has no Clipclock, so it takes targets in seconds and refuses exact source frames. The clip name
// matters because it appears in the error for a missing file.
VideoClip plain_clip(std::optional<std::string> path = "/clips/a.mp4") {
    VideoClip c;
    c.clip_name = "CAM2 clip";
    c.source = std::move(path);
    return c;
}

// The valid source frames run from source_in up to, but not including, source_in + frames:
// canonical_clip(10, 5) covers 10 to 14. The 100 is the start of its range on the other side of
// the clock.
VideoClip canonical_clip(int64_t source_in, int64_t frames) {
    VideoClip c = plain_clip();
    c.clipclock = engine::Clipclock{1, k25, 100, 100 + frames, source_in};
    c.fps = 25;
    return c;
}

// A feeder over a fake source with the wall's side of the control block.
struct Harness {
    std::shared_ptr<FakeState> fake = std::make_shared<FakeState>();
    // Frames are matched to their lane by this pointer, not by its contents, so tests that compare
    // origins must use this very object.
    std::shared_ptr<const LaneBinding> lane = std::make_shared<LaneBinding>(LaneBinding{"CAM2", "v1-x"});
    std::unique_ptr<CellFeeder> feeder;

    explicit Harness(std::vector<VideoClip> clips, uint32_t denom = 8, std::function<void(FakeState&)> setup = {}) {
        // Must come before the feeder is built, because the worker starts with it and may read the
        // state straight away.
        if (setup) setup(*fake);
        FeederCtl init;
        init.lane = lane;
        // The table of locate costs is shared by the process, so each harness gets its own key and
        // starts with no samples.
        static std::atomic<int> made{0};
        init.cost_key = std::make_shared<const std::string>("cost-" + std::to_string(made++));
        init.spec = DecodeSpec{0, 0, denom, PixelFormat::P420v, true};
        feeder = std::make_unique<CellFeeder>(FeederKey{"CAM2", "v1-x", false},
                                              std::make_shared<const std::vector<VideoClip>>(std::move(clips)),
                                              std::make_unique<FakeSource>(fake), std::move(init));
    }
    ~Harness() {
        {
            // Frees a worker blocked in open or next before the feeder is dropped. In the other
            // order the drop would wait for a thread that cannot move. A test may already have
            // taken or reset the feeder, and then the reset below does nothing.
            std::lock_guard lock(fake->mu);
            fake->release = true;
            fake->next_permits = -1;
            fake->cv.notify_all();
        }
        feeder.reset();
    }
    // Applies one change under the control lock, so the worker sees all of its fields together,
    // and wakes the ring after the lock is released so that the worker looks at the control block
    // again.
    template <class F>
    void write(F&& f) {
        {
            std::lock_guard lock(feeder->ctl->mu);
            f(feeder->ctl->value);
        }
        feeder->ring->wake();
    }
    // The target is either a time in seconds or an exact source frame, and clip is an index into
    // the feeder's clip list.
    void request(std::variant<double, engine::SourceFrame> target, uint64_t clip = 0) {
        write([&](FeederCtl& c) { c.request = LocateRequest{target, Clock::now(), clip}; });
    }
    Health health() {
        std::lock_guard lock(feeder->health->mu);
        return feeder->health->value;
    }
    bool settled(FeederState s) {
        return eventually([&] { return health().state == s; });
    }
    FeederCtl ctl() {
        std::lock_guard lock(feeder->ctl->mu);
        return feeder->ctl->value;
    }
};

TEST(Feeder, StaysThreeAheadAndRefillsAfterPicks) {
    Harness h({plain_clip()});
    h.request(0.0);
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    // Reaching three frames does not prove that the worker stops there, so it gets 30 ms in which
    // it could decode too much.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(h.feeder->ring->len(), 3u);
    {
        std::lock_guard lock(h.fake->mu);
        EXPECT_EQ(h.fake->next_index, 3);  // nothing decoded beyond the ring's room
    }
    // A fresh open at 0 does not seek; 1920x1080 at divisor 8 is 240x134.
    EXPECT_EQ(h.fake->snapshot(), (std::vector<std::string>{"start", "open /clips/a.mp4 /8"}));
    const Health hl = h.health();
    EXPECT_EQ(hl.state, FeederState::Active);
    // 1920 / 8 is 240, but 1080 / 8 is 135, and the odd height goes down to 134, since 4:2:0 video
    // halves both sides for its colour planes.
    EXPECT_EQ(h.feeder->decoded_size(), (std::pair<uint32_t, uint32_t>{240, 134}));
    EXPECT_EQ(hl.from_proxy, false);
    EXPECT_EQ(hl.nominal_fps, 25.f);
    auto first = h.feeder->ring->oldest_frame();
    ASSERT_TRUE(first && first->origin);
    EXPECT_EQ(first->origin->lane, h.lane);
    EXPECT_EQ(first->origin->frame_len_samples, 1920);  // from the file's nominal rate
    EXPECT_EQ(first->origin->serial, 0u);
    // The worker's name, cut to the 15 bytes the system keeps ("video-feeder-wall-CAM2").
    bool named = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        named = named || engine::test::read_file(task.path() / "comm") == "video-feeder-wa\n";
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(h.feeder->accepts_origin(h.lane, 0));
    // A copy with equal contents is refused: a lane is recognised by the identity of its object.
    EXPECT_FALSE(h.feeder->accepts_origin(std::make_shared<LaneBinding>(*h.lane), 0));
    // The render thread shows frame 2: frames 0 and 1 go and the worker refills.
    auto shown = h.feeder->ring->pick(2 * 1920, 1920);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->frame.pts_samples, 2 * 1920);
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    EXPECT_EQ(h.feeder->ring->oldest_pts(), 2 * 1920);
    // Not needed any more: nothing is decoded and the health parks.
    h.write([](FeederCtl& c) { c.demand = 2; });
    EXPECT_TRUE(h.settled(FeederState::Parked));
    // The ring holds frames 2, 3 and 4. Picking frame 4 drops the two before it, and the single
    // frame left after the pause shows that a parked worker does not refill.
    h.feeder->ring->pick(4 * 1920, 1920);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(h.feeder->ring->len(), 1u);
}

TEST(Feeder, FrameOfAnOlderSerialIsDroppedAndHealthLeftAlone) {
    // With zero permits the worker stops inside the first next call, which leaves the test time to
    // change the serial while that frame is under way.
    Harness h({plain_clip()}, 1, [](FakeState& f) { f.next_permits = 0; });
    h.request(0.0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(h.fake->mu);
        return h.fake->waiting_in_next == 1;
    }));
    // The wall abandons the work while the frame is being decoded.
    {
        // Both locks are held at once, so the new serial and the Idle state appear as one step.
        // The control lock comes first; code that takes both in the opposite order could deadlock
        // with this.
        std::lock_guard c(h.feeder->ctl->mu);
        ++h.feeder->ctl->value.serial;
        std::lock_guard hl(h.feeder->health->mu);
        h.feeder->health->value.state = FeederState::Idle;
    }
    {
        std::lock_guard lock(h.fake->mu);
        h.fake->next_permits = 1;
        h.fake->cv.notify_all();
    }
    // The worker is back in `next` for the second frame: the first is gone.
    ASSERT_TRUE(eventually([&] {
        // The source has handed out frame 0 and the same thread is asking for frame 1, so its
        // handling of frame 0 is over. Before this point an empty ring would prove nothing.
        std::lock_guard lock(h.fake->mu);
        return h.fake->next_index == 1 && h.fake->waiting_in_next == 1;
    }));
    EXPECT_EQ(h.feeder->ring->len(), 0u);
    EXPECT_EQ(h.health().state, FeederState::Idle);
    EXPECT_EQ(locate_cost(*h.ctl().cost_key, false), std::nullopt);  // its cost went too
    // Work under the new serial is published again.
    {
        std::lock_guard lock(h.fake->mu);
        h.fake->next_permits = 1;
        h.fake->cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 1; }));
    // No new request was needed: the worker went on with the next frame, and its origin carries
    // the serial raised above.
    EXPECT_EQ(h.feeder->ring->oldest_frame()->origin->serial, 1u);
    EXPECT_EQ(h.health().state, FeederState::Active);
}

TEST(Feeder, FailuresEndInHealth) {
    const auto unsupported_canonical =
        "non supportato: Canonical video requires an exact source-frame target";
    // An empty setup leaves the fake source working, so those rows fail on the target or the clip
    // alone. A null reason means that health must name none. The canonical rows use source frames
    // 10 to 14 at 25 fps, so 15, or index 12 on a 50 fps grid, is refused.
    struct Case {
        const char* name;
        VideoClip clip;
        std::variant<double, engine::SourceFrame> target;
        std::function<void(FakeState&)> setup;
        FeederState state;
        std::string text;
        const char* reason;
    } cases[] = {
        {"time target on a canonical clip", canonical_clip(10, 5), 0.4, {}, FeederState::Unsupported,
         unsupported_canonical, "codec"},
        {"one frame past the clip", canonical_clip(10, 5), engine::SourceFrame{15, k25}, {}, FeederState::Unsupported,
         unsupported_canonical, "codec"},
        {"another grid", canonical_clip(10, 5), engine::SourceFrame{12, engine::FrameRate{50, 1}}, {},
         FeederState::Unsupported, unsupported_canonical, "codec"},
        {"exact target on a plain clip", plain_clip(), engine::SourceFrame{1, k25}, {}, FeederState::Unsupported,
         unsupported_canonical, "codec"},
        {"no file", plain_clip(std::nullopt), 0.0, {}, FeederState::Failed, "CAM2 clip: nessun file da aprire",
         "container"},
        {"open refused", plain_clip(), 0.0, [](FakeState& f) { f.open_error = DecodeError::open("x"); },
         FeederState::Failed, "apertura fallita: x", "container"},
        {"reader refused", plain_clip(), 0.0, [](FakeState& f) { f.open_error = DecodeError::start("y"); },
         FeederState::Failed, "la lettura non e' partita: y", "codec"},
        {"seek failed", plain_clip(), 1.0, [](FakeState& f) { f.seek_error = DecodeError::no_video_track(); },
         FeederState::Failed, "nessuna traccia video nel file", "container"},
        {"decode failed", plain_clip(), 0.0, [](FakeState& f) { f.next_error = DecodeError::read("z"); },
         FeederState::Failed, "lettura interrotta: z", "codec"},
        {"wrong frame tag", canonical_clip(10, 5), engine::SourceFrame{12, k25},
         [](FakeState& f) { f.wrong_tag = true; }, FeederState::Failed,
         "lettura interrotta: Missing or inconsistent canonical frame tag", "codec"},
        {"end of the clip", plain_clip(), 0.0, [](FakeState& f) { f.frames = 2; }, FeederState::Parked, "",
         nullptr},
        {"clip index past the list", plain_clip(), 0.0, {}, FeederState::Parked, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({c.clip}, 1, c.setup);
        const bool past = std::string(c.name) == "clip index past the list";
        // The list has a single clip, so index 1 is just past its end. That is no failure: the
        // feeder parks with no error text.
        h.request(c.target, past ? 1 : 0);
        ASSERT_TRUE(h.settled(c.state));
        const Health hl = h.health();
        EXPECT_EQ(hl.error, c.text);
        EXPECT_EQ(hl.reason ? std::string(hl.reason) : "", c.reason ? std::string(c.reason) : "");
        // A failed or unsupported feeder must show neither a size nor frames. Parked rows are left
        // out because the clip that ends after two frames may keep them in the ring.
        if (c.state != FeederState::Parked) {
            EXPECT_EQ(h.feeder->decoded_size(), (std::pair<uint32_t, uint32_t>{0, 0}));
            EXPECT_EQ(h.feeder->ring->len(), 0u);
        }
        if (past) {
            // Polled separately, since the idle flag sits in the control block and may be set at
            // another moment than the health just read.
            EXPECT_TRUE(eventually([&] { return h.ctl().idle; }));
        }
    }
}

TEST(Feeder, ExactRequestPutsThatFrameFirst) {
    Harness h({canonical_clip(10, 40)});
    h.request(engine::SourceFrame{17, k25});
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    const auto first = h.feeder->ring->oldest_frame();
    EXPECT_EQ(first->source_frame, (engine::SourceFrame{17, k25}));
    EXPECT_EQ(first->origin->frame_len_samples, 1920);  // the clip's fps
    EXPECT_TRUE(h.ctl().exact);
    // The exact path opens with open_frame and then seeks by index. No time in seconds is
    // involved, so no rounding can move the target to a neighbouring frame.
    EXPECT_EQ(h.fake->snapshot(),
              (std::vector<std::string>{"start", "open_frame /clips/a.mp4 /8", "seek_frame 17"}));
    // A second exact request on the same file reuses the open.
    h.request(engine::SourceFrame{30, k25});
    // A length of three would not do here, because the ring may still hold the frames of the first
    // request. The test waits for frame 30 itself at the front.
    ASSERT_TRUE(eventually([&] {
        const auto f = h.feeder->ring->oldest_frame();
        return f && f->source_frame && f->source_frame->index == 30;
    }));
    EXPECT_EQ(h.fake->snapshot().back(), "seek_frame 30");
    // The four calls are the start, one open and two seeks; a second open would make it five.
    EXPECT_EQ(h.fake->snapshot().size(), 4u);
}

// Half a frame at 25 fps is 0.02 s. A fresh open already stands at frame 0, so targets up to and
// including 0.02 need no seek, while 0.03 does.
TEST(Feeder, SeeksOnlyPastHalfAFrameAfterAFreshOpen) {
    struct Case {
        double target;
        std::vector<std::string> calls;
    } cases[] = {
        {0.01, {"start", "open /clips/a.mp4 /1"}},
        {0.02, {"start", "open /clips/a.mp4 /1"}},
        {0.03, {"start", "open /clips/a.mp4 /1", "seek 0.03"}},
    };
    for (const auto& c : cases) {
        Harness h({plain_clip()}, 1);
        h.request(c.target);
        ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
        EXPECT_EQ(h.fake->snapshot(), c.calls);
        // On the open file a request that close to the start does seek.
        h.request(0.01);
        // By now the source has decoded several frames and no longer stands at the start, so
        // skipping the seek would show the wrong ones.
        ASSERT_TRUE(eventually([&] { return h.fake->snapshot().back() == "seek 0.01"; }));
    }
}

TEST(Feeder, ReopensAtTheOldestRingFrameWhenTheSpecOrFileChanges) {
    VideoClip clip = plain_clip();
    clip.proxy_path = "/clips/a_proxy.mov";
    Harness h({clip}, 1);
    h.request(2.0);
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    // The request for 2.0 s filled the ring with frames 50, 51 and 52. This pick removes frame 50,
    // so the reopen has to aim at 51 / 25 = 2.04 s and not at the time first requested.
    h.feeder->ring->pick(51 * 1920, 1920);  // shows frame 51: the oldest now
    h.write([](FeederCtl& c) { c.spec.resolution_denom = 2; });
    ASSERT_TRUE(eventually([&] { return h.fake->snapshot().size() == 5; }));
    EXPECT_EQ(h.fake->snapshot(), (std::vector<std::string>{"start", "open /clips/a.mp4 /1", "seek 2",
                                                            "open /clips/a.mp4 /2", "seek 2.04"}));
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    // The new decoder takes over at the frame on show, so changing the divisor neither repeats nor
    // skips a frame.
    EXPECT_EQ(h.feeder->ring->oldest_pts(), 51 * 1920);
    // Preferring proxies moves to the proxy file at the same place.
    h.write([](FeederCtl& c) { c.prefer_proxy = true; });
    ASSERT_TRUE(eventually([&] { return h.fake->snapshot().size() == 7; }));
    EXPECT_EQ(h.fake->snapshot()[5], "open /clips/a_proxy.mov /2");
    EXPECT_EQ(h.fake->snapshot()[6], "seek 2.04");
    // Health and ring are polled apart: the health may already name the proxy while the ring has
    // no frame from it yet.
    ASSERT_TRUE(eventually([&] { return h.health().from_proxy == std::optional<bool>(true); }));
    ASSERT_TRUE(eventually([&] {
        auto f = h.feeder->ring->oldest_frame();
        return f && f->from_proxy;
    }));
    // An exact clip reopens at its oldest frame's source frame.
    Harness e({canonical_clip(0, 100)}, 1);
    e.request(engine::SourceFrame{40, k25});
    ASSERT_TRUE(eventually([&] { return e.feeder->ring->len() == 3; }));
    // No request comes with this change, so the worker has to find the place in its own ring. The
    // oldest frame carries source frame 40, and the reopen uses that index instead of a time.
    e.write([](FeederCtl& c) { c.spec.resolution_denom = 4; });
    ASSERT_TRUE(eventually([&] { return e.fake->snapshot().size() == 5; }));
    EXPECT_EQ(e.fake->snapshot()[3], "open_frame /clips/a.mp4 /4");
    EXPECT_EQ(e.fake->snapshot()[4], "seek_frame 40");
}

TEST(Feeder, RetargetAndReopenStartOver) {
    Harness h({plain_clip()}, 1);
    h.request(1.0);
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    // A new clip list: the ring is flushed, health reset, nothing decoded until a request.
    h.write([](FeederCtl& c) {
        c.new_clips = std::make_shared<const std::vector<VideoClip>>(std::vector<VideoClip>{plain_clip("/clips/b.mp4")});
    });
    ASSERT_TRUE(h.settled(FeederState::Idle));
    EXPECT_EQ(h.feeder->ring->len(), 0u);
    // Empty rather than false: with no file chosen from the new list yet, there is no answer to
    // whether it is a proxy.
    EXPECT_EQ(h.health().from_proxy, std::nullopt);
    EXPECT_TRUE(eventually([&] { return h.ctl().idle; }));
    h.request(0.0);
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    // The open is the last call, because a target of 0 on a freshly opened file needs no seek.
    EXPECT_EQ(h.fake->snapshot().back(), "open /clips/b.mp4 /1");
    // A reopen with a request opens the file again even though nothing changed.
    h.write([](FeederCtl& c) {
        // Both fields are set in one write, so the worker cannot act on the reopen before it knows
        // the target. The list then reads start, open a, seek 1, open b, open b.
        c.reopen = true;
        c.request = LocateRequest{0.0, Clock::now(), 0};
    });
    ASSERT_TRUE(eventually([&] { return h.fake->snapshot().size() == 5; }));
    EXPECT_EQ(h.fake->snapshot().back(), "open /clips/b.mp4 /1");
}

TEST(Feeder, LearnsLocateCosts) {
    const auto us = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    static int run = 0;  // the table is process-wide: a new key per run
    const std::string key = "table-" + std::to_string(run++);
    record_locate_cost(key, false, 100ms);
    record_locate_cost(key, false, 200ms);
    auto c = locate_cost(key, false);
    ASSERT_TRUE(c);
    // The first sample sets the average to 100 ms. The next one weighs three tenths: 0.7 * 100 +
    // 0.3 * 200 = 130 ms. The peak jumps straight to the larger value.
    EXPECT_EQ(us(c->average), 130000);
    EXPECT_EQ(us(c->peak), 200000);
    record_locate_cost(key, false, 10ms);
    c = locate_cost(key, false);
    // 0.7 * 130 + 0.3 * 10 = 94 ms. The peak does not drop to the new sample but loses an eighth,
    // 200 * 7 / 8 = 175 ms, so one slow locate is remembered for a while.
    EXPECT_EQ(us(c->average), 94000);
    EXPECT_EQ(us(c->peak), 175000);
    EXPECT_EQ(c->samples, 3u);
    EXPECT_EQ(locate_cost(key, true), std::nullopt);  // per source kind
    // A feeder records one sample per locate, at its first frame.
    Harness h({plain_clip()}, 1);
    h.request(1.0);
    ASSERT_TRUE(eventually([&] { return h.feeder->ring->len() == 3; }));
    const auto learned = locate_cost(*h.ctl().cost_key, false);
    ASSERT_TRUE(learned);
    // Three frames were decoded for this request, yet there is one sample: the two that fill up
    // the ring after the first are not counted.
    EXPECT_EQ(learned->samples, 1u);
}

TEST(Feeder, DropLetsAWorkerStuckInOpenGo) {
    LogCapture log;
    // Taken before the harness exists, so a return to this number at the end means that the worker
    // has gone.
    const int live_before = engine::threads::live();
    {
        Harness h({plain_clip()}, 1, [](FakeState& f) { f.block_open = true; });
        h.request(0.0);
        // The second entry is the open, logged just before the fake blocks in it, so the worker is
        // known to be stuck when the feeder is dropped.
        ASSERT_TRUE(eventually([&] { return h.fake->snapshot().size() == 2; }));
        const auto t0 = Clock::now();
        h.feeder.reset();
        const auto took = Clock::now() - t0;
        // The drop waits out its 200 ms before it gives up. The lower bound leaves 10 ms of slack,
        // and the upper one shows that it does not wait for the open to return.
        EXPECT_GE(took, 190ms);
        EXPECT_LT(took, 1000ms);
        EXPECT_EQ(log.get(), (std::vector<std::string>{
                                 "[video] il feeder di CAM2 non si e' unito in 200 ms: lasciato andare"}));
    }  // releases the open: the let-go worker ends on its own
    EXPECT_TRUE(eventually([&] { return engine::threads::live() == live_before; }));
}

TEST(Feeder, ThreadThatCannotStart) {
    LogCapture log;
    // Has to be set before the harness, because the feeder starts its thread while it is being
    // built. The constructor still returns an object, and the failure is reported through its
    // state with the text of the system error.
    engine::threads::fail_next_starts(1, EAGAIN);
    Harness h({plain_clip()});
    EXPECT_FALSE(h.feeder->thread);
    EXPECT_EQ(h.feeder->state(), (std::pair<FeederState, std::string>{
                                     FeederState::Failed, "thread non avviato: Resource temporarily unavailable"}));
    EXPECT_STREQ(h.feeder->reason(), "system");
    EXPECT_EQ(log.get(), (std::vector<std::string>{
                             "[video] il feeder di CAM2 non e' nato: Resource temporarily unavailable"}));
}

TEST(Feeder, StopAllByJoinsOrLetsGo) {
    LogCapture log;
    const int live_before = engine::threads::live();
    // Kept outside the block so that the test can still reach the blocked source after its harness
    // is gone.
    std::shared_ptr<FakeState> stuck;
    {
        std::vector<std::unique_ptr<Harness>> hs;
        hs.push_back(std::make_unique<Harness>(std::vector<VideoClip>{plain_clip()}));
        hs.push_back(std::make_unique<Harness>(std::vector<VideoClip>{plain_clip()}, 8,
                                               [](FakeState& f) { f.block_open = true; }));
        // Only the second feeder gets a request, so the first one is idle and can be joined at
        // once while this one hangs in its open.
        hs[1]->request(0.0);
        stuck = hs[1]->fake;
        ASSERT_TRUE(eventually([&] { return stuck->snapshot().size() == 2; }));
        std::vector<std::unique_ptr<CellFeeder>> feeders;
        // With the feeders moved out, the harness destructors have nothing to stop, and
        // stop_all_by alone decides how the threads end.
        for (auto& h : hs) feeders.push_back(std::move(h->feeder));
        stop_all_by(feeders, Clock::now() + 500ms);
        EXPECT_EQ(log.get(), (std::vector<std::string>{
                                 "[video] 1 feeder su 2 non si sono uniti in tempo: lasciati andare"}));
        // Joined or let go, neither feeder keeps a thread handle. Destroying them must therefore
        // add no second line to the log, which is checked next.
        for (auto& f : feeders) EXPECT_FALSE(f->thread);
        feeders.clear();  // no thread left to wait for
        EXPECT_EQ(log.get().size(), 1u);
    }
    {
        std::lock_guard lock(stuck->mu);
        stuck->release = true;
        stuck->cv.notify_all();
    }
    EXPECT_TRUE(eventually([&] { return engine::threads::live() == live_before; }));
}

TEST(Feeder, RetiredWorkersAreJoinedOffTheRenderThread) {
    LogCapture log;
    // Each flag is raised by its worker as the last thing it does. The lambdas hold the flags by
    // shared_ptr, so a thread that has been let go can still set its own.
    auto late = std::make_shared<std::atomic<bool>>(false), never = std::make_shared<std::atomic<bool>>(false);
    auto go = std::make_shared<std::atomic<bool>>(false);
    std::vector<RetiredWorker> workers;
    // The flag is already up, so this worker is joined at once and adds no line to the log. The
    // other two cover one that ends after 250 ms, within the limit, and one that outlasts it.
    workers.push_back({"CAM1", std::thread([] {}), std::make_shared<std::atomic<bool>>(true)});
    workers.push_back({"CAM2", std::thread([late] {
                           std::this_thread::sleep_for(250ms);
                           late->store(true);
                       }),
                       late});
    workers.push_back({"CAM3", std::thread([never, go] {
                           while (!go->load()) std::this_thread::sleep_for(1ms);
                           never->store(true);
                       }),
                       never});
    join_retired(std::move(workers), 600ms);
    // Raised after join_retired has returned, so CAM3 cannot end within the 600 ms. It then lets
    // that thread finish instead of leaving it to spin.
    go->store(true);
    const auto lines = log.get();
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = "[video] il feeder di CAM2 si e' unito dopo ", tail = " ms, fuori dal thread di render";
    ASSERT_TRUE(lines[0].starts_with(head) && lines[0].ends_with(tail)) << lines[0];
    // The waiting time varies from run to run, so the text around it is matched and the number
    // between is read apart. stoi stops at the first character that is no digit.
    const int ms = std::stoi(lines[0].substr(head.size()));
    EXPECT_GE(ms, 250);
    EXPECT_EQ(lines[1], "[video] feeder ritirati non usciti in 600 ms: lasciati andare (CAM3)");
    EXPECT_TRUE(eventually([&] { return never->load(); }));

    // Detached retirement of real feeders returns at once and joins them in the background.
    const int live_before = engine::threads::live();
    std::vector<std::unique_ptr<CellFeeder>> feeders;
    Harness a({plain_clip()});
    feeders.push_back(std::move(a.feeder));
    const auto t0 = Clock::now();
    stop_all_detached_within(std::move(feeders), 10s);
    // The limit of 10 s applies to the joining in the background; the caller gets control back
    // without waiting for the threads.
    EXPECT_LT(Clock::now() - t0, 100ms);
    EXPECT_TRUE(eventually([&] { return engine::threads::live() == live_before; }));
}

TEST(Feeder, ReasonForOpen) {
    // Start, read and unsupported errors blame the codec wherever the file lies. For the other
    // errors the path decides: a file on a volume that is not mounted gives network, anything else
    // container. The volume names in the table must not exist on the machine that runs the test.
    struct Case {
        DecodeError error;
        std::string path;
        const char* reason;
    } cases[] = {
        {DecodeError::start("x"), "/Volumes/Gone/a.mov", "codec"},
        {DecodeError::read("x"), "/home/u/a.mov", "codec"},
        {DecodeError::unsupported("x"), "/home/u/a.mov", "codec"},
        {DecodeError::open("x"), "/Volumes/Gone-h61/a.mov", "network"},
        {DecodeError::no_video_track(), "/Volumes/Gone-h61", "network"},
        {DecodeError::open("x"), "/Volumes//a.mov", "container"},
        {DecodeError::open("x"), "/Volumes", "container"},
        {DecodeError::open("x"), "/VolumesX/a.mov", "container"},
        {DecodeError::open("x"), "/home/u/a.mov", "container"},
        {DecodeError::open("x"), "/media/nobody-h61/Card/a.mov", "network"},
        {DecodeError::open("x"), "/media/nobody-h61", "container"},
        {DecodeError::open("x"), "/run/media/nobody-h61/Card/a.mov", "network"},
        {DecodeError::open("x"), "/mnt/gone-h61/a.mov", "network"},
        {DecodeError::open("x"), "/tmp/a.mov", "container"},
    };
    // A path that stops short of a volume is not a missing mount: /media needs a user and a volume
    // below it, and /Volumes//a.mov has an empty volume name.
    for (const auto& c : cases) EXPECT_STREQ(reason_for_open(c.error, c.path), c.reason) << c.path;
}

TEST(Feeder, AttachedProxySidecars) {
    test::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before attached_proxy looks for it.
        std::ofstream(dir / name) << text;
    };
    // The first number of the expected value is 1 for an attached proxy with a known rotation, 0
    // for an attached one without it and 2 for one not attached. Broken JSON, a repeated key or no
    // sidecar gives 2, and a null or absent rotation gives 0.
    struct Case {
        const char* name;
        std::optional<std::string> sidecar;
        bool symlink;
        AttachedProxy expected;
    } cases[] = {
        {"rot", R"({"source_kind":"attached","original_rotation_at_attach":90})", false, {1, 90}},
        {"neg", R"({"original_rotation_at_attach":-90,"source_kind":"attached","x":[1]})", false, {1, -90}},
        {"null", R"({"source_kind":"attached","original_rotation_at_attach":null})", false, {0, std::nullopt}},
        {"absent", R"({"source_kind":"attached"})", false, {0, std::nullopt}},
        {"generated", R"({"source_kind":"generated","original_rotation_at_attach":90})", false, {2, std::nullopt}},
        {"dup", R"({"source_kind":"attached","source_kind":"attached","original_rotation_at_attach":90})", false,
         {2, std::nullopt}},
        {"nokind", R"({"original_rotation_at_attach":90})", false, {2, std::nullopt}},
        {"syntax", R"({"source_kind":"attached",})", false, {2, std::nullopt}},
        {"none", std::nullopt, false, {2, std::nullopt}},
        {"link", std::nullopt, true, {0, std::nullopt}},
        {"dup-link", R"({"source_kind":"attached","source_kind":"x"})", true, {0, std::nullopt}},
    };
    write("target.mov", "");
    for (const auto& c : cases) {
        const std::string proxy = (dir / (std::string(c.name) + ".mov")).string();
        // A symbolic link counts as attached by itself: the result is 0 with no sidecar and also
        // with one that would be rejected for a regular file.
        if (c.symlink) {
            std::filesystem::create_symlink(dir / "target.mov", proxy);
        } else {
            // The proxy files are empty, so the answer has to come from the link and the sidecar,
            // not from the video.
            write(std::string(c.name) + ".mov", "");
        }
        if (c.sidecar) write(std::string(c.name) + ".json", *c.sidecar);
        EXPECT_EQ(attached_proxy(proxy), c.expected) << c.name;
    }
}

TEST(Feeder, DrawingTransform) {
    // Pure turns without a translation. The expected values are compared whole, so a translation
    // left over from the file makes a case fail.
    const Transform id{}, q90{0, 1, -1, 0, 0, 0}, q180{-1, 0, 0, -1, 0, 0}, q270{0, -1, 1, 0, 0, 0};
    const Transform own90{0, 1, -1, 0, 1080, 0};  // a file turned a quarter, with its translation
    const auto info = [](Transform t, uint32_t w = 1920, uint32_t h = 1080) { return SourceInfo{t, 10, w, h, 25}; };
    const AttachedProxy none{2, std::nullopt};
    // Turns add up modulo 360. A clip rotation of 450 is 90. An attached file with its own 90 and
    // a delta of 180 gives 270. When the sidecar says 90 and the clip is now at 0, the difference
    // of -90 turns an upright file to 270. An angle such as 45 or 30 is no quarter turn and leaves
    // the picture unturned.
    struct Case {
        SourceInfo info;
        bool from_proxy;
        AttachedProxy proxy;
        int32_t rotation;
        std::optional<ProxyKind> kind;
        int32_t delta;
        Transform expected;
    } cases[] = {
        // The main media file: the clip's rotation alone.
        {info(id), false, none, 0, std::nullopt, 0, id},
        {info(id), false, none, 90, std::nullopt, 0, q90},
        {info(own90), false, none, 450, std::nullopt, 0, q90},
        {info(id), false, none, -90, std::nullopt, 0, q270},
        {info(id), false, none, 180, std::nullopt, 0, q180},
        {info(id), false, none, 45, std::nullopt, 0, id},
        // A proxy that is not attached keeps its own transform; an attached one turns by the delta.
        {info(own90), true, none, 90, ProxyKind::Generated, 0, own90},
        {info(own90), true, none, 90, std::nullopt, 0, own90},
        {info(id), true, none, 90, ProxyKind::Attached, 180, q180},
        {info(own90), true, none, 0, ProxyKind::Attached, 180, q270},
        {info(id), true, none, 0, ProxyKind::Attached, -90, q270},
        // The sidecar knows the original's rotation when attached.
        {info(own90), true, {1, 90}, 90, ProxyKind::Attached, 0, q90},
        {info(id), true, {1, 90}, 0, ProxyKind::Attached, 0, q270},
        {info(id), true, {1, 0}, 270, ProxyKind::Attached, 0, q270},
        // Attached without a known rotation: only half and quarter turns, and a portrait file
        // is already upright.
        {info(id), true, {0, std::nullopt}, 180, ProxyKind::Attached, 0, q180},
        {info(id), true, {0, std::nullopt}, -180, ProxyKind::Attached, 0, q180},
        {info(id), true, {0, std::nullopt}, 90, ProxyKind::Attached, 0, q90},
        {info(id), true, {0, std::nullopt}, -90, ProxyKind::Attached, 0, q270},
        {info(own90, 1080, 1920), true, {0, std::nullopt}, 90, ProxyKind::Attached, 0, own90},
        {info(id), true, {0, std::nullopt}, 30, ProxyKind::Attached, 0, id},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Transform t = transform_to_draw(c.info, c.from_proxy, c.proxy, c.rotation, c.kind, c.delta);
        EXPECT_EQ(t, c.expected) << "case " << i << ": " << t.a << " " << t.b << " " << t.c << " " << t.d;
    }
    // The rotation a frame carries reads the quarter turns the other way round.
    EXPECT_EQ(rotation_of(q90), 270);
    // The direction is reversed between the two functions, so a maintainer who changes one sign
    // has to keep q270 at 90 here and q90 at 270 above.
    EXPECT_EQ(rotation_of(q270), 90);
    EXPECT_EQ(rotation_of(q180), 180);
    EXPECT_EQ(rotation_of(id), 0);
    // A matrix that is no quarter turn, here about 45 degrees, reads as 0 and not as the nearest
    // turn.
    EXPECT_EQ(rotation_of(Transform{0.7, 0.7, -0.7, 0.7, 0, 0}), 0);
}

// The wall and the worker at full speed: requests, decode-setting changes, serial bumps with flushes and
// picks from another thread. A frame of abandoned work never reaches the ring after its serial
// was bumped, and nothing deadlocks: the last request is served.
TEST(Feeder, StressWithTheWall) {
    VideoClip proxied = plain_clip();
    proxied.proxy_path = "/clips/a_proxy.mov";
    // Two clips of different kinds, so that requests by time on the first and by source frame on
    // the second keep making the worker change its open mode.
    Harness h({proxied, canonical_clip(0, 500)}, 1);
    uint64_t serial = 0;
    for (int i = 0; i < 400; ++i) {
        switch (i % 5) {
            case 0: h.request(0.04 * (i % 37)); break;
            case 1: h.request(engine::SourceFrame{i % 450, k25}, 1); break;
            case 2: h.write([&](FeederCtl& c) { c.spec.resolution_denom = 1 + (i % 2); c.prefer_proxy = i % 3 == 0; }); break;
            // Bump and flush happen under the control lock, so the two form one step for a worker
            // that publishes under that lock. The local copy of the serial then serves as the
            // lower bound for the frames seen below.
            case 3: {
                std::lock_guard lock(h.feeder->ctl->mu);
                serial = ++h.feeder->ctl->value.serial;
                h.feeder->ring->flush();
                break;
            }
            default: h.feeder->ring->pick(1920 * (i % 50), 1920); break;
        }
        // This thread alone raises the serial, so a frame with a smaller one must have entered the
        // ring after the flush. An empty ring proves nothing and is passed over.
        if (auto f = h.feeder->ring->oldest_frame(); f && f->origin) {
            EXPECT_GE(f->origin->serial, serial);
        }
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    // The last request aims at the first clip: 1.0 s is frame 25, and 25 * 1920 = 48000 samples.
    // Meeting it with a full ring shows that the worker survived all the changes before.
    h.request(1.0);
    EXPECT_TRUE(eventually([&] {
        auto f = h.feeder->ring->oldest_frame();
        return f && f->frame.pts_samples == 48000 && h.feeder->ring->len() == 3;
    }));
}

// A feeder over ReaderSource on one clip at full size, asked for `target`; returned once it
// has filled its ring or failed.
std::unique_ptr<CellFeeder> located_feeder(const VideoClip& clip, std::variant<double, engine::SourceFrame> target) {
    FeederCtl init;
    init.lane = std::make_shared<const LaneBinding>(LaneBinding{"CAM1", "v1-y"});
    init.cost_key = std::make_shared<const std::string>("CAM1");
    init.spec = DecodeSpec{0, 0, 1, PixelFormat::P420v, true};
    auto f = std::make_unique<CellFeeder>(FeederKey{"CAM1", "v1-y", true},
                                          std::make_shared<const std::vector<VideoClip>>(1, clip),
                                          std::make_unique<ReaderSource>(), init);
    {
        std::lock_guard lock(f->ctl->mu);
        f->ctl->value.request = LocateRequest{target, Clock::now(), 0};
    }
    f->ring->wake();
    // Failure ends the wait as well, so a broken clip does not use up the whole time limit. The
    // expectation holds in that case too, which is why callers check for Active themselves.
    EXPECT_TRUE(eventually([&] { return f->ring->len() == 3 || f->state().first == FeederState::Failed; }));
    return f;
}

// Feeders over the real sources: an exact request on an MP4 through the system reader, a time
// request on an MXF through the ffmpeg remux; the first frame in the ring is the one asked.
TEST(FeederOnClips, ReaderSourcePutsTheAskedFrameFirst) {
    test::TempDir dir;
    const std::string src = "testsrc2=size=160x120:rate=25:duration=2";
    test::make_clip(src, {"a.mp4", {"-c:v", "libx264", "-g", "25", "-bf", "2"}}, dir.path());
    test::make_clip(src, {"b.mxf", {"-c:v", "libx264", "-profile:v", "main", "-bf", "0"}}, dir.path());
    test::BinDir env("/usr/bin");
    // frame is the index expected at the front of the ring. The exact target names it directly,
    // while 1.23 s * 25 = 30.75 falls inside frame 30 and 1.0 s is the start of frame 25.
    struct Case {
        std::string file;
        bool canonical;
        std::variant<double, engine::SourceFrame> target;
        size_t frame;
    } cases[] = {
        {"a.mp4", true, engine::SourceFrame{37, k25}, 37},
        {"a.mp4", false, 1.23, 30},
        {"b.mxf", false, 1.0, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto want = test::framemd5(dir / c.file);
        // Two seconds at 25 fps make 50 frames, so the canonical clip covers source frames 0 to 49
        // and 37 is a valid target.
        VideoClip clip = c.canonical ? canonical_clip(0, 50) : plain_clip();
        clip.source = (dir / c.file).string();
        const auto f = located_feeder(clip, c.target);
        ASSERT_EQ(f->state().first, FeederState::Active) << f->state().second;
        const auto first = f->ring->oldest_frame();
        EXPECT_EQ(test::md5_of(first->frame), want[c.frame]);
        // The frame keeps its own start time, not the time asked for: 1.23 s gives 30 * 1920 =
        // 57600 samples, not 59040.
        EXPECT_EQ(first->frame.pts_samples, static_cast<int64_t>(c.frame) * 1920);
        EXPECT_EQ(first->source_frame.has_value(), c.canonical);
        EXPECT_EQ(f->decoded_size(), (std::pair<uint32_t, uint32_t>{160, 120}));
        EXPECT_TRUE(locate_cost("CAM1", false));
    }
}

// Locates of the frames just before a keyframe of a 29.97 fps open-GOP HEVC clip (as x265
// writes it by default), exact on a canonical clip and by time on a plain one: the frame asked
// is the first in the ring, and the cell stays Active.
TEST(FeederOnClips, LocatesJustBeforeAnOpenGopKeyframe) {
    test::TempDir dir;
    test::make_clip("testsrc2=size=160x96:rate=30000/1001:duration=3",
                    {"open.mov", {"-c:v", "libx265", "-x265-params", "keyint=30:log-level=error", "-tag:v", "hvc1"}},
                    dir.path());
    const auto path = dir / "open.mov";
    const auto want = test::framemd5(path);
    const auto keys = test::keyframes(path);
    // About 90 frames with a keyframe at least every 30 should give three. The loop needs the
    // second and third, as nothing comes before the first.
    ASSERT_GE(keys.size(), 3u);
    const engine::FrameRate rate{30000, 1001};
    for (const size_t key : {keys[1], keys[2]}) {
        // In an open GOP the frames shown just before a keyframe can be stored after it and refer
        // to the group before. A decoder that starts at that keyframe cannot rebuild them, so it
        // has to start one keyframe earlier.
        for (size_t i = key - 3; i < key; ++i) {
            for (const bool canonical : {true, false}) {
                SCOPED_TRACE(testing::Message() << "frame " << i << (canonical ? " exact" : " by time"));
                VideoClip clip = plain_clip(path.string());
                clip.fps = 30000.0 / 1001.0;
                if (canonical) {
                    // The clock spans the whole file from source frame 0, so the index of a frame
                    // in the file is also its source frame.
                    clip.clipclock = engine::Clipclock{1, rate, 0, static_cast<int64_t>(want.size()), 0};
                }
                // The time target lies 0.4 of a frame past the start of frame i, well away from
                // both edges, so rounding at 30000/1001 cannot move it: for i = 27 it is 27.4 *
                // 1001 / 30000, about 0.914 s.
                const std::variant<double, engine::SourceFrame> target =
                    canonical ? std::variant<double, engine::SourceFrame>(engine::SourceFrame{static_cast<int64_t>(i), rate})
                              : std::variant<double, engine::SourceFrame>((static_cast<double>(i) + 0.4) / *clip.fps);
                const auto f = located_feeder(clip, target);
                ASSERT_EQ(f->state().first, FeederState::Active) << f->state().second;
                EXPECT_EQ(test::md5_of(f->ring->oldest_frame()->frame), want[i]);
            }
        }
    }
}

}  // namespace
}  // namespace video
