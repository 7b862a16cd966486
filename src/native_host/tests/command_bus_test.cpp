/*
 * Drives a command bus with small handlers registered in the tests and compares the replies. The
 * first test sends a table of JSON arguments through typed readers and checks the exact value or
 * error text that comes back. The second keeps one task command waiting while twenty inline
 * commands finish, which shows that the two kinds do not block each other. The third supplies
 * shared state and channels through the context of a call and checks both the found and the
 * missing case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "native_host/command_bus.h"
#include "native_host/geometry.h"

using namespace native_host;

namespace {

// The bus is built from the runtime, so the runtime has to be declared first: members are
// constructed in this order and destroyed in reverse, which leaves the runtime alive for the bus's
// whole life.
struct Bus {
    AsyncRuntime runtime;
    CommandBus bus{runtime};
    // Waits on the future, so inline and task commands look the same to a test: the reply is there
    // when this returns. A command that cannot finish by itself must go through `invoke` directly,
    // or the test hangs here.
    Reply call(std::string_view name, std::string args, CommandContext ctx = {}) {
        return bus.invoke(name, std::move(args), std::move(ctx)).get();
    }
};

// `std::to_string` prints six decimals, so 530 becomes "530.000000". Expected replies go through
// the same helper and need not spell that out.
std::string num(double v) { return std::to_string(v); }

}  // namespace

TEST(CommandBus, ArgumentDecoding) {
    Bus b;
    b.bus.add("engine_seek", Run::Inline, [](const Args& a) { return Reply::json(std::to_string(a.required<int64_t>("samples"))); });
    // An absent key and an explicit null both decode to an empty optional, and the handler answers
    // "null" for either.
    b.bus.add("engine_stop_at", Run::Inline, [](const Args& a) {
        auto s = a.optional<int64_t>("samples");
        return Reply::json(s ? std::to_string(*s) : "null");
    });
    b.bus.add("engine_set_low_latency", Run::Inline, [](const Args& a) { return Reply::json(a.required<bool>("enabled") ? "true" : "false"); });
    // A key with another spelling counts as absent. For this optional argument `laneId` therefore
    // gives "null", while the required `lane_id` of `engine_set_channel` turns the same input into
    // a missing-key error.
    b.bus.add("engine_set_meter_focus", Run::Inline, [](const Args& a) {
        auto l = a.optional<uint32_t>("lane_id");
        return Reply::json(l ? std::to_string(*l) : "null");
    });
    b.bus.add("engine_set_channel", Run::Inline, [](const Args& a) { return Reply::json(std::to_string(a.required<uint32_t>("lane_id"))); });
    b.bus.add("engine_load_timeline", Run::Task, [](const Args& a) { return Reply::json("\"" + a.required<std::string>("json") + "\""); });
    // Adds the four fields so that one number shows they were all read: 10 + 20 + 300 + 200 = 530.
    // A page height is appended as text, giving "530.000000+5.000000" for 5.
    b.bus.add("video_set_rect", Run::Inline, [](const Args& a) {
        ViewRect r = a.record("rect", [](engine::json::Reader& rd) { return read_view_rect(rd); });
        auto h = a.optional<double>("page_height");
        return Reply::json(num(r.x + r.y + r.width + r.height) + (h ? "+" + num(*h) : ""));
    });

    struct Case {
        const char* name;
        const char* args;
        Reply want;
    };
    // The rows sit at the edges of each type: 9223372036854775807 is the largest int64 and passes,
    // one more is an invalid value, and 48000.5 is an invalid type. Keys and command names match
    // by exact case. `engine_play` has no handler on this bus, so even the lower-case name is not
    // found.
    const Case cases[] = {
        {"engine_seek", R"({"samples": 48000})", Reply::json("48000")},
        {"engine_seek", R"({"samples": -1})", Reply::json("-1")},
        {"engine_seek", R"({"samples": 9223372036854775807})", Reply::json("9223372036854775807")},
        {"engine_seek", R"({"samples": 48000.5})",
         Reply::error("invalid args `samples` for command `engine_seek`: invalid type: floating point `48000.5`, expected i64")},
        {"engine_seek", R"({"samples": 9223372036854775808})",
         Reply::error("invalid args `samples` for command `engine_seek`: invalid value: integer `9223372036854775808`, expected i64")},
        {"engine_seek", R"({})",
         Reply::error("invalid args `samples` for command `engine_seek`: command engine_seek missing required key samples")},
        {"engine_seek", R"({"Samples": 1})",
         Reply::error("invalid args `samples` for command `engine_seek`: command engine_seek missing required key samples")},
        {"engine_seek", R"({"samples": "1"})",
         Reply::error("invalid args `samples` for command `engine_seek`: invalid type: string \"1\", expected i64")},
        {"engine_stop_at", R"({})", Reply::json("null")},
        {"engine_stop_at", R"({"samples": null})", Reply::json("null")},
        {"engine_stop_at", R"({"samples": 5})", Reply::json("5")},
        {"engine_set_low_latency", R"({"enabled": true})", Reply::json("true")},
        {"engine_set_low_latency", R"({"enabled": 1})",
         Reply::error("invalid args `enabled` for command `engine_set_low_latency`: invalid type: integer `1`, expected a boolean")},
        {"engine_set_low_latency", R"({"enabled": "true"})",
         Reply::error("invalid args `enabled` for command `engine_set_low_latency`: invalid type: string \"true\", expected a boolean")},
        {"engine_set_meter_focus", R"({"lane_id": 4294967295})", Reply::json("4294967295")},
        {"engine_set_meter_focus", R"({"lane_id": -1})",
         Reply::error("invalid args `lane_id` for command `engine_set_meter_focus`: invalid value: integer `-1`, expected u32")},
        {"engine_set_meter_focus", R"({"laneId": 3})", Reply::json("null")},
        {"engine_set_channel", R"({"laneId": 3})",
         Reply::error("invalid args `lane_id` for command `engine_set_channel`: command engine_set_channel missing required key lane_id")},
        {"engine_load_timeline", R"({"json": "{}"})", Reply::json("\"{}\"")},
        {"video_set_rect", R"({"rect": [10, 20, 300, 200]})", Reply::json(num(530))},
        {"video_set_rect", R"({"rect": {"x": 10, "y": 20, "width": 300, "height": 200, "z": 1}, "page_height": 5})",
         Reply::json(num(530) + "+" + num(5))},
        {"video_set_rect", R"({"rect": [10, 20, 300]})",
         Reply::error("invalid args `rect` for command `video_set_rect`: invalid length 3, expected struct ViewRect with 4 elements")},
        {"Engine_Play", "{}", Reply::error("Command Engine_Play not found")},
        {"engine_play", "{}", Reply::error("Command engine_play not found")},
    };
    for (const auto& c : cases) EXPECT_EQ(b.call(c.name, c.args), c.want) << c.name << " " << c.args;
}

TEST(CommandBus, InlineCommandsRunInOrderOnOneThreadTasksAlongside) {
    Bus b;
    std::vector<int> seen;
    std::thread::id inline_thread;
    // Atomic because the test thread sets it while the waiting task reads it on another thread.
    std::atomic<bool> release{false};
    b.bus.add("step", Run::Inline, [&](const Args& a) {
        // A default-constructed id stands for no thread, so the first step records its own thread
        // and the later ones are compared with it. `inline_thread` and `seen` need no lock as long
        // as the steps run one at a time on that thread.
        if (inline_thread == std::thread::id()) inline_thread = std::this_thread::get_id();
        EXPECT_EQ(inline_thread, std::this_thread::get_id());
        seen.push_back(a.required<int32_t>("i"));
        return Reply::null();
    });
    b.bus.add("wait", Run::Task, [&](const Args&) {
        while (!release) std::this_thread::yield();
        return Reply::null();
    });
    // Must be invoked before the steps: if tasks and inline commands shared one queue, the steps
    // would be stuck behind it and the `get` calls below would not return.
    auto waiting = b.bus.invoke("wait", "{}");
    std::vector<std::future<Reply>> f;
    for (int i = 0; i < 20; ++i) f.push_back(b.bus.invoke("step", "{\"i\": " + std::to_string(i) + "}"));
    for (auto& x : f) EXPECT_EQ(x.get(), Reply::null());  // not held up by the waiting task
    // Set after the steps have replied. Setting it earlier would let the test pass even if they
    // had waited for the task.
    release = true;
    EXPECT_EQ(waiting.get(), Reply::null());
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(seen, want);
}

TEST(CommandBus, StatesAndChannelsComeFromTheContext) {
    Bus b;
    struct Counter {
        int n = 0;
    };
    b.bus.add("engine_clock_probe", Run::Inline, [](const Args& a) {
        // Increments the shared object itself, so the replies "1" and then "2" prove that both
        // calls reached the same Counter.
        return Reply::json(std::to_string(++a.state<Counter>()->n));
    });
    b.bus.add("engine_subscribe", Run::Inline, [](const Args& a) {
        return Reply::json(a.channel("channel")->send("{\"type\":\"x\"}") ? "true" : "false");
    });
    // Contexts hold a pointer to this object, so it has to outlive the calls. It starts empty,
    // which is what makes the first probe fail; managing a Counter later is visible through the
    // same pointer.
    ManagedState states;
    EXPECT_EQ(b.call("engine_clock_probe", "{}", {&states, {}}),
              Reply::error("state not managed for field `state` on command `engine_clock_probe`"));
    states.manage(std::make_shared<Counter>());
    EXPECT_EQ(b.call("engine_clock_probe", "{}", {&states, {}}), Reply::json("1"));
    EXPECT_EQ(b.call("engine_clock_probe", "{}", {&states, {}}), Reply::json("2"));

    auto ch = std::make_shared<CollectingChannel>();
    // The argument carries just an id, and the context maps that id to the channel object. "ch-1"
    // is found and receives the message, while "ch-2" has no entry and gives an argument error.
    CommandContext ctx{&states, {{"ch-1", ch}}};
    EXPECT_EQ(b.call("engine_subscribe", R"({"channel": "ch-1"})", ctx), Reply::json("true"));
    EXPECT_EQ(ch->messages(), std::vector<std::string>{"{\"type\":\"x\"}"});
    EXPECT_EQ(b.call("engine_subscribe", R"({"channel": "ch-2"})", ctx),
              Reply::error("invalid args `channel` for command `engine_subscribe`: unknown channel `ch-2`"));
}
