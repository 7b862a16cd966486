/*
 * Checks the preview's text helpers, its frame geometry, compositions of real files made with
 * ffmpeg, and the whole play, move and stop cycle against fake player objects. In the cycle tests
 * the test thread plays the main thread: commands post work, and nothing posted happens until the
 * test pumps the loop. Tests steer the watchers by changing the fakes between pumps, then compare
 * the events and log lines collected. Because the player's threads are detached, each test of the
 * cycle ends by stopping the preview and waiting for the thread count to reach zero.
 */
#include "native_player/preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "support.h"

using namespace quarn_ko::native_player;
using native_host::Frame;
using native_host::ViewRect;
using video::Transform;

namespace {

// Tests set these fields directly to stage a failure or a stream error. A new item starts healthy,
// so replacing a failed item also clears the staged failure.
struct FakeItem : Item {
    std::string path;
    bool composed = false;
    bool is_failed = false;
    std::optional<PlayerError> err;
    std::optional<ErrorLogEvent> log;
    bool failed() const override { return is_failed; }
    std::optional<PlayerError> error() const override { return err; }
    std::optional<ErrorLogEvent> first_error_log() const override { return log; }
};

struct FakePlayer : Player {
    std::shared_ptr<Item> item;
    std::optional<PlayerError> err;
    std::shared_ptr<Item> current_item() const override { return item; }
    void replace_current_item(std::shared_ptr<Item> i) override { item = std::move(i); }
    std::optional<PlayerError> error() const override { return err; }
    // The player itself does not report failure here, so a staged player error can lead to a
    // diagnostic while giving the clip up has to come from the item.
    bool failed() const override { return false; }
    // The unchecked cast relies on FakePlatform creating the items as FakeItem, and on the player
    // holding one.
    FakeItem& fake() { return static_cast<FakeItem&>(*item); }
};

struct FakeView : View {
    PlayerFrame frame;
    std::shared_ptr<Player> p;
    int fronts = 0;
    bool removed = false;
    void bring_to_front() override { ++fronts; }
    void set_frame(const PlayerFrame& f) override { frame = f; }
    void set_player(std::shared_ptr<Player> player) override { p = std::move(player); }
    std::shared_ptr<Player> player() const override { return p; }
    // Removal just sets a flag. The platform's list still owns the view, so tests can examine its
    // last frame and player after a stop.
    void remove() override { removed = true; }
};

struct FakePlatform : Platform {
    std::mutex mutex;  // emit runs on command threads too
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::shared_ptr<FakeView>> views;
    std::shared_ptr<FakePlayer> last_player;

    Frame target_frame(const ViewRect& r, std::optional<double>) override {
        // Takes one unit off each side, which is how kRect {10, 20, 302, 172} becomes kFrame {11,
        // 21, 300, 170}. The page height plays no part.
        return {r.x + 1, r.y + 1, r.width - 2, r.height - 2};
    }
    // The frame passed in is dropped, so a frame found in the view later must have come through
    // set_frame.
    std::shared_ptr<View> make_view(const Frame&) override {
        views.push_back(std::make_shared<FakeView>());
        return views.back();
    }
    std::shared_ptr<Player> make_player(const std::string& address, bool) override {
        last_player = std::make_shared<FakePlayer>();
        // Goes through make_item so that a new player starts with a plain item, with composed
        // false and the address as its path.
        last_player->item = make_item(address);
        return last_player;
    }
    std::shared_ptr<Item> make_item(const std::string& path) override {
        auto i = std::make_shared<FakeItem>();
        i->path = path;
        return i;
    }
    std::shared_ptr<Item> make_composed_item(const Composed& c) override {
        auto i = std::make_shared<FakeItem>();
        i->path = c.path;
        // The flag is all that tells this item from a plain one; the geometry is not kept.
        i->composed = true;
        return i;
    }
    std::optional<std::string> emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> taken() {
        std::lock_guard lock(mutex);
        // Hands over the events and leaves the list empty, so a second call in the same test
        // returns just what was emitted since the first.
        return std::exchange(events, {});
    }
};

const ViewRect kRect{10, 20, 302, 172};
const Frame kFrame{11, 21, 300, 170};

// Runs a Preview on fakes, with the test thread pumping the loop. The preview is declared after
// the loop, platform and composer, so it is destroyed before them.
class PreviewFlow : public testing::Test {
protected:
    void SetUp() override {
        preview = std::make_unique<Preview>(
            loop, platform, [this](const std::string& path, int32_t rotation) { return composer(path, rotation); },
            [this](std::string_view line) {
                // The sink may be called away from the test thread, hence the lock around the
                // append.
                std::lock_guard lock(log_mutex);
                log += line;
            });
    }
    void TearDown() override {
        // Moves the generation on so that the watchers and workers can end. They are not joined,
        // and their callbacks capture the fixture, so the wait below has to see them gone before
        // the members are destroyed.
        preview->stop();
        ASSERT_TRUE(pump_until([&] { return preview->running_threads() == 0; }, std::chrono::seconds(8)));
    }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Posted work runs before the condition is tested, so a result of true already
            // reflects whatever the loop had queued.
            loop.run_until_idle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void pump_for(std::chrono::milliseconds d) {
        // The condition is never met, so the loop is pumped for the full time. This suits checks
        // that something does not happen or happens once.
        pump_until([] { return false; }, d);
    }
    // Throws while no view exists, which is why tests first pump until the list is filled.
    FakeView& view() { return *platform->views.at(0); }
    // Needs a view that still has its player: after a stop the pointer is null and this must not
    // be called.
    FakePlayer& player() { return static_cast<FakePlayer&>(*view().p); }

