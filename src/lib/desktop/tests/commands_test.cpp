/*
 * Drives the desktop command table through a real command bus and compares replies, side effects
 * and refusal texts exactly. The fixture registers the commands with an exit hook and no player,
 * so a well-formed call to a player, picker or wall command ends in that command's fixed error
 * text, which shows its arguments were accepted. The preview test builds its own bus, with a
 * preview player over a stub platform. Each call blocks on the bus's future, so what a command
 * changed can be checked on the next line. The playback settings and wake count belong to the
 * process, not to the fixture.
 */
#include "lib/desktop/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "lib/desktop/shell_events.h"
#include "native_player/preview.h"
#include "video/timeline.h"
#include "video/wake.h"

using namespace quarn_ko::desktop_app;
using native_host::Reply;

namespace {

// Members are destroyed in reverse order, so the bus, which is built on the runtime, goes before
// it. Keep `runtime` declared above `bus`.
class Commands : public testing::Test {
protected:
    void SetUp() override {
        // The exit hook only records its code, so a quit command can run without ending the test
        // process.
        register_commands(bus, {[this](int code) { exits.push_back(code); }, nullptr, nullptr});
        states.manage(std::make_shared<PendingOpen>());
    }
    // Sends one command as the window "main" and waits for its reply. `bytes` marks the payload as
    // raw bytes instead of JSON; `with_states` false leaves the context without managed state, as
    // the last check in Rejections needs.
    Reply call(std::string_view name, std::string args, bool bytes = false, bool with_states = true) {
        native_host::CommandContext ctx;
        ctx.states = with_states ? &states : nullptr;
        ctx.window = "main";
        ctx.bytes_payload = bytes;
        return bus.invoke(name, std::move(args), std::move(ctx)).get();
    }
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::ManagedState states;
    std::vector<int> exits;
};

}  // namespace

// Forty distinct names, 23 of them registered here; the other 17 are the `engine_` ones. The loop
// pins this name by name, so a command missing from the bus cannot be hidden by another that was
// added.
TEST_F(Commands, TheTableAndItsNonEngineShare) {
    // A set drops duplicates, so a name listed twice would not raise this count.
    const std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
    EXPECT_EQ(names.size(), 40u);
    size_t registered = 0;
    for (std::string_view n : kCommandNames) registered += bus.has(n);
    EXPECT_EQ(registered, 23u);
    for (std::string_view n : kCommandNames) EXPECT_EQ(bus.has(n), !n.starts_with("engine_")) << n;
    // Lookup is case-sensitive, and the refusal repeats the name as the caller wrote it.
    EXPECT_EQ(call("Video_Available", "{}"), Reply::error("Command Video_Available not found"));
    EXPECT_EQ(call("video_available", "{}"), Reply::json("false"));
    EXPECT_EQ(call("xray_native_available", "{}"), Reply::json("true"));
}

// Refusals come in layers: a missing key or a bytes payload, then a value of the wrong kind or
// range, then a missing hook or state once the arguments have been read.
TEST_F(Commands, Rejections) {
    struct Case {
        std::string_view name;
        std::string args;
        bool bytes;
        std::string text;
    };
    // These texts are compared whole. The key named is the first one that fails: with `available`
    // and `playing` given, the third case stops at `title`.
    const Case cases[] = {
        {"xray_native_set_rect", "{}", false,
         "invalid args `rect` for command `xray_native_set_rect`: command xray_native_set_rect missing required key rect"},
        {"media_transport_update", "", true,
         "invalid args `available` for command `media_transport_update`: command media_transport_update expected a "
         "value for key available but the IPC call used a bytes payload"},
        {"media_transport_update", R"({"available":false,"playing":false})", false,
         "invalid args `title` for command `media_transport_update`: command media_transport_update missing required "
         "key title"},
        {"video_set_playback", R"({"resolution_denom":1})", false,
         "invalid args `proxy` for command `video_set_playback`: command video_set_playback missing required key proxy"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args, c.bytes), Reply::error(c.text)) << c.name;
    // Kind and range refusals: the fixed prefix, then the reader's own message.
    for (auto [name, args, key] :
         {std::tuple{"video_set_hidden", R"({"hidden":1})", "hidden"},
          {"video_set_playback", R"({"proxy":true,"resolution_denom":-1})", "resolution_denom"},
          {"video_set_playback", R"({"proxy":"true","resolution_denom":1})", "proxy"},
          {"pick_native_paths", R"({"kind":"folder"})", "kind"},
          {"resolve_import_paths", R"({"paths":["a",3]})", "paths"},
          {"xray_native_play", R"({"path":"a","rect":{"x":0,"y":0,"width":1,"height":1},"rotation":1.5})", "rotation"}}) {
        // Each case spoils a single value: a number or a string for a boolean, a negative
        // denominator, an unknown kind, a number among the paths, a fractional rotation. Only the
        // prefix is compared, so the reader may reword its part.
        const Reply r = call(name, args);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(r.body.starts_with("invalid args `" + std::string(key) + "` for command `" + name + "`: "))
            << r.body;
    }
    // A command without JSON arguments does not care about a bytes payload.
    EXPECT_EQ(call("xray_native_available", "", true), Reply::json("true"));
    // camelCase keys are not ours: an optional one reads as none, and the body runs.
    EXPECT_EQ(call("xray_native_play", R"({"path":"a","rect":[0,0,1,1],"pageHeight":"x"})"), Reply::error(kNoPlayerText));
    // A null `prompt` counts as absent: the call gets past its arguments and stops at the missing
    // picker.
    EXPECT_EQ(call("pick_native_paths", R"({"kind":"lut","prompt":null})"), Reply::error(kNoPickerText));
    EXPECT_EQ(call("video_set_layout", R"({"view_rect":[0,0,1,1],"cells":[],"scale":2})"), Reply::error(kNoWallText));
    EXPECT_EQ(call("pending_open_project", "{}", false, false),
              Reply::error("state not managed for field `state` on command `pending_open_project`"));
}

