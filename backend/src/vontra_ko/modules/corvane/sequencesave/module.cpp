// vontra_ko.modules.corvane.sequencesave: file-order rescue.
//
// Along one device's file numbers the clips' offsets should never go backwards. From the
// trusted clips the module keeps a clean, monotone set of anchors (file number against
// offset), interpolates an expected offset for any file number and flags the clips that
// lie too far from it. Pure functions over two frozen records; nothing is kept or logged.
//
// Lists are sorted with Python's own sorted() (so a missing number raises its TypeError).
// The arithmetic runs on doubles when every number is a float or an int below 2^52, which
// gives Python's results bit for bit, and on Python numbers otherwise.
#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace sequencesave {

namespace sq = vontra::sequencesave;

// A Python number with Python's arithmetic and comparisons, for the general case.
struct PyNum {
    // Null after default construction, as in the value of an Estimate that names a point; value_of
    // reads the point's offset object in that case.
    nb::object v;
    PyNum() = default;
    // Explicit, and makes a Python float: the core's constants such as V(0.0) and V(-1.0) come
    // through here.
    explicit PyNum(double d) : v(nb::float_(d)) {}
    // Implicit, so that the operators below can return a plain Python object as a PyNum.
    PyNum(nb::object o) : v(std::move(o)) {}
};

inline PyNum operator+(const PyNum& a, const PyNum& b) {
    return pykit::add(a.v, b.v);
}
inline PyNum operator-(const PyNum& a, const PyNum& b) {
    return pykit::sub(a.v, b.v);
}
inline PyNum operator*(const PyNum& a, const PyNum& b) {
    return pykit::mul(a.v, b.v);
}
// True division, so two Python ints give a fraction: 1 / 2 is 0.5. The core tests for equal file
// numbers before it divides by their difference.
inline PyNum operator/(const PyNum& a, const PyNum& b) {
    return pykit::checked(PyNumber_TrueDivide(a.v.ptr(), b.v.ptr()));
}
// Serves the core's mean of two offsets. The 2 becomes a Python int and not a float, so a
// Fraction, for instance, stays a Fraction.
inline PyNum operator/(const PyNum& a, int b) {
    return a / PyNum(nb::int_(b));
}
inline bool operator<(const PyNum& a, const PyNum& b) {
    return pykit::compare(a.v, b.v, Py_LT);
}
inline bool operator>(const PyNum& a, const PyNum& b) {
    return pykit::compare(a.v, b.v, Py_GT);
}
inline bool operator<=(const PyNum& a, const PyNum& b) {
    return pykit::compare(a.v, b.v, Py_LE);
}
inline bool operator>=(const PyNum& a, const PyNum& b) {
    return pykit::compare(a.v, b.v, Py_GE);
}
inline bool operator==(const PyNum& a, const PyNum& b) {
    return pykit::compare(a.v, b.v, Py_EQ);
}
// The core calls abs_of unqualified and finds this overload through PyNum's namespace, so it has
// to stay beside the type.
inline PyNum abs_of(const PyNum& a) {
    return pykit::checked(PyNumber_Absolute(a.v.ptr()));
}