    native_host::MainLoop loop;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    // The default result is the geometry of a 64x36 clip turned by 90, whatever rotation is asked
    // for.
    std::function<std::variant<Composed, std::string>(const std::string&, int32_t)> composer =
        [](const std::string& path, int32_t) { return Composed{path, {{0, 1, -1, 0, 36, 0}, 36, 64}}; };
    std::unique_ptr<Preview> preview;
    std::mutex log_mutex;
    std::string log;
};

}  // namespace

TEST(PreviewText, HlsAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"https://cdn.example/live/a.m3u8?token=1", true},
        {"http://h/x.m3u8", true},
        {"https://cdn.example/live/a.M3U8", false},
        {"https://cdn.example/live/a.m3u8#t=1", false},
        {"ftp://cdn.example/a.m3u8", false},
        {"/clips/a.m3u8", false},
        {"HTTP://h/x.m3u8", false},
        {"http://", false},
        {"http://.m3u8", true},
    };
    for (auto [text, want] : cases) EXPECT_EQ(is_hls_url(text), want) << text;
    EXPECT_TRUE(parses_as_url("https://cdn.example/live/a.m3u8?token=1"));
    // A space in the host makes the address unparsable although it has the prefix and ending of a
    // stream. InvalidStreamAddress uses such an address to reach that refusal.
    EXPECT_FALSE(parses_as_url("https://cdn example/a b.m3u8"));
}

TEST(PreviewText, ReasonsPayloadsAndLogLine) {
    EXPECT_EQ(format_avfoundation_reason(std::nullopt, std::nullopt, "Invalid HLS URL (NSURL returned nil)"),
              "domain=unavailable code=unavailable description=Invalid HLS URL (NSURL returned nil)");
    EXPECT_EQ(ns_error_reason(PlayerError{"gst-stream-error-quark", -12, "bad"}, "fallback"),
              "domain=gst-stream-error-quark code=-12 description=bad");
    EXPECT_EQ(ns_error_reason(std::nullopt, "fallback"), "domain=unavailable code=unavailable description=fallback");
    EXPECT_EQ(playback_fallback_payload("/a\"b", "r", true), R"({"diagnosticOnly":true,"path":"/a\"b","reason":"r"})");
    // The rotation goes out as the page gave it: -90 is not folded to 270.
    EXPECT_EQ(rotation_fallback_payload("/a", -90, "x"), R"({"path":"/a","rotation":-90,"reason":"x"})");
    // The clip's name as messages show a name: escaped where it could break the line, drive the
    // terminal or read as another name.
    const struct {
        // In the table, the literal with \x9b is split in two because a hex escape takes every hex
        // digit after it, and would otherwise swallow the "31".
        std::string path, name;
    } names[] = {
        {"/clips/cam A.mov", "cam A.mov"},
        {"/clips/cam\nA\r.mov", "\"cam\\nA\\r.mov\""},
        {"/clips/\x1b[2J.mov", "\"\\u{1b}[2J.mov\""},
        {"/clips/c\xc2\x9b" "31m.mov", "\"c\\u{9b}31m.mov\""},
        {"clip\xe2\x80\xaevaw.exe", "\"clip\\u{202e}vaw.exe\""},
        {"x\xff", "\"x\\x{ff}\""},
        {"/clips/", "\"\""},
    };
    for (const auto& n : names)
        EXPECT_EQ(rotation_log_line(n.path, 90),
                  "[xray] rotazione di 90 gradi non mostrata su " + n.name + ": dettagli inviati al frontend\n");
    // The line also shows the angle unfolded, 450 and not 90.
    EXPECT_EQ(rotation_log_line("/clips/cam.mov", 450),
              "[xray] rotazione di 450 gradi non mostrata su cam.mov: dettagli inviati al frontend\n");
}

