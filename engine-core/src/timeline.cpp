/*
 * Turns timeline JSON text into an EngineTimeline, or into a TimelineError with a readable
 * message. load_json drives one forward pass: read_timeline calls a reader per nested struct, and
 * each of them pairs a field name table with a switch on the field's index. The readers share one
 * Reader, so each must consume exactly its own value before returning. Rules that span several
 * fields wait until the whole tree is built, when check applies them. The enum name tables serve
 * both directions, reading names in and giving them back through json_name.
 */
#include "engine/timeline.h"

#include <fmt/format.h>

#include "engine/json/reader.h"
#include "shown/shown.h"

namespace engine::timeline {
namespace {

using json::Kind;
using json::Reader;
using json::StructShape;

// In these tables a name's position is the enumerator's numeric value: readers cast the result of
// read_enum straight to the enum, and json_name indexes with the enum. Reordering a table or its
// enum alone would silently change meanings.
constexpr std::string_view kLaneKinds[] = {"audio", "video"};
constexpr std::string_view kClipStates[] = {"ready", "growing", "pending", "failed", "missing"};
constexpr std::string_view kClipFormats[] = {"s24le", "f32le", "wav", "proxy"};
// Must stay parallel to kClipFormats, since display_name indexes it with the same ClipFormat
// value.
constexpr std::string_view kClipFormatDisplay[] = {"S24le", "F32le", "Wav", "Proxy"};
constexpr std::string_view kEnvKinds[] = {"swell", "bed"};
constexpr std::string_view kProxyKinds[] = {"generated", "attached"};

template <class T>
std::optional<T> read_optional_string(Reader& r) {
    return json::read_nullable(r, [&] { return r.read_string(); });
}

std::optional<std::string> read_nullable_string(Reader& r) {
    return read_optional_string<std::string>(r);
}

std::vector<int64_t> read_i64_list(Reader& r) {
    std::vector<int64_t> out;
    json::read_array(r, [&] { out.push_back(r.read_i64()); });
    return out;
}

// Appends elements in document order, so an empty array gives an empty vector. read_one must
// consume one whole element, or the next one would be read from the wrong place.
template <class T, class F>
std::vector<T> read_list(Reader& r, F&& read_one) {
    std::vector<T> out;
    json::read_array(r, [&] { out.push_back(read_one(r)); });
    return out;
}

// The order of names fixes the index passed to the callback, here 0 for numerator and 1 for
// denominator. The other field tables work the same way, so a name inserted in the middle shifts
// the case numbers and mask bits after it.
constexpr std::string_view kFrameRateFields[] = {"numerator", "denominator"};
constexpr StructShape kFrameRateShape{"struct FrameRate", kFrameRateFields, json::all_fields(2), true};

FrameRate read_frame_rate(Reader& r) {
    FrameRate f;
    json::read_struct(r, kFrameRateShape,
                      [&](size_t i) { (i == 0 ? f.numerator : f.denominator) = read_decimal_i64(r); });
    return f;
}

constexpr std::string_view kClipclockFields[] = {"version", "frame_rate", "out_f0", "out_f1",
                                                 "source_in_frame"};
constexpr StructShape kClipclockShape{"struct Clipclock", kClipclockFields, json::all_fields(5), true};

// The frame rate and the three frame positions go through read_decimal_i64, so they arrive as JSON
// strings of digits, while version is a plain number.
Clipclock read_clipclock(Reader& r) {
    Clipclock c;
    json::read_struct(r, kClipclockShape, [&](size_t i) {
        switch (i) {
            case 0:
                c.version = r.read_u32();
                break;
            case 1:
                c.frame_rate = read_frame_rate(r);
                break;
            case 2:
                c.out_f0 = read_decimal_i64(r);
                break;
            case 3:
                c.out_f1 = read_decimal_i64(r);
                break;
            case 4:
                c.source_in_frame = read_decimal_i64(r);
                break;
        }
    });
    return c;
}

constexpr std::string_view kEnvelopeFields[] = {"kind", "points"};
// The mask goes by field position, lowest bit first: 0b01 marks kind and leaves points unmarked.
constexpr StructShape kEnvelopeShape{"struct Envelope", kEnvelopeFields, 0b01};

// A point is exactly [position, level].
EnvelopePoint read_point(Reader& r) {
    constexpr std::string_view kExpecting = "a tuple of size 2";
    // The kind is tested before the array is entered, so a value of another kind is reported
    // against the expected pair.
    if (r.peek() != Kind::Array) r.fail_type(kExpecting);
    r.begin_array();
    EnvelopePoint p;
    size_t n = 0;
    while (r.next_element()) {
        if (n == 0) {
            p.position = r.read_i64();
        } else if (n == 1) {
            p.level = r.read_f32();
        } else {
            // Surplus elements are consumed and still counted, so the error can give the true
            // length: [1, 0.5, 2] ends with n at 3 and reports "invalid length 3, expected a tuple
            // of size 2".
            r.skip_value();
        }
        ++n;
    }
    // Catches short arrays as well as long ones; [] arrives here with n at 0 and [5] with n at 1.
    if (n != 2) r.fail_at(fmt::format("invalid length {}, expected {}", n, kExpecting), r.offset());
    return p;
}

Envelope read_envelope(Reader& r) {
    Envelope e;
    json::read_struct(r, kEnvelopeShape, [&](size_t i) {
        if (i == 0) {
            e.kind = static_cast<EnvKind>(r.read_enum(kEnvKinds, "enum EnvKind"));
        } else {
            e.points = read_list<EnvelopePoint>(r, read_point);
        }
    });
    return e;
}

std::vector<Envelope> read_envelopes(Reader& r) {
    return read_list<Envelope>(r, read_envelope);
}

constexpr std::string_view kClipFields[] = {"clip_name",
                                            "path",
                                            "source_path",
                                            "start_sample",
                                            "src_offset_sample",
                                            "length_samples",
                                            "channels",
                                            "format",
                                            "state",
                                            "frames_written",
                                            "fps",
                                            "rotation_deg",
                                            "proxy_path",
                                            "proxy_kind",
                                            "rotation_delta_deg",
                                            "clipclock"};
// Bits 0, 1, 3 and 5 are set: clip_name, path, start_sample and length_samples. A new field is
// simplest to add at the end, where the existing bits and cases keep their places.
constexpr StructShape kClipShape{"struct Clip", kClipFields, 0b101011};

Clip read_clip(Reader& r) {
    Clip c;
    json::read_struct(r, kClipShape, [&](size_t i) {
        switch (i) {
            case 0:
                c.clip_name = r.read_string();
                break;
            case 1:
                c.path = r.read_string();
                break;
            case 2:
                c.source_path = read_nullable_string(r);
                break;
            case 3:
                c.start_sample = r.read_i64();
                break;
            case 4:
                c.src_offset_sample = r.read_i64();
                break;
            case 5:
                c.length_samples = r.read_i64();
                break;
            case 6:
                c.channels = json::read_nullable(r, [&] { return r.read_u16(); });
                break;
            case 7:
                // A null format is accepted as absent, whereas state below is read without that
                // allowance.
                c.format = json::read_nullable(r, [&] { return read_clip_format(r); });
                break;
            case 8:
                c.state = read_clip_state(r);
                break;
            case 9:
                c.frames_written = json::read_nullable(r, [&] { return r.read_i64(); });
                break;
            case 10:
                c.fps = json::read_nullable(r, [&] { return r.read_f64(); });
                break;
            case 11:
                c.rotation_deg = r.read_i32();
                break;
            case 12:
                c.proxy_path = read_nullable_string(r);
                break;
            case 13:
                // The one enum field here that tolerates unknown names: an unrecognised proxy kind
                // becomes nullopt and the rest of the timeline still loads.
                c.proxy_kind = read_proxy_kind_lenient(r);
                break;
            case 14:
                c.rotation_delta_deg = r.read_i32();
                break;
            case 15:
                // Having a clipclock subjects the clip to the extra rules in check, which need the
                // lane's kind and the clip's sample positions and so cannot be applied here.
                c.clipclock = json::read_nullable(r, [&] { return read_clipclock(r); });
                break;
        }
    });
    return c;
}

constexpr std::string_view kLaneFields[] = {
    "device_id", "role", "kind", "enabled", "group", "lane_hash", "mapping_view_hash", "clips", "envelopes"};
// Marks bits 0 to 3 and 5, which are device_id, role, kind, enabled and lane_hash. The two
// nullable strings and both lists stay unmarked.
constexpr StructShape kLaneShape{"struct Lane", kLaneFields, 0b101111};

Lane read_lane(Reader& r) {
    Lane l;
    json::read_struct(r, kLaneShape, [&](size_t i) {
        switch (i) {
            case 0:
                l.device_id = r.read_string();
                break;
            case 1:
                l.role = r.read_string();
                break;
            case 2:
                l.kind = static_cast<LaneKind>(r.read_enum(kLaneKinds, "enum LaneKind"));
                break;
            case 3:
                l.enabled = r.read_bool();
                break;
            case 4:
                l.group = read_nullable_string(r);
                break;
            case 5:
                l.lane_hash = r.read_string();
                break;
            case 6:
                l.mapping_view_hash = read_nullable_string(r);
                break;
            case 7:
                l.clips = read_list<Clip>(r, read_clip);
                break;
            case 8:
                l.envelopes = read_envelopes(r);
                break;
        }
    });
    return l;
}

constexpr std::string_view kBedTileFields[] = {"path", "start_sample", "length_samples", "gain_linear"};
constexpr StructShape kBedTileShape{"struct BedTile", kBedTileFields, json::all_fields(4)};

BedTile read_bed_tile(Reader& r) {
    BedTile t;
    json::read_struct(r, kBedTileShape, [&](size_t i) {
        switch (i) {
            case 0:
                t.path = r.read_string();
                break;
            case 1:
                t.start_sample = r.read_i64();
                break;
            case 2:
                t.length_samples = r.read_i64();
                break;
            case 3:
                t.gain_linear = r.read_f32();
                break;
        }
    });
    return t;
}

constexpr std::string_view kBedLaneFields[] = {"tiles", "bed_key", "envelopes"};
// Only the middle bit is set, so bed_key is the marked field and tiles and envelopes are not.
constexpr StructShape kBedLaneShape{"struct BedLane", kBedLaneFields, 0b010};

BedLane read_bed_lane(Reader& r) {
    BedLane b;
    json::read_struct(r, kBedLaneShape, [&](size_t i) {
        switch (i) {
            case 0:
                b.tiles = read_list<BedTile>(r, read_bed_tile);
                break;
            case 1:
                b.bed_key = r.read_string();
                break;
            case 2:
                b.envelopes = read_envelopes(r);
                break;
        }
    });
    return b;
}

constexpr std::string_view kSkippedFields[] = {"clip_id", "reason"};
constexpr StructShape kSkippedShape{"struct Skipped", kSkippedFields, json::all_fields(2)};

Skipped read_skipped(Reader& r) {
    Skipped s;
    json::read_struct(r, kSkippedShape, [&](size_t i) { (i == 0 ? s.clip_id : s.reason) = r.read_string(); });
    return s;
}

constexpr std::string_view kGridFields[] = {"state", "detail"};
constexpr StructShape kGridShape{"struct Grid", kGridFields, 0b01};

Grid read_grid(Reader& r) {
    Grid g;
    json::read_struct(r, kGridShape, [&](size_t i) {
        if (i == 0) {
            g.state = r.read_string();
        } else {
            g.detail = read_nullable_string(r);
        }
    });
    return g;
}

constexpr std::string_view kTimelineFields[] = {
    "schema_version", "generation",    "sample_rate", "lane0_samples",
    "length_samples", "lanes",         "bed_lane",    "skipped",
    "drops_samples",  "beats_samples", "grid"};
// Eleven bits for eleven fields: the low five mark schema_version through length_samples, and bit
// 10 marks grid.
constexpr StructShape kTimelineShape{"struct EngineTimeline", kTimelineFields, 0b10000011111};

EngineTimeline read_timeline(Reader& r) {
    EngineTimeline t;
    json::read_struct(r, kTimelineShape, [&](size_t i) {
        switch (i) {
            case 0:
                t.schema_version = r.read_u32();
                break;
            case 1:
                t.generation = r.read_string();
                break;
            case 2:
                t.sample_rate = r.read_u32();
                break;
            case 3:
                t.lane0_samples = r.read_i64();
                break;
            case 4:
                t.length_samples = r.read_i64();
                break;
            case 5:
                t.lanes = read_list<Lane>(r, read_lane);
                break;
            case 6:
                t.bed_lane = json::read_nullable(r, [&] { return read_bed_lane(r); });
                break;
            case 7:
                t.skipped = read_list<Skipped>(r, read_skipped);
                break;
            case 8:
                t.drops_samples = read_i64_list(r);
                break;
            case 9:
                // Unlike drops_samples, this list may be null, which read_nullable handles before
                // the array reader is reached.
                t.beats_samples = json::read_nullable(r, [&] { return read_i64_list(r); });
                break;
            case 10:
                t.grid = read_grid(r);
                break;
        }
    });
    return t;
}

// Checks after a complete reading, in the documented order.
std::optional<TimelineError> check(const EngineTimeline& t) {
    // Tested first because the meaning of the other fields depends on the schema version.
    if (t.schema_version != 1) {
        return TimelineError{
            fmt::format("schema_version {} non supportata (attesa {})", t.schema_version, 1)};
    }
    // Sample positions are taken as they stand, with no resampling of the timeline, so the rate
    // has to equal kSessionRate exactly.
    if (t.sample_rate != kSessionRate) {
        return TimelineError{
            fmt::format("sample_rate {} non supportato (atteso {})", t.sample_rate, kSessionRate)};
    }
    for (const Lane& lane : t.lanes) {
        for (const Clip& clip : lane.clips) {
            // Clips without a clipclock skip both rules below. The walk follows document order and
            // stops at the first failure, so one error is reported even when several clips are
            // wrong.
            if (!clip.clipclock) continue;
            if (lane.kind == LaneKind::Audio) return TimelineError{"clipclock requires a video lane"};
            // Compares the clipclock with the clip's own start, length and source offset, which
            // the JSON carries separately as sample counts.
            const auto wire = clip.clipclock->check_sample_wire(clip.start_sample, clip.length_samples,
                                                                clip.src_offset_sample);
            if (!wire)
                return TimelineError{
                    fmt::format("clipclock {}: {}", shown::name(clip.clip_name), wire.error().text())};
        }
    }
    return std::nullopt;
}

}  // namespace

// Inverse of the cast made when reading. The value must be a declared enumerator, as the index is
// not checked; the returned view points at static text and stays valid for the whole run.
std::string_view json_name(LaneKind v) {
    return kLaneKinds[static_cast<size_t>(v)];
}
std::string_view json_name(ClipState v) {
    return kClipStates[static_cast<size_t>(v)];
}
std::string_view json_name(ClipFormat v) {
    return kClipFormats[static_cast<size_t>(v)];
}
std::string_view json_name(EnvKind v) {
    return kEnvKinds[static_cast<size_t>(v)];
}
std::string_view json_name(ProxyKind v) {
    return kProxyKinds[static_cast<size_t>(v)];
}
std::string_view display_name(ClipFormat v) {
    return kClipFormatDisplay[static_cast<size_t>(v)];
}

ClipState read_clip_state(Reader& r) {
    return static_cast<ClipState>(r.read_enum(kClipStates, "enum ClipState"));
}

ClipFormat read_clip_format(Reader& r) {
    return static_cast<ClipFormat>(r.read_enum(kClipFormats, "enum ClipFormat"));
}

// Reads a 64-bit integer written as a JSON string and accepts a single spelling per value. It
// first checks the form, then builds the magnitude in 128 bits, and applies the sign last.
int64_t read_decimal_i64(Reader& r) {
    const std::string_view s = r.read_str();
    // Taken right after the string is read, so both errors below report the same position.
    const size_t end = r.offset();
    const bool negative = !s.empty() && s[0] == '-';
    const std::string_view digits = s.substr(negative ? 1 : 0);
    // Allows a leading zero only for "0" itself. "007", "-0", "" and a lone "-" fail here, and
    // "+5" fails in the loop below, because the plus sign is not a digit.
    bool canonical = !digits.empty() && (digits[0] != '0' || (digits.size() == 1 && !negative));
    for (char c : digits) canonical = canonical && c >= '0' && c <= '9';
    if (!canonical) r.fail_at("expected canonical decimal integer string", end);
    // Twenty digits hold any 64-bit magnitude; longer texts are out of range by their length.
    using u128 = unsigned __int128;
    // 2^63, or 9223372036854775808, is one more than the largest int64_t and exactly the magnitude
    // of the smallest. That is why a negative text may reach the limit and a positive one may not.
    constexpr u128 kLimit = u128{1} << 63;
    u128 magnitude = 0;
    for (char c : digits.substr(0, 20)) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // The length test is needed because the loop stops after twenty digits. Leading zeros are
    // already ruled out, so a text of 21 digits is at least 10^20 and certainly beyond the limit.
    if (digits.size() > 20 || magnitude > kLimit || (!negative && magnitude == kLimit)) {
        r.fail_at(
            negative ? "number too small to fit in target type" : "number too large to fit in target type",
            end);
    }
    // Negates in 128 bits because a magnitude of 2^63 does not fit in int64_t;
    // "-9223372036854775808" then narrows to exactly the minimum value.
    return negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude))
                    : static_cast<int64_t>(magnitude);
}

