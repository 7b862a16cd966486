/*
 * Compiles a linear clock mapping into runs of consecutive source frames and writes a finished
 * plan as JSON text, using GMP integers and rationals throughout. compile turns the time ranges
 * into output frames, trims them to the frames the source has, then walks from seam to seam with
 * next_seam and passes each run through make_segment. check_compilable must pass first, because
 * compile divides by the ratio and by the ratio minus one. plan_text works from stored segments
 * and calls wire for the sample positions, which are derived again each time. No mutable state is
 * shared between calls.
 */
#include "core.h"

#include <algorithm>

namespace creepchart {
namespace {

// The constructor takes both numbers as they are; canonicalize reduces them, 6/4 to 3/2, as GMP's
// rational arithmetic and comparison require. den must not be 0.
mpq_class ratio(const mpz_class& num, const mpz_class& den) {
    mpq_class q(num, den);
    q.canonicalize();
    return q;
}

// The value passes through long, which must be 64 bits wide to hold it.
const mpz_class kSafe(static_cast<long>(kSafeInteger));

mpz_class to_mpz(std::int64_t v) {
    return mpz_class(static_cast<long>(v));
}

// The sign sits in the numerator, and a whole number gets denominator 1: 25 is written as "1" and
// "25".
void rational_text(std::string& out, const mpq_class& q) {
    out += "{\"denominator\":\"";
    out += q.get_den().get_str();
    out += "\",\"numerator\":\"";
    out += q.get_num().get_str();
    out += "\"}";
}

void range_text(std::string& out, const Range& r) {
    out += "{\"end\":";
    rational_text(out, r.end);
    out += ",\"start\":";
    rational_text(out, r.start);
    out += "}";
}

void integer_text(std::string& out, const mpz_class& v) {
    out += v.get_str();
}

}  // namespace

// Returns its own argument by reference, so a result taken from a temporary has to be copied
// within the same expression, as sample and wire do.
const mpz_class& safe(const mpz_class& v) {
    if (mpz_cmpabs(v.get_mpz_t(), kSafe.get_mpz_t()) > 0) throw Failure("integer_unsafe");
    return v;
}

mpq_class Mapping::source_at(const mpq_class& sync) const {
    return anchor_source + source_per_sync * (sync - anchor_sync);
}

// source_per_sync must not be 0; creepchart_init refuses that for records.
mpq_class Mapping::sync_at(const mpq_class& source) const {
    return anchor_sync + (source - anchor_source) / source_per_sync;
}

// With both anchors and legacy_offset at 0 and a ratio of 1001/1000, sync 1000 maps to 1001, so
// the delta is 1.
mpq_class Mapping::delta_at(const mpq_class& sync) const {
    return source_at(sync) - (sync - legacy_offset);
}

Segment make_segment(const mpz_class& out_start, const mpz_class& out_end, const mpz_class& source_in) {
    // The range checks come before get_si, which would cut off a value too large for a long.
    safe(out_start);
    safe(out_end);
    safe(source_in);
    if (out_start >= out_end || sgn(source_in) < 0) throw Failure("segment_invalid");
    // Output [100, 250) from source frame 40 ends at source frame 190; that end is checked but not
    // stored.
    safe(mpz_class(source_in + out_end - out_start));
    return Segment{out_start.get_si(), out_end.get_si(), source_in.get_si()};
}

mpz_class sample(const mpz_class& frame, const mpq_class& rate) {
    // Rounding happens once, after the exact division: frame 1 at 30000/1001 lies at 1601.6 and
    // becomes 1602. rate must not be 0.
    mpq_class position(frame * kWireRate);
    position /= rate;
    return safe(round_half_even(position));
}

Wire wire(const mpz_class& out_start, const mpz_class& out_end, const mpz_class& source_in,
          const Grid& grid) {
    Wire w;
    // Ends are rounded as positions, not as start plus length, so segments that adjoin in frames
    // adjoin in samples. Equal frame counts can then differ in length: at 30000/1001 frames 0, 1
    // and 2 fall on 0, 1602 and 3203.
    const mpz_class source_end = source_in + out_end - out_start;
    w.timeline_start = sample(out_start, grid.output_rate);
    w.timeline_end = sample(out_end, grid.output_rate);
    w.source_start = sample(source_in, grid.source_rate);
    w.source_end = sample(source_end, grid.source_rate);
    w.timeline_length = safe(mpz_class(w.timeline_end - w.timeline_start));
    w.source_length = safe(mpz_class(w.source_end - w.source_start));
    return w;
}

mpz_class next_seam(const mpq_class& slope, const mpq_class& intercept, const mpz_class& k) {
    // Before rounding, the offset is intercept + slope * n. It leaves k by passing k + 1/2 when
    // rising and k - 1/2 when falling.
    const int direction = sgn(slope) > 0 ? 1 : -1;
    const mpq_class crossing = (mpq_class(k) + mpq_class(direction, 2) - intercept) / slope;
    const mpz_class lower = floor(crossing);
    // A crossing on a whole frame is a tie, and the even source frame wins. With slope 1/1000 and
    // intercept 0, k = 0 crosses at 500: source frame 500 is even, so k holds and the seam is 501.
    // k = 1 crosses at 1500: 1501 is odd, so the seam is 1500 itself.
    if (crossing.get_den() == 1 && mpz_odd_p(mpz_class(lower + k).get_mpz_t())) return lower;
    return lower + 1;
}

// output_rate also converts the source side, which needs the equal rates that check_compilable
// demands. compile evaluates the same value as b + a * n.
mpz_class source_index(const Mapping& mapping, const Grid& grid, const mpz_class& n) {
    const mpq_class at = grid.origin_sync + mpq_class(n) / grid.output_rate;
    return round_half_even(mapping.source_at(at) * grid.output_rate);
}

void check_compilable(const Mapping& mapping, const Grid& grid) {
    if (!grid.rates_authoritative) throw Failure("rate_ambiguous");
    if (!grid.source_cfr || grid.source_rate != grid.output_rate) throw Failure("rate_unsupported");
    if (sgn(grid.source_pts_origin) != 0) throw Failure("source_pts_unsupported");
    const mpq_class& a = mapping.source_per_sync;
    // A ratio of 1 has no seams and would make next_seam divide by 0.
    if (a == 1) throw Failure("offset_only");
    // Strictly between 0 and 2, the offset changes by at most one frame per output frame, which
    // the seam check in compile expects.
    if (sgn(a) <= 0 || a >= 2) throw Failure("ratio_unsupported");
}

Compiled compile(const Mapping& mapping, const Grid& grid, const Range& domain, const Range& scope,
                 std::uint64_t max_segments) {
    Compiled out;
    if (domain.start > scope.start || domain.end < scope.end) out.reasons.push_back("domain_clipped");
    const mpq_class& start = std::max(domain.start, scope.start);
    const mpq_class& end = std::min(domain.end, scope.end);
    if (start < end) {
        const mpz_class& count = grid.source_frame_count;
        // Both bounds round up because the range is half-open: at rate 25 and origin 0, [0.1, 1)
        // gives frames 3 to 24, with stop at 25.
        mpz_class first = ceil((start - grid.origin_sync) * grid.output_rate);
        mpz_class stop = ceil((end - grid.origin_sync) * grid.output_rate);
        const mpq_class& a = mapping.source_per_sync;
        const mpq_class b = mapping.source_at(grid.origin_sync) * grid.output_rate;
        // s(n) = round_half_even(b + a n) is in [0, count) exactly for n in [source_first, source_stop).
        const mpz_class source_first = ceil((mpq_class(-1, 2) - b) / a);
        const mpq_class twice = (ratio(2 * count - 1, 2) - b) / a;
        // The tie at count - 1/2 goes to the even neighbour. With count 10, 9.5 rounds to 10 and
        // that frame is out; with count 9, 8.5 rounds to 8 and it stays in.
        const mpz_class source_stop = mpz_even_p(count.get_mpz_t()) ? ceil(twice) : floor(twice) + 1;
        if (first < source_first || stop > source_stop || count == 0) out.reasons.push_back("source_clipped");
        first = std::max(first, source_first);
        stop = std::min(stop, source_stop);
        if (count == 0) stop = first;
        if (first < stop) {
            safe(first);
            safe(stop);
            const mpq_class slope = a - 1;
            const int direction = a > 1 ? 1 : -1;
            const auto index = [&](const mpz_class& n) { return round_half_even(b + a * n); };
            mpz_class n = first;
            mpz_class source = index(n);
            mpz_class k = source - n;
            // On entry source is index(n) and k is source - n. With a = 1001/1000, b = 0 and
            // frames 0 to 2000, the segments are [0, 501) from 0, [501, 1500) from 502 and [1500,
            // 2000) from 1502.
            while (n < stop) {
                const mpz_class seam = next_seam(slope, b, k);
                if (seam <= n) throw Failure("seam_invalid");
                // Tested before the append, so a plan of exactly max_segments segments passes.
                if (out.segments.size() >= max_segments) throw Failure("segment_limit");
                const mpz_class& segment_end = std::min(seam, stop);
                const Segment segment = make_segment(n, segment_end, source);
                if (sgn(source) < 0 || source + segment_end - n > count)
                    throw Failure("source_range_invalid");
                out.segments.push_back(segment);
                // A seam at or past stop lies outside the plan and is not checked.
                if (seam >= stop) break;
                const mpz_class before = index(seam - 1);
                const mpz_class after = index(seam);
                // Confirms the computed seam by rounding on both sides of it. Crossing a seam
                // skips one source frame when a > 1 (a step of 2) and repeats one when a < 1 (a
                // step of 0).
                if (before - (seam - 1) != k || after - seam != k + direction ||
                    after - before != 1 + direction)
                    throw Failure("seam_invalid");
                n = seam;
                source = after;
                k = after - seam;
            }
        }
    }
    // An empty plan is returned with this reason rather than refused.
    if (out.segments.empty()) out.reasons.push_back("no_representable_frames");
    return out;
}

std::string plan_text(const PlanText& plan) {
    // The four pointers are borrowed: they must be set and must outlive the call.
    const Mapping& m = *plan.mapping;
    const Grid& g = *plan.grid;
    std::string out;
    out.reserve(600 + 330 * plan.segments.size());
    // The keys are written in sorted order by hand. The plan hash is taken over these bytes, so a
    // new key must go in its sorted place, and plan_payload must gain it too.
    out += "{\"certified_domain\":";
    range_text(out, *plan.domain);
    out += ",\"grid\":{\"origin_sync\":";
    rational_text(out, g.origin_sync);
    out += ",\"output_rate\":";
    rational_text(out, g.output_rate);
    out += ",\"rates_authoritative\":";
    out += g.rates_authoritative ? "true" : "false";
    out += ",\"source_cfr\":";
    out += g.source_cfr ? "true" : "false";
    out += ",\"source_frame_count\":";
    integer_text(out, g.source_frame_count);
    out += ",\"source_pts_origin\":";
    rational_text(out, g.source_pts_origin);
    out += ",\"source_rate\":";
    rational_text(out, g.source_rate);
    out += "},\"mapping\":{\"anchor_source\":";
    rational_text(out, m.anchor_source);
    out += ",\"anchor_sync\":";
    rational_text(out, m.anchor_sync);
    out += ",\"legacy_offset\":";
    rational_text(out, m.legacy_offset);
    out += ",\"source_per_sync\":";
    rational_text(out, m.source_per_sync);
    out += "},\"measurement_id\":";
    out += plan.measurement_id;
    out += ",\"out_frame_range\":";
    // front and back need a non-empty vector, and give the covered range because segments are in
    // output order.
    if (plan.segments.empty()) {
        out += "null";
    } else {
        out += "[" + std::to_string(plan.segments.front().out_start) + "," +
               std::to_string(plan.segments.back().out_end) + "]";
    }
    out += ",\"reasons\":[";
    for (std::size_t i = 0; i < plan.reasons.size(); ++i) {
        if (i) out += ",";
        out += plan.reasons[i];
    }
    out += "],\"scope\":";
    range_text(out, *plan.scope);
    out += ",\"segments\":[";
    for (std::size_t i = 0; i < plan.segments.size(); ++i) {
        const Segment& s = plan.segments[i];
        const mpz_class start = to_mpz(s.out_start), end = to_mpz(s.out_end), source = to_mpz(s.source_in);
        // Frames within the limit can still give sample positions beyond it, so this call can
        // throw Failure.
        const Wire w = wire(start, end, source, g);
        if (i) out += ",";
        out += "{\"out_frame_end\":" + std::to_string(s.out_end);
        out += ",\"out_frame_start\":" + std::to_string(s.out_start);
        out += ",\"source_in_frame\":" + std::to_string(s.source_in);
        out += ",\"sync_end_exclusive\":";
        rational_text(out, g.origin_sync + mpq_class(end) / g.output_rate);
        out += ",\"sync_start\":";
        rational_text(out, g.origin_sync + mpq_class(start) / g.output_rate);
        out += ",\"wire_48k\":{\"source_end_sample\":";
        integer_text(out, w.source_end);
        out += ",\"source_length_samples\":";
        integer_text(out, w.source_length);
        out += ",\"source_start_sample\":";
        integer_text(out, w.source_start);
        out += ",\"timeline_end_sample\":";
        integer_text(out, w.timeline_end);
        out += ",\"timeline_length_samples\":";
        integer_text(out, w.timeline_length);
        out += ",\"timeline_start_sample\":";
        integer_text(out, w.timeline_start);
        out += "}}";
    }
    out += "],\"source_identity\":";
    out += plan.source_identity;
    out += ",\"version\":" + std::to_string(kPlanVersion);
    out += ",\"wire_rate\":" + std::to_string(kWireRate);
    out += "}";
    return out;
}

}  // namespace creepchart