// A fresh store holds denominator 1 with proxy on; a change answers true and wakes the wall.
TEST_F(Commands, PlaybackQuality) {
    // The store outlives a single test, so it is cleared before, to start from the defaults, and
    // again at the end for whichever test runs next.
    video::playback::clear();
    // The count only makes sense as a difference, since earlier work in the same process may have
    // raised it.
    const auto wakes = video::render_loop::wake_count();
    EXPECT_EQ(call("video_set_playback", R"({"proxy":true,"resolution_denom":1})"), Reply::json("false"));
    EXPECT_EQ(video::render_loop::wake_count(), wakes);
    EXPECT_EQ(call("video_set_playback", R"({"proxy":false,"resolution_denom":3})"), Reply::json("true"));
    EXPECT_EQ(video::render_loop::wake_count(), wakes + 1);
    // The requested 3 is stored as 2. The same request sent again is therefore compared after that
    // adjustment: it equals what is stored, answers false and wakes nothing.
    EXPECT_EQ(video::playback::settings()->resolution_denom, 2u);
    EXPECT_EQ(call("video_set_playback", R"({"proxy":false,"resolution_denom":3})"), Reply::json("false"));
    EXPECT_EQ(video::render_loop::wake_count(), wakes + 1);
    video::playback::clear();
}

TEST_F(Commands, PendingOpenIsTakenOnceAndQuitAsksForExitZero) {
    EXPECT_EQ(call("pending_open_project", "{}"), Reply::json("null"));
    // This is the object the command finds through `ctx.states`. The quotes in the path show that
    // the reply is escaped as JSON, and the following call shows that reading the path empties the
    // store.
    states.get<PendingOpen>()->store("/tmp/a \"b\".qn");
    EXPECT_EQ(call("pending_open_project", "{}"), Reply::json("\"/tmp/a \\\"b\\\".qn\""));
    EXPECT_EQ(call("pending_open_project", "{}"), Reply::json("null"));
    EXPECT_EQ(call("quit_confirmed", "{}"), Reply::null());
    EXPECT_EQ(exits, std::vector<int>{0});
}

namespace {

// A platform whose player objects are never reached: the main loop is not run here.
struct Unrun : quarn_ko::native_player::Platform {
    native_host::Frame target_frame(const native_host::ViewRect&, std::optional<double>) override { return {}; }
    std::shared_ptr<quarn_ko::native_player::View> make_view(const native_host::Frame&) override { return nullptr; }
    std::shared_ptr<quarn_ko::native_player::Player> make_player(const std::string&, bool) override { return nullptr; }
    std::shared_ptr<quarn_ko::native_player::Item> make_item(const std::string&) override { return nullptr; }
    std::shared_ptr<quarn_ko::native_player::Item> make_composed_item(const quarn_ko::native_player::Composed&) override {
        return nullptr;
    }
    // Joins name and payload with a space, so one prefix check covers both; an empty result
    // reports no error.
    std::optional<std::string> emit(std::string_view event, std::string_view payload) override {
        events.emplace_back(std::string(event) + " " + std::string(payload));
        return std::nullopt;
    }
    std::vector<std::string> events;
};

}  // namespace

// The xray commands reach the preview player: answers null, or the player's error text.
TEST(PreviewCommands, ReachThePlayer) {
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::MainLoop loop;
    auto platform = std::make_shared<Unrun>();
    // The commands get a bare pointer to this object, so it must outlive every call. The wait at
    // the end of the test lets its threads finish before it, the platform and the loop are
    // destroyed.
    quarn_ko::native_player::Preview preview(loop, platform);
    CommandHooks hooks;
    hooks.preview = &preview;
    register_commands(bus, hooks);
    auto call = [&](std::string_view name, std::string args) { return bus.invoke(name, std::move(args), {}).get(); };
    // The loop is never run, yet the call answers: the reply does not wait for work on the main
    // loop.
    EXPECT_EQ(call("xray_native_play", R"({"path":"/clips/a.mov","rect":[0,0,10,10],"page_height":700})"), Reply::null());
    EXPECT_EQ(call("xray_native_set_rect", R"({"rect":[0,0,10,10]})"), Reply::null());
    EXPECT_EQ(call("xray_native_stop", "{}"), Reply::null());
    // The space in the host makes the address invalid, so play answers with an error and also
    // emits the fallback event checked below.
    EXPECT_EQ(call("xray_native_play", R"({"path":"https://a b/x.m3u8","rect":[0,0,10,10],"rotation":90})"),
              Reply::error("domain=unavailable code=unavailable description=Invalid HLS URL (NSURL returned nil)"));
    ASSERT_EQ(platform->events.size(), 1u);
    EXPECT_TRUE(platform->events[0].starts_with("xray://playback-fallback {\"diagnosticOnly\":true")) << platform->events[0];
    // Four calls leave the generation at 3, so not every command advances it.
    EXPECT_EQ(preview.generation(), 3u);
    while (preview.running_threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
