// The transport vocabulary shared by the render thread, the engine control and the video
// side, and the two kinds of published slot that several threads read consistently.
//
// Slots are written by one thread under a sequence counter that is odd while a write is in
// progress (counter to odd, full fence, the fields, counter to even with release) and read
// with a bounded number of tries (counter with acquire, the fields, load fence, counter
// again); a reader that runs out of tries gets nothing and never waits. Payloads are relaxed
// atomics, so concurrent reads and writes are well defined.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine {

enum class TransportState : uint8_t { Stopped = 0, Located = 1, Playing = 2, Scrubbing = 3 };

// A stored byte as a state: a value above 3 reads as Stopped.
TransportState transport_state_of(uint8_t v);
// "Stopped", "Located", "Playing", "Scrubbing".
std::string_view debug_name(TransportState s);
// "stopped", "located", "playing", "scrubbing".
std::string_view wire_name(TransportState s);

// Editorial: a requested position (a seek target) no audio has confirmed yet. Audible: audio
// from this position's epoch is playing.
enum class PositionKind : uint8_t { Editorial = 0, Audible = 1 };
std::string_view debug_name(PositionKind k);

struct PositionReference {
    PositionKind position_kind = PositionKind::Editorial;
    uint64_t position_epoch = 0;
    std::optional<int64_t> position_floor_samples;
    bool operator==(const PositionReference&) const = default;
};

// Tries of a consistent read of a slot or of the published anchor.
inline constexpr int kReadTries = 16;

// A published PositionReference (one writer, any readers).
class PositionSlot {
public:
    void write(const PositionReference& r);
    // None after kReadTries failed tries.
    std::optional<PositionReference> read() const;

    // Held odd by a writer stuck mid-write (tests): raise the counter by one.
    std::atomic<uint32_t> seq{0};

private:
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int64_t> floor_{0};
    std::atomic<bool> editorial_{false};
    std::atomic<bool> floor_present_{false};
};

// What the render thread publishes once per callback with a valid host time.
struct Anchor {
    int64_t pos = 0;          // session position of the callback's first sample
    uint64_t host_ticks = 0;  // host time of that sample
    uint32_t count = 0;       // number of the publication
    uint32_t rate_epoch = 0;  // playing/not-playing changes seen by the render thread
    bool playing = false;
    bool operator==(const Anchor&) const = default;
};

class AnchorSlot {
public:
    void write(const Anchor& a);
    // None when never published (at once) or after kReadTries failed tries.
    std::optional<Anchor> read() const;

    std::atomic<uint32_t> seq{0};  // 0: never published

private:
    std::atomic<int64_t> pos_{0};
    std::atomic<uint64_t> host_ticks_{0};
    std::atomic<uint32_t> rate_epoch_{0};
    std::atomic<uint32_t> count_{0};
    std::atomic<bool> playing_{false};
};

// The clock the video side follows.
struct SessionAnchor {
    PositionReference position;
    int64_t pos_samples = 0;  // the position the anchor refers to
    int64_t pos_now = 0;      // the transport position when read
    uint64_t host_ticks = 0;  // host time that goes with pos_samples while rolling
    uint8_t rate = 0;         // 1 while rolling at 48000 samples per second, else 0
    uint32_t rate_epoch = 0;
    uint32_t seq = 0;  // number of the render thread's publication
    TransportState state = TransportState::Stopped;
    std::optional<int64_t> stop_at;
    bool operator==(const SessionAnchor&) const = default;
};

// The anchor as the event publisher sends it: no stop position, no state.
struct PositionedAnchor {
    PositionReference position;
    int64_t pos_samples = 0;
    uint64_t host_ticks = 0;
    uint32_t rate_epoch = 0;
    uint32_t seq = 0;
    bool running = false;  // the anchor's own playing flag; false when the request stands
    bool operator==(const PositionedAnchor&) const = default;
};

}  // namespace engine
