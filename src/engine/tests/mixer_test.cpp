/*
 * Reads mixer parameters from JSON text and compares the structs, or the exact refusal text, with
 * what is expected. The wire tests call the readers directly, on both the object and the
 * positional array form. The command test sends the same parameters through a command bus, first
 * with the engine stopped and then with it started. There a bad lane shows up as an engine event,
 * not in the command's reply.
 */
#include <gtest/gtest.h>

#include "engine/dsp/biquad.h"
#include "engine/host/commands.h"
#include "engine/host/mixer_wire.h"
#include "engine/output/null_output.h"

using namespace engine;
using namespace engine::host;
namespace bq = engine::dsp::biquad;

namespace {

// The reader is finished before the value is handed back, so an exception from either step reaches
// the caller in place of a value.
template <class F>
auto parse(const char* text, F f) {
    json::Reader r(text);
    auto v = f(r);
    r.finish();
    return v;
}

ChannelParams channel(const char* text) { return parse(text, [](json::Reader& r) { return read_channel_params(r); }); }
MasterParams master(const char* text) { return parse(text, [](json::Reader& r) { return read_master_params(r); }); }

// Returns the error's description, or "accepted" when nothing was thrown, so a text that is
// wrongly taken shows up as a plain mismatch. Other exception types pass through and fail the
// test.
std::string refusal(const char* text) {
    try {
        channel(text);
    } catch (const json::Error& e) {
        return e.description;
    }
    return "accepted";
}

}  // namespace

TEST(MixerWire, ChannelParams) {
    // Default-constructed parameters equal an enabled, unmuted strip at 0 dB. The array form gives
    // the same fields by position.
    ChannelParams unity;
    EXPECT_EQ(channel(R"({"enabled": true, "mute": false, "solo": false, "gain_db": 0})"), unity);
    EXPECT_EQ(channel("[true, false, false, 0]"), unity);

    ChannelParams full;
    full.enabled = false;
    full.mute = true;
    full.solo = true;
    full.gain_db = -3.5f;
    full.trim_db = 2;
    full.pan = 1;  // 3 clamped
    full.fold_mono = true;
    full.limiter_db = -1;
    // The JSON band has only a type and a frequency, so this spells out the defaults: q 0.70710677
    // and gain 0. The type may also come after the frequency.
    full.eq[0] = bq::peaking(1000, 0.70710677f, 0, 48000);
    // The JSON gives q 5, yet the shelf is built with 1: a low shelf takes no q from the wire.
    full.eq[1] = bq::lowshelf(120, 3, 1, 48000);
    // Comes from the array form, where the third element of a highpass is its q.
    full.eq[2] = bq::highpass(80, 2, 48000);
    const char* lowshelf_q = R"({"type": "lowshelf", "freq": 120, "gain_db": 3, "q": 5})";
    // The unknown field "x" must be skipped together with its array value.
    EXPECT_EQ(channel((std::string(R"({"enabled": false, "mute": true, "solo": true, "gain_db": -3.5, "trim_db": 2, )"
                                   R"("pan": 3, "fold_mono": true, "limiter_db": -1, "x": [1], "eq": [)"
                                   R"({"freq": 1000, "type": "peaking"}, )") +
                       lowshelf_q + R"(, ["highpass", 80, 2]]})")
                          .c_str()),
              full);

    // An explicit null in an optional field counts as leaving it out, so only the gain differs
    // from the defaults.
    ChannelParams nulls;
    nulls.gain_db = 1;
    EXPECT_EQ(channel(R"({"enabled": true, "mute": false, "solo": false, "gain_db": 1, "trim_db": null, "pan": null,)"
                      R"( "limiter_db": null})"),
              nulls);

    // Ten bands: the first eight are used, all ten are read.
    std::string ten = R"({"enabled": true, "mute": false, "solo": false, "gain_db": 0, "eq": [)";
    // Each band gets its own frequency, 1000 to 1009, so a skipped or shifted band would show in
    // the comparison.
    for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"type": "lowpass", "freq": )" + std::to_string(1000 + i) + "}";
    ten += "]}";
    const ChannelParams p = channel(ten.c_str());
    for (size_t i = 0; i < kEqBands; ++i) EXPECT_EQ(p.eq[i], bq::lowpass(1000.0f + i, 0.70710677f, 48000)) << i;

    // Covers missing, duplicate and wrongly typed fields, an unknown band type, and arrays just
    // outside the accepted lengths, such as 3 and 10 elements where 4 to 9 are allowed.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"enabled": true, "mute": false, "solo": false})", "missing field `gain_db`"},
        {R"({"enabled": true, "mute": false, "solo": false, "gain_db": 0, "gain_db": 1})", "duplicate field `gain_db`"},
        {R"({"enabled": 1, "mute": false, "solo": false, "gain_db": 0})", "invalid type: integer `1`, expected a boolean"},
        {R"({"enabled": true, "mute": false, "solo": false, "gain_db": 0, "eq": [{"type": "notch", "freq": 1}]})",
         "unknown variant `notch`, expected one of `highpass`, `lowpass`, `peaking`, `lowshelf`, `highshelf`"},
        {R"({"enabled": true, "mute": false, "solo": false, "gain_db": 0, "eq": [{"type": "peaking"}]})",
         "missing field `freq`"},
        {R"({"enabled": true, "mute": false, "solo": false, "gain_db": 0, "eq": [{"freq": 1}]})", "missing field `type`"},
        {"[true, false, false]", "invalid length 3, expected struct ChannelParamsWire with 4 to 9 elements"},
        {R"([true, false, false, 0, 0, 0, false, null, [], 1])",
         "invalid length 10, expected struct ChannelParamsWire with 4 to 9 elements"},
        {R"({"enabled": true, "mute": false, "solo": false, "gain_db": 0, "eq": [["peaking", 1, 1, 1, 1]]})",
         "invalid length 5, expected an EQ band with 2 to 4 elements"},
    };
    for (const auto& [text, want] : bad) EXPECT_EQ(refusal(text), want) << text;
}

