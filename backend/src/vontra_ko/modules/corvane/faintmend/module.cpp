// vontra_ko.modules.corvane.faintmend: the weak-clip rules of the run against a master.
//
// The per-clip record ClipMeta, gap-less chains of one device's back-to-back files and
// their placement, the priors of a weak clip, the choice of confident neighbours, the
// consensus of their hypotheses and the acceptance rules of recovery and refinement.
// Every function is pure: it reads its arguments, changes none, keeps nothing, logs
// nothing. Arithmetic and comparisons are Python's own on the values given, so ints,
// floats and other numbers behave as in Python.
#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/pysum.h"
#include "pykit/records.h"
#include "pykit/sorting.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace faintmend {

namespace {

using pykit::checked;
using pykit::compare;
using pykit::truthy;

// Names and library functions looked up once at import.
struct State {
    // Interned attribute names that get() reads from the clip records.
    nb::object clip_id, device_id, order, duration_sec, creation_time, offset_sec, score, status,
        is_confident;
    // Texts that recovery_is_confident holds against via: the first by equality, the second as a
    // prefix.
    nb::object pairwise_single, pairwise;
    nb::object sorted, max, min, by_order;  // builtins.sorted, max, min; operator.attrgetter("order")
};

// Valid only after make_state has run, which the module body does before anything else.
State& state() {
    return pykit::state<State>();
}

// PyObject_GetAttr gives a new reference, or null with a Python error set, so its result goes
// through checked before use.
nb::object get(nb::handle o, const nb::object& name) {
    return checked(PyObject_GetAttr(o.ptr(), name.ptr()));
}

nb::object abs_of(nb::handle x) {
    return checked(PyNumber_Absolute(x.ptr()));
}

// |a - b|
nb::object distance(nb::handle a, nb::handle b) {
    return abs_of(pykit::sub(a, b));
}

// Asks the record's own is_confident property, so the status rule lives in one place.
bool confident(nb::handle m) {
    return truthy(get(m, state().is_confident));
}

// A float rather than an int zero, so that sums over int durations and empty overlaps still come
// out as floats.
nb::object zero_float() {
    return nb::float_(0.0);
}

// ---- Gap-less chains and priors ---------------------------------------------------------

nb::list detect_gapless_chains(nb::handle metas, nb::handle gap_tol) {
    const State& s = state();
    pykit::Grouped<nb::object> by_dev;
    // Grouping by device keeps a chain from spanning two devices; within a group the clips stay in
    // the order of metas.
    for (nb::handle m : metas) by_dev.at(get(m, s.device_id)).push_back(nb::borrow(m));
    nb::list chains;
    for (std::size_t d = 0; d < by_dev.size(); ++d) {
        nb::list seq, unseq;
        for (const nb::object& m : by_dev.items(d)) {
            // Only None counts as absent: an order number of 0 or a creation time of 0.0 is a real
            // value.
            const bool has_order = !get(m, s.order).is_none();
            const bool has_ct = !get(m, s.creation_time).is_none();
            // Clips with both values are walked below. A clip without a creation time enters
            // neither list and so appears in no chain, even when it has an order number.
            if (has_order && has_ct) seq.append(m);
            if (has_ct && !has_order) unseq.append(m);
        }
        // Python's sort is stable, so clips with equal order numbers keep their input order.
        nb::object walked = s.sorted(seq, "key"_a = s.by_order);
        nb::list current;
        for (nb::handle m : walked) {
            if (current.size() == 0) {
                current.append(m);
                continue;
            }
            nb::handle prev = current[current.size() - 1];
            // The gap runs from the previous file's end to this one's start: a file created at 100
            // that lasts 60, followed by one created at 161, gives 161 - (100 + 60) = 1.
            nb::object gap = pykit::sub(get(m, s.creation_time),
                                        pykit::add(get(prev, s.creation_time), get(prev, s.duration_sec)));
            // The absolute value admits a small overlap as well as a small pause: with gap_tol 2,
            // gaps of 1 and -1 both continue the chain, while 3 ends it.
            if (compare(abs_of(gap), gap_tol, Py_LE)) {
                current.append(m);
            } else {
                chains.append(current);
                // chains holds a reference to the list just appended, so a new list is needed
                // here; clearing the old one would empty the stored chain too.
                current = nb::list();
                current.append(m);
            }
        }
        // The loop closes a chain only when a later clip breaks it, so the last one is still open
        // here. It is empty only if the device had no clip to walk.
        if (current.size() != 0) chains.append(current);
        // Without an order number a clip cannot be put in sequence, so it forms a chain of one,
        // for which place_chain returns an empty dict.
        for (nb::handle m : unseq) {
            nb::list single;
            single.append(m);
            chains.append(single);
        }
    }
    return chains;
}

// Lays the members end to end from zero, lets each confident one imply where that zero lies on the
// master, and gives the weak ones the median start plus their position. With durations 10, 20 and
// 30, confident offsets 100 and 131 for the first and third, and a tol of 1, the positions are 0,
// 10 and 30, the starts 100 and 101, the median 100.5, and the weak second clip lands at 110.5.
nb::dict place_chain(nb::handle chain, nb::handle tol) {
    const State& s = state();
    // The members are walked three times, twice by index, so they are needed as a list.
    nb::list members = pykit::as_list(chain);
    nb::dict out;
    if (members.size() < 2) return out;
    nb::list positions, starts;
    nb::object cum = zero_float();
    for (nb::handle m : members) {
        // Stored before this clip's duration is added, so it is the clip's start within the chain.
        // Gaps that detect_gapless_chains tolerated are not counted.
        positions.append(cum);
        cum = pykit::add(cum, get(m, s.duration_sec));
    }
    for (std::size_t i = 0; i < members.size(); ++i)
        if (confident(members[i])) starts.append(pykit::sub(get(members[i], s.offset_sec), positions[i]));
    // Python's max and min raise on an empty list, so this return has to come before them.
    if (starts.size() == 0) return out;
    // The whole spread is tested, not the distance from the median, so one outlying start stops
    // the placement of the entire chain. A spread equal to tol passes.
    if (compare(pykit::sub(s.max(starts), s.min(starts)), tol, Py_GT)) return out;
    nb::object chain_start = pykit::statistics_median(starts);
    // The result is keyed by clip_id, so of two weak members sharing an id only the later one's
    // offset remains.
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!confident(members[i])) out[get(members[i], s.clip_id)] = pykit::add(chain_start, positions[i]);
    return out;
}

