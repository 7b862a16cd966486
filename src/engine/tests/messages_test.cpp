/*
 * Compares the JSON text built for levels, events, health and meters with exact expected strings,
 * so field order, number format and nulls all count. Levels are checked first, since the meter
 * message contains them. Event batches go through group_events, which merges, orders and caps them
 * before they become text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/host/messages.h"
#include "engine/json/writer.h"

using namespace engine;
using namespace engine::host;

namespace {
// Quantises with q, then prints with the general JSON writer. This is the reference for
// write_level, which takes the raw value.
std::string level_text(float v) {
    std::string out;
    json::write_f32(out, q(v));
    return out;
}
}  // namespace

TEST(Messages, LevelsOnTheWire) {
    // Too high is clamped to 8, while negative and NaN give 0. The rest is rounded to four
    // decimals: 0.00005 becomes one step of 0.0001, written 1e-04.
    const std::pair<float, const char*> cases[] = {
        {9.3f, "8"}, {-0.2f, "0"}, {0.123456f, "0.1235"}, {std::numeric_limits<float>::quiet_NaN(), "0"},
        {0.00005f, "1e-04"}, {0.25f, "0.25"}, {1.0f, "1"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(level_text(v), want) << v;
    // The message writer's own formatting gives the same text for every level q can give.
    for (uint32_t n = 0; n <= 80000; ++n) {
        // Walks 0 to 8 in steps of 0.0001.
        const float v = static_cast<float>(n) / 10000.0f;
        std::string ours;
        write_level(ours, v);
        ASSERT_EQ(ours, level_text(v)) << n;
    }
}

TEST(Messages, EventsGroupedPerTick) {
    std::vector<EngineEvent> events;
    auto lane = [](uint32_t id, LaneStatus s, int64_t avail) {
        event::Lane l;
        l.lane_id = id;
        l.device_id = "cam";
        l.status = s;
        l.avail_samples = avail;
        return l;
    };
    // Pushed first but expected last: the output order is lanes, underruns, errors, whatever the
    // arrival order.
    events.push_back(event::Error{"lane-id", "nessun canale 500", false});
    events.push_back(lane(3, LaneStatus::Growing, 10));
    events.push_back(event::Underrun{7, 1});
    events.push_back(lane(3, LaneStatus::Starved, 20));
    events.push_back(event::Underrun{7, 2});
    // The last event of a lane replaces the earlier ones. INT64_MAX is cut to 9007199254740991
    // (2^53 - 1), the largest integer below which a double holds each one exactly.
    events.push_back(lane(3, LaneStatus::Ok, INT64_MAX));
    const auto out = group_events(events);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], R"({"type":"engine.lane","lane_id":3,"device_id":"cam","state":"ready","avail_samples":9007199254740991,"xruns":0,"error":null})");
    // Counts 1 and 2 give 2, not 3: the latest count wins, with no summing.
    EXPECT_EQ(out[1], R"({"type":"engine.underrun","lane_id":7,"count":2})");
    EXPECT_EQ(out[2], R"({"type":"engine.error","code":"lane-id","message":"nessun canale 500","fatal":false})");

    event::Lane io = lane(1, LaneStatus::Io, 0);
    // The wrapper is stripped, so only the 5 reaches the wire.
    io.error = "Io(5)";
    EXPECT_EQ(group_events(std::vector<EngineEvent>{io})[0],
              R"({"type":"engine.lane","lane_id":1,"device_id":"cam","state":"io","avail_samples":0,"xruns":0,"error":"5"})");

    std::vector<EngineEvent> flood(300, EngineEvent(event::Underrun{}));
    // Distinct lane ids keep the underruns from merging, so all 300 meet the cap: 256 pass and the
    // notice reports the other 44.
    for (uint32_t i = 0; i < 300; ++i) std::get<event::Underrun>(flood[i]) = event::Underrun{i, 1};
    const auto capped = group_events(flood);
    ASSERT_EQ(capped.size(), 257u);
    EXPECT_EQ(capped[255], R"({"type":"engine.underrun","lane_id":255,"count":1})");
    EXPECT_EQ(capped[256],
              R"({"type":"engine.error","code":"events-dropped","message":"44 engine events dropped in one pass","fatal":false})");
    // Exactly 256 events add no notice, and equal errors are not merged.
    EXPECT_EQ(group_events(std::vector<EngineEvent>(256, event::Error{"x", "y", true})).size(), 256u);
}

TEST(Messages, HealthAndMeters) {
    EXPECT_EQ(health_message(2), R"({"type":"engine.health","health":"degraded","detail":"stale"})");
    EXPECT_EQ(health_message(3), R"({"type":"engine.health","health":"faulted","detail":"faulted"})");

    const std::pair<uint32_t, LaneMeter> lanes[] = {{0, {0.5f, 9.3f, -0.2f, 0.123456f}},
                                                   {4294967295u, {0, 0, 0, 0}}};
    std::array<uint8_t, 64> spectrum{};
    spectrum[0] = 255;
    MetersInput m;
    m.seq = 1;
    m.fft_seq = 9;
    m.lanes = lanes;
    m.master = {1, 1, 0.5f, 0.5f};
    m.focus = std::make_pair(4294967295u, spectrum);
    // Old content must be replaced, not appended to.
    std::string out = "stale buffer";
    write_meters(out, m);
    std::string zeros;
    for (int i = 0; i < 63; ++i) zeros += ",0";
    EXPECT_EQ(out, R"({"type":"engine.meters","seq":1,"fft_seq":9,"lanes":[[0,0.5,8,0,0.1235],[4294967295,0,0,0,0]],)"
                   R"("master":[1,1,0.5,0.5],"bands":[0)" + zeros + R"(],"focus":{"lane_id":4294967295,"bands":[255)" + zeros + "]}}");
    // Without a focus the key is left out altogether, not written as null.
    m.focus.reset();
    write_meters(out, m);
    EXPECT_EQ(out.find("focus"), std::string::npos);
}