namespace {

using pykit::checked;

// Python objects looked up once at import and shared by the functions below. make_state fills
// everything except decision, which add_records sets once the class exists.
struct State {
    nb::object clip_id, order, offset_sec, score;
    nb::object sorted, by_order;  // builtins.sorted, operator.attrgetter("order")
    nb::object decision;          // RescueDecision
};

State& state() {
    return pykit::state<State>();
}

nb::object get(nb::handle o, const nb::object& name) {
    return checked(PyObject_GetAttr(o.ptr(), name.ptr()));
}

// A list of points with their numbers read once, on doubles or on Python numbers.
struct Loaded {
    // Index-parallel with the order and offset vectors of both fast and slow: position i means the
    // same point in all of them.
    std::vector<nb::object> objects;
    // Meaningful while plain is true; after the first number that does not fit, 0.0 stands in for
    // the values no longer converted.
    sq::Points<double> fast;
    // Filled in the plain case too, because value_of hands back the original offset objects from
    // here.
    sq::Points<PyNum> slow;
    // One unsuitable number turns this off for the whole list. An empty list stays plain.
    bool plain = true;
};

// A float, or an int that a double holds with exact differences.
bool plain_number(nb::handle v, double& out) {
    if (PyFloat_Check(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (!PyLong_Check(v.ptr())) return false;
    constexpr std::int64_t limit = std::int64_t{1} << 52;
    // The strict comparisons below let 2^52 - 1 pass and send 2^52 to the Python path. Two ints
    // within the range differ by less than 2^53, which a double still holds exactly. A bool counts
    // as an int here. On false, out may have been written and must not be used.
    const std::int64_t x = pykit::index_clamped(v, limit);
    out = static_cast<double>(x);
    return x > -limit && x < limit;
}

// The points of `items` (with `extra` orders that the work also meets) read once.
Loaded load(nb::handle items) {
    const State& s = state();
    Loaded l;
    for (nb::handle p : items) {
        nb::object order = get(p, s.order), offset = get(p, s.offset_sec);
        double o = 0.0, f = 0.0;
        // Short-circuits: once plain is false no further number is converted. This must run before
        // the two objects are moved into slow.
        l.plain = l.plain && plain_number(order, o) && plain_number(offset, f);
        l.objects.push_back(nb::borrow(p));
        l.fast.order.push_back(o);
        l.fast.offset.push_back(f);
        l.slow.order.emplace_back(std::move(order));
        l.slow.offset.emplace_back(std::move(offset));
    }
    return l;
}

// The identity list 0 to n - 1, which hands the core every loaded point in its loaded order.
std::vector<std::size_t> all_of(const Loaded& l) {
    std::vector<std::size_t> pts(l.objects.size());
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = i;
    return pts;
}

// Puts the caller's own point objects into the new list, not copies, in the order of pts.
nb::list objects_of(const Loaded& l, const std::vector<std::size_t>& pts) {
    nb::list out;
    for (std::size_t i : pts) out.append(l.objects[i]);
    return out;
}

// The Python value of an estimate: the point's own offset object, or the computed value.
nb::object value_of(const Loaded& l, const sq::Estimate<double>& e) {
    // Returning the stored object keeps its Python type: an int offset 5 comes back as 5, not 5.0.
    return e.point != sq::kNone ? l.slow.offset[e.point].v : nb::float_(e.value);
}
nb::object value_of(const Loaded& l, const sq::Estimate<PyNum>& e) {
    return e.point != sq::kNone ? l.slow.offset[e.point].v : e.value.v;
}

// Python's sort is stable and builds a new list, so points with equal file numbers keep their
// given order and the caller's list is untouched.
nb::object sorted_by_order(nb::handle points) {
    return state().sorted(points, "key"_a = state().by_order);
}

// clean_anchors over a list already sorted by order.
nb::list clean_sorted(nb::handle sorted_points) {
    const Loaded l = load(sorted_points);
    // With file numbers 1, 2, 3 and offsets 0, 50, 10 the backward displacement is 40. Removing
    // the second or the third point takes away all of it; the second lies 45 from its estimate of
    // 5, the third 40 from its neighbour, so the second goes and 0, 10 remain.
    const std::vector<std::size_t> kept =
        l.plain ? sq::clean_doubles(l.fast, all_of(l)) : sq::clean(l.slow, all_of(l));
    return objects_of(l, kept);
}

// interp_prior over anchors sorted by order.
nb::object interp_sorted(nb::handle order, const Loaded& anchors) {
    double q = 0.0;
    // The queried number must be plain as well, since it is compared with the anchors' orders. If
    // either side is not, the whole calculation runs on Python numbers and q is ignored.
    if (anchors.plain && plain_number(order, q)) {
        const auto e = sq::interp(anchors.fast, all_of(anchors), q);
        return e ? value_of(anchors, *e) : nb::none();
    }
    const auto e = sq::interp(anchors.slow, all_of(anchors), PyNum(nb::borrow(order)));
    return e ? value_of(anchors, *e) : nb::none();
}

// ---- Functions ------------------------------------------------------------------------------

bool is_monotone(nb::handle points) {
    // Tests the list in its given order, without sorting. An order of None merely selects the
    // Python path, as the test compares offsets alone.
    const Loaded l = load(points);
    return l.plain ? sq::is_monotone(l.fast, all_of(l)) : sq::is_monotone(l.slow, all_of(l));
}

nb::object violation_weight(nb::handle pts) {
    const Loaded l = load(pts);
    // The sum starts from 0.0, so an empty list gives 0.0 and int offsets still give a float.
    // Offsets 0, 50, 10, 20, 5 give 40 + 15 = 55.0.
    return l.plain ? nb::float_(sq::violation_weight(l.fast, all_of(l)))
                   : sq::violation_weight(l.slow, all_of(l)).v;
}

nb::object neighbor_estimate(nb::handle pts, nb::handle i) {
    const Loaded l = load(pts);
    const std::int64_t k = pykit::index_clamped(i);
    // The core indexes the list unchecked, so the range is tested here. A negative i raises too
    // instead of counting from the end, and for an empty list every i raises.
    if (k < 0 || k >= static_cast<std::int64_t>(l.objects.size())) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw nb::python_error();
    }
    const std::size_t at = static_cast<std::size_t>(k);
    return l.plain ? value_of(l, sq::neighbor_estimate(l.fast, all_of(l), at))
                   : value_of(l, sq::neighbor_estimate(l.slow, all_of(l), at));
}

nb::list clean_anchors(nb::handle points) {
    nb::object pts = sorted_by_order(points);
    // sorted() returns a list, which the unchecked size macro relies on. Fewer than two points
    // cannot go backwards, so they return without their offsets being read.
    if (PyList_GET_SIZE(pts.ptr()) < 2) return nb::borrow<nb::list>(pts);
    return clean_sorted(pts);
}

nb::object interp_prior(nb::handle order, nb::handle anchors) {
    // An empty list gives None before the order is looked at. On failure PyObject_Size returns -1,
    // which passes this test, so the next line raises the pending Python error.
    if (PyObject_Size(anchors.ptr()) == 0) return nb::none();
    if (PyErr_Occurred()) throw nb::python_error();
    // The anchors are sorted here but not cleaned, so backward offsets among them shape the
    // result. Anchors 10 at 100.0 and 20 at 200.0 give number 15 the prior 150.0.
    return interp_sorted(order, load(sorted_by_order(anchors)));
}

nb::list plan_rescue(nb::handle points, nb::handle trusted_score, nb::handle margin_sec) {
    const State& s = state();
    nb::list all = pykit::as_list(points);
    // Points without a file number are left out before the sort, where None could not be compared
    // with an int. A score equal to trusted_score is enough.
    nb::list trusted;
    for (nb::handle p : all)
        if (!get(p, s.order).is_none() && pykit::compare(get(p, s.score), trusted_score, Py_GE))
            trusted.append(p);
    // Loaded once for all the points below. clean_anchors returns its points sorted by order, as
    // interp_sorted requires.
    const Loaded anchors = load(clean_anchors(trusted));
    // Counted after cleaning. A single anchor would give its own offset as the prior of every file
    // number, so with fewer than two no clip gets a prior.
    const bool have_basis = anchors.objects.size() >= 2;
    nb::list decisions;
    for (nb::handle p : all) {
        nb::object id = get(p, s.clip_id);
        nb::object order = get(p, s.order);
        // Every point is judged, the trusted ones included. An anchor whose file number no other
        // anchor shares gets its own offset as prior and so a distance of zero.
        nb::object prior = order.is_none() || !have_basis ? nb::none() : interp_sorted(order, anchors);
        if (prior.is_none()) {
            // Without a prior the clip is reported as not suspect. The arguments are positional
            // and must follow the field order declared in add_records.
            decisions.append(s.decision(id, false, nb::none()));
            continue;
        }
        nb::object off = checked(PyNumber_Absolute(pykit::sub(get(p, s.offset_sec), prior).ptr()));
        // Strictly greater: with a prior of 150.0 and a margin of 2.0, an offset of 152.0 passes
        // and 153.0 is suspect.
        decisions.append(s.decision(id, pykit::compare(off, margin_sec, Py_GT), prior));
    }
    return decisions;
}

// ---- Module -----------------------------------------------------------------------------------

void add_records(nb::module_& m) {
    pykit::Record point(m, "ClipPoint",
                        "One clip of one device as the file-order rescue sees it: its file number "
                        "(None when\nunknown), its offset on the session timeline and its score.");
    point.field("clip_id", "str")
        .field("order", "int | None")
        .field("offset_sec", "float")
        .field("score", "float");
    point.make({.frozen = true});
    pykit::Record decision(m, "RescueDecision",
                           "The verdict for one clip: whether its offset lies more than the margin off its\n"
                           "file-order prior, and that prior (None when none could be formed).");
    decision.field("clip_id", "str").field("is_suspect", "bool").field("prior_sec", "float | None");
    // Kept in the shared state because plan_rescue builds its results from this class.
    state().decision = decision.make({.frozen = true});
}

void add_functions(nb::module_& m) {
    // In these bindings none() lets None through the argument check, so the functions' own Python
    // operations deal with it.
    m.def("plan_rescue", &plan_rescue, "points"_a.none(), nb::kw_only(), "trusted_score"_a.none(),
          "margin_sec"_a.none(),
          nb::sig("def plan_rescue(points: list[ClipPoint], *, trusted_score: float, margin_sec: float) "
                  "-> list[RescueDecision]"),
          "One decision per point: its prior from the clean anchors of the points scored at least\n"
          "trusted_score, and whether it lies more than margin_sec off it.");
    m.def("clean_anchors", &clean_anchors, "points"_a.none(),
          nb::sig("def clean_anchors(points: list[ClipPoint]) -> list[ClipPoint]"),
          "The points sorted by file number, less those whose removal best makes the offsets\n"
          "monotone, removed one at a time.");
    m.def("interp_prior", &interp_prior, "order"_a.none(), "anchors"_a.none(),
          nb::sig("def interp_prior(order: int, anchors: list[ClipPoint]) -> float | None"),
          "The offset the anchors give a file number: interpolated between its neighbours, flat\n"
          "beyond the ends; None without anchors.");
    // The underscore functions expose single steps of the cleaning and take the list in the order
    // given.
    m.def("_is_monotone", &is_monotone, "points"_a.none(),
          nb::sig("def _is_monotone(points: list[ClipPoint]) -> bool"),
          "Whether no offset goes backwards along the list.");
    m.def("_violation_weight", &violation_weight, "pts"_a.none(),
          nb::sig("def _violation_weight(pts: list[ClipPoint]) -> float"),
          "The total backward displacement of the offsets along the list.");
    m.def("_neighbor_estimate", &neighbor_estimate, "pts"_a.none(), "i"_a.none(),
          nb::sig("def _neighbor_estimate(pts: list[ClipPoint], i: int) -> float"),
          "The offset the neighbours of point i suggest for it.");
}

void make_state() {
    State& s = pykit::make_state<State>();
    s.clip_id = pykit::interned("clip_id");
    s.order = pykit::interned("order");
    s.offset_sec = pykit::interned("offset_sec");
    s.score = pykit::interned("score");
    s.sorted = pykit::import_attr("builtins", "sorted");
    s.by_order = pykit::import_attr("operator", "attrgetter")("order");
}

}  // namespace

}  // namespace sequencesave

NB_MODULE(sequencesave, m) {
    m.doc() =
        "File-order rescue: clean, monotone anchors of file number against offset from the\n"
        "trusted clips of one device, the prior they give any file number, and the clips whose\n"
        "offset lies too far from it.";
    // Has to come first, since add_records stores the decision class in this state.
    sequencesave::make_state();
    sequencesave::add_records(m);
    sequencesave::add_functions(m);
}