// Each usable clip yields a mapping, its offset minus its creation time. Mappings of -900 and -898
// have the median -899, so a weak clip created at 1000 is expected at 101.
nb::object clock_prior(nb::handle weak, nb::handle confident_metas) {
    const State& s = state();
    nb::object ct = get(weak, s.creation_time);
    if (ct.is_none()) return nb::none();
    nb::object device = get(weak, s.device_id);
    nb::list mappings;
    // The clips count as confident because the caller passes them as such; their status is not
    // read here. Those of another device or without a creation time are passed over.
    for (nb::handle c : confident_metas) {
        if (!pykit::equal(get(c, s.device_id), device)) continue;
        nb::object c_ct = get(c, s.creation_time);
        if (!c_ct.is_none()) mappings.append(pykit::sub(get(c, s.offset_sec), c_ct));
    }
    // The median needs at least one mapping, so no usable neighbour means no prior rather than an
    // error.
    if (mappings.size() == 0) return nb::none();
    return pykit::add(ct, pykit::statistics_median(mappings));
}

nb::object best_prior(nb::handle weak, nb::handle order_prior, nb::handle confident_metas,
                      nb::handle score_floor) {
    // Only None falls through to the next source: an order prior of 0.0 is a real position and is
    // returned as given.
    if (!order_prior.is_none()) return nb::borrow(order_prior);
    nb::object cp = clock_prior(weak, confident_metas);
    if (!cp.is_none()) return cp;
    // The last resort is the clip's own measurement, taken only at or above the floor. A NaN score
    // fails the comparison and gives None.
    if (compare(get(weak, state().score), score_floor, Py_GE)) return get(weak, state().offset_sec);
    return nb::none();
}

// ---- Acceptance rules, neighbours and consensus --------------------------------------------

bool accept_recovery(nb::handle measured_offset, nb::handle measured_score, nb::handle proposed_offset,
                     nb::handle agree_count, nb::handle score_floor, nb::handle tol, nb::handle min_agree) {
    // A measurement below the floor carries too little weight to hold its place, so the proposal
    // wins whatever its distance or agreement.
    if (compare(measured_score, score_floor, Py_LT)) return true;
    // Within tol the proposal does not contradict the measurement, so it needs no support from
    // neighbours.
    if (compare(distance(proposed_offset, measured_offset), tol, Py_LE)) return true;
    // A strong measurement gives way to a distant proposal only with enough agreement: with
    // min_agree 3, a count of 2 is refused and 3 accepted.
    return compare(agree_count, min_agree, Py_GE);
}

