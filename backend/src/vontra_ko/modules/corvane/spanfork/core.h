#pragma once
// The arithmetic of source reshaping, free of Python: overlap tests on clip spans, the
// seam correction of one recorder take on its own clock, the packing of sources and of
// clips into lanes, and the Zoom track word of a file stem. Records reach it as plain
// numbers, flags and integer keys; the binding files read them and apply its plans.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vontra::spanfork {

// The permutation that a stable sort of float keys gives (ascending, or descending with
// equal keys in input order). Keys may be NaN: the binding passes Python's own order.
using OrderFn = std::vector<std::size_t> (*)(std::span<const double> keys, bool reverse);

// A clip's span on the session timeline: start and length in seconds.
struct Span {
    double start;
    double duration;
    double end() const { return start + duration; }
};

// Whether two of the spans, taken as pairs in list order, share at least `ratio` times
// the shorter duration: overlap = min(ends) - max(starts), a value not above 0 counts as 0.
bool substantial_overlap(std::span<const Span> spans, double ratio);

// Whether, taking the spans by start (stable), one starts more than `tol` before the
// latest end of those before it.
bool any_overlap(std::span<const Span> spans, double tol, OrderFn order);

// ---- Seam correction of one take -------------------------------------------------------

// One file of a take as the seam correction sees it: its status groups and its numbers.
struct SeamFile {
    bool anchor_status = false;       // status in the anchor group
    bool trusted_status = false;      // status in the trusted group
    bool correctable_status = false;  // status in the correctable group
    bool auto_accepted = false;       // status is "auto_accepted"
    bool parked = false;              // status is "parked"
    std::optional<double> offset, duration, creation, score;
};

struct SeamParams {
    double tol;                             // overlap tolerance, seconds
    double confirm_tol;                     // two positions agree within this, seconds
    double contradiction;                   // an auto-accepted file must disagree by more than this
    bool pending_in_anchor_group = true;    // "pending_review" is an anchor status
    bool timestamp_in_anchor_group = true;  // "timestamp_positioned" is an anchor status
};

enum class SeamChange {
    None,
    Moved,     // an auto-accepted file moved onto the voted clock, back to review
    Replaced,  // a correctable file placed on the anchor's clock
    Parked,    // a file before zero that overlaps files on the anchor's clock
};

struct SeamOutcome {
    SeamChange change = SeamChange::None;
    double offset = 0.0;  // the new start, for Moved and Replaced
};

// Corrects one take (the indices of its files in `files`, in take order) and writes the
// outcome of each of its files into `out` (sized like `files`).
void correct_take(std::span<const SeamFile> files, std::span<const std::size_t> take,
                  const SeamParams& params, OrderFn order, std::vector<SeamOutcome>& out);

// ---- Lanes -------------------------------------------------------------------------------

struct Interval {
    double start;
    double end;
};

// Whether some interval of a and some of b overlap by strictly more than `tol`.
bool conflicts(std::span<const Interval> a, std::span<const Interval> b, double tol);

// Packs sources (already in packing order) into lanes: each source joins the first lane
// none of whose members conflicts with it and whose last member has its role (role -1
// is "no role"), else the first such lane of any role, else opens a lane. Gives the lanes
// as lists of source indices, in creation order.
std::vector<std::vector<std::size_t>> pack_sources(std::span<const std::vector<Interval>> intervals,
                                                   std::span<const int> roles, double tol);

// One clip to pack into a lane: its span and the role of its file (-1: none).
struct Atom {
    double start;
    double end;
    int role;
};

struct PackedLane {
    std::vector<std::size_t> files;  // atom indices, in joining order
    double last_end;
    int role;  // the role of the clip added last
};

// Packs atoms, taken in the given order, first-fit with a role preference: a lane is
// free for an atom when its latest end is at most start + tol.
std::vector<PackedLane> pack_atoms(std::span<const Atom> atoms, double tol);

// ---- Zoom recorder names -------------------------------------------------------------------

// The track words of Zoom multi-track recorder file names, in the order they are tried.
inline constexpr const char* kZoomTracks[] = {"Tr1_2", "TrLR", "TrMic", "Tr1", "Tr2"};

// The index in kZoomTracks of the track word of a stem that is wholly
// "ZOOM" [0-9]+ "_" <track> "-" [0-9]{4}, or -1. `at(i)` gives the i-th code point.
template <class At>
int zoom_track(std::size_t n, At at) {
    auto is_digit = [](auto c) { return c >= '0' && c <= '9'; };
    const char* head = "ZOOM";
    std::size_t i = 0;
    for (; i < 4; ++i)
        if (i >= n || at(i) != static_cast<unsigned char>(head[i])) return -1;
    const std::size_t digits = i;
    while (i < n && is_digit(at(i))) ++i;
    if (i == digits || i >= n || at(i) != '_') return -1;
    ++i;
    for (int t = 0; t < 5; ++t) {
        const char* word = kZoomTracks[t];
        std::size_t j = i, k = 0;
        while (word[k] && j < n && at(j) == static_cast<unsigned char>(word[k])) ++j, ++k;
        if (word[k]) continue;
        if (j + 5 != n || at(j) != '-') continue;
        bool tail = true;
        for (std::size_t d = j + 1; d < n; ++d) tail = tail && is_digit(at(d));
        if (tail) return t;
    }
    return -1;
}

}  // namespace vontra::spanfork