TEST(MixerWire, MasterParams) {
    MasterParams m;
    m.bed_bus_gain_db = -2;
    m.bed_bus_solo = true;
    EXPECT_EQ(master(R"({"bed_bus_gain_db": -2, "bed_bus_solo": true})"), m);  // trim -6, ceiling -1
    // A null trim and an omitted ceiling both keep their defaults.
    EXPECT_EQ(master(R"([-2, true, null])"), m);
    m.trim_db = 0;
    m.ceiling_db = -0.5f;
    EXPECT_EQ(master(R"([-2, true, 0, -0.5])"), m);
    // One element is too few, as the solo flag has no default on the wire.
    EXPECT_THROW(master("[-2]"), json::Error);
}

TEST(MixerCommands, EngineNotRunningAndUnknownLanes) {
    output::NullAudioSystem audio(output::Pacing::Manual);
    native_host::MainLoop loop;
    HostContext ctx(audio, loop);
    EngineState state;
    native_host::AsyncRuntime runtime;
    // Declared after the context and the state, so it is destroyed before them and its commands
    // don't outlive what they were registered with.
    native_host::CommandBus bus(runtime);
    register_engine_commands(bus, ctx, state);
    const std::string strip = R"({"lane_id": 500, "params": {"enabled": true, "mute": false, "solo": false, "gain_db": 0}})";
    const std::string master_args = R"({"params": [0, false]})";
    const auto not_running = native_host::Reply::error("audio engine not running");
    EXPECT_EQ(bus.invoke("engine_set_channel", strip).get(), not_running);
    EXPECT_EQ(bus.invoke("engine_set_master", master_args).get(), not_running);
    EXPECT_FALSE(require_control(ctx).ok());  // the commands never start the engine
    // The engine is still stopped, but the reply names the missing field: arguments are parsed
    // before the engine is looked up.
    EXPECT_EQ(bus.invoke("engine_set_channel", R"({"lane_id": 1, "params": {"enabled": true}})").get(),
              native_host::Reply::error("invalid args `params` for command `engine_set_channel`: missing field `mute`"));

    ASSERT_TRUE(*ensure_started(ctx));
    // Taken before the command is sent, so the error event it causes can be received below.
    auto events = require_control(ctx)->events();
    // Null only says the command was accepted. That lane 500 doesn't exist is reported later, as a
    // non-fatal event.
    EXPECT_EQ(bus.invoke("engine_set_channel", strip).get(), native_host::Reply::null());
    EXPECT_EQ(bus.invoke("engine_set_master", master_args).get(), native_host::Reply::null());
    bool seen = false;
    std::optional<EngineEvent> e;
    // Unrelated events are skipped. The two seconds apply to each wait, not to the whole loop,
    // which also ends on any status other than an item.
    while (!seen && events.receive_for(std::chrono::seconds(2), e) == Channel<EngineEvent>::Status::Item)
        if (auto* err = std::get_if<event::Error>(&*e))
            seen = err->code == "lane-id" && err->message == "nessun canale 500" && !err->fatal;
    EXPECT_TRUE(seen);
}