bool recovery_is_confident(nb::handle via, nb::handle measured_score, nb::handle measured_offset,
                           nb::handle placed_offset, nb::handle score_floor, nb::handle override_tol) {
    const State& s = state();
    // Without this check an int would pass the equality test as unequal and fail at startswith
    // with AttributeError, not the documented TypeError.
    if (!PyUnicode_Check(via.ptr())) pykit::raise(PyExc_TypeError, "via must be a str");
    // Has to precede the prefix test, because this text begins with that prefix too.
    if (pykit::equal(via, s.pairwise_single)) return false;
    // Any via without the prefix is confident at once, and its numeric arguments are not examined.
    if (!truthy(via.attr("startswith")(s.pairwise))) return true;
    // Both conditions must hold. With a floor of 8 and an override_tol of 2, a clip scored 9 and
    // moved by 3 is not confident; scored 7, or moved by exactly 2, it is.
    const bool overrode = compare(measured_score, score_floor, Py_GE) &&
                          compare(distance(placed_offset, measured_offset), override_tol, Py_GT);
    return !overrode;
}

// Accepts at once when the first measurement is weak, when the two agree, or when the new score is
// strictly higher. Otherwise the order prior can still carry a new result that scores no better,
// if it shows the first offset out of sequence and the new one in it.
bool accept_refine(nb::handle measured_off, nb::handle measured_score, nb::handle new_off,
                   nb::handle new_score, nb::handle score_floor, nb::handle agree_tol, nb::handle order_prior,
                   nb::handle violation_tol, nb::handle gross_violation_tol, nb::handle min_relocate_score) {
    if (compare(measured_score, score_floor, Py_LT)) return true;
    if (compare(distance(new_off, measured_off), agree_tol, Py_LE)) return true;
    if (compare(new_score, measured_score, Py_GT)) return true;
    // Without both a prior and a tolerance there is no sequence to judge by, so the first
    // measurement stays.
    if (order_prior.is_none() || violation_tol.is_none()) return false;
    // The gross tolerance applies only to the first offset. With a prior of 100, violation_tol 5
    // and gross_violation_tol 20, a first offset of 130 is a violation and a new one of 103 is in
    // sequence; a first offset of 115 would not be far enough out.
    nb::handle gross_tol = gross_violation_tol.is_none() ? violation_tol : gross_violation_tol;
    const bool measured_violates = compare(distance(measured_off, order_prior), gross_tol, Py_GT);
    const bool new_in_sequence = compare(distance(new_off, order_prior), violation_tol, Py_LE);
    // Fitting the prior is not enough by itself: the new score must also reach min_relocate_score.
    return measured_violates && new_in_sequence && compare(new_score, min_relocate_score, Py_GE);
}

// Spans [0, 10] and [7, 15] give 10 - 7 = 3.0; [0, 10] and [12, 15] give 10 - 12 = -2, which is
// returned as 0.0.
nb::object overlap(nb::handle a0, nb::handle a1, nb::handle b0, nb::handle b1) {
    // min(a1, b1) - max(a0, b0), each keeping its first argument unless the second is
    // strictly beyond it.
    nb::handle lo_end = compare(b1, a1, Py_LT) ? b1 : a1;
    nb::handle hi_start = compare(b0, a0, Py_GT) ? b0 : a0;
    nb::object d = pykit::sub(lo_end, hi_start);
    // Written as a negated "greater than", so a NaN length also ends up as 0.0.
    if (!compare(d, nb::int_(0), Py_GT)) return zero_float();
    return checked(PyNumber_Float(d.ptr()));
}

