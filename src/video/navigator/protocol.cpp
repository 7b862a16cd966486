/*
 * Turns request JSON into the Request variant and turns replies and events into JSON text, keeping
 * no state between calls. Reading takes two passes over one object: read_request first finds the
 * tag through find_op, then reads the object again from the same position with the field table of
 * that variant. The callbacks work by field index, so the tables, the shapes and the index tests
 * have to change together. Writing appends the keys in a fixed order and puts null where an
 * optional is empty.
 */
#include "video/navigator/protocol.h"

#include <array>

#include "engine/json/writer.h"

namespace video::navigator {
namespace json = engine::json;
namespace {

// The position here is the case number in read_request: "acquire" is 0, "bind" 1, "update" 2, and
// "close" takes the default branch.
constexpr std::array<std::string_view, 4> kOps{"acquire", "bind", "update", "close"};

// Field orders are the order in which missing fields are reported; "op" is read first and
// skipped here.
constexpr std::array<std::string_view, 2> kAcquireFields{"schema_version", "op"};
// The callback in read_request tests these positions: 0 to 4 are the bind's own fields, 5 to 8 the
// head, 9 the VFR flag and 10 the tag.
constexpr std::array<std::string_view, 11> kBindFields{
    "expected_generation", "device_id", "segment", "at_sample", "visual", "schema_version",
    "lease", "context_id", "revision", "legacy_vfr_known", "op"};
constexpr std::array<std::string_view, 7> kUpdateFields{"receipt", "visual", "schema_version", "lease",
                                                        "context_id", "revision", "op"};
constexpr std::array<std::string_view, 5> kCloseFields{"schema_version", "lease", "context_id", "revision", "op"};
constexpr std::array<std::string_view, 4> kSegmentFields{"clip_name", "start_sample", "length_samples",
                                                         "src_offset_sample"};

const json::StructShape kAcquire{"struct Acquire", kAcquireFields, json::all_fields(1)};
// The count 9 stops before legacy_vfr_known at index 9 and the tag at index 10. When the flag is
// not read, it keeps the default false from Bind.
const json::StructShape kBind{"struct Bind", kBindFields, json::all_fields(9)};
const json::StructShape kUpdate{"struct Update", kUpdateFields, json::all_fields(6)};
const json::StructShape kClose{"struct Close", kCloseFields, json::all_fields(4)};
const json::StructShape kSegment{"struct Segment", kSegmentFields, json::all_fields(4)};

// The 0 to 255 bounds given to the reader are what keep the narrowing cast from losing bits.
uint8_t read_u8(json::Reader& r) { return static_cast<uint8_t>(r.read_integer(0, UINT8_MAX, "u8")); }

// The head fields sit at `first` .. `first + 3` of a variant's shape.
bool read_head(json::Reader& r, size_t i, size_t first, Head& h) {
    // With `first` = 5, as for a bind, index 7 is context_id. An update passes 2 and a close
    // passes 0.
    if (i == first) h.schema_version = read_u8(r);
    else if (i == first + 1) h.lease = r.read_string();
    else if (i == first + 2) h.context_id = r.read_u64();
    else if (i == first + 3) h.revision = r.read_u64();
    else return false;
    // True means the value has been consumed. On false nothing was read, and the caller has to
    // read or skip the value itself.
    return true;
}

Segment read_segment(json::Reader& r) {
    Segment s;
    json::read_struct(r, kSegment, [&](size_t i) {
        if (i == 0) s.clip_name = r.read_string();
        else if (i == 1) s.start_sample = r.read_i64();
        else if (i == 2) s.length_samples = r.read_i64();
        else s.src_offset_sample = r.read_i64();
    });
    return s;
}

// The "op" of an object, looked up before the object is read as its variant.
size_t find_op(std::string_view text) {
    // Works on its own reader over the slice it is given, so the caller's reader stays at the
    // start of the object.
    json::Reader scan(text);
    if (scan.peek() != json::Kind::Object) scan.fail_type("internally tagged enum Request");
    scan.begin_object();
    std::optional<size_t> op;
    std::string_view key;
    while (scan.next_key(key)) {
        if (key == "op") {
            // A second tag is an error even when it repeats the same value, so the choice of
            // variant cannot depend on which one is read last.
            if (op) scan.fail_at("duplicate field `op`", scan.key_end());
            op = scan.read_enum(kOps, "variant identifier");
        } else {
            // Other values still have to be consumed, or the scan would not stand at the next key.
            scan.skip_value();
        }
    }
    if (!op) scan.fail_at("missing field `op`", scan.offset());
    return *op;
}

void write_opt_string(std::string& out, const std::optional<std::string>& s) {
    if (s) json::write_string(out, *s);
    else out += "null";
}

}  // namespace

std::optional<uint64_t> parse_token(std::string_view text) {
    // The largest u64, 18446744073709551615, has 20 digits. Refusing a leading zero rules out both
    // "0" and "007", so each number has one spelling and tokens can be compared as text.
    if (text.empty() || text.size() > 20 || text[0] == '0') return std::nullopt;
    // Twenty digits can reach 10^20 - 1, which is beyond 64 bits but far inside 128, so the sum
    // cannot wrap before the range check.
    unsigned __int128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches 20-digit texts just past the limit, such as 18446744073709551616.
    if (v > UINT64_MAX) return std::nullopt;
    return static_cast<uint64_t>(v);
}

Request read_request(json::Reader& r) {
    // The object is read twice: once for its tag, once as the tagged variant.
    const size_t start = r.offset();
    // Skipping one value with a second reader finds where the object ends, so find_op gets exactly
    // that slice and `r` has not moved when the variant is read.
    json::Reader probe(r.text().substr(start));
    probe.skip_value();
    const size_t op = find_op(r.text().substr(start, probe.offset()));
    switch (op) {
    case 0: {
        Acquire a;
        json::read_struct(r, kAcquire, [&](size_t i) {
            // Index 1 is the tag, already decided by find_op, so its value is only stepped over.
            if (i == 0) a.schema_version = read_u8(r);
            else r.skip_value();
        });
        return a;
    }
    case 1: {
        Bind b;
        // The read_head branch has an empty body because the call itself does the reading; its
        // true result just keeps the later branches from touching the same value.
        json::read_struct(r, kBind, [&](size_t i) {
            if (i == 0) b.expected_generation = r.read_string();
            else if (i == 1) b.device_id = r.read_string();
            else if (i == 2) b.segment = read_segment(r);
            else if (i == 3) b.at_sample = r.read_i64();
            else if (i == 4) b.visual = read_visual(r);
            else if (read_head(r, i, 5, b.head)) {
            } else if (i == 9) b.legacy_vfr_known = r.read_bool();
            else r.skip_value();
        });
        return b;
    }
    case 2: {
        Update u;
        json::read_struct(r, kUpdate, [&](size_t i) {
            if (i == 0) u.receipt = r.read_string();
            else if (i == 1) u.visual = read_visual(r);
            else if (!read_head(r, i, 2, u.head)) r.skip_value();
        });
        return u;
    }
    default: {
        Close c;
        json::read_struct(r, kClose, [&](size_t i) {
            if (!read_head(r, i, 0, c.head)) r.skip_value();
        });
        return c;
    }
    }
}

std::string_view reason_text(RejectReason r) {
    // Indexed by the enum's numeric value, so the texts must stay in the order of RejectReason,
    // and a new reason needs its text at the same position.
    static constexpr std::array<std::string_view, 7> kTexts{
        "stale_lease", "stale_revision", "closed_context", "generation_mismatch",
        "unresolved_segment", "unknown_receipt", "invalid_visual"};
    return kTexts[static_cast<size_t>(r)];
}

std::string_view precision_text(MatchPrecision p) {
    return p == MatchPrecision::CanonicalFrame ? "canonical_frame" : "legacy_pts";
}

std::string to_json(const Reply& reply) {
    std::string out;
    // An acquire reply exists only for a lease that was issued, hence the constant
    // "accepted":true. A failed acquire leaves Runtime::dispatch as an error text instead.
    if (const auto* a = std::get_if<AcquireReply>(&reply)) {
        out = R"({"op":"acquire","accepted":true,"lease":)";
        json::write_string(out, a->lease);
        return out + "}";
    }
    const auto& m = std::get<MutationReply>(reply);
    out = R"({"op":)";
    json::write_string(out, m.op);
    out += R"(,"lease":)";
    json::write_string(out, m.lease);
    out += R"(,"context_id":)";
    json::write_u64(out, m.context_id);
    out += R"(,"revision":)";
    json::write_u64(out, m.revision);
    out += m.accepted ? R"(,"accepted":true)" : R"(,"accepted":false)";
    out += m.bound ? R"(,"bound":true)" : R"(,"bound":false)";
    out += R"(,"receipt":)";
    // The runtime fills the receipt only when a bind or update ends bound; otherwise the key is
    // still written, with null.
    write_opt_string(out, m.receipt);
    out += R"(,"reason":)";
    if (m.reason) json::write_string(out, reason_text(*m.reason));
    else out += "null";
    return out + "}";
}

std::string to_json(const NavigatorEvent& e) {
    std::string out = R"({"schema_version":)";
    json::write_u64(out, e.schema_version);
    out += R"(,"type":)";
    json::write_string(out, e.type);
    out += R"(,"lease":)";
    json::write_string(out, e.lease);
    out += R"(,"context_id":)";
    json::write_u64(out, e.context_id);
    out += R"(,"receipt":)";
    json::write_string(out, e.receipt);
    out += R"(,"bind_revision":)";
    json::write_u64(out, e.bind_revision);
    out += R"(,"event_seq":)";
    json::write_u64(out, e.event_seq);
    out += R"(,"generation":)";
    json::write_string(out, e.generation);
    out += R"(,"rendered_revision":)";
    // Events built by the runtime carry a rendered revision and a precision when available, and a
    // reason when invalidated. The unused half is written as null, so the set of keys is the same
    // for both.
    if (e.rendered_revision) json::write_u64(out, *e.rendered_revision);
    else out += "null";
    out += e.available ? R"(,"available":true)" : R"(,"available":false)";
    out += R"(,"precision":)";
    if (e.precision) json::write_string(out, precision_text(*e.precision));
    else out += "null";
    out += R"(,"reason":)";
    write_opt_string(out, e.reason);
    return out + "}";
}

}  // namespace video::navigator