TEST(PreviewText, PlayerFrameTurns) {
    const Frame f{100, 50, 300, 100};
    // Both frames share the centre (250, 100): a width of 100 puts x at 250 - 50 = 200, and a
    // height of 300 puts y at 100 - 150 = -50.
    const Frame swapped{200, -50, 100, 300};
    struct Case {
        int32_t rotation;
        PlayerFrame want;
    };
    // The layer's quarter turns have the opposite signs to those in rotated_composition: 90 is {0,
    // -1, 1, 0} here and {0, 1, -1, 0} there. An angle such as 45 leaves frame and layer alone.
    const Case cases[] = {
        {0, {f, {}}},
        {90, {swapped, {0, -1, 1, 0, 0, 0}}},
        {-270, {swapped, {0, -1, 1, 0, 0, 0}}},
        {180, {f, {-1, 0, 0, -1, 0, 0}}},
        {270, {swapped, {0, 1, -1, 0, 0, 0}}},
        {-90, {swapped, {0, 1, -1, 0, 0, 0}}},
        {45, {f, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(set_player_frame(f, c.rotation), c.want) << c.rotation;
}

// Compositions of real files: the track's own turn comes first, and each refusal has its reason.
TEST(PreviewCompose, FilesAndReasons) {
    engine::test::TempDir dir;
    // The plain clip has to be encoded first, since the turned one is a stream copy of it.
    const auto plain = dir / "plain.mp4", turned = dir / "turned.mp4", audio = dir / "audio.m4a";
    ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=0.3",
                                 "-c:v", "libx264", plain.string()}),
              0);
    // The track's own turn: ffmpeg writes the display matrix of "rotate" on a stream copy.
    ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-i", plain.string(), "-c", "copy", "-metadata:s:v:0",
                                 "rotate=90", turned.string()}),
              0);
    ASSERT_EQ(engine::test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac",
                                 audio.string()}),
              0);
    auto plain90 = compose(plain.string(), 90);
    // The streamed text is evaluated only when the assertion fails; on success, std::get would
    // throw for the other alternative.
    ASSERT_TRUE(std::holds_alternative<Composed>(plain90)) << std::get<std::string>(plain90);
    EXPECT_EQ(std::get<Composed>(plain90).composition, (Composition{{0, 1, -1, 0, 36, 0}, 36, 64}));
    // The track turns a quarter counterclockwise; a clockwise quarter on top leaves it upright.
    EXPECT_EQ(std::get<Composed>(compose(turned.string(), 90)).composition, (Composition{{1, 0, 0, 1, 0, 0}, 64, 36}));
    // 45 degrees: the track's own quarter turn and nothing more.
    EXPECT_EQ(std::get<Composed>(compose(turned.string(), 45)).composition, (Composition{{0, -1, 1, 0, 0, 64}, 36, 64}));
    // This file opens but has no video track, so the reason has neither domain nor code. A file
    // that cannot be opened, as below, carries the libavformat error after the same words.
    EXPECT_EQ(std::get<std::string>(compose(audio.string(), 90)),
              "domain=unavailable code=unavailable description=nessuna traccia video");
    const std::string missing = (dir / "gone.mp4").string();
    EXPECT_EQ(std::get<std::string>(compose(missing, 90)),
              "nessuna traccia video: domain=libavformat code=unavailable description=" + missing +
                  ": No such file or directory");
    // The page's path is a path: an address of the clip is no file of that name.
    const auto as_address = compose("file:" + plain.string(), 90);
    ASSERT_TRUE(std::holds_alternative<std::string>(as_address));
    EXPECT_TRUE(std::get<std::string>(as_address).ends_with(": No such file or directory")) << std::get<std::string>(as_address);
}