nb::object select_candidates(nb::handle prior, nb::handle duration_sec, nb::handle confident_metas,
                             nb::handle window, nb::handle max_n) {
    const State& s = state();
    // The window widens the span on both sides: a prior of 100, a duration of 30 and a window of
    // 10 search from 90 to 140.
    nb::object w0 = pykit::sub(prior, window);
    nb::object w1 = pykit::add(pykit::add(prior, duration_sec), window);
    std::vector<double> overlaps;
    std::vector<nb::object> scored;
    for (nb::handle c : confident_metas) {
        nb::object start = get(c, s.offset_sec);
        nb::object ov = overlap(w0, w1, start, pykit::add(start, get(c, s.duration_sec)));
        // PyFloat_AS_DOUBLE does no type check; it is valid here because overlap returns a float
        // on both of its paths.
        const double v = PyFloat_AS_DOUBLE(ov.ptr());
        if (v > 0.0) {
            // The two vectors grow together, so an index into overlaps also finds its clip in
            // scored.
            overlaps.push_back(v);
            scored.push_back(nb::borrow(c));
        }
    }
    nb::list ordered;
    for (std::size_t i : pykit::sorted_order(overlaps, true)) ordered.append(scored[i]);
    // The slice [:max_n] keeps Python's rules: None keeps the whole list, a negative number drops
    // clips from the end, and a number beyond the length is no error.
    return checked(PyObject_GetItem(ordered.ptr(), nb::slice(nb::none(), max_n, nb::none()).ptr()));
}

// `within(d)` is `d <= tol` with Python's comparison of a float and any number: directly
// for a float or an int that a double holds exactly, through the interpreter otherwise.
std::vector<double> cluster(std::span<const double> sorted, nb::handle tol) {
    bool exact = PyFloat_Check(tol.ptr());
    double t = exact ? PyFloat_AS_DOUBLE(tol.ptr()) : 0.0;
    if (PyLong_Check(tol.ptr())) {
        constexpr std::int64_t limit = (std::int64_t{1} << 53) + 1;
        const std::int64_t v = pykit::index_clamped(tol, limit);
        // The strict tests against 2**53 + 1 admit exactly -2**53 to 2**53, where each integer has
        // its own double; a value clamped to the limit falls outside.
        exact = v > -limit && v < limit;
        t = static_cast<double>(v);
    }
    if (exact) return vontra::faintmend::largest_cluster(sorted, t);
    // Each distance becomes a Python float for the comparison, so a tol such as 2**53 + 1 is not
    // rounded to a double first.
    return vontra::faintmend::largest_cluster(sorted,
                                              [&](double d) { return compare(nb::float_(d), tol, Py_LE); });
}

// Offsets 10.0, 10.5 and 50.0 with a tol of 1 give (10.25, 2). With a tol of 0.1 no two agree, and
// the offset with the highest score is returned with a count of 1.
nb::tuple consensus(nb::handle hypotheses, nb::handle tol, nb::handle /*min_agree*/) {
    nb::list hyps = pykit::as_list(hypotheses);
    // The only case with a count of 0; a non-empty input reports at least 1.
    if (hyps.size() == 0) return nb::make_tuple(nb::none(), 0);
    std::vector<double> offsets;
    for (nb::handle h : hyps) {
        nb::object offset = h[0];  // float(h[0]), text included
        // An exact float is read directly, anything else through Python's float(), which raises
        // for what it cannot convert. The temporary float lives until the end of the full
        // expression, so its value is read in time.
        offsets.push_back(PyFloat_CheckExact(offset.ptr())
                              ? PyFloat_AS_DOUBLE(offset.ptr())
                              : PyFloat_AS_DOUBLE(checked(PyNumber_Float(offset.ptr())).ptr()));
    }
    std::vector<double> sorted;
    // largest_cluster expects ascending offsets; its rule that the lowest anchor wins a tie
    // depends on that.
    for (std::size_t i : pykit::sorted_order(offsets)) sorted.push_back(offsets[i]);
    // Members lie within tol of one anchor, not of each other: 0, 1 and 2 with a tol of 1 form one
    // cluster around 1, though its ends are 2 apart.
    const std::vector<double> members = cluster(sorted, tol);
    // A single member agrees only with itself, and NaN values can leave no member at all; both
    // cases go on to the scores.
    if (members.size() >= 2)
        return nb::make_tuple(nb::float_(pykit::statistics_median(std::span<const double>(members))),
                              nb::int_(members.size()));
    // No two agree: the first hypothesis of the highest score, its offset as given.
    nb::object best = hyps[0];
    nb::object best_score = best[1];
    for (std::size_t i = 1; i < hyps.size(); ++i) {
        nb::object score = hyps[i][1];
        // The strict comparison keeps the earlier hypothesis on equal scores, and a NaN score
        // cannot displace the current best.
        if (compare(score, best_score, Py_GT)) {
            best = hyps[i];
            best_score = score;
        }
    }
    // The offset goes back unconverted, so an int or text stays what it was, whereas the median
    // above is a float.
    return nb::make_tuple(best[0], 1);
}

