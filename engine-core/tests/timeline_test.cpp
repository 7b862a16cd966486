/*
 * Checks the timeline document in both directions: load_json must accept or refuse a text with an
 * exact message, and to_json must write an exact form that loads back unchanged. Small builders
 * extend one minimal document, so each case differs from a valid text in one place. Expected error
 * columns are computed by searching the same text, which keeps them right when the builders
 * change. The last writer test makes random timelines that satisfy the loader's rules and sends
 * them through both functions.
 */
#include "engine/timeline.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/json/reader.h"

namespace engine::timeline {
namespace {

// The smallest document these tests load. Other code depends on its layout: it must end with the
// top-level closing brace, the version digit must stay at offset 18, and the sample rate must be
// the first place where 48000 occurs, ahead of the length 480000.
constexpr std::string_view kMinimal =
    R"({"schema_version":1,"generation":"g1","sample_rate":48000,"lane0_samples":-5,"length_samples":480000,)"
    R"("grid":{"state":"ready"}})";

// The minimal document with `extra` members added at the top level.
std::string doc(std::string_view extra) {
    // Inserts before the final brace, so the new members follow grid at the top level.
    std::string d(kMinimal);
    d.insert(d.size() - 1, fmt::format(",{}", extra));
    return d;
}

// One lane of `kind` holding one clip whose members are `clip`.
std::string lane_doc(std::string_view kind, std::string_view clip) {
    // The name and path come first, so a clip text that has its own path makes a duplicate key.
    // Doubled braces are fmt's escapes for single ones.
    return doc(fmt::format(R"("lanes":[{{"device_id":"cam1","role":"cam","kind":"{}","enabled":true,)"
                           R"("lane_hash":"h1","clips":[{{"clip_name":"c1.mov","path":"/m/c1.mov",{}}}]}}])",
                           kind, clip));
}

// At 25 frames per second a frame lasts 48000 / 25 = 1920 samples. Output frames 100 to 200
// therefore give start 192000 and length 192000, and source frame 10 gives offset 19200. Changing
// one number on either side breaks the agreement.
constexpr std::string_view kAgreeingClip =
    R"("start_sample":192000,"length_samples":192000,"src_offset_sample":19200,)"
    R"("clipclock":{"version":1,"frame_rate":{"numerator":"25","denominator":"1"},)"
    R"("out_f0":"100","out_f1":"200","source_in_frame":"10"})";

// With no replacement the clip agrees with its clock. Otherwise the first occurrence is replaced,
// and the searched text must exist or replace throws.
std::string clock_doc(std::string_view kind, std::string_view replace_from = {},
                      std::string_view replace_to = {}) {
    std::string clip(kAgreeingClip);
    if (!replace_from.empty()) clip.replace(clip.find(replace_from), replace_from.size(), replace_to);
    return lane_doc(kind, clip);
}

// "timeline illeggibile: {description} at line 1 column {C}", C being the end of the first
// occurrence of `at` in the single-line `text` (the whole text when `at` is empty).
std::string unreadable(std::string_view text, std::string_view description, std::string_view at = {}) {
    // Columns count from 1, so the offset just past the match equals the column of its last
    // character: a match of 4 characters at offset 10 gives 14. The searched text must occur in
    // the document.
    const size_t column = at.empty() ? text.size() : text.find(at) + at.size();
    return fmt::format("timeline illeggibile: {} at line 1 column {}", description, column);
}

// Folds success and failure into one string, so a table can hold both kinds of row.
std::string outcome(std::string_view text) {
    const auto r = load_json(text);
    return r ? "ok" : r.error().text();
}

TEST(LoadJson, MinimalDocument) {
    const auto t = load_json(kMinimal);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->schema_version, 1u);
    EXPECT_EQ(t->generation, "g1");
    EXPECT_EQ(t->lane0_samples, -5);
    EXPECT_TRUE(t->lanes.empty());
    EXPECT_FALSE(t->bed_lane);
    EXPECT_TRUE(t->skipped.empty());
    EXPECT_TRUE(t->drops_samples.empty());
    EXPECT_FALSE(t->beats_samples);
    // Only a state is given; the missing detail reads as absent.
    EXPECT_EQ(t->grid, (Grid{"ready", std::nullopt}));
}

TEST(LoadJson, RefusalsAndTheirMessages) {
    // A missing field is known only once the object closes, so the error points at the end of the
    // text.
    const std::string no_grid =
        R"({"schema_version":1,"generation":"g","sample_rate":48000,"lane0_samples":0,"length_samples":0})";
    // Has two faults, the version and an object where the lanes list belongs. The shape error is
    // reported, because the version is checked only after the whole text has been read.
    const std::string v2_other_shape =
        R"({"schema_version":2,"generation":"g","sample_rate":48000,"lanes":{}})";
    // Offset 18 is the version digit, after the brace, the quoted key of 16 characters and the
    // colon.
    const std::string v2 = std::string(kMinimal).replace(18, 1, "2");
    const std::string rate = std::string(kMinimal).replace(kMinimal.find("48000"), 5, "44100");
    // With both values wrong, the version is reported and not the rate.
    const std::string both = std::string(v2).replace(v2.find("48000"), 5, "44100");
    const std::string trailing = std::string(kMinimal) + " \n}";
    const std::string null_drops = doc(R"("drops_samples":null)");
    const std::string null_lanes = doc(R"("lanes":null)");
    // A lane given as a list of values in member order is refused at its opening bracket; lanes
    // must be objects.
    const std::string lane_array = doc(R"("lanes":[["cam1","cam","video",true,null,"h",[],[]]])");
    const std::string enum_object =
        lane_doc("audio", R"("start_sample":0,"length_samples":1,"state":{"ready":null})");
    const std::string null_state = lane_doc("audio", R"("start_sample":0,"length_samples":1,"state":null)");
    const std::string bad_state = lane_doc("audio", R"("start_sample":0,"length_samples":1,"state":"Ready")");
    const std::string bad_kind = lane_doc("Video", R"("start_sample":0,"length_samples":1)");
    // The clip's closing brace lands where the next list element should be. Although proxy_kind
    // takes a value of any type, that value must still be well-formed JSON.
    const std::string unclosed_proxy =
        lane_doc("video", R"("start_sample":0,"length_samples":1,"proxy_kind":[1,)");
    // One above the largest 16-bit value; the rotation below is one above the largest signed
    // 32-bit value.
    const std::string wide_channels =
        lane_doc("audio", R"("start_sample":0,"length_samples":1,"channels":65536)");
    const std::string wide_rotation =
        lane_doc("video", R"("start_sample":0,"length_samples":1,"rotation_deg":2147483648)");
    // A whole number written with a fraction part is still not an integer.
    const std::string float_start = lane_doc("audio", R"("start_sample":0.0,"length_samples":1)");
    // The builder has already written a path. The expected position is searched as the length's 1
    // followed by the key, because the key alone would match the first, valid one.
    const std::string dup_clip_key = lane_doc("audio", R"("start_sample":0,"length_samples":1,"path":"x")");
    const std::string short_point =
        doc(R"("bed_lane":{"bed_key":"b","envelopes":[{"kind":"bed","points":[[0,1],[5]]}]})");
    const std::string long_point =
        doc(R"("bed_lane":{"bed_key":"b","envelopes":[{"kind":"bed","points":[[0,1,2]]}]})");
    const std::string null_gain = doc(
        R"("bed_lane":{"bed_key":"b","tiles":[{"path":"t","start_sample":0,"length_samples":1,"gain_linear":null}]})");
    // Levels and gains are singles: one that would round to an infinity could not be written
    // back, so it is refused like any number out of range.
    const std::string huge_gain = doc(
        R"("bed_lane":{"bed_key":"b","tiles":[{"path":"t","start_sample":0,"length_samples":1,"gain_linear":3.5e38}]})");
    const std::string huge_level =
        doc(R"("bed_lane":{"bed_key":"b","envelopes":[{"kind":"bed","points":[[0,1],[5,-1e39]]}]})");
    // A clock refuses unknown keys, in its frame rate too, whereas the timeline, lanes and clips
    // skip them.
    const std::string clock_foo = clock_doc("video", R"("version":1,)", R"("version":1,"foo":0,)");
    const std::string rate_foo = clock_doc("video", R"("denominator":"1")", R"("denominator":"1","foo":"2")");
    const std::string clock_number = clock_doc("video", R"("out_f0":"100")", R"("out_f0":100)");
    const std::string clock_plus = clock_doc("video", R"("out_f0":"100")", R"("out_f0":"+100")");
    // This is 2 to the power 63, one more than a signed 64-bit integer holds.
    const std::string clock_big =
        clock_doc("video", R"("out_f0":"100")", R"("out_f0":"9223372036854775808")");
    const std::string clock_missing = clock_doc("video", R"(,"source_in_frame":"10")", "");

    struct Row {
        std::string text;
        std::string expected;
    };
    // The clock rows at the end show the order of the checks. An audio lane with a clock is
    // refused for its kind even when the version is wrong as well. Moving the start to 192001 or
    // the offset to 19199 breaks the agreement by one sample, which is already too much. A rate of
    // 50/2 equals 25/1 but is refused because it is not in lowest terms.
    const Row rows[] = {
        {no_grid, unreadable(no_grid, "missing field `grid`")},
        {v2, "schema_version 2 non supportata (attesa 1)"},
        {rate, "sample_rate 44100 non supportato (atteso 48000)"},
        {both, "schema_version 2 non supportata (attesa 1)"},
        {v2_other_shape, unreadable(v2_other_shape, "invalid type: map, expected a sequence", "\"lanes\":{")},
        {trailing, "timeline illeggibile: trailing characters at line 2 column 1"},
        {null_drops, unreadable(null_drops, "invalid type: null, expected a sequence", "null")},
        {null_lanes, unreadable(null_lanes, "invalid type: null, expected a sequence", "null")},
        {lane_array, unreadable(lane_array, "invalid type: sequence, expected struct Lane", "[[")},
        {enum_object, unreadable(enum_object, "invalid type: map, expected enum ClipState", "\"state\":{")},
        {null_state, unreadable(null_state, "invalid type: null, expected enum ClipState", "null")},
        {bad_state,
         unreadable(
             bad_state,
             "unknown variant `Ready`, expected one of `ready`, `growing`, `pending`, `failed`, `missing`",
             "\"Ready\"")},
        {bad_kind, unreadable(bad_kind, "unknown variant `Video`, expected `audio` or `video`", "\"Video\"")},
        {unclosed_proxy, unreadable(unclosed_proxy, "expected value", "[1,}")},
        {wide_channels, unreadable(wide_channels, "invalid value: integer `65536`, expected u16", "65536")},
        {wide_rotation,
         unreadable(wide_rotation, "invalid value: integer `2147483648`, expected i32", "2147483648")},
        {float_start, unreadable(float_start, "invalid type: floating point `0.0`, expected i64", "0.0")},
        {dup_clip_key, unreadable(dup_clip_key, "duplicate field `path`", "1,\"path\"")},
        {short_point, unreadable(short_point, "invalid length 1, expected a tuple of size 2", "[5]")},
        {long_point, unreadable(long_point, "invalid length 3, expected a tuple of size 2", "[0,1,2]")},
        {null_gain, unreadable(null_gain, "invalid type: null, expected f32", "null")},
        {huge_gain, unreadable(huge_gain, "number out of range", "3.5e38")},
        {huge_level, unreadable(huge_level, "number out of range", "-1e39")},
        {clock_foo,
         unreadable(clock_foo,
                    "unknown field `foo`, expected one of `version`, `frame_rate`, `out_f0`, `out_f1`, "
                    "`source_in_frame`",
                    "\"foo\"")},
        {rate_foo,
         unreadable(rate_foo, "unknown field `foo`, expected `numerator` or `denominator`", "\"foo\"")},
        {clock_number,
         unreadable(clock_number, "invalid type: integer `100`, expected a string", "\"out_f0\":100")},
        {clock_plus, unreadable(clock_plus, "expected canonical decimal integer string", "\"+100\"")},
        {clock_big, unreadable(clock_big, "number too large to fit in target type", "5808\"")},
        {clock_missing, unreadable(clock_missing, "missing field `source_in_frame`", "\"200\"}")},
        {clock_doc("video"), "ok"},
        {clock_doc("video", "192000,\"length", "192001,\"length"),
         "clipclock c1.mov: clipclock disagrees with sample wire"},
        {clock_doc("video", "\"src_offset_sample\":19200", "\"src_offset_sample\":19199"),
         "clipclock c1.mov: clipclock disagrees with sample wire"},
        {clock_doc("audio"), "clipclock requires a video lane"},
        {clock_doc("audio", R"("version":1)", R"("version":2)"), "clipclock requires a video lane"},
        {clock_doc("video", R"("version":1)", R"("version":2)"),
         "clipclock c1.mov: unsupported clipclock version"},
        {clock_doc("video", R"("numerator":"25","denominator":"1")", R"("numerator":"50","denominator":"2")"),
         "clipclock c1.mov: frame rate must be reduced"},
        {clock_doc("video", R"("numerator":"25")", R"("numerator":"0")"),
         "clipclock c1.mov: frame rate must be positive"},
    };
    for (const Row& row : rows) EXPECT_EQ(outcome(row.text), row.expected) << row.text;
}

TEST(LoadJson, DefaultsNullsAndSkippedKeys) {
    // Mixes unknown keys at several levels with explicit nulls and omitted members. Null stands
    // for absence in the optional members used here, while the omitted state and offsets fall back
    // to their defaults.
    std::string text = doc(
        R"("foo":{"a":[1,{"b":null}]},"beats_samples":[],"drops_samples":[480,-1],)"
        R"("skipped":[{"clip_id":"x","reason":"r","foo":1}],)"
        R"("lanes":[{"device_id":"d","role":"r","kind":"audio","enabled":false,"lane_hash":"h","foo":3,)"
        R"("group":null,"mapping_view_hash":null,"clips":[{"clip_name":"c","path":"p","start_sample":-3,)"
        R"("length_samples":10,"foo":[],"channels":null,"format":null,"fps":29.97,"proxy_kind":"attached"},)"
        R"({"clip_name":"d","path":"q","start_sample":0,"length_samples":1,"state":"growing","format":"f32le",)"
        R"("channels":65535,"frames_written":7,"proxy_kind":{"a":"attached"}}],)"
        R"("envelopes":[{"kind":"swell","points":[[10,0.5],[0,3.4028235677973362e38]]}]}])");
    const std::string_view grid = R"("grid":{"state":"ready"})";
    // Replaces the minimal document's grid instead of adding a second one, which would make the
    // key appear twice.
    text.replace(text.find(grid), grid.size(), R"("grid":{"foo":2,"state":"s","detail":null})");
    const std::string& fixed = text;
    const auto t = load_json(fixed);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(t->beats_samples);
    // An empty list is kept apart from an absent one; the minimal document leaves beats_samples
    // unset.
    EXPECT_TRUE(t->beats_samples->empty());
    EXPECT_EQ(t->drops_samples, (std::vector<int64_t>{480, -1}));
    EXPECT_EQ(t->grid, (Grid{"s", std::nullopt}));
    ASSERT_EQ(t->lanes.size(), 1u);
    const Lane& lane = t->lanes[0];
    EXPECT_FALSE(lane.group);
    EXPECT_FALSE(lane.mapping_view_hash);
    ASSERT_EQ(lane.clips.size(), 2u);
    const Clip& c = lane.clips[0];
    // An omitted state reads as Missing, so a clip is not taken as playable by default.
    EXPECT_EQ(c.state, ClipState::Missing);
    EXPECT_EQ(c.src_offset_sample, 0);
    EXPECT_EQ(c.rotation_deg, 0);
    EXPECT_FALSE(c.channels);
    EXPECT_FALSE(c.format);
    EXPECT_EQ(c.fps, 29.97);
    EXPECT_EQ(c.proxy_kind, ProxyKind::Attached);
    const Clip& d = lane.clips[1];
    EXPECT_EQ(d.state, ClipState::Growing);
    EXPECT_EQ(d.format, ClipFormat::F32le);
    // The largest value the 16-bit field can hold, the accepted neighbour of the refused 65536.
    EXPECT_EQ(d.channels, 65535);
    EXPECT_EQ(d.frames_written, 7);
    // An object is not a known kind and becomes absent, even though a string inside it would have
    // matched.
    EXPECT_FALSE(d.proxy_kind);
    ASSERT_EQ(lane.envelopes.size(), 1u);
    // Points stay in document order: the one at 10 comes before the one at 0, and nothing sorts
    // them.
    EXPECT_EQ(lane.envelopes[0].points[0], (EnvelopePoint{10, 0.5f}));
    // The text is slightly above the largest float but still rounds to it, so it is accepted. The
    // refused 3.5e38 would round to infinity.
    EXPECT_EQ(lane.envelopes[0].points[1].level, std::numeric_limits<float>::max());
}

TEST(LoadJson, ProxyKindIsReadLeniently) {
    // Only the two exact lower-case strings count; any other well-formed value reads as absent
    // instead of failing the load. The number 1e999 inside a skipped object passes as well, though
    // it is too large for a double.
    const std::pair<std::string, std::optional<ProxyKind>> rows[] = {
        {R"("generated")", ProxyKind::Generated},
        {R"("attached")", ProxyKind::Attached},
        {R"("Attached")", std::nullopt},
        {"3", std::nullopt},
        {"true", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
        {"null", std::nullopt},
        {R"({"k":["attached",1e999]})", std::nullopt},
    };
    for (const auto& [value, expected] : rows) {
        const auto t =
            load_json(lane_doc("video", R"("start_sample":0,"length_samples":1,"proxy_kind":)" + value));
        ASSERT_TRUE(t) << value << ": " << t.error();
        EXPECT_EQ(t->lanes[0].clips[0].proxy_kind, expected) << value;
    }
    // Leniency ends at broken syntax. The first 44 characters are the message up to the word line,
    // so the comparison leaves out the position.
    EXPECT_EQ(
        outcome(lane_doc("video", R"("start_sample":0,"length_samples":1,"proxy_kind":[1,})")).substr(0, 44),
        "timeline illeggibile: expected value at line");
}

TEST(DecimalI64, CanonicalFormsOnly) {
    const std::pair<std::string, std::string> rows[] = {
        {R"("0")", "0"},
        {R"("-1")", "-1"},
        {R"("9223372036854775807")", "9223372036854775807"},
        {R"("-9223372036854775808")", "-9223372036854775808"},
        {R"("9223372036854775808")", "number too large to fit in target type at line 1 column 21"},
        {R"("-9223372036854775809")", "number too small to fit in target type at line 1 column 22"},
        {R"("123456789012345678901234")", "number too large to fit in target type at line 1 column 26"},
        {R"("-123456789012345678901234")", "number too small to fit in target type at line 1 column 27"},
        {R"("+1")", "expected canonical decimal integer string at line 1 column 4"},
        {R"("01")", "expected canonical decimal integer string at line 1 column 4"},
        {R"("-01")", "expected canonical decimal integer string at line 1 column 5"},
        {R"("-0")", "expected canonical decimal integer string at line 1 column 4"},
        {R"("")", "expected canonical decimal integer string at line 1 column 2"},
        {R"("-")", "expected canonical decimal integer string at line 1 column 3"},
        {R"(" 1")", "expected canonical decimal integer string at line 1 column 4"},
        {R"("1e3")", "expected canonical decimal integer string at line 1 column 5"},
        {R"("1.0")", "expected canonical decimal integer string at line 1 column 5"},
        {R"("\u0031")", "1"},
        {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
    };
    for (const auto& [text, expected] : rows) {
        std::string got;
        try {
            json::Reader r(text);
            // Called directly, without load_json, so the expected messages lack its prefix.
            got = std::to_string(read_decimal_i64(r));
        } catch (const json::Error& e) {
            got = e.message(text);
        }
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(LoadJson, FirstFailingClipEndsTheLoad) {
    // This clip has an unsupported version too, so the two errors would differ only in the clip's
    // name.
    const std::string second = R"({"clip_name":"c2.mov","path":"p","start_sample":0,"length_samples":1,)"
                               R"("clipclock":{"version":3,"frame_rate":{"numerator":"1","denominator":"1"},)"
                               R"("out_f0":"0","out_f1":"1","source_in_frame":"0"}})";
    std::string text = clock_doc("video", R"("version":1)", R"("version":2)");
    // The match begins with the first clip's closing brace, so inserting one character later
    // places the second clip right after it in the same list.
    text.insert(text.find("}]}]") + 1, "," + second);
    EXPECT_EQ(outcome(text), "clipclock c1.mov: unsupported clipclock version");
}

// The written form matches the documented example byte for byte.
TEST(TimelineWriter, WritesTheDocumentedForm) {
    Clip clip;
    clip.clip_name = "lane00_000.pcm";
    clip.path = "DIR/lane00_000.pcm";
    clip.length_samples = 48000;
    clip.channels = 2;
    clip.format = ClipFormat::S24le;
    clip.state = ClipState::Ready;
    clip.frames_written = 48000;
    EngineTimeline t;
    t.schema_version = 1;
    t.generation = "mixrun";
    t.sample_rate = 48000;
    t.length_samples = 48000;
    t.lanes.push_back(
        Lane{"BENCH00", "cam", LaneKind::Audio, true, std::nullopt, "bench-0", std::nullopt, {clip}, {}});
    t.grid.state = "ready";
    // Absent optional members are written as null, and empty lists as empty lists. Two members are
    // exceptions: mapping_view_hash and clipclock are left out entirely when unset, which the next
    // block checks from the other side by setting them.
    EXPECT_EQ(
        to_json(t),
        R"({"schema_version":1,"generation":"mixrun","sample_rate":48000,"lane0_samples":0,"length_samples":48000,)"
        R"("lanes":[{"device_id":"BENCH00","role":"cam","kind":"audio","enabled":true,"group":null,"lane_hash":"bench-0",)"
        R"("clips":[{"clip_name":"lane00_000.pcm","path":"DIR/lane00_000.pcm","source_path":null,"start_sample":0,)"
        R"("src_offset_sample":0,"length_samples":48000,"channels":2,"format":"s24le","state":"ready","frames_written":48000,)"
        R"("fps":null,"rotation_deg":0,"proxy_path":null,"proxy_kind":null,"rotation_delta_deg":0}],"envelopes":[]}],)"
        R"("bed_lane":null,"skipped":[],"drops_samples":[],"beats_samples":null,"grid":{"state":"ready","detail":null}})");

    t.lanes[0].mapping_view_hash = "mv";
    // The lane is an audio lane and the numbers do not match the clip, yet the text is written;
    // these rules are enforced on loading, not on writing. The smallest 64-bit value checks the
    // sign and full width of the quoted integers.
    t.lanes[0].clips[0].clipclock = Clipclock{1, {30000, 1001}, -5, 0, std::numeric_limits<int64_t>::min()};
    // JSON has no NaN, so that level comes out as null. The 0.1 must be written in its short float
    // form, not with the extra digits that widening it to double would bring.
    t.lanes[0].envelopes.push_back(Envelope{EnvKind::Bed, {{3, std::nanf("")}, {-4, 0.1f}}});
    // Quote, backslash and the control character must be escaped, while the two UTF-8 bytes at the
    // end pass through as they are.
    t.lanes[0].clips[0].clip_name = "a\"b\\c\x01\xC3\xA9";
    const std::string text = to_json(t);
    EXPECT_NE(text.find(R"("lane_hash":"bench-0","mapping_view_hash":"mv","clips")"), std::string::npos);
    // The two closing braces end the clock and then the clip, so the clock must be the clip's last
    // member.
    EXPECT_NE(text.find(R"("clipclock":{"version":1,"frame_rate":{"numerator":"30000","denominator":"1001"},)"
                        R"("out_f0":"-5","out_f1":"0","source_in_frame":"-9223372036854775808"}})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("points":[[3,null],[-4,0.1]])"), std::string::npos);
    EXPECT_NE(text.find("\"clip_name\":\"a\\\"b\\\\c\\u0001\xC3\xA9\""), std::string::npos);
}

// Random documents survive writing and reading unchanged.
TEST(TimelineWriter, RoundTripsThroughTheReader) {
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937_64 rng(7);
    auto uniform = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    auto chance = [&](int percent) { return uniform(0, 99) < percent; };
    auto text = [&]() {
        // Covers the escaping cases: quotes, tabs, line breaks, multi-byte characters, DEL and an
        // embedded NUL. The explicit length 5 is needed for the last, since the string would
        // otherwise stop at the NUL.
        static const std::string pool[] = {
            "", "a", "cam 1", "é✓", "q\"uote\\", "tab\tnl\n", std::string("nul\0x", 5), "\x7F"};
        return pool[uniform(0, std::size(pool) - 1)] + std::to_string(uniform(0, 99));
    };
    auto opt_text = [&]() { return chance(50) ? std::optional<std::string>(text()) : std::nullopt; };
    auto any_i64 = [&]() {
        // One draw in five spans the whole 64-bit range; the rest stay small.
        return chance(20) ? uniform(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())
                          : uniform(-1000000, 1000000);
    };
    auto any_f32 = [&]() {
        // Values that are easy to lose in decimal text: negative zero, the smallest subnormal, the
        // largest finite float and 0.1, which has no exact binary form.
        const float pool[] = {0.0f, -0.0f, 1.0f, 0.1f, 1e-45f, 3.4028235e38f, -2.5f};
        return chance(50) ? pool[uniform(0, std::size(pool) - 1)]
                          : std::uniform_real_distribution<float>(-4, 4)(rng);
    };
    auto envelopes = [&]() {
        std::vector<Envelope> out(uniform(0, 2));
        for (Envelope& e : out) {
            // The bounds of these enum casts are written by hand here and below, so an enumerator
            // added at the end is not drawn until its bound is raised.
            e.kind = static_cast<EnvKind>(uniform(0, 1));
            for (int k = uniform(0, 3); k > 0; --k) e.points.push_back({any_i64(), any_f32()});
        }
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        EngineTimeline t;
        t.schema_version = 1;
        t.sample_rate = 48000;
        t.generation = text();
        t.lane0_samples = any_i64();
        t.length_samples = any_i64();
        for (int l = uniform(0, 3); l > 0; --l) {
            Lane lane{text(),     text(),     static_cast<LaneKind>(uniform(0, 1)),
                      chance(50), opt_text(), text(),
                      opt_text(), {},         envelopes()};
            for (int c = uniform(0, 3); c > 0; --c) {
                Clip clip;
                clip.clip_name = text();
                clip.path = text();
                clip.source_path = opt_text();
                clip.start_sample = any_i64();
                clip.src_offset_sample = any_i64();
                clip.length_samples = any_i64();
                if (chance(50)) clip.channels = static_cast<uint16_t>(uniform(0, 65535));
                if (chance(50)) clip.format = static_cast<ClipFormat>(uniform(0, 3));
                clip.state = static_cast<ClipState>(uniform(0, 4));
                if (chance(50)) clip.frames_written = any_i64();
                // Half of the rates are built from 53 random bits scaled by a power of two. The
                // exponents run from -1100, which yields subnormals or zero, to 900, which stays
                // finite because 53 + 900 is below the double's limit of 1024.
                if (chance(50))
                    clip.fps = chance(50) ? 30000.0 / 1001
                                          : std::ldexp(static_cast<double>(rng() >> 11),
                                                       static_cast<int>(uniform(-1100, 900)));
                clip.rotation_deg = static_cast<int32_t>(uniform(INT32_MIN, INT32_MAX));
                clip.proxy_path = opt_text();
                if (chance(50)) clip.proxy_kind = static_cast<ProxyKind>(uniform(0, 1));
                clip.rotation_delta_deg = static_cast<int32_t>(uniform(-360, 360));
                // Only video lanes may carry a clock, and the loader compares it with the clip's
                // samples, so the random positions drawn above are overwritten with matching ones.
                if (lane.kind == LaneKind::Video && chance(50)) {
                    // All three are in lowest terms, as the loader demands. The last two do not
                    // give whole samples per frame: 30000/1001 gives 1601.6 and 96000/7 gives 3.5,
                    // so rounding is exercised as well.
                    const FrameRate rates[] = {{25, 1}, {30000, 1001}, {96000, 7}};
                    Clipclock cc{1, rates[uniform(0, 2)], uniform(-1000, 1000), 0, uniform(0, 100000)};
                    // Set after the first frame is known and at least one frame later, so the clip
                    // is never empty in frames.
                    cc.out_f1 = cc.out_f0 + uniform(1, 5000);
                    clip.start_sample = *cc.frame_rate.sample(cc.out_f0);
                    // The length is the difference of two rounded positions, not a rounded
                    // duration. At 3.5 samples per frame, single frames do not all have the same
                    // length, so the result depends on where the clip starts.
                    clip.length_samples = *cc.frame_rate.sample(cc.out_f1) - clip.start_sample;
                    clip.src_offset_sample = *cc.frame_rate.sample(cc.source_in_frame);
                    clip.clipclock = cc;
                }
                lane.clips.push_back(std::move(clip));
            }
            t.lanes.push_back(std::move(lane));
        }
        if (chance(50)) {
            BedLane bed{{}, text(), envelopes()};
            for (int k = uniform(0, 2); k > 0; --k)
                bed.tiles.push_back({text(), any_i64(), any_i64(), any_f32()});
            t.bed_lane = std::move(bed);
        }
        for (int k = uniform(0, 2); k > 0; --k) t.skipped.push_back({text(), text()});
        for (int k = uniform(0, 3); k > 0; --k) t.drops_samples.push_back(any_i64());
        // Repeats one drawn value up to three times. With a count of zero the list is present but
        // empty, which must not come back as absent.
        if (chance(50)) t.beats_samples = std::vector<int64_t>(uniform(0, 3), any_i64());
        t.grid = {text(), opt_text()};

        const std::string written = to_json(t);
        const auto back = load_json(written);
        ASSERT_TRUE(back) << back.error() << "\n" << written;
        ASSERT_EQ(*back, t) << written;
        // Comparing the texts catches what comparing values can miss: 0.0 and -0.0 are equal as
        // floats but are not the same value to write.
        EXPECT_EQ(to_json(*back), written);
    }
}

TEST(LoadJson, WorksOnDocumentsWithManyLanes) {
    // A large document reads in one pass; deep nesting inside a skipped key is bounded.
    std::string lanes;
    // These lanes omit group, clips and envelopes, so the loader must fill them in 200 times over.
    for (int i = 0; i < 200; ++i) {
        lanes +=
            fmt::format(R"({}{{"device_id":"d{}","role":"r","kind":"audio","enabled":true,"lane_hash":"h"}})",
                        i ? "," : "", i);
    }
    const auto t = load_json(doc("\"lanes\":[" + lanes + "]"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->lanes.size(), 200u);
    // The brackets sit under an unknown key, so the limit must hold while a value is merely
    // skipped. Loading stops at the 128th bracket, long before the remaining ones or the missing
    // closing brackets matter.
    const std::string deep = doc("\"x\":" + std::string(100000, '['));
    EXPECT_EQ(outcome(deep), unreadable(deep, "recursion limit exceeded", std::string(128, '[')));
}

}  // namespace
}  // namespace engine::timeline