TEST_F(PreviewFlow, StreamTurnsTheViewAndStopRemovesIt) {
    const std::string url = "http://127.0.0.1:9/live/index.m3u8";
    // A stream gets no composition, so the whole turn has to show up in the view's frame and
    // layer.
    EXPECT_EQ(preview->play(url, kRect, 900.0, 90), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !platform->views.empty(); }));
    const PlayerFrame turned = set_player_frame(kFrame, 90);
    EXPECT_EQ(view().frame, turned);
    EXPECT_EQ(view().frame.layer, (Transform{0, -1, 1, 0, 0, 0}));
    // Moving keeps the turn.
    EXPECT_EQ(preview->set_rect({0, 0, 102, 52}, std::nullopt), std::nullopt);
    // set_rect just posts, so the frame changes here. The rectangle is inset to {1, 1, 100, 50}
    // and then turned by the rotation remembered from the play.
    loop.run_until_idle();
    EXPECT_EQ(view().frame, set_player_frame({1, 1, 100, 50}, 90));
    // A file play reuses the view, brought to the front, unturned.
    composer = [](const std::string&, int32_t) -> std::variant<Composed, std::string> { return std::string("no"); };
    // Rotation 0 needs no composition. Were the composer asked anyway, its refusal would surface
    // as events and a log line, which the end of the test rules out.
    EXPECT_EQ(preview->play("/clips/a.mov", kRect, std::nullopt, 0), std::nullopt);
    loop.run_until_idle();
    EXPECT_EQ(platform->views.size(), 1u);
    EXPECT_EQ(view().fronts, 1);
    EXPECT_EQ(view().frame, (PlayerFrame{kFrame, {}}));
    EXPECT_EQ(preview->stop(), std::nullopt);
    loop.run_until_idle();
    EXPECT_TRUE(view().removed);
    EXPECT_EQ(view().p, nullptr);
    // Stop, then move: nothing to move, and no error.
    EXPECT_EQ(preview->set_rect(kRect, std::nullopt), std::nullopt);
    loop.run_until_idle();
    EXPECT_EQ(view().frame, (PlayerFrame{kFrame, {}}));
    // Gives a watcher left over from either play time to wake and report, before the events and
    // the log are checked to be empty.
    pump_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(platform->taken().empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(PreviewFlow, InvalidStreamAddress) {
    const std::string bad = "https://cdn example/a.m3u8";
    const std::string reason = "domain=unavailable code=unavailable description=Invalid HLS URL (NSURL returned nil)";
    // The address passes as HLS but does not parse, so play returns the reason at once and also
    // emits it to the interface as a diagnostic.
    EXPECT_EQ(preview->play(bad, kRect, std::nullopt, 90), reason);
    loop.run_until_idle();
    EXPECT_TRUE(platform->views.empty());
    const auto events = platform->taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(std::string(kPlaybackFallbackEvent), playback_fallback_payload(bad, reason, true)));
}

// A composed file: the composed item replaces the plain one; when it fails, the plain one comes
// back with the two diagnostics, and the playback watcher does not give the clip up.
TEST_F(PreviewFlow, ComposedItemFailsBackToThePlainOne) {
    EXPECT_EQ(preview->play("/clips/cam.mov", kRect, std::nullopt, 90), std::nullopt);
    // The view check comes first and short-circuits, because player() cannot be used before a view
    // exists.
    ASSERT_TRUE(pump_until([&] { return !platform->views.empty() && player().fake().composed; }));
    // Both fields are set between pumps, so work run by the loop sees the failure and its error
    // together.
    player().fake().is_failed = true;
    player().fake().err = PlayerError{"gst-stream-error-quark", 7, "decode"};
    // The fallback installs a fresh plain item, which is healthy in the fakes.
    ASSERT_TRUE(pump_until([&] { return !player().fake().composed; }));
    const std::string r = "domain=gst-stream-error-quark code=7 description=decode";
    // Leaves time for the playback watcher to look at the restored item. If it mistook the
    // composed item's failure for the clip's, a third event would appear.
    pump_for(std::chrono::milliseconds(700));
    const auto events = platform->taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, playback_fallback_payload("/clips/cam.mov", "composition failed: " + r, true));
    EXPECT_EQ(events[1].second, rotation_fallback_payload("/clips/cam.mov", 90,
                                                          "la composizione e' fallita durante la riproduzione: " + r));
    EXPECT_EQ(log, rotation_log_line("/clips/cam.mov", 90));
    EXPECT_EQ(player().fake().path, "/clips/cam.mov");
}

TEST_F(PreviewFlow, CompositionRejected) {
    composer = [](const std::string&, int32_t) -> std::variant<Composed, std::string> { return std::string("R"); };
    EXPECT_EQ(preview->play("/clips/cam.mov", kRect, std::nullopt, -90), std::nullopt);
    ASSERT_TRUE(pump_until([&] {
        // The test reads the log under the same mutex that the sink holds while appending.
        std::lock_guard lock(log_mutex);
        return !log.empty();
    }));
    const auto events = platform->taken();
    ASSERT_EQ(events.size(), 2u);
    // The composer's reason gets a prefix in the playback event and is passed bare in the rotation
    // event.
    EXPECT_EQ(events[0], std::make_pair(std::string(kPlaybackFallbackEvent),
                                        playback_fallback_payload("/clips/cam.mov", "composition rejected: R", true)));
    EXPECT_EQ(events[1], std::make_pair(std::string(kRotationFallbackEvent),
                                        rotation_fallback_payload("/clips/cam.mov", -90, "R")));
    EXPECT_EQ(log, rotation_log_line("/clips/cam.mov", -90));
    // The plain item stays in place, so a rejected composition costs the rotation and not the
    // playback.
    EXPECT_FALSE(player().fake().composed);
}