// ---- Module ----------------------------------------------------------------------------------

void make_state() {
    State& s = pykit::make_state<State>();
    s.clip_id = pykit::interned("clip_id");
    s.device_id = pykit::interned("device_id");
    s.order = pykit::interned("order");
    s.duration_sec = pykit::interned("duration_sec");
    s.creation_time = pykit::interned("creation_time");
    s.offset_sec = pykit::interned("offset_sec");
    s.score = pykit::interned("score");
    s.status = pykit::interned("status");
    s.is_confident = pykit::interned("is_confident");
    s.pairwise_single = pykit::interned("pairwise-single");
    s.pairwise = pykit::interned("pairwise");
    // Looked up once, so replacing a builtin after import does not change what these functions
    // call.
    s.sorted = pykit::import_attr("builtins", "sorted");
    s.max = pykit::import_attr("builtins", "max");
    s.min = pykit::import_attr("builtins", "min");
    s.by_order = pykit::import_attr("operator", "attrgetter")("order");
}

void add_record(nb::module_& m) {
    // A handle owns no reference; capturing an owning object in the property would make the module
    // and its own record refer to each other.
    nb::handle self = m;
    pykit::Record meta(m, "ClipMeta",
                       "One clip as the weak-clip recovery sees it: its device, file-order number, "
                       "duration,\ncreation time, offset on the master timeline, score and status.");
    meta.field("clip_id", "str")
        .field("device_id", "str")
        .field("order", "int | None")
        .field("duration_sec", "float")
        .field("creation_time", "float | None")
        .field("offset_sec", "float")
        .field("score", "float")
        .field("status", "vontra_ko.modules.corvane.confidence.Status")
        .property(
            "is_confident",
            [self](nb::handle me) {
                // The tuple is looked up when the property is read, not when the record is built,
                // so add_record itself does not need it.
                return pykit::contains(pykit::module_global(self, "CONFIDENT_STATUSES"),
                                       get(me, state().status));
            },
            nb::sig("def is_confident(self) -> bool"), "Whether the status is one of CONFIDENT_STATUSES.");
    meta.make({.frozen = true});
}

