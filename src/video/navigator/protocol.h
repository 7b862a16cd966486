// The navigator's wire side: the requests the page sends through `video_set_reframe_navigator`,
// the replies it gets back and the events sent on a lease holder's channel, with the token
// form of leases and receipts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/json/reader.h"
#include "video/visual.h"

namespace video::navigator {

// Served protocol version, and the largest context, revision and event counter served (2^53 - 1).
inline constexpr uint8_t kSchemaVersion = 1;
inline constexpr uint64_t kMaxServed = 9007199254740991ull;

// A canonical decimal u64: 1 to 20 digits, no leading zero, not "0", no sign, no overflow.
std::optional<uint64_t> parse_token(std::string_view text);

struct Head {
    uint8_t schema_version = 0;
    std::string lease;
    uint64_t context_id = 0;
    uint64_t revision = 0;
};

struct Segment {
    std::string clip_name;
    int64_t start_sample = 0;
    int64_t length_samples = 0;
    int64_t src_offset_sample = 0;
};

struct Acquire {
    uint8_t schema_version = 0;
};
struct Bind {
    Head head;
    std::string expected_generation;
    std::string device_id;
    Segment segment;
    int64_t at_sample = 0;
    bool legacy_vfr_known = false;
    Visual visual;
};
struct Update {
    Head head;
    std::string receipt;
    Visual visual;
};
struct Close {
    Head head;
};
using Request = std::variant<Acquire, Bind, Update, Close>;

// A request object, tagged by "op". Missing fields are reported in the protocol's order;
// unknown keys are skipped; errors are the JSON reader's texts.
Request read_request(engine::json::Reader& r);

enum class RejectReason : uint8_t {
    StaleLease,
    StaleRevision,
    ClosedContext,
    GenerationMismatch,
    UnresolvedSegment,
    UnknownReceipt,
    InvalidVisual,
};
std::string_view reason_text(RejectReason r);

struct AcquireReply {
    std::string lease;
    bool operator==(const AcquireReply&) const = default;
};
struct MutationReply {
    std::string lease;
    std::optional<std::string> receipt;
    const char* op = "";
    uint64_t context_id = 0;
    uint64_t revision = 0;
    bool accepted = false;
    bool bound = false;
    std::optional<RejectReason> reason;
};
using Reply = std::variant<AcquireReply, MutationReply>;
std::string to_json(const Reply& reply);

enum class MatchPrecision : uint8_t { CanonicalFrame, LegacyPts };
std::string_view precision_text(MatchPrecision p);

struct NavigatorEvent {
    uint8_t schema_version = kSchemaVersion;
    const char* type = "";
    std::string lease;
    uint64_t context_id = 0;
    std::string receipt;
    uint64_t bind_revision = 0;
    uint64_t event_seq = 0;
    std::string generation;
    std::optional<uint64_t> rendered_revision;
    bool available = false;
    std::optional<MatchPrecision> precision;
    std::optional<std::string> reason;
};
std::string to_json(const NavigatorEvent& event);

// Where a lease holder's events go: none on success, else the delivery's error text.
using EventSink = std::shared_ptr<const std::function<std::optional<std::string>(const NavigatorEvent&)>>;

}  // namespace video::navigator
