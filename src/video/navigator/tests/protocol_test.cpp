/*
 * Checks how navigator requests are read from JSON and how replies and events are written back.
 * Request tests feed raw text to two helpers: one returns the decoded variant, the other the error
 * description. Larger texts are assembled from shared visual and segment fragments, so a change to
 * a fragment reaches several cases. Writing is compared with complete strings, which pins key
 * order, explicit nulls and escaping as well as values.
 */
#include "video/navigator/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace video::navigator {
namespace {

// An empty result means the text was read to its end without an error, so refusal cases compare
// against a non-empty description. finish() sits inside the try, so what it throws counts as a
// refusal too.
std::string decode_error(const std::string& text) {
    engine::json::Reader r(text);
    try {
        read_request(r);
        r.finish();
    } catch (const engine::json::Error& e) {
        return e.description;
    }
    return "";
}

// Has no catch: a text that fails to decode throws out of the helper and fails the calling test.
Request decode(const std::string& text) {
    engine::json::Reader r(text);
    auto q = read_request(r);
    r.finish();
    return q;
}

const std::string kVisual = R"({"rect_css":{"x":1,"y":2,"width":30,"height":40},"polygon":[[0,0],[1,0],[1,1],[0,1]],"alpha":0.5})";
const std::string kSegment = R"({"clip_name":"A","start_sample":0,"length_samples":48000,"src_offset_sample":0})";

// extra goes in right after the visual object and before the closing brace, so a non-empty value
// must start with its own comma, as in `,"legacy_vfr_known":true`.
std::string bind_text(const std::string& extra) {
    return R"({"op":"bind","schema_version":1,"lease":"1","context_id":1,"revision":1,"expected_generation":"g","device_id":"cam","segment":)" +
           kSegment + R"(,"at_sample":10,"visual":)" + kVisual + extra + "}";
}

// A token is a plain decimal from 1 to UINT64_MAX. Zero, leading zeros, signs, spaces and trailing
// letters give nullopt, and so does overflow: 18446744073709551616 is one past the maximum, and
// the 21-digit case is far beyond it.
TEST(NavigatorToken, Forms) {
    const struct {
        const char* text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"1", 1}, {"7", 7}, {"18446744073709551615", UINT64_MAX}, {"", std::nullopt}, {"0", std::nullopt},
        {"007", std::nullopt}, {"+7", std::nullopt}, {"-7", std::nullopt}, {" 7", std::nullopt}, {"7a", std::nullopt},
        {"18446744073709551616", std::nullopt}, {"100000000000000000000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_token(c.text), c.value) << c.text;
}

TEST(NavigatorRequest, DecodesEachVariant) {
    // The op stands after another field here, and the unknown key with an array value is skipped
    // rather than refused.
    auto a = decode(R"({"schema_version":1,"op":"acquire","extra":[1,2]})");
    ASSERT_TRUE(std::holds_alternative<Acquire>(a));
    EXPECT_EQ(std::get<Acquire>(a).schema_version, 1);

    auto b = std::get<Bind>(decode(bind_text("")));
    EXPECT_EQ(b.head.lease, "1");
    EXPECT_EQ(b.segment.length_samples, 48000);
    EXPECT_EQ(b.at_sample, 10);
    EXPECT_FALSE(b.legacy_vfr_known);  // absent means false
    EXPECT_EQ(b.visual.polygon[2][1], 1);
    EXPECT_EQ(b.visual.rect_css.height, 40);
    EXPECT_TRUE(std::get<Bind>(decode(bind_text(R"(,"legacy_vfr_known":true)"))).legacy_vfr_known);

    // The update's own fields come before the head fields in this text, so decoding must not
    // depend on key order.
    auto u = std::get<Update>(decode(R"({"op":"update","receipt":"3","visual":)" + kVisual +
                                     R"(,"schema_version":1,"lease":"2","context_id":4,"revision":5})"));
    EXPECT_EQ(u.receipt, "3");
    EXPECT_EQ(u.head.revision, 5u);
    // Version 2 and a lease that is no token both decode. Judging them is left to the runtime,
    // whose dispatch answers an unsupported schema with its own text.
    auto c = std::get<Close>(decode(R"({"op":"close","schema_version":2,"lease":"x","context_id":0,"revision":9})"));
    EXPECT_EQ(c.head.schema_version, 2);
    EXPECT_EQ(c.head.lease, "x");
}

// When several fields are missing, the error names one by a fixed order. A bare bind lacks
// everything but reports `expected_generation`, and a bind without both `at_sample` and
// `schema_version` reports `at_sample`: the variant's own fields come before the head's. A null
// `legacy_vfr_known` is a type error, although leaving the field out means false.
TEST(NavigatorRequest, RefusalsInTheProtocolsOrder) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"op":"bind"})", "missing field `expected_generation`"},
        {R"({"op":"bind","expected_generation":"g","device_id":"c","segment":)" + kSegment +
             R"(,"visual":)" + kVisual + "}",
         "missing field `at_sample`"},
        {R"({"op":"bind","expected_generation":"g","device_id":"c","segment":)" + kSegment +
             R"(,"at_sample":1,"visual":)" + kVisual + "}",
         "missing field `schema_version`"},
        {R"({"op":"update","schema_version":1})", "missing field `receipt`"},
        {R"({"op":"update","receipt":"1","visual":)" + kVisual + R"(,"schema_version":1,"lease":"1","context_id":1})",
         "missing field `revision`"},
        {R"({"op":"close","schema_version":1,"context_id":1,"revision":1})", "missing field `lease`"},
        {R"({"op":"acquire"})", "missing field `schema_version`"},
        {R"({"schema_version":1})", "missing field `op`"},
        {R"({"op":"steal","schema_version":1})", "unknown variant `steal`, expected one of `acquire`, `bind`, `update`, `close`"},
        {R"({"op":"acquire","op":"acquire","schema_version":1})", "duplicate field `op`"},
        {R"({"op":"acquire","schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
        {bind_text(R"(,"legacy_vfr_known":null)"), "invalid type: null, expected a boolean"},
        {R"({"op":"bind","expected_generation":"g","device_id":"c","segment":{"clip_name":"A","start_sample":0}})",
         "missing field `length_samples`"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
    // Out of the field's range or not an integer: the reader's own texts.
    for (const char* bad : {R"({"op":"acquire","schema_version":300})", R"({"op":"acquire","schema_version":1.5})",
                            R"({"op":"close","schema_version":1,"lease":"1","context_id":-1,"revision":1})",
                            R"(["acquire",1])"})
        EXPECT_NE(decode_error(bad), "") << bad;
}

TEST(NavigatorWire, ReplyAndEventGoldens) {
    EXPECT_EQ(to_json(Reply{AcquireReply{"12"}}), R"({"op":"acquire","accepted":true,"lease":"12"})");
    // The initializer follows the struct's order, with the receipt second, while the JSON puts the
    // receipt after bound.
    MutationReply m{"007", std::nullopt, "update", 3, 9, false, false, RejectReason::StaleLease};
    EXPECT_EQ(to_json(Reply{m}),
              R"({"op":"update","lease":"007","context_id":3,"revision":9,"accepted":false,"bound":false,"receipt":null,"reason":"stale_lease"})");
    MutationReply ok{"1", "4", "bind", 1, 2, true, true, std::nullopt};
    EXPECT_EQ(to_json(Reply{ok}),
              R"({"op":"bind","lease":"1","context_id":1,"revision":2,"accepted":true,"bound":true,"receipt":"4","reason":null})");
    const char* reasons[] = {"stale_lease", "stale_revision", "closed_context", "generation_mismatch",
                             "unresolved_segment", "unknown_receipt", "invalid_visual"};
    // The cast ties each text to its enumerator's number, 0 to 6, so reordering RejectReason
    // breaks this loop.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(reason_text(static_cast<RejectReason>(i)), reasons[i]);

    NavigatorEvent e;
    e.type = "navigator.available";
    e.lease = "2";
    e.context_id = 5;
    e.receipt = "7";
    e.bind_revision = 3;
    e.event_seq = 1;
    // The embedded quote must come out as \" in the JSON.
    e.generation = "g\"1";
    e.rendered_revision = 4;
    e.available = true;
    e.precision = MatchPrecision::LegacyPts;
    EXPECT_EQ(to_json(e),
              R"({"schema_version":1,"type":"navigator.available","lease":"2","context_id":5,"receipt":"7","bind_revision":3,"event_seq":1,"generation":"g\"1","rendered_revision":4,"available":true,"precision":"legacy_pts","reason":null})");
    // The same event is reused, so the two optionals must be reset to be written as null.
    e.type = "navigator.invalidated";
    e.rendered_revision.reset();
    e.available = false;
    e.precision.reset();
    e.reason = "attach_replaced";
    EXPECT_EQ(to_json(e),
              R"({"schema_version":1,"type":"navigator.invalidated","lease":"2","context_id":5,"receipt":"7","bind_revision":3,"event_seq":1,"generation":"g\"1","rendered_revision":null,"available":false,"precision":null,"reason":"attach_replaced"})");
}

}  // namespace
}  // namespace video::navigator