// The .none() on the arguments lets None through to the functions, where the code or the Python
// operations accept or reject it.
void add_functions(nb::module_& m) {
    m.def("detect_gapless_chains", &detect_gapless_chains, "metas"_a.none(), "gap_tol"_a.none(),
          nb::sig("def detect_gapless_chains(metas: list[ClipMeta], gap_tol: float) -> list[list[ClipMeta]]"),
          "Runs of one device's files recorded back to back (file order, creation time and duration\n"
          "within gap_tol), device by device, then each file with a creation time but no number alone.\n\n"
          "Raises AttributeError when a clip is not a ClipMeta.");
    m.def("place_chain", &place_chain, "chain"_a.none(), "tol"_a.none(),
          nb::sig("def place_chain(chain: list[ClipMeta], tol: float) -> dict[str, float]"),
          "Offsets of a chain's weak members laid end to end from the median start its confident\n"
          "members imply; empty when they disagree by more than tol or none is confident.\n\n"
          "Raises AttributeError when a clip is not a ClipMeta.");
    m.def("clock_prior", &clock_prior, "weak"_a.none(), "confident"_a.none(),
          nb::sig("def clock_prior(weak: ClipMeta, confident: list[ClipMeta]) -> float | None"),
          "The weak clip's creation time plus the median clock mapping of confident clips of its device.\n\n"
          "Raises AttributeError when a clip is not a ClipMeta.");
    m.def("best_prior", &best_prior, "weak"_a.none(), "order_prior"_a.none(), "confident"_a.none(),
          "score_floor"_a.none(),
          nb::sig("def best_prior(weak: ClipMeta, order_prior: float | None, confident: list[ClipMeta], "
                  "score_floor: float) -> float | None"),
          "Where a weak clip is expected: its file-order prior, else its clock prior, else its own\n"
          "offset when its score reaches score_floor.\n\n"
          "Raises AttributeError when a clip is not a ClipMeta.");
    // The thresholds after nb::kw_only must be named in the call, so they cannot be mixed up by
    // position with the measured values.
    m.def(
        "accept_recovery", &accept_recovery, "measured_offset"_a.none(), "measured_score"_a.none(),
        "proposed_offset"_a.none(), "agree_count"_a.none(), nb::kw_only(), "score_floor"_a.none(),
        "tol"_a.none(), "min_agree"_a.none(),
        nb::sig("def accept_recovery(measured_offset: float, measured_score: float, proposed_offset: float, "
                "agree_count: int, *, score_floor: float, tol: float, min_agree: int) -> bool"),
        "Whether a recovered offset may replace the clip's own measurement.\n\n"
        "Raises TypeError when a value is not a number.");
    m.def("recovery_is_confident", &recovery_is_confident, "via"_a.none(), "measured_score"_a.none(),
          "measured_offset"_a.none(), "placed_offset"_a.none(), nb::kw_only(), "score_floor"_a.none(),
          "override_tol"_a.none(),
          nb::sig("def recovery_is_confident(via: str, measured_score: float, measured_offset: float, "
                  "placed_offset: float, *, score_floor: float, override_tol: float) -> bool"),
          "Whether a recovered placement counts as confident: not a single pairwise match, and no\n"
          "pairwise move of a strongly measured clip by more than override_tol.\n\n"
          "Raises TypeError when via is not a str or a value is not a number.");
    // With the defaults the sequence rule never applies, since it needs both order_prior and
    // violation_tol.
    m.def("accept_refine", &accept_refine, "measured_off"_a.none(), "measured_score"_a.none(),
          "new_off"_a.none(), "new_score"_a.none(), nb::kw_only(), "score_floor"_a.none(),
          "agree_tol"_a.none(), "order_prior"_a.none() = nb::none(), "violation_tol"_a.none() = nb::none(),
          "gross_violation_tol"_a.none() = nb::none(), "min_relocate_score"_a.none() = nb::float_(0.0),
          nb::sig("def accept_refine(measured_off: float, measured_score: float, new_off: float, new_score: "
                  "float, *, score_floor: float, agree_tol: float, order_prior: float | None = None, "
                  "violation_tol: float | None = None, gross_violation_tol: float | None = None, "
                  "min_relocate_score: float = 0.0) -> bool"),
          "Whether a second, narrow measurement may replace a clip's first one.\n\n"
          "Raises TypeError when a value is not a number.");
    // Registered for callers in Python; select_candidates calls the C++ function directly.
    m.def("_overlap", &overlap, "a0"_a.none(), "a1"_a.none(), "b0"_a.none(), "b1"_a.none(),
          nb::sig("def _overlap(a0: float, a1: float, b0: float, b1: float) -> float"),
          "Length of the intersection of [a0, a1] and [b0, b1], 0.0 when they only touch or miss.");
    m.def("select_candidates", &select_candidates, "prior"_a.none(), "duration_sec"_a.none(),
          "confident"_a.none(), "window"_a.none(), "max_n"_a.none(),
          nb::sig("def select_candidates(prior: float, duration_sec: float, confident: list[ClipMeta], "
                  "window: float, max_n: int) -> list[ClipMeta]"),
          "Up to max_n confident clips overlapping the weak clip's span at its prior widened by\n"
          "window, most overlap first.\n\n"
          "Raises AttributeError when a clip is not a ClipMeta, and TypeError when max_n is not an integer.");
    m.def("consensus", &consensus, "hypotheses"_a.none(), "tol"_a.none(), "min_agree"_a.none(),
          nb::sig("def consensus(hypotheses: list[tuple[float, float]], tol: float, min_agree: int) "
                  "-> tuple[float | None, int]"),
          "The median offset of the largest group of hypotheses within tol and its size, or the\n"
          "best-scored hypothesis's offset with 1 when no two agree.\n\n"
          "Raises TypeError when a hypothesis is not an (offset, score) pair of numbers, IndexError\n"
          "when it has fewer than two entries.");
}

}  // namespace

}  // namespace faintmend

NB_MODULE(faintmend, m) {
    m.doc() =
        "Weak-clip rules of the run against a master: gap-less chains of one device's back-to-back\n"
        "files and their placement, priors of weak clips, choice of confident neighbours, consensus\n"
        "of their hypotheses and the acceptance rules of recovery and refinement.";
    // Comes first because the functions and the is_confident property take their names from this
    // state.
    faintmend::make_state();
    // Decides which clips count as confident. The is_confident property finds it by this name, so
    // the two must change together.
    m.attr("CONFIDENT_STATUSES") = nb::make_tuple(pykit::words::auto_accepted, pykit::words::manual_override);
    faintmend::add_record(m);
    faintmend::add_functions(m);
}
