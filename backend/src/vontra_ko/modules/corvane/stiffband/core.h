#pragma once
// Recorder groups: files of equal size, created within a few seconds of one another, of
// about one length and on at least two devices are the simultaneous recordings of one
// recorder, and must sit at one offset. No Python here; the module reads the records into
// `Member`s and applies the moves this plans.
#include <cstddef>
#include <vector>

namespace vontra::stiffband {

enum class Status { other, parked, auto_accepted, manual_override };

// One record that entered a size bucket (known positive size; a duration above 0, or parked).
struct Member {
    std::size_t bucket = 0;  // size bucket, numbered in order of first occurrence
    bool has_ct = false;     // a creation time is known
    double ct = 0.0;
    int device = 0;             // device, numbered in order of first occurrence
    bool has_duration = false;  // a duration that is present and not 0
    double duration = 0.0;
    Status status = Status::other;
    bool has_offset = false;  // a number
    double offset = 0.0;
    bool has_score = false;  // a number
    double score = 0.0;
};

struct Limits {
    double ct_match = 2.0;   // founder creation time distance, inclusive
    double dur_match = 0.5;  // largest spread of the known durations, inclusive
    double tolerance = 0.6;  // offset distance a member may keep from the anchor, inclusive
};

// A member to move onto the anchor of its group (indices into the members).
struct Move {
    std::size_t member = 0;
    std::size_t anchor = 0;
};

// The moves, in bucket, subgroup and member order. Members are given in record order.
std::vector<Move> plan_moves(const std::vector<Member>& members, const Limits& limits);

}  // namespace vontra::stiffband
