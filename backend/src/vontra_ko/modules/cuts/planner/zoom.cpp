// The zoom stage of the planner: every planned cut gets its zoom direction and amount. The first
// pass alternates automatic zooms with the music; zoom classes (runs of cuts that continue one
// picture) then share one direction, set by framing changes between linked cameras, by the
// user's manual zooms or by the class's first zoom, and hand-over records at the scope edges
// keep neighbouring scopes consistent. It works on the cut document's own records (read by
// attribute, copied through their model_copy), so manual zooms stay the very objects.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/pysum.h"
#include "pykit/sorting.h"
#include "pykit/types.h"

namespace planner_py {

namespace {

using namespace nb::literals;
using planner::Moment;

// These are macros and not constants because the nb::sig texts below splice them in as adjacent
// string literals.
#define CUT_T "vontra_ko.modules.cuts.document.Cut"
#define LINK_T "vontra_ko.modules.cuts.document.ZoomLink"
#define ANCHOR_T "vontra_ko.modules.cuts.document.ZoomAnchor"
#define BOUNDARY_T "vontra_ko.modules.cuts.document.ZoomBoundary"

// The zoom vocabulary as Python texts, made once at import (the module's state).
struct Words {
    nb::object in = nb::str("in"), out = nb::str("out"), none = nb::str("none"), manual = nb::str("manual"),
               autos = nb::str("auto"), steps = nb::str("steps"), virtual_ = nb::str("virtual"),
               zoom = nb::str("zoom"), dir = nb::str("dir");
};
// Valid only once add_zoom_functions has run make_state<Words>().
const Words& words() {
    return pykit::state<Words>();
}

// Compares with Python's ==, so an equal text matches even when it is another object than the
// stored word.
bool text_is(nb::handle x, nb::handle word) {
    return pykit::holds(x, word, Py_EQ);
}

// "out" for "in", "in" for anything else.
nb::object flip(nb::handle d) {
    return text_is(d, words().in) ? words().out : words().in;
}

bool directed(nb::handle d) {
    return text_is(d, words().in) || text_is(d, words().out);
}

// The lowest bit of a Python int of any size and sign (two's complement, as `x & 1`).
int low_bit(nb::handle x) {
    // Goes through __index__, so a float or a text raises TypeError instead of being rounded.
    nb::object i = pykit::checked(PyNumber_Index(x.ptr()));
    // Keeps the value modulo 2^64 and does not overflow: -3 ends in binary ...101 and gives 1.
    const unsigned long long v = PyLong_AsUnsignedLongLongMask(i.ptr());
    // An attempt of -1 masks to this same all-ones value, so only a pending Python error tells
    // failure from a real result.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int>(v & 1u);
}

// Toggles the lowest bit and leaves the others: 2 becomes 3 and 3 becomes 2. Step counts are used
// for their parity alone, so this stands in for adding one.
nb::object xor1(nb::handle x) {
    return pykit::checked(PyNumber_Xor(x.ptr(), nb::int_(1).ptr()));
}

// The cut's zoom when it is a manual one, else None.
nb::object manual_zoom(nb::handle cut) {
    nb::object z = field(cut, "zoom");
    if (pykit::truthy(z) && text_is(field(z, "source"), words().manual)) return z;
    return nb::none();
}

// The given cut keeps its old zoom; the copy carries the very zoom object passed in, which is how
// manual zooms keep their identity.
nb::object with_zoom(nb::handle cut, nb::handle zoom) {
    nb::dict update;
    update[words().zoom] = zoom;
    return cut.attr("model_copy")("update"_a = update);
}

nb::object new_list(const std::vector<nb::object>& items) {
    nb::list out;
    for (const nb::object& x : items) out.append(x);
    return out;
}

nb::object item(nb::handle seq, Py_ssize_t i) {
    return pykit::checked(PySequence_GetItem(seq.ptr(), i));
}

// The cuts sorted by start time, equal starts in their given order.
std::vector<nb::object> ordered_cuts(nb::handle cuts) {
    std::vector<nb::object> items;
    std::vector<double> starts;
    // Takes any iterable and raises TypeError with this message for anything else. The size is
    // read again on each turn because reading a field can run Python code.
    nb::object seq = pykit::checked(PySequence_Fast(cuts.ptr(), "cuts must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        nb::handle c = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        items.push_back(nb::borrow(c));
        // Start times are turned into doubles once, so the sort works on plain numbers and the
        // Python objects are only moved.
        starts.push_back(pykit::as_double(field(c, "t_start_sec")));
    }
    std::vector<nb::object> out;
    for (std::size_t k : pykit::sorted_order(starts)) out.push_back(items[k]);
    return out;
}

// The anchor parity bit of (value, fixed): the lowest bit of (0 if fixed else attempt) ^ value.
int parity(nb::handle attempt, nb::handle value, nb::handle fixed) {
    // A fixed value ignores the attempt and gives the same direction on every retry. With attempt
    // 3 and value 0 the bit is 1 when not fixed and 0 when fixed.
    return (pykit::truthy(fixed) ? 0 : low_bit(attempt)) ^ low_bit(value);
}

// The moment map of a sequence's scope, or none without two downbeats.
OwnedMomentMap scope_moments(nb::handle inp, nb::handle ordered, double scope_end, nb::handle anchor) {
    const std::vector<double> downbeats = pykit::as_doubles(field(inp, "downbeats"));
    // A bar length is an interval between downbeats, so one downbeat is not enough. Callers see
    // the empty result as a null map and must test for it.
    if (downbeats.size() < 2) return {};
    const double bar = median_interval(downbeats);
    const bool anchored = pykit::truthy(anchor);
    // Without an anchor the first cut sets the start, so ordered must not be empty then. With one,
    // the map takes its span from the anchor, which can differ from the scope's own.
    const double start = pykit::as_double(anchored ? field(anchor, "start_sec") : field(item(ordered, 0), "t_start_sec"));
    nb::object anchor_end = anchored ? field(anchor, "end_sec") : nb::none();
    // An anchor that leaves its end open falls back to the end of the scope.
    const double end = anchor_end.is_none() ? scope_end : pykit::as_double(anchor_end);
    return build_moment_map(inp, start, end, bar);
}

// ---- first pass -----------------------------------------------------------------------------

struct FirstPass {
    // Borrowed handles: they keep nothing alive, so this struct must not outlive the call whose
    // arguments they are.
    nb::handle self, inp, attempt, anchor, index_override;
    double scope_end = 0.0;
    bool enabled = false;
    double zoom_max = 0.0;
    // A Python set, so device ids are matched by Python's own hash and equality.
    nb::object off_set;
    std::vector<nb::object> ordered;
    // Parallel to ordered: starts[i] is the start of ordered[i].
    std::vector<double> starts;
    OwnedMomentMap moments;  // map is null without two downbeats
    double bar = 0.0;
    // Looked up by the text of a moment; amount() reads the entries as percentages.
    nb::object rhythm;
    nb::object offset = nb::none();  // the look-ahead offset

    bool has_anchor() const { return pykit::truthy(anchor); }

    bool is_off(std::size_t index, nb::handle cut) {
        // The override decides for one position only and beats the device set there: (2, True)
        // turns the third cut on even when its device is in off.
        if (!index_override.is_none()) {
            const auto [pos, on] = pykit::unpack<2>(index_override);
            if (pykit::holds(pos, nb::int_(index), Py_EQ)) return !pykit::truthy(on);
        }
        // Returns -1 on a Python error, for instance an unhashable device id, so it can't be used
        // as a plain bool.
        const int r = PySequence_Contains(off_set.ptr(), field(cut, "device_id").ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    }

    // Reads through moments.map, so each caller first checks that there is a map.
    Moment moment_at(double t) {
        return guarded([&] { return moments.map->at(t); });
    }

    // Picks the direction of the cut at index so that strict alternation from there arrives at the
    // next manual zoom without a clash. It walks forward counting turns until something settles or
    // breaks the chain. With an automatic cut and then a manual "in" after index, count is 2 and
    // the result is "in": in, out, in.
    nb::object first_alternation(std::size_t index) {
        long long count = 0;
        bool stopped = false;
        for (std::size_t j = index + 1; j < ordered.size(); ++j) {
            const nb::object& c = ordered[j];
            nb::object manual = manual_zoom(c);
            // A switched-off cut without a manual zoom gets no zoom, so it takes no turn. A manual
            // zoom counts even on a switched-off device.
            if (manual.is_none() && is_off(j, c)) continue;
            ++count;
            if (!manual.is_none()) {
                nb::object d = field(manual, "dir");
                // The manual cut itself is already in count, so an even distance means the same
                // direction and an odd one the opposite.
                if (directed(d)) return count % 2 == 0 ? d : flip(d);
                // A manual zoom without a direction ends the search: nothing beyond it may steer
                // this cut.
                stopped = true;
                break;
            }
            if (!moments.map) {
                stopped = true;
                break;
            }
            const Moment m = moment_at(starts[j]);
            // Outside groove and mix the direction comes from the moment and not from alternation,
            // so the chain ends here.
            if (m != Moment::groove && m != Moment::mix) {
                stopped = true;
                break;
            }
        }
        // The chain ran through to the end of the scope, so the anchor's look-ahead carries the
        // count on past the edge. After a stop inside the scope that would link cuts that no
        // longer alternate with each other.
        if (!stopped && has_anchor()) {
            nb::object dir = field(anchor, "lookahead_dir");
            if (!dir.is_none()) {
                nb::object total = pykit::checked(
                    PyNumber_Add(nb::int_(count).ptr(), field(anchor, "lookahead_tail_steps").ptr()));
                // An even total of turns gives the look-ahead direction itself. With count 1 and
                // one tail step the total is 2, so dir is kept.
                return low_bit(total) == 0 ? dir : flip(dir);
            }
        }
        // Nothing ahead fixes the direction, so the parity of the attempt decides and a retry with
        // the next attempt starts the other way round. The offset shifts this by the turns already
        // taken: attempt 1 with offset 3 gives "in".
        const int off_bit = (offset.is_none() || !pykit::truthy(offset)) ? 0 : low_bit(offset);
        return (low_bit(attempt) ^ off_bit) ? words().out : words().in;
    }

    // The automatic zoom amount of a cut from start to next in moment m.
    double amount(double start, double next, Moment m) {
        // Needs a moment map; the first pass calls this only when there is one.
        const planner::MomentMap& map = *moments.map;
        const planner::MomentInput& in = *moments.in;
        const std::size_t n = in.energy.size();
        const double rate = in.rate;
        // Seconds become a sample index by truncation, and a start before zero is moved to the
        // first sample.
        const double first_raw = guarded([&] { return planner::trunc_checked(start * rate); });
        const double first = first_raw > 0.0 ? first_raw : 0.0;
        const double last_raw = guarded([&] { return planner::trunc_checked(next * rate); });
        // Takes at least one sample and never runs past the data. At rate 10, a cut from 1.0 to
        // 1.02 truncates to 10 at both ends, and first + 1 widens that to sample 10 alone.
        const double last = std::min(static_cast<double>(n), std::max(first + 1.0, last_raw));
        double level;
        if (first < last) {
            pykit::NeumaierSum sum;
            // Here 0 <= first < last <= n holds, so the casts and the index below stay within the
            // energy values.
            const auto a = static_cast<std::size_t>(first), b = static_cast<std::size_t>(last);
            for (std::size_t i = a; i < b; ++i) sum.add(in.energy[i]);
            level = sum.value() / static_cast<double>(b - a);
        } else {
            // The cut starts past the last sample, so there is nothing to average and the middle
            // of the range stands in.
            level = (map.p10() + map.p90()) / 2;
        }
        double intensity = 0.5;
        // When the percentiles nearly coincide the energy is flat; the division below would blow
        // up, so intensity stays at 0.5.
        if (!(map.p90() - map.p10() < planner::kEps)) {
            const double x = (level - map.p10()) / (map.p90() - map.p10());
            // The negated comparisons also catch NaN, which fails x > 0.0 and so becomes 0.0.
            intensity = !(x > 0.0) ? 0.0 : (!(x < 1.0) ? 1.0 : x);
        }
        nb::object setting = pykit::checked(PyObject_GetItem(rhythm.ptr(), moment_text(m).ptr()));
        const double strength = intensity * (pykit::as_double(setting) / 100);
        // Scales between 10 and zoom_max and rounds to one decimal. With zoom_max 30, intensity
        // 0.5 and a setting of 60, strength is 0.3 and the amount 16.0.
        return pykit::round_ndigits(10 + (zoom_max - 10) * strength, 1);
    }
};

// Walks the cuts in time order and carries three things along: the previous direction, whether the
// alternation is still unbroken, and the parity of turns taken. Each cut gets a manual, an
// automatic or no zoom, and the trace notes the state that zoom_constraints and boundary_contexts
// read later by position.
nb::object zoom_first_pass(nb::handle self, nb::handle inp, nb::handle cuts, nb::handle scope_end, nb::handle enabled,
                           nb::handle zoom_max, nb::handle attempt, nb::handle off, nb::handle anchor,
                           nb::handle previous_index, nb::handle trace, nb::handle index_override) {
    FirstPass p;
    p.self = self;
    p.inp = inp;
    p.attempt = attempt;
    p.anchor = anchor;
    p.index_override = index_override;
    p.ordered = ordered_cuts(cuts);
    // Copied into a set once, so off may be any iterable, even one that can be read a single time.
    p.off_set = pykit::checked(PySet_New(off.ptr()));
    // Must come before the opening state, which reads the first cut.
    if (p.ordered.empty()) return nb::make_tuple(nb::list(), nb::none());
    for (const nb::object& c : p.ordered) p.starts.push_back(pykit::as_double(field(c, "t_start_sec")));
    const double end_of_scope = pykit::as_double(scope_end);
    p.scope_end = end_of_scope;
    p.enabled = pykit::truthy(enabled);
    p.zoom_max = pykit::as_double(zoom_max);
    const bool anchored = p.has_anchor();

    p.moments = scope_moments(inp, new_list(p.ordered), end_of_scope, anchor);
    p.bar = p.moments.map ? p.moments.map->bar_sec() : 0.0;
    p.rhythm = rhythm_table(self, inp);

    // Opening state.
    const nb::object first_manual = manual_zoom(p.ordered[0]);
    // A first cut that gets no zoom takes no turn, so the anchor keeps separate values for this
    // case.
    const bool first_off = first_manual.is_none() && p.is_off(0, p.ordered[0]);
    if (anchored) p.offset = field(anchor, first_off ? "off_lookahead_steps" : "lookahead_steps");
    nb::object previous = nb::none();
    if (anchored) {
        nb::object phase = field(anchor, "phase");
        // The phase encodes the first cut's own direction, so previous gets the opposite: parity 1
        // means the cut goes "out" and "in" is stored. The first cut's branch in the loop reads
        // the same phase the direct way round.
        if (!phase.is_none() && p.offset.is_none())
            previous = parity(attempt, phase, field(anchor, "phase_fixed")) ? words().in : words().out;
        if (first_off) {
            nb::object off_previous = field(anchor, "off_previous");
            // Here off_previous encodes the direction before the edge itself, so parity 1 gives
            // "out" with no reversal. Whatever the phase set above is dropped.
            previous = (p.offset.is_none() && !off_previous.is_none())
                           ? (parity(attempt, off_previous, field(anchor, "off_fixed")) ? words().out : words().in)
                           : nb::none();
        }
    }
    // No known previous direction means the chain is still relative, so turns are counted. Once
    // cleared, this flag is not set again in the pass.
    bool alternating = previous.is_none();
    nb::object steps = (!p.offset.is_none() && pykit::truthy(p.offset)) ? p.offset : nb::object(nb::int_(0));
    nb::object returned = nb::none();
    std::vector<nb::object> result;

    // The order of the steps matters: the zoom is chosen from the old previous, then previous and
    // steps are updated, then the anchor's corrections for the first cut apply, and the trace and
    // the returned direction come last.
    for (std::size_t i = 0; i < p.ordered.size(); ++i) {
        const nb::object& cut = p.ordered[i];
        const double t = p.starts[i];
        const double next = i + 1 < p.ordered.size() ? p.starts[i + 1] : end_of_scope;
        const nb::object manual = manual_zoom(cut);
        // Taken before this cut's own turn is counted, so the trace holds the turns in front of
        // the cut.
        nb::object step_value = alternating ? steps : nb::none();
        nb::object virtual_dir = nb::none();
        nb::object zoom = nb::none();
        // Of cuts with equal starts only the last has next > t, so the others get no automatic
        // zoom.
        if (manual.is_none() && !p.is_off(i, cut) && p.enabled && p.moments.map && p.bar > 0 && next > t) {
            const Moment m = p.moment_at(t);
            // With a look-ahead offset the first cut goes on with a chain begun before the scope,
            // so it takes its turn even in a drop or a buildup.
            const bool continuing = i == 0 && anchored && !p.offset.is_none();
            const bool alternation_moment = m == Moment::groove || m == Moment::mix;
            if (alternating && (alternation_moment || continuing)) {
                // The direction by alternation alone, kept for the trace even when the moment
                // demands another one for the real zoom.
                virtual_dir = previous.is_none() ? p.first_alternation(i) : flip(previous);
            } else {
                // A drop, buildup or breakdown ends the counting for good: later cuts alternate
                // from the direction set here.
                step_value = nb::none();
                alternating = false;
            }
            nb::object wanted;
            if (m == Moment::buildup || m == Moment::breakdown)
                wanted = words().in;
            else if (m == Moment::drop)
                wanted = words().out;
            else
                wanted = previous.is_none() ? p.first_alternation(i) : flip(previous);
            // At a scope start the anchor's phase beats the moment. With an offset, previous is
            // still None on the first cut, so alternating holds and virtual_dir has been set
            // above.
            if (i == 0 && anchored) {
                nb::object phase = field(anchor, "phase");
                if (!phase.is_none())
                    wanted = p.offset.is_none()
                                 ? (parity(attempt, phase, field(anchor, "phase_fixed")) ? words().out : words().in)
                                 : virtual_dir;
            }
            const double amount = p.amount(t, next, m);
            zoom = pykit::call_kw(pykit::module_global(self, "Zoom"), nb::tuple(),
                                  {{"dir", wanted}, {"amount", amount}, {"source", words().autos}});
        }
        if (!manual.is_none()) {
            // A manual "none" before any direction is known leaves the chain running. A manual
            // "in" or "out", or a "none" after a known direction, fixes the state and ends the
            // counting.
            if (!text_is(field(manual, "dir"), words().none) || !previous.is_none()) {
                step_value = nb::none();
                alternating = false;
            }
            zoom = manual;
        }
        if (!zoom.is_none()) {
            nb::object d = field(zoom, "dir");
            // A zoom without a direction takes no turn, so the next cut alternates with the last
            // directed one.
            if (!text_is(d, words().none)) {
                previous = d;
                if (alternating) steps = xor1(steps);
            }
        }
        // A manual "none" on the first cut gives no direction of its own, so what the next cut
        // alternates with comes from the anchor, or is unknown when the anchor has nothing.
        if (i == 0 && anchored && !manual.is_none() && text_is(field(manual, "dir"), words().none)) {
            nb::object none_previous = field(anchor, "none_previous");
            previous = none_previous.is_none()
                           ? nb::none()
                           : (parity(attempt, none_previous, field(anchor, "none_fixed")) ? words().out : words().in);
        }
        if (i == 0 && anchored) {
            nb::object after = field(anchor, "after_phase");
            // Replaces the direction just stored: the second cut then alternates with the anchor's
            // value and not with the first cut's actual zoom. This applies only if the first cut
            // got an automatic zoom.
            if (!after.is_none() && !zoom.is_none() && text_is(field(zoom, "source"), words().autos))
                previous = p.offset.is_none()
                               ? (parity(attempt, after, field(anchor, "after_fixed")) ? words().out : words().in)
                               : virtual_dir;
        }
        // One record for each cut, with or without a zoom. Readers use the cut's position as
        // index, so the caller must pass a list that is still empty.
        if (!trace.is_none()) {
            nb::dict record;
            record[words().steps] = step_value;
            record[words().virtual_] = virtual_dir;
            trace.attr("append")(record);
        }
        // Read after all updates for this cut. An index that matches no cut leaves the result at
        // None.
        if (pykit::holds(nb::int_(i), previous_index, Py_EQ)) returned = previous;
        // Sets the zoom in every case, so an automatic zoom from an earlier run is cleared when
        // this cut gets none.
        result.push_back(with_zoom(cut, zoom));
    }
    return nb::make_tuple(new_list(result), returned);
}

// ---- zoom classes and boundary links ---------------------------------------------------------

nb::dict zoom_links(nb::handle self, nb::handle links) {
    nb::dict table;
    // None and an empty table both mean no links, and cuts then join only on the same device.
    if (!pykit::truthy(links)) return table;
    nb::object link_type = pykit::module_global(self, "ZoomLink");
    nb::object items = pykit::checked(PyMapping_Items(links.ptr()));
    for (nb::handle kv : items) {
        nb::object device = kv[0], raw = kv[1];
        const int is_link = PyObject_IsInstance(raw.ptr(), link_type.ptr());
        if (is_link < 0) throw nb::python_error();
        // Ready links go in as they are; only raw values need validation.
        if (is_link) {
            table[device] = raw;
            continue;
        }
        try {
            table[device] = link_type.attr("model_validate")(raw);
        } catch (nb::python_error& e) {
            // A failed validation drops this entry and leaves its device unlinked. Other
            // exceptions, such as an interrupt, go on to the caller.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return table;
}

nb::object link_of(nb::handle normalized, nb::handle device) {
    return pykit::mapping_get(normalized, device);
}

// Decides whether two neighbouring cuts continue one picture. The same device does so without any
// link; different devices need links in one group and framings that don't differ. Wide with tight
// fails.
bool joined(nb::handle normalized, nb::handle a, nb::handle b) {
    nb::object da = field(a, "device_id"), db = field(b, "device_id");
    if (pykit::holds(da, db, Py_EQ)) return true;
    nb::object la = link_of(normalized, da), lb = link_of(normalized, db);
    if (la.is_none() || lb.is_none()) return false;
    if (!pykit::holds(field(la, "group"), field(lb, "group"), Py_EQ)) return false;
    nb::object fa = field(la, "framing"), fb = field(lb, "framing");
    // An unset framing fits any other. As class_bounds compares neighbours only, a run of wide,
    // unset, tight forms one class although its ends differ.
    if (fa.is_none() || fb.is_none()) return true;
    return pykit::holds(fa, fb, Py_EQ);
}

std::pair<Py_ssize_t, Py_ssize_t> class_bounds(nb::handle cuts, Py_ssize_t index, nb::handle normalized) {
    // Grows outwards from index while neighbours are joined. Both ends are inclusive, and a cut
    // that joins nothing gives (index, index).
    Py_ssize_t lo = index, hi = index;
    const Py_ssize_t n = PySequence_Size(cuts.ptr());
    if (n < 0) throw nb::python_error();
    while (lo > 0 && joined(normalized, item(cuts, lo - 1), item(cuts, lo))) --lo;
    while (hi + 1 < n && joined(normalized, item(cuts, hi), item(cuts, hi + 1))) ++hi;
    return {lo, hi};
}

Py_ssize_t position(nb::handle index) {
    // An index too large for Py_ssize_t raises IndexError instead of being clipped.
    const Py_ssize_t v = PyNumber_AsSsize_t(pykit::checked(PyNumber_Index(index.ptr())).ptr(), PyExc_IndexError);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// The framing order: "wide" 0, "mid" 1, "tight" 2; KeyError for any other framing.
int framing_order(nb::handle framing) {
    static const char* const names[3] = {"wide", "mid", "tight"};
    if (PyUnicode_Check(framing.ptr()))
        for (int k = 0; k < 3; ++k)
            if (PyUnicode_CompareWithASCIIString(framing.ptr(), names[k]) == 0) return k;
    // Failures follow a Python dict lookup: an unhashable key raises TypeError, any other unknown
    // framing raises KeyError with the value itself.
    if (PyObject_Hash(framing.ptr()) == -1) throw nb::python_error();  // unhashable: TypeError
    PyErr_SetObject(PyExc_KeyError, framing.ptr());
    throw nb::python_error();
}

// Tells whether the class on the far side of a scope edge goes on into this cut, so that its
// manual zooms and first direction bind this side too. Used for both edges; head selects the rules
// for the start.
nb::object boundary_matches(nb::handle self, nb::handle context, nb::handle cut, nb::handle links, nb::handle head) {
    if (!pykit::truthy(context)) return nb::bool_(false);
    const bool head_true = pykit::truthy(head);
    // At a start, the record holds only while the cut still begins exactly where it was taken; a
    // moved first cut makes it stale. The end edge has no such check, as its last cut starts
    // earlier.
    if (head_true && !pykit::holds(field(context, "at_sec"), field(cut, "t_start_sec"), Py_EQ)) return nb::bool_(false);
    nb::object neighbor = field(context, "neighbor_device_id");
    // With no known neighbour device the record counts at the start of a scope and not at its end.
    if (neighbor.is_none()) return nb::borrow(head);
    nb::object neighbor_cut = pykit::call_kw(pykit::module_global(self, "Cut"), nb::tuple(),
                                             {{"t_start_sec", 0}, {"device_id", neighbor}});
    nb::list pair;
    pair.append(neighbor_cut);
    pair.append(cut);
    // The cut sits at position 1; its class reaches back to 0 exactly when the two are joined.
    return nb::bool_(class_bounds(pair, 1, links).first == 0);
}

// Applies the framing rule of zoom_constraints to a pair split by the scope edge. It yields a
// direction only for linked devices of one group whose framings are both set and differ.
nb::object boundary_framing(nb::handle context, nb::handle cut, nb::handle links) {
    if (!pykit::truthy(context)) return nb::none();
    if (!pykit::holds(field(context, "at_sec"), field(cut, "t_start_sec"), Py_EQ)) return nb::none();
    nb::object neighbor = field(context, "neighbor_device_id");
    if (neighbor.is_none()) return nb::none();
    nb::object left = link_of(links, neighbor), right = link_of(links, field(cut, "device_id"));
    if (!pykit::truthy(left) || !pykit::truthy(right)) return nb::none();
    if (!pykit::holds(field(left, "group"), field(right, "group"), Py_EQ)) return nb::none();
    nb::object fl = field(left, "framing"), fr = field(right, "framing");
    if (!pykit::truthy(fl) || !pykit::truthy(fr) || pykit::holds(fl, fr, Py_EQ)) return nb::none();
    // Going to a tighter framing continues as "in", to a wider one as "out": wide (0) to tight (2)
    // gives "in".
    return framing_order(fl) < framing_order(fr) ? words().in : words().out;
}

nb::object boundary_first(nb::handle context, nb::handle attempt) {
    nb::object phase = field(context, "first_phase");
    // A phase depends on the attempt and wins over the fixed first_dir: phase 1 gives "out" on
    // attempt 0 and "in" on attempt 1.
    if (!phase.is_none()) return (low_bit(attempt) ^ low_bit(phase)) ? words().out : words().in;
    return field(context, "first_dir");
}

// ---- constraints and assignment ---------------------------------------------------------------

void set_if_absent(nb::dict& d, nb::handle key, nb::handle value) {
    // An existing entry is left alone, so the first value stored for a key wins.
    if (PyDict_SetDefault(d.ptr(), key.ptr(), value.ptr()) == nullptr) throw nb::python_error();
}

// manual.setdefault(key, set())
nb::object manual_set(nb::dict& manual, nb::handle key) {
    // Made on each call and thrown away when the key already has a set.
    nb::object fresh = pykit::checked(PySet_New(nullptr));
    PyObject* got = PyDict_SetDefault(manual.ptr(), key.ptr(), fresh.ptr());  // borrowed
    if (got == nullptr) throw nb::python_error();
    return nb::borrow(got);
}

// Collects what may steer each zoom class, keyed by the position of its first cut. It first goes
// through the classes inside the scope, then lets the anchor's edge records add what neighbouring
// scopes know. Nothing is decided here; assign_zooms weighs the results.
nb::object zoom_constraints(nb::handle self, nb::handle result, nb::handle links, nb::handle anchor, nb::handle attempt,
                            nb::handle trace) {
    nb::dict normalized = zoom_links(self, links);
    nb::dict classes, entry, manual, first;
    const Py_ssize_t n = PySequence_Size(result.ptr());
    if (n < 0) throw nb::python_error();
    Py_ssize_t i = 0;
    while (i < n) {
        // The previous class ended because cut i did not join it, so lo equals i and the classes
        // cover the cuts without gaps or overlap.
        const auto [lo, hi] = class_bounds(result, i, normalized);
        nb::int_ start(lo);
        for (Py_ssize_t j = lo; j <= hi; ++j) {
            classes[nb::int_(j)] = start;
            nb::object z = field(item(result, j), "zoom");
            if (!pykit::truthy(z)) continue;
            nb::object d = field(z, "dir");
            if (!directed(d)) continue;
            // Keeps the earliest in/out zoom of the class, manual or automatic.
            set_if_absent(first, start, d);
            if (text_is(field(z, "source"), words().manual)) {
                nb::object s = manual_set(manual, start);
                if (PySet_Add(s.ptr(), d.ptr()) != 0) throw nb::python_error();
            }
        }
        // A class that follows a cut of the same link group was split off by a framing change, and
        // that change fixes its direction. The framings can't be equal here, or the two cuts would
        // have joined.
        if (lo > 0) {
            nb::object left = link_of(normalized, field(item(result, lo - 1), "device_id"));
            nb::object right = link_of(normalized, field(item(result, lo), "device_id"));
            if (pykit::truthy(left) && pykit::truthy(right) &&
                pykit::holds(field(left, "group"), field(right, "group"), Py_EQ)) {
                nb::object fl = field(left, "framing"), fr = field(right, "framing");
                if (pykit::truthy(fl) && pykit::truthy(fr))
                    entry[start] = framing_order(fl) < framing_order(fr) ? words().in : words().out;
            }
        }
        i = hi + 1;
    }
    if (n > 0 && pykit::truthy(anchor)) {
        // The end edge goes first. Entries made by set_if_absent are not replaced later, so this
        // order counts when one class spans the whole scope.
        const std::pair<Py_ssize_t, const char*> edges[2] = {{n - 1, "exit"}, {0, "entry"}};
        for (const auto& [index, name] : edges) {
            nb::object context = field(anchor, name);
            nb::object cls = classes[nb::int_(index)];
            if (index == 0) {
                // Checked before the match below, because a framing change across the edge means
                // that the two sides are not joined and the record would be skipped.
                nb::object d = boundary_framing(field(anchor, "entry"), item(result, 0), normalized);
                if (!d.is_none()) set_if_absent(entry, nb::int_(0), d);
            }
            nb::object head = nb::bool_(index == 0);
            if (!pykit::truthy(boundary_matches(self, context, item(result, index), normalized, head))) continue;
            nb::object framing = field(context, "framing");
            // The class began in the neighbouring scope, so the direction forced on it there holds
            // here too, unless a framing change inside this scope has set one.
            if (!framing.is_none()) set_if_absent(entry, cls, framing);
            nb::object s = manual_set(manual, cls);
            nb::object manuals = field(context, "manuals");
            // Manual directions from across the edge join those found here, so "in" there and
            // "out" here count as a conflict within one class.
            s.attr("update")(manuals);
            if (index != 0) continue;
            // The class's first zoom lies before this scope, so its direction is handed over and
            // replaces the one found locally.
            nb::object direction = boundary_first(context, attempt);
            nb::object first_steps = field(context, "first_steps");
            // Turns the handed-over step parity into a direction: the first automatic zoom of the
            // class knows its own alternating direction, and the parity tells how far the class's
            // first zoom lies from it. With first_steps 1 and a virtual "in", the class starts
            // "out".
            if (!first_steps.is_none() && !trace.is_none()) {
                nb::object steps = first_steps;
                for (Py_ssize_t j = 0; j < n; ++j) {
                    // The classes are contiguous, so the first cut of another class ends the
                    // search.
                    if (!pykit::holds(classes[nb::int_(j)], cls, Py_EQ)) break;
                    nb::object z = field(item(result, j), "zoom");
                    if (!pykit::truthy(z)) continue;
                    nb::object d = field(z, "dir");
                    if (!directed(d)) continue;
                    if (text_is(field(z, "source"), words().autos)) {
                        nb::object record = item(trace, j);
                        nb::object v = pykit::checked(PyObject_GetItem(record.ptr(), words().virtual_.ptr()));
                        // When the alternation had already ended, the trace has no virtual
                        // direction and the handed-over one stays.
                        if (!v.is_none()) direction = low_bit(steps) == 0 ? v : flip(v);
                        break;
                    }
                    // A manual zoom in front of the automatic one takes a turn of its own, so the
                    // parity toggles.
                    steps = xor1(steps);
                }
            }
            // Without a handed-over direction the class keeps its local first zoom.
            if (!direction.is_none()) first[cls] = direction;
        }
    }
    return nb::make_tuple(classes, entry, manual, first);
}

// Runs the first pass, gathers the constraints and then rewrites the direction of each automatic
// zoom so that its class moves one way. Amounts from the first pass are kept unless the class ends
// up without a direction.
nb::list assign_zooms(nb::handle self, nb::handle inp, nb::handle cuts, nb::handle scope_end, nb::handle enabled,
                      nb::handle zoom_max, nb::handle attempt, nb::handle links, nb::handle off, nb::handle anchor) {
    // The trace is read only for the edge records of an anchor, so none is collected without one.
    nb::object trace = pykit::truthy(anchor) ? nb::object(nb::list()) : nb::none();
    nb::object pass = zoom_first_pass(self, inp, cuts, scope_end, enabled, zoom_max, attempt, off, anchor,
                                      nb::int_(0), trace, nb::none());
    const auto [result, unused] = pykit::unpack<2>(pass);
    const auto [classes, entry, manual, first] =
        pykit::unpack<4>(zoom_constraints(self, result, links, anchor, attempt, trace));
    nb::list constrained;
    const Py_ssize_t n = PySequence_Size(result.ptr());
    nb::object zoom_type = pykit::module_global(self, "Zoom");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object cut = item(result, i);
        nb::object zoom = field(cut, "zoom");
        // Manual zooms are the user's and are not changed even when they disagree with their
        // class; a cut without a zoom does not gain one here.
        if (zoom.is_none() || text_is(field(zoom, "source"), words().manual)) {
            constrained.append(cut);
            continue;
        }
        nb::object cls = pykit::checked(PyObject_GetItem(classes.ptr(), nb::int_(i).ptr()));
        nb::object wanted = pykit::mapping_get(manual, cls);
        const Py_ssize_t count = wanted.is_none() ? 0 : PyObject_Size(wanted.ptr());
        if (count < 0) throw nb::python_error();
        nb::object direction;
        // Strongest rule first: a framing change at the entry, then manual zooms, then the class's
        // first zoom. Manual zooms in both directions cancel out and the automatic ones stand
        // still.
        if (pykit::contains(entry, cls))
            direction = pykit::checked(PyObject_GetItem(entry.ptr(), cls.ptr()));
        else if (count > 1)
            direction = words().none;
        else if (count == 1)
            direction = pykit::checked(PyIter_Next(pykit::checked(PyObject_GetIter(wanted.ptr())).ptr()));
        else
            direction = pykit::mapping_get(first, cls);
        nb::object new_zoom = zoom;
        if (!direction.is_none() && text_is(direction, words().none)) {
            // Replaces the whole zoom, because a zoom without a direction must not keep the amount
            // of the first pass.
            new_zoom = pykit::call_kw(zoom_type, nb::tuple(),
                                      {{"dir", words().none}, {"amount", 0}, {"source", words().autos}});
        } else if (!direction.is_none()) {
            // Copies the zoom with a new direction, so the amount chosen from the music stays.
            nb::dict update;
            update[words().dir] = direction;
            new_zoom = zoom.attr("model_copy")("update"_a = update);
        }
        constrained.append(with_zoom(cut, new_zoom));
    }
    return constrained;
}

// ---- look-ahead tail and boundary contexts ----------------------------------------------------

nb::object lookahead_tail(nb::handle inp, nb::handle ordered, nb::handle scope_end, nb::handle anchor,
                          nb::handle last_index, nb::handle off) {
    // Uses the same map as the first pass, so both agree on where the alternation breaks off.
    OwnedMomentMap moments = scope_moments(inp, ordered, pykit::as_double(scope_end), anchor);
    nb::object off_devices = pykit::checked(PySet_New(off.ptr()));
    // Returned wherever the chain breaks before a direction is found; a step count means nothing
    // without one.
    const nb::object nothing = nb::make_tuple(nb::none(), 0);
    int steps = 0;
    const Py_ssize_t n = PySequence_Size(ordered.ptr());
    if (n < 0) throw nb::python_error();
    // Follows the same rules as first_alternation, but from the cut after last_index, and gives
    // its result in the form of the anchor's lookahead_dir and lookahead_tail_steps.
    for (Py_ssize_t j = position(last_index) + 1; j < n; ++j) {
        nb::object cut = item(ordered, j);
        nb::object manual = manual_zoom(cut);
        const int off_device = PySet_Contains(off_devices.ptr(), field(cut, "device_id").ptr());
        if (off_device < 0) throw nb::python_error();
        if (off_device && manual.is_none()) continue;
        // Counts the turn before looking at the zoom, so the manual cut is included. An automatic
        // cut and then a manual "in" give ("in", 0): the last cut before them should also go "in".
        steps ^= 1;
        if (!manual.is_none()) {
            nb::object d = field(manual, "dir");
            return directed(d) ? nb::make_tuple(d, steps) : nothing;
        }
        if (!moments.map) return nothing;
        const Moment m = guarded([&] { return moments.map->at(pykit::as_double(field(cut, "t_start_sec"))); });
        // This cut takes its direction from its moment, so no zoom behind it can steer the cuts in
        // front.
        if (m != Moment::groove && m != Moment::mix) return nothing;
    }
    // The whole sequence alternates to its end, so the source's own look-ahead goes on and the two
    // parities combine. Steps 1 with a tail of 1 give 0.
    if (pykit::truthy(anchor)) {
        nb::object dir = field(anchor, "lookahead_dir");
        if (!dir.is_none())
            return nb::make_tuple(
                dir, pykit::checked(PyNumber_Xor(nb::int_(steps).ptr(), field(anchor, "lookahead_tail_steps").ptr())));
    }
    return nothing;
}

// The manual in/out directions of the cuts at positions lo..hi (and of `extra`), sorted as text.
nb::list manual_directions(nb::handle cuts, Py_ssize_t lo, Py_ssize_t hi, nb::handle extra = nb::handle()) {
    nb::object found = pykit::checked(PySet_New(nullptr));
    for (Py_ssize_t j = lo; j <= hi; ++j) {
        nb::object z = field(item(cuts, j), "zoom");
        if (!pykit::truthy(z) || !text_is(field(z, "source"), words().manual)) continue;
        nb::object d = field(z, "dir");
        if (directed(d) && PySet_Add(found.ptr(), d.ptr()) != 0) throw nb::python_error();
    }
    // A null handle means that the argument was left out; None would be taken as a value and fail
    // in update.
    if (extra.is_valid()) found.attr("update")(extra);
    nb::list out = pykit::as_list(found);
    // A set has no fixed order, so sorting makes equal sets give equal lists in the records.
    if (PyList_Sort(out.ptr()) != 0) throw nb::python_error();
    return out;
}

// Gives None for a cut at which the alternation had already ended.
nb::object step_record(nb::handle trace, Py_ssize_t j) {
    nb::object record = item(trace, j);
    return pykit::checked(PyObject_GetItem(record.ptr(), words().steps.ptr()));
}

// A deep copy, so that later changes to the new record can't reach the source anchor's own.
nb::object deep_copy_at(nb::handle boundary, nb::handle at_sec) {
    nb::dict update;
    update["at_sec"] = at_sec;
    return boundary.attr("model_copy")("update"_a = update, "deep"_a = true);
}

// Describes what the cuts around the replaced stretch index..last_index demand of the cuts that
// take its place. It runs the first pass for this attempt and for the opposite parity, to tell
// directions that flip with the attempt from fixed ones, and then fills one record for each edge.
nb::object boundary_contexts(nb::handle self, nb::handle inp, nb::handle first_pass, nb::handle scope_end,
                             nb::handle enabled, nb::handle zoom_max, nb::handle attempt, nb::handle links,
                             nb::handle off, nb::handle source_anchor, nb::handle index, nb::handle last_index,
                             nb::handle child) {
    nb::dict normalized = zoom_links(self, links);
    nb::list source_trace;
    // Run for its trace alone; the zoomed cuts it returns are dropped. Positions in the trace
    // follow time order, so first_pass must already be sorted by start.
    zoom_first_pass(self, inp, first_pass, scope_end, enabled, zoom_max, attempt, off, source_anchor, nb::int_(0),
                    source_trace, nb::none());
    const auto [classes, framing, unused, first] =
        pykit::unpack<4>(zoom_constraints(self, first_pass, links, source_anchor, attempt, source_trace));
    // Only the parity of the attempt matters to the directions, so one flipped bit covers the
    // other case.
    nb::object other = xor1(attempt);
    nb::list alternate_trace;
    nb::object alternate = pykit::unpack<2>(zoom_first_pass(self, inp, first_pass, scope_end, enabled, zoom_max, other,
                                                            off, source_anchor, nb::int_(0), alternate_trace,
                                                            nb::none()))[0];
    // Position 3 holds the first direction of each class, here for the opposite parity.
    nb::object alternate_first =
        pykit::unpack<4>(zoom_constraints(self, alternate, links, source_anchor, other, alternate_trace))[3];

    nb::object boundary = pykit::module_global(self, "ZoomBoundary");
    // The head record is dated by the child's first cut, so an empty child raises IndexError.
    nb::object child_start = field(item(child, 0), "t_start_sec");
    nb::object head = pykit::call_kw(boundary, nb::tuple(), {{"at_sec", child_start}});
    nb::object tail = pykit::call_kw(boundary, nb::tuple(), {{"at_sec", nb::borrow(scope_end)}});
    const bool anchored = pykit::truthy(source_anchor);
    nb::object entry = anchored ? field(source_anchor, "entry") : nb::none();

    const Py_ssize_t idx = position(index);
    // Cuts remain on the left, so the head record describes the class of the cut just before the
    // stretch.
    if (idx > 0) {
        const Py_ssize_t neighbor = idx - 1;
        nb::object lo_obj = pykit::checked(PyObject_GetItem(classes.ptr(), nb::int_(neighbor).ptr()));
        const Py_ssize_t lo = position(lo_obj);
        nb::object device = field(item(first_pass, neighbor), "device_id");
        head.attr("neighbor_device_id") = device;
        head.attr("neighbor_link") = link_of(normalized, device);
        head.attr("framing") = pykit::mapping_get(framing, lo_obj);
        // The left class reaches the start of the source and goes on beyond it, so what the
        // source's own entry record says binds it too.
        const bool inherits = lo == 0 && anchored &&
                              pykit::truthy(boundary_matches(self, entry, item(first_pass, 0), normalized,
                                                             nb::bool_(true)));
        // Stops at idx - 1 even when the class goes on, since the cuts from idx on are being
        // replaced and must not bind their successors.
        head.attr("manuals") =
            inherits ? manual_directions(first_pass, lo, idx - 1, field(entry, "manuals"))
                     : manual_directions(first_pass, lo, idx - 1);
        std::optional<Py_ssize_t> initial;
        // Finds the first in/out zoom of the class in front of the stretch.
        for (Py_ssize_t c = lo; c < idx && !initial; ++c) {
            nb::object z = field(item(first_pass, c), "zoom");
            if (pykit::truthy(z) && directed(field(z, "dir"))) initial = c;
        }
        nb::object external_first = inherits ? boundary_first(entry, attempt) : nb::none();
        // The class may go on into the stretch, and its first direction might come from a cut that
        // is about to go. It is used only when a zoom on the left or the entry record supplies it.
        nb::object direction =
            (initial || !external_first.is_none()) ? pykit::mapping_get(first, lo_obj) : nb::none();
        if (!direction.is_none()) {
            // If the opposite parity gives another direction, the direction depends on the attempt
            // and is stored as a phase that boundary_first can undo. "out" on attempt 1 gives 1 ^
            // 1 = 0, which reads back as "out" on attempt 1 and "in" on attempt 0.
            if (!pykit::holds(pykit::mapping_get(alternate_first, lo_obj), direction, Py_EQ))
                head.attr("first_phase") = nb::int_((text_is(direction, words().out) ? 1 : 0) ^ low_bit(attempt));
            else
                head.attr("first_dir") = direction;
        }
        if (initial) {
            nb::object a = step_record(source_trace, *initial), b = step_record(source_trace, idx);
            if (!a.is_none() && !b.is_none()) {
                // The parity of turns from the class's first zoom to the start of the stretch:
                // steps 1 and 0 differ, so they are an odd number of turns apart. It exists only
                // while the chain is unbroken at both cuts.
                nb::object steps = pykit::checked(PyNumber_Xor(a.ptr(), b.ptr()));
                // The class's first zoom lies still further back, before the source, so the
                // distance recorded there is added by parity.
                if (lo == 0 && anchored && pykit::truthy(entry)) {
                    nb::object inherited = field(entry, "first_steps");
                    if (!inherited.is_none() &&
                        pykit::truthy(boundary_matches(self, entry, item(first_pass, 0), normalized, nb::bool_(true))))
                        steps = pykit::checked(PyNumber_Xor(steps.ptr(), inherited.ptr()));
                }
                head.attr("first_steps") = steps;
            }
        } else if (inherits && !step_record(source_trace, idx).is_none()) {
            // No zoom on the left takes a turn, so the distance from the source's entry is handed
            // on as it is.
            head.attr("first_steps") = field(entry, "first_steps");
        }
    } else if (anchored && pykit::truthy(entry)) {
        // The stretch starts at the source's first cut, so the edge is the source's own; only its
        // time changes to the child's start.
        head = deep_copy_at(entry, child_start);
    }

    const Py_ssize_t n = PySequence_Size(first_pass.ptr());
    if (n < 0) throw nb::python_error();
    const Py_ssize_t after = position(last_index) + 1;
    nb::object exit = anchored ? field(source_anchor, "exit") : nb::none();
    if (after < n) {
        // The class of the first cut to the right, followed to its end. Its manual zooms bind the
        // new cuts if these turn out to be joined to it.
        const Py_ssize_t hi = class_bounds(first_pass, after, zoom_links(self, links)).second;
        nb::object device = field(item(first_pass, after), "device_id");
        tail.attr("neighbor_device_id") = device;
        tail.attr("neighbor_link") = link_of(normalized, device);
        // Mirrors the head: the right class reaches the last cut of the source and goes on past
        // it, so the exit record's manual directions are added.
        const bool inherits = hi == n - 1 && anchored &&
                              pykit::truthy(boundary_matches(self, exit, item(first_pass, n - 1), normalized,
                                                             nb::bool_(false)));
        tail.attr("manuals") = inherits ? manual_directions(first_pass, after, hi, field(exit, "manuals"))
                                        : manual_directions(first_pass, after, hi);
    } else if (anchored && pykit::truthy(exit)) {
        tail = deep_copy_at(exit, scope_end);
    }
    return nb::make_tuple(head, tail);
}

}  // namespace

// Binds the functions to the module. The lambdas add the module as self, which the Python
// signatures don't show; the functions use it to look up Zoom, ZoomLink, Cut and ZoomBoundary.
void add_zoom_functions(nb::module_& m) {
    // Comes first because the functions bound below read their texts from this state.
    pykit::make_state<Words>();
    // A plain handle and no counted reference: the module owns the functions that capture it, and
    // a counted one would close a cycle.
    nb::handle self = m;
    // One shared default for off; a frozenset can't be changed, so calls can't affect each other
    // through it.
    nb::object empty = nb::steal(PyFrozenSet_New(nullptr));
    // The .none() marks let None through the binding, so each function itself settles what None
    // means or raises from its own Python operations.
    m.def(
        "zoom_first_pass",
        [self](nb::handle inp, nb::handle cuts, nb::handle scope_end, nb::handle enabled, nb::handle zoom_max,
               nb::handle attempt, nb::handle off, nb::handle anchor, nb::handle previous_index,
               nb::handle trace, nb::handle index_override) {
            return zoom_first_pass(self, inp, cuts, scope_end, enabled, zoom_max, attempt, off, anchor, previous_index,
                                   trace, index_override);
        },
        "inp"_a.none(), "cuts"_a.none(), "scope_end"_a.none(), "enabled"_a.none(), "zoom_max"_a.none(),
        "attempt"_a.none() = 0, "off"_a.none() = empty, "anchor"_a.none() = nb::none(),
        "previous_index"_a.none() = 0, "trace"_a.none() = nb::none(), "index_override"_a.none() = nb::none(),
        nb::sig(
            "def zoom_first_pass(inp: PlannerInput, cuts: collections.abc.Sequence[" CUT_T
            "], scope_end: float, "
            "enabled: bool, zoom_max: int, attempt: int = 0, off: collections.abc.Collection[str] = "
            "frozenset(), "
            "anchor: " ANCHOR_T " | None = None, previous_index: int = 0, "
            "trace: list[dict[str, object]] | None = None, index_override: tuple[int, bool] | None = None) "
            "-> tuple[list[" CUT_T "], str | None]"),
        "First zooms of a scope's cuts: alternating automatic zooms that follow the music.\n\n"
        "Manual zooms are kept; returns the cuts in time order and the previous direction\n"
        "after previous_index.");
    m.def(
        "_zoom_links", [self](nb::handle links) { return zoom_links(self, links); }, "links"_a.none(),
        nb::sig("def _zoom_links(links: collections.abc.Mapping[str, " LINK_T " | str] | None) -> dict[str, " LINK_T
                "]"),
        "The link table with every entry a ZoomLink; entries that do not validate are left out.");
    // Expects a table already run through _zoom_links; zoom_class_bounds below accepts raw links
    // and normalizes them on each call.
    m.def(
        "_zoom_class_bounds",
        [](nb::handle cuts, nb::handle index, nb::handle normalized) {
            const auto [lo, hi] = class_bounds(cuts, position(index), normalized);
            return nb::make_tuple(lo, hi);
        },
        "cuts"_a.none(), "index"_a.none(), "normalized"_a.none(),
        nb::sig("def _zoom_class_bounds(cuts: collections.abc.Sequence[" CUT_T "], index: int, "
                "normalized: collections.abc.Mapping[str, " LINK_T "]) -> tuple[int, int]"),
        "First and last position of the zoom class around index.");
    m.def(
        "zoom_class_bounds",
        [self](nb::handle cuts, nb::handle index, nb::handle links) {
            const auto [lo, hi] = class_bounds(cuts, position(index), zoom_links(self, links));
            return nb::make_tuple(lo, hi);
        },
        "cuts"_a.none(), "index"_a.none(), "links"_a.none(),
        nb::sig("def zoom_class_bounds(cuts: collections.abc.Sequence[" CUT_T "], index: int, "
                "links: collections.abc.Mapping[str, " LINK_T " | str] | None) -> tuple[int, int]"),
        "First and last position of the zoom class around index.\n\n"
        "A zoom class is the run of cuts that stay on one camera or move between linked\n"
        "cameras at compatible framings.");
    m.def(
        "_boundary_matches",
        [self](nb::handle context, nb::handle cut, nb::handle links, nb::handle head) {
            return boundary_matches(self, context, cut, links, head);
        },
        "context"_a.none(), "cut"_a.none(), "links"_a.none(), "head"_a.none() = true,
        nb::sig("def _boundary_matches(context: " BOUNDARY_T " | None, cut: " CUT_T ", "
                "links: collections.abc.Mapping[str, " LINK_T "], head: bool = True) -> bool"),
        "Whether a scope-edge record applies to the cut on this side of the edge.");
    // Needs no module lookup and is bound directly, without a lambda to pass self.
    m.def("_boundary_framing", &boundary_framing, "context"_a.none(), "cut"_a.none(), "links"_a.none(),
          nb::sig("def _boundary_framing(context: " BOUNDARY_T " | None, cut: " CUT_T ", "
                  "links: collections.abc.Mapping[str, " LINK_T "]) -> str | None"),
          "The zoom direction implied by a framing change across a scope edge, or None.");
    m.def("_boundary_first", &boundary_first, "context"_a.none(), "attempt"_a.none(),
          nb::sig("def _boundary_first(context: " BOUNDARY_T ", attempt: int) -> str | None"),
          "The first direction handed over at a scope start.");
    // Without a trace, first_steps in the entry record is ignored and the direction from
    // boundary_first stands.
    m.def(
        "_zoom_constraints",
        [self](nb::handle result, nb::handle links, nb::handle anchor, nb::handle attempt, nb::handle trace) {
            return zoom_constraints(self, result, links, anchor, attempt, trace);
        },
        "result"_a.none(), "links"_a.none(), "anchor"_a.none(), "attempt"_a.none(), "trace"_a.none() = nb::none(),
        nb::sig("def _zoom_constraints(result: collections.abc.Sequence[" CUT_T "], "
                "links: collections.abc.Mapping[str, " LINK_T " | str] | None, anchor: " ANCHOR_T " | None, "
                "attempt: int, trace: list[dict[str, object]] | None = None) -> tuple[dict[int, int], "
                "dict[int, str], dict[int, set[str]], dict[int, str]]"),
        "Per zoom class: the class of each cut, the direction forced where it is entered, its manual "
        "directions and its first direction.");
    m.def(
        "assign_zooms",
        [self](nb::handle inp, nb::handle cuts, nb::handle scope_end, nb::handle enabled, nb::handle zoom_max,
               nb::handle attempt, nb::handle links, nb::handle off, nb::handle anchor) {
            return assign_zooms(self, inp, cuts, scope_end, enabled, zoom_max, attempt, links, off, anchor);
        },
        "inp"_a.none(), "cuts"_a.none(), "scope_end"_a.none(), "enabled"_a.none(), "zoom_max"_a.none(),
        "attempt"_a.none() = 0, "links"_a.none() = nb::none(), "off"_a.none() = empty,
        "anchor"_a.none() = nb::none(),
        nb::sig("def assign_zooms(inp: PlannerInput, cuts: collections.abc.Sequence[" CUT_T
                "], scope_end: float, "
                "enabled: bool, zoom_max: int, attempt: int = 0, "
                "links: collections.abc.Mapping[str, " LINK_T " | str] | None = None, "
                "off: collections.abc.Collection[str] = frozenset(), anchor: " ANCHOR_T " | None = None) "
                "-> list[" CUT_T "]"),
        "The cuts of a scope with their final zooms.\n\n"
        "One direction per zoom class, set by framing changes, manual zooms or the class's\n"
        "first zoom; manual zooms stay as they are.");
    m.def(
        "zoom_lookahead_tail", &lookahead_tail, "inp"_a.none(), "ordered"_a.none(), "scope_end"_a.none(),
        "anchor"_a.none(), "last_index"_a.none(), "off"_a.none(),
        nb::sig("def zoom_lookahead_tail(inp: PlannerInput, ordered: collections.abc.Sequence[" CUT_T "], "
                "scope_end: float, anchor: " ANCHOR_T " | None, last_index: int, "
                "off: collections.abc.Collection[str]) -> tuple[str | None, int]"),
        "The direction of the first manual zoom that the alternation after a scope's last cut runs into.\n\n"
        "It comes with the parity of the alternating cuts up to it; (None, 0) when nothing\n"
        "ahead fixes one.");
    // Parameters have no defaults here: the two first-pass runs repeat the earlier one only if
    // they get the same settings that produced first_pass.
    m.def(
        "zoom_boundary_contexts",
        [self](nb::handle inp, nb::handle first_pass, nb::handle scope_end, nb::handle enabled,
               nb::handle zoom_max, nb::handle attempt, nb::handle links, nb::handle off,
               nb::handle source_anchor, nb::handle index, nb::handle last_index, nb::handle child) {
            return boundary_contexts(self, inp, first_pass, scope_end, enabled, zoom_max, attempt, links, off,
                                     source_anchor, index, last_index, child);
        },
        "inp"_a.none(), "first_pass"_a.none(), "scope_end"_a.none(), "enabled"_a.none(), "zoom_max"_a.none(),
        "attempt"_a.none(), "links"_a.none(), "off"_a.none(), "source_anchor"_a.none(), "index"_a.none(),
        "last_index"_a.none(), "child"_a.none(),
        nb::sig("def zoom_boundary_contexts(inp: PlannerInput, first_pass: collections.abc.Sequence[" CUT_T
                "], "
                "scope_end: float, enabled: bool, zoom_max: int, attempt: int, "
                "links: collections.abc.Mapping[str, " LINK_T
                " | str] | None, off: collections.abc.Collection[str], "
                "source_anchor: " ANCHOR_T " | None, index: int, last_index: int, "
                "child: collections.abc.Sequence[" CUT_T "]) -> tuple[" BOUNDARY_T ", " BOUNDARY_T "]"),
        "The zoom state at both edges of a stretch of a zoomed sequence that a child list replaces.\n\n"
        "The hand-over records before (head) and after (tail) it.");
}

}  // namespace planner_py
