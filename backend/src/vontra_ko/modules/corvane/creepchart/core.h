#pragma once
// Exact drift plans without Python: a linear clock mapping and a frame grid compiled into
// output-frame segments, inside which the source advances one frame per output frame, with
// closed-form seams; the plan's 48 kHz sample positions and its canonical JSON text.
//
// Everything is an exact rational or an integer; one rounding rule (half to even). Every
// refusal throws Failure with the code that the module raises as CreepchartError.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmpxx.h>

#include "pykit/rational.h"

namespace creepchart {

constexpr std::int64_t kSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr long kWireRate = 48000;
constexpr long kPlanVersion = 1;

struct Failure : std::runtime_error {
    explicit Failure(const char* code) : std::runtime_error(code) {}
};

// Smallest integer not below q, largest not above it, nearest with ties to the even neighbour.
using pykit::ceil;
using pykit::floor;
using pykit::round_half_even;

// The value when |v| <= 2^53 - 1; Failure("integer_unsafe") otherwise.
const mpz_class& safe(const mpz_class& v);

// source = anchor_source + source_per_sync * (sync - anchor_sync).
struct Mapping {
    mpq_class anchor_sync, anchor_source, source_per_sync, legacy_offset;
    mpq_class source_at(const mpq_class& sync) const;
    mpq_class sync_at(const mpq_class& source) const;
    mpq_class delta_at(const mpq_class& sync) const;
};

struct Grid {
    mpq_class output_rate, source_rate, origin_sync;
    mpz_class source_frame_count;
    mpq_class source_pts_origin;
    bool source_cfr = false;
    bool rates_authoritative = false;
};

struct Range {
    mpq_class start, end;
};

struct Segment {
    std::int64_t out_start = 0, out_end = 0, source_in = 0;
};

// A segment's fields checked as the record checks them: each within the safe range, not
// empty or reversed, a non-negative source start and a safe source end.
Segment make_segment(const mpz_class& out_start, const mpz_class& out_end, const mpz_class& source_in);

// round_half_even(frame * 48000 / rate), within the safe range.
mpz_class sample(const mpz_class& frame, const mpq_class& rate);

// The segment's positions at 48 kHz on the grid: timeline start and end, source start and
// end, and the two lengths (each within the safe range).
struct Wire {
    mpz_class timeline_start, timeline_end, timeline_length, source_start, source_end, source_length;
};
Wire wire(const mpz_class& out_start, const mpz_class& out_end, const mpz_class& source_in, const Grid& grid);

// The first output frame at which the frame offset round(intercept + (slope + 1) n) - n
// leaves k; slope must not be 0.
mpz_class next_seam(const mpq_class& slope, const mpq_class& intercept, const mpz_class& k);

// The source frame of output frame n: round_half_even(source_at(origin + n / rate) * rate).
mpz_class source_index(const Mapping& mapping, const Grid& grid, const mpz_class& n);

// The grid and mapping checks of the compiler, in their order (Failure with their code).
void check_compilable(const Mapping& mapping, const Grid& grid);

struct Compiled {
    std::vector<Segment> segments;
    std::vector<const char*> reasons;  // in the order they arose
};

// Compiles the mapping over the intersection of the certified domain and the scope, in at
// most `max_segments` segments (the checks of check_compilable must have passed).
Compiled compile(const Mapping& mapping, const Grid& grid, const Range& domain, const Range& scope,
                 std::uint64_t max_segments);

// The canonical text of a plan's payload without its hash: keys sorted, no white space.
// Texts arrive as JSON string literals (quoted and escaped by the caller).
struct PlanText {
    const Mapping* mapping = nullptr;
    const Grid* grid = nullptr;
    const Range* domain = nullptr;
    const Range* scope = nullptr;
    std::string measurement_id, source_identity;  // JSON literals
    std::vector<std::string> reasons;             // JSON literals
    std::vector<Segment> segments;
};
std::string plan_text(const PlanText& plan);

}  // namespace creepchart