// The reasons a plain item gives: an HLS error-log entry and a player error once each
// (diagnostics), then the item's failure, which gives the clip up.
TEST_F(PreviewFlow, PlaybackWatcherReports) {
    const std::string url = "https://h/a.m3u8";
    EXPECT_EQ(preview->play(url, kRect, std::nullopt, 0), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !platform->views.empty(); }));
    // The entry has no comment, so a stock description is expected in its place.
    player().fake().log = ErrorLogEvent{"CoreMediaErrorDomain", -12938, std::nullopt};
    player().err = PlayerError{std::nullopt, std::nullopt, "w"};
    pump_for(std::chrono::milliseconds(1200));  // two ticks at least: each reported once
    auto events = platform->taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second,
              playback_fallback_payload(
                  url, "HLS errorLog: domain=CoreMediaErrorDomain code=-12938 description=HLS errorLog entry without comment",
                  true));
    EXPECT_EQ(events[1].second,
              playback_fallback_payload(url, "player error: domain=unavailable code=unavailable description=w", true));
    // A failed item is final. The watcher ends by itself without a stop, and its event has
    // diagnosticOnly false and no prefix before the reason.
    player().fake().is_failed = true;
    player().fake().err = PlayerError{"d", 3, "gone"};
    ASSERT_TRUE(pump_until([&] { return preview->running_threads() == 0; }));
    events = platform->taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, playback_fallback_payload(url, "domain=d code=3 description=gone", false));
}

// A second play while the first composition is still being built: that composition is
// dropped without a word, and the first play's threads end.
TEST_F(PreviewFlow, SecondPlayDropsTheFirstComposition) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Holds the first play's worker until released, so that the second play is certain to overtake
    // it.
    composer = [&](const std::string& path, int32_t r) -> std::variant<Composed, std::string> {
        if (path == "/clips/first.mov") {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            return Composed{path, {{0, 1, -1, 0, 36, 0}, 36, 64}};
        }
        (void)r;
        // Would show up as a rejection if the second play, which has rotation 0, asked for a
        // composition.
        return std::string("second rejected");
    };
    EXPECT_EQ(preview->play("/clips/first.mov", kRect, std::nullopt, 90), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !platform->views.empty(); }));
    EXPECT_EQ(preview->play("/clips/second.mov", kRect, std::nullopt, 0), std::nullopt);
    {
        std::lock_guard lock(m);
        // Set under the mutex the worker waits with, so the change cannot slip between its check
        // and its sleep.
        release = true;
    }
    cv.notify_all();
    // Only the second play's playback watcher stays.
    ASSERT_TRUE(pump_until([&] { return preview->running_threads() == 1; }));
    // Runs anything the dropped composition might still have posted, before checking that neither
    // an event nor a composed item came of it.
    pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(platform->taken().empty());
    EXPECT_FALSE(player().fake().composed);
    EXPECT_EQ(player().fake().path, "/clips/second.mov");
}

// Plays, moves and stops from several threads while the main thread runs the posted work.
TEST_F(PreviewFlow, ConcurrentPlayAndStop) {
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Adding t shifts the threads against each other: at i = 0, thread 0 stops, thread
                // 1 plays and thread 2 moves. The angles cycle through 0, 90, 180 and 270, so some
                // plays start a composition worker and others do not.
                if ((i + t) % 3 == 0) preview->stop();
                else if ((i + t) % 3 == 1) preview->play("/clips/c" + std::to_string(i) + ".mov", kRect, std::nullopt, 90 * (i % 4));
                else preview->set_rect(kRect, 700.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    // Joining blocks, and the test thread has to go on pumping the loop, so a separate thread
    // joins the callers and raises the flag.
    std::thread joiner([&] {
        for (auto& c : callers) c.join();
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }, std::chrono::seconds(10)));
    joiner.join();
    // Of the 160 calls, 53 are moves and 107 are plays or stops. The bound thus expects nearly
    // every play and stop to advance the generation, with no updates lost between threads.
    EXPECT_EQ(preview->generation() > 100, true);
}
