#include "lib/desktop/media_transport.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/desktop/commands.h"

using namespace quarn_ko::desktop_app;
using native_host::Reply;

namespace {

// The system's controls as a record of what the program told them.
struct FakeNowPlaying : NowPlaying {
    // Filled by install() and emptied by withdraw(); tests call it directly in place of a key
    // press.
    Handler handler;
    std::vector<MediaRecord> published;
    int withdrawn = 0;
    void install(Handler h) override { handler = std::move(h); }
    void publish(const MediaRecord& r) override { published.push_back(r); }
    void withdraw() override {
        handler = nullptr;
        ++withdrawn;
    }
};

class NowPlayingControls : public testing::Test {
protected:
    void SetUp() override {
        // The callback answers an error text, or nullopt when the post succeeded; posted counts
        // successes only.
        register_commands(bus, {nullptr, [this]() -> std::optional<std::string> {
                                    if (post_error) return post_error;
                                    ++posted;
                                    return std::nullopt;
                                },
                                nullptr});
        // The command and the transport must share this one MediaState, or an update would never
        // reach publish_current() or the key handler.
        states.manage(state);
        transport.install();
    }
    Reply update(std::string args) {
        native_host::CommandContext ctx;
        ctx.states = &states;
        ctx.window = "main";
        // get() blocks until the command has replied, so the state can be checked as soon as
        // update() returns.
        return bus.invoke("media_transport_update", std::move(args), std::move(ctx)).get();
    }
    native_host::AsyncRuntime runtime;
    // Declared after runtime, which it is built from; likewise transport comes after system and
    // state.
    native_host::CommandBus bus{runtime};
    native_host::ManagedState states;
    std::shared_ptr<MediaState> state = std::make_shared<MediaState>();
    std::vector<std::pair<std::string, std::string>> emitted;
    std::optional<std::string> emit_error;
    std::optional<std::string> post_error;
    int posted = 0;
    FakeNowPlaying system;
    MediaTransport transport{system, state, [this](std::string_view e, std::string_view p) {
                                 // A failing emit returns before recording, so emitted holds
                                 // delivered events only.
                                 if (emit_error) return emit_error;
                                 emitted.emplace_back(e, p);
                                 return std::optional<std::string>{};
                             }};
};

}  // namespace

TEST_F(NowPlayingControls, UpdateStoresThenPostsAndKeysEmitTheirWord) {
    // Before any update nothing is shown and a key answers "no actionable item".
    EXPECT_TRUE(system.published.empty());
    EXPECT_EQ(system.handler(0), kRemoteNoActionableItem);
    EXPECT_TRUE(emitted.empty());

    EXPECT_EQ(update(R"({"available":true,"title":"X","playing":false})"), Reply::null());
    EXPECT_EQ(posted, 1);
    transport.publish_current();
    ASSERT_EQ(system.published.size(), 1u);
    // The record's order is title, available, playing, unlike the JSON's. Available but not
    // playing gives playback state 2; playing gives 1, and nothing available gives 0.
    EXPECT_EQ(system.published[0], (MediaRecord{"X", true, false}));
    EXPECT_EQ(playback_state(system.published[0]), 2);
    // Keys 0, 1 and 2 map to toggle, play and pause; each payload is a JSON string, quotes
    // included.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(system.handler(i), kRemoteSuccess);
    const std::vector<std::pair<std::string, std::string>> words = {
        {kMediaTransportEvent, "\"toggle\""}, {kMediaTransportEvent, "\"play\""}, {kMediaTransportEvent, "\"pause\""}};
    EXPECT_EQ(emitted, words);

    // A failed emit answers 200 and leaves the state as it was.
    emit_error = "no window";
    EXPECT_EQ(system.handler(0), kRemoteFailed);
    EXPECT_EQ(state->copy(), (MediaRecord{"X", true, false}));
}

TEST_F(NowPlayingControls, NothingAvailableDropsTitleAndPlaying) {
    EXPECT_EQ(update(R"({"available":false,"title":"kept?","playing":true})"), Reply::null());
    EXPECT_EQ(state->copy(), MediaRecord{});
    EXPECT_EQ(system.handler(1), kRemoteNoActionableItem);
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(playback_state(MediaRecord{}), 0);
    EXPECT_EQ(playback_state({"a", true, true}), 1);
}

// A burst publishes whatever is current when the task runs: the last state, paused.
TEST_F(NowPlayingControls, BurstPublishesTheLastState) {
    update(R"({"available":true,"title":"A","playing":true})");
    update(R"({"available":true,"title":"A","playing":false})");
    // Both updates came before this call, so each publish reads the paused record and "playing" is
    // never shown.
    transport.publish_current();
    transport.publish_current();
    EXPECT_EQ(system.published.back(), (MediaRecord{"A", true, false}));
}

TEST_F(NowPlayingControls, FailedPostAnswersItsTextWithTheStateKept) {
    post_error = "event loop closed";
    EXPECT_EQ(update(R"({"available":true,"title":"B","playing":true})"), Reply::error("event loop closed"));
    // The state is stored before the post is tried, so a failed post loses the display refresh but
    // not the record.
    EXPECT_EQ(state->copy(), (MediaRecord{"B", true, true}));
}

TEST_F(NowPlayingControls, ShutdownTwiceClearsAndWithdrawsOnce) {
    update(R"({"available":true,"title":"A","playing":true})");
    transport.publish_current();
    transport.shutdown();
    transport.shutdown();
    EXPECT_EQ(system.withdrawn, 1);
    // One record from publish_current() plus an empty one from each shutdown makes three, though
    // the withdrawal happens once.
    ASSERT_EQ(system.published.size(), 3u);
    EXPECT_EQ(system.published[1], MediaRecord{});
    EXPECT_EQ(system.published[2], MediaRecord{});
    EXPECT_FALSE(system.handler);
    // The state itself outlives the controls.
    EXPECT_EQ(state->copy(), (MediaRecord{"A", true, true}));
}