// Maps null, an unknown string and a value of another kind alike to nullopt. Each branch still
// consumes the value, so the reader is left ready for the next field.
std::optional<ProxyKind> read_proxy_kind_lenient(Reader& r) {
    switch (r.peek()) {
        case Kind::Null:
            r.read_null();
            return std::nullopt;
        case Kind::String: {
            const std::string_view s = r.read_str();
            if (s == kProxyKinds[0]) return ProxyKind::Generated;
            if (s == kProxyKinds[1]) return ProxyKind::Attached;
            return std::nullopt;
        }
        default:
            // Steps over the whole value, nested objects and arrays included; returning without
            // this would leave the struct reader in the middle of it.
            r.skip_value();
            return std::nullopt;
    }
}

// Gives either a fully read and checked timeline or an error, never a partly filled one. Only
// json::Error is turned into a TimelineError; other exceptions, such as a failed allocation, pass
// through to the caller.
Result<EngineTimeline, TimelineError> load_json(std::string_view text) {
    EngineTimeline t;
    try {
        Reader r(text);
        t = read_timeline(r);
        // Kept inside the try so that an error raised at the end of the text gets the same prefix
        // as one raised while reading.
        r.finish();
    } catch (const json::Error& e) {
        // The message is built from the same text that was parsed, so text must still be alive at
        // this point.
        return Err(TimelineError{"timeline illeggibile: " + e.message(text)});
    }
    // Runs only after a complete reading, so a syntax error anywhere takes precedence over an
    // unsupported version or rate.
    if (auto e = check(t)) return Err(std::move(*e));
    return t;
}

}  // namespace engine::timeline
