// vontra_ko.modules.corvane.stopwatch.linking: mute camera clips placed against the
// recordings of one sound source, by their stopwatch readings, by succession and by the
// camera's clock; and the sources ranked by how well the camera places against them.
//
// The numbers arrive as ints, floats or Fractions and are computed in their own arithmetic
// (an int sum stays exact, a float makes the result a float, a Fraction stays exact), so
// the work goes through Python's number protocol: nothing here is hot, and the result
// types and error kinds are then Python's own.
#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Attribute names, interned once at import.
struct Names {
    // Filled during module setup and then used for the attribute reads below, so a missing entry
    // here would break the function that reads it.
    nb::object c_sec, creation_time, duration_sec, start_sec, fine_start_sec, fine_end_sec, name, clip_id, legacy, exact, how, offset_sec, fits, clock_gap_sec;
};

// The record classes, the Python callables and the three `how` texts, all set once at import and
// only read afterwards.
struct State {
    Names names;
    nb::object recording_file, mute_clip, placed, camera_placement, clock_shift;
    nb::object replace, fraction, zip, round, sorted;
    nb::object stopwatch, follows, clock;  // the `how` literals
};

State& state() {
    return pykit::state<State>();
}

// ---- Python expressions ----------------------------------------------------------------

using pykit::add;
using pykit::mul;
using pykit::sub;

nb::object div(nb::handle a, nb::handle b) {
    return pykit::checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
nb::object absolute(nb::handle a) {
    return pykit::checked(PyNumber_Absolute(a.ptr()));
}
nb::object neg(nb::handle a) {
    return pykit::checked(PyNumber_Negative(a.ptr()));
}
// Fraction(x): the exact value; NaN raises ValueError, an infinity OverflowError.
nb::object exact(nb::handle x) {
    return state().fraction(x);
}
const Names& names() {
    return state().names;
}
nb::object attr(nb::handle o, nb::handle name) {
    return pykit::checked(PyObject_GetAttr(o.ptr(), name.ptr()));
}
Py_ssize_t length(nb::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    // A negative length means that Python has already set an error, which is passed on here
    // instead of being used as a count.
    if (n < 0) throw nb::python_error();
    return n;
}
nb::object item(nb::handle seq, Py_ssize_t i) {
    return pykit::checked(PySequence_GetItem(seq.ptr(), i));
}

// The three error kinds that the helpers turn into an answer; any other passes.
bool absorbed(const nb::python_error& e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError);
}

// The index of the least key, as min() picks it: the first, replaced only by a strictly
// smaller one.
std::size_t argmin(const std::vector<nb::object>& keys) {
    // The list must not be empty, because 0 is returned without looking. For the keys 3, 1, 1 the
    // answer is 1: the later equal key does not replace the earlier one.
    std::size_t best = 0;
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (pykit::less(keys[i], keys[best])) best = i;
    return best;
}

// ---- frames and small tests ------------------------------------------------------------

// Texts and sequences multiply by repetition before any test could refuse them: a huge
// count would allocate without bound. Neither is a number, so they have no frame.
bool repeats(nb::handle v) {
    return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) ||
           PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}

// The shared test of whether a time can be placed at all. Numbers that cannot be multiplied,
// compared or rounded give None instead of an error, and so does a result outside the frame limit.
nb::object placement_frame(nb::handle self, nb::handle seconds, nb::handle fps) {
    if (repeats(seconds) || repeats(fps)) return nb::none();
    nb::object frame;
    try {
        // The product is formed inside the try because the inputs may be of any type. It gets its
        // own finite test, since two finite floats can multiply to an infinity.
        nb::object value = mul(seconds, fps);
        if (!pykit::is_finite(seconds) || !pykit::is_finite(fps) || !pykit::greater(fps, nb::int_(0)) ||
            !pykit::is_finite(value))
            return nb::none();
        // Python's round() with one argument gives an int and takes halves to the even side: 0.5 s
        // at 25 fps is 12.5 and gives frame 12, while 1.5 s is 37.5 and gives 38.
        frame = state().round(value);
    } catch (nb::python_error& e) {
        if (!absorbed(e)) throw;
        return nb::none();
    }
    nb::object limit = pykit::module_global(self, "_FRAME_LIMIT");
    // The lower bound is included and the upper one is not: with the limit at 2**63 this is
    // exactly the range of a signed 64-bit integer.
    if (pykit::less_equal(neg(limit), frame) && pykit::less(frame, limit)) return frame;
    return nb::none();
}

// Used for each offset that place_camera stores. The frame is only a test: 1.01 s at 25 fps comes
// back as 1.01, not moved to the frame at 1.0.
nb::object placement_seconds(nb::handle self, nb::handle value, nb::handle fps) {
    nb::object seconds;
    try {
        // This is where an exact Fraction becomes a float. One too large for a float raises an
        // OverflowError, which ends as None.
        seconds = pykit::checked(PyNumber_Float(value.ptr()));
    } catch (nb::python_error& e) {
        if (!absorbed(e)) throw;
        return nb::none();
    }
    if (placement_frame(self, seconds, fps).is_none()) return nb::none();
    return seconds;
}

nb::object finite_timestamp(nb::handle value) {
    if (value.is_none()) return nb::none();
    // The same object is returned, not a converted one, so an int stays an int; place_camera later
    // treats int creation times differently.
    return pykit::is_finite(value) ? nb::borrow(value) : nb::none();
}

// All four numbers must be finite because each of them enters a clip's offset. A value of the
// wrong type makes the recording unusable instead of raising.
bool usable_recording(nb::handle file) {
    try {
        const Names& n = names();
        for (nb::handle field : {n.start_sec, n.duration_sec, n.fine_start_sec, n.fine_end_sec})
            if (!pykit::is_finite(attr(file, field))) return false;
    } catch (nb::python_error& e) {
        if (!absorbed(e)) throw;
        return false;
    }
    return true;
}

// Asked about recordings that failed usable_recording. A False here means the recording can be
// left out of account for this reading.
bool may_hold(nb::handle self, nb::handle file, nb::handle c_sec) {
    try {
        if (!pykit::less_equal(nb::int_(0), c_sec)) return false;
        return pykit::less_equal(c_sec, add(attr(file, names().duration_sec),
                                            pykit::module_global(self, "DURATION_TOLERANCE_SEC")));
    } catch (nb::python_error& e) {
        if (!absorbed(e)) throw;
        // When the comparison itself fails, for example because the duration is None, the
        // recording is assumed to hold the reading. That is the cautious answer: it stops
        // place_camera from taking another candidate as the only one possible.
        return true;
    }
}

// ---- clock shift and clock gap ---------------------------------------------------------

bool present(nb::handle clip, nb::handle field) {
    return !attr(clip, field).is_none();
}

// Whether the clip at `i` is flagged: `ambiguous and ambiguous[i]`.
bool flagged(nb::handle ambiguous, Py_ssize_t i) {
    // With None or an empty sequence nothing is flagged and the index is not used. Otherwise the
    // sequence needs an entry for each clip that is asked about.
    return pykit::truthy(ambiguous) && pykit::truthy(item(ambiguous, i));
}

// (r.start_sec + c.c_sec) - c.creation_time in the operands' arithmetic, and exactly.
nb::object float_shift(nb::handle r, nb::handle c) {
    // With a recording at 100 s, a reading of 20 s and a creation time of 1000, the shift is 120 -
    // 1000 = -880. A clip created at 1030 then belongs at 150 on the timeline.
    return sub(add(attr(r, names().start_sec), attr(c, names().c_sec)), attr(c, names().creation_time));
}
nb::object exact_shift(nb::handle r, nb::handle c) {
    return sub(add(exact(attr(r, names().start_sec)), exact(attr(c, names().c_sec))), exact(attr(c, names().creation_time)));
}

// Finds what to add to a camera time to reach the timeline. Clips that fit exactly one recording
// decide it by their median; without such clips, each candidate recording of one clip is tried and
// the shift that suits all timed clips best wins.
nb::object clock_shift(nb::handle clips, nb::handle candidates, nb::handle ambiguous) {
    // Walk both lists in step to their end: unequal lengths raise zip's ValueError.
    nb::object pairs = state().zip(clips, candidates, "strict"_a = true);
    std::vector<std::pair<nb::object, nb::object>> walked, anchors;
    Py_ssize_t i = 0;
    for (nb::handle pair : pairs) {
        nb::object clip = item(pair, 0), cands = item(pair, 1);
        // An anchor needs a reading, a creation time, exactly one candidate and no flag, so there
        // is no doubt about which recording the clip belongs to.
        if (present(clip, names().c_sec) && present(clip, names().creation_time) && length(cands) == 1 && !flagged(ambiguous, i))
            anchors.emplace_back(item(cands, 0), clip);
        walked.emplace_back(std::move(clip), std::move(cands));
        ++i;
    }
    if (!anchors.empty()) {
        // The two medians are taken separately, so with an even number of anchors or with rounding
        // they may differ slightly. A median keeps one wrong anchor from pulling the result:
        // shifts of 10, 10.5 and 40 give 10.5.
        nb::list legacy, exacts;
        for (auto& [r, c] : anchors) legacy.append(float_shift(r, c));
        for (auto& [r, c] : anchors) exacts.append(exact_shift(r, c));
        return state().clock_shift(pykit::statistics_median(legacy), pykit::statistics_median(exacts));
    }

    // Weaker than the anchor test: several candidates are allowed, and a flagged clip still counts
    // when the trial shifts are scored.
    auto timed = [](nb::handle clip, nb::handle cands) {
        return present(clip, names().c_sec) && present(clip, names().creation_time) && pykit::truthy(cands);
    };
    // The first timed clip without a flag supplies the trial shifts. If there is none, no shift
    // can be found and the result is None.
    std::optional<std::size_t> seed;
    for (std::size_t k = 0; k < walked.size() && !seed; ++k)
        if (timed(walked[k].first, walked[k].second) && !flagged(ambiguous, static_cast<Py_ssize_t>(k))) seed = k;
    if (!seed) return nb::none();

    nb::handle clip = walked[*seed].first;
    nb::handle options = walked[*seed].second;
    std::vector<nb::object> trials;
    const Py_ssize_t n_options = length(options);
    for (Py_ssize_t j = 0; j < n_options; ++j) {
        nb::object r = item(options, j);
        // The shift that would hold if the seed clip really belonged to this recording.
        nb::object k = float_shift(r, clip);
        nb::object total = nb::int_(0);
        // Scores the trial by the distance of every timed clip to its nearest candidate. Take a
        // seed read at 10 and created at 1000, recordings at 0 and 500, and a second clip read at
        // 20 and created at 1510. Shift -990 predicts 520 and misses by 0; shift -490 predicts
        // 1020 and misses by 500, so -990 wins.
        for (auto& [c, cands] : walked) {
            if (!timed(c, cands)) continue;
            nb::object c_sec = attr(c, names().c_sec);
            nb::object predicted = add(attr(c, names().creation_time), k);
            std::vector<nb::object> residuals;
            for (nb::handle f : cands) residuals.push_back(absolute(sub(add(attr(f, names().start_sec), c_sec), predicted)));
            // The residuals cannot be empty here, as argmin requires, because timed() has already
            // refused clips without candidates.
            total = add(total, residuals[argmin(residuals)]);
        }
        // Tuples compare from left to right: the least total, then the earlier recording, then the
        // smaller shift. The index comes last and is different in each trial, so the choice is
        // always settled.
        trials.push_back(nb::make_tuple(total, attr(r, names().start_sec), k, nb::int_(j)));
    }
    const std::size_t best = argmin(trials);
    // There is one trial per option in the same order, so the index of the best trial also names
    // its recording. The float shift is taken from the trial and the exact one is computed anew.
    return state().clock_shift(item(trials[best], 2), exact_shift(item(options, static_cast<Py_ssize_t>(best)), clip));
}

// Measures how well the recorder's stamps agree with the camera clock once the shift is known.
// None when there is no shift, no stamped recording, or no finite median.
nb::object clock_gap(nb::handle files, nb::handle k_sec) {
    if (k_sec.is_none()) return nb::none();
    nb::list gaps;
    for (nb::handle f : files) {
        nb::object created = attr(f, names().creation_time);
        if (created.is_none()) continue;
        // Subtracting the shift moves the recording's start from the timeline onto the camera
        // clock, where it can be compared with a creation time.
        nb::object start = sub(attr(f, names().start_sec), k_sec);
        nb::object a = absolute(sub(start, created));
        // A stamp may mark the start or the end of a recording, so both readings are tried and the
        // smaller distance counts. Start 100 with shift -880 gives 980; a stamp of 1580 on a 600 s
        // recording is 600 away as a start but 0 as an end.
        nb::object b = absolute(sub(start, sub(created, attr(f, names().duration_sec))));
        gaps.append(pykit::less(b, a) ? b : a);
    }
    if (gaps.size() == 0) return nb::none();
    nb::object gap = pykit::statistics_median(gaps);
    return pykit::is_finite(gap) ? gap : nb::none();
}

// ---- camera placement ------------------------------------------------------------------

nb::object replaced(nb::handle record, nb::handle creation_time) {
    // Makes a changed copy, so the caller's records keep their creation times, finite or not.
    return state().replace(record, "creation_time"_a = creation_time);
}

// Works in a fixed order: sort out unusable recordings, collect candidates, find the clock shift,
// place clips by reading, then place the rest in camera-clock order. The last step depends on the
// earlier offsets, so the phases cannot change places.
nb::object place_camera(nb::handle self, nb::handle clips_in, nb::handle files_in, nb::handle nudge_sec,
                        nb::handle fps) {
    State& st = state();
    nb::list clips;
    for (nb::handle c : clips_in) clips.append(replaced(c, finite_timestamp(attr(c, names().creation_time))));
    // Unusable recordings are not thrown away. They are never used to place a clip, but they can
    // still cast doubt on a candidate that otherwise looks like the only one.
    nb::list blocked, files;
    for (nb::handle f : files_in) {
        if (usable_recording(f))
            files.append(replaced(f, finite_timestamp(attr(f, names().creation_time))));
        else
            blocked.append(f);
    }
    const std::size_t n = clips.size();
    std::size_t with_reading = 0;
    for (nb::handle c : clips) with_reading += present(c, names().c_sec);
    auto empty = [&](std::size_t readings) {
        return st.camera_placement(nb::list(), 0, readings, nb::none());
    };
    // Without a single reading there is nothing to tie the camera to this source, so creation
    // times alone place no clip.
    if (with_reading == 0) return empty(0);

    nb::object tolerance = pykit::module_global(self, "DURATION_TOLERANCE_SEC");
    nb::object max_residual = pykit::module_global(self, "MAX_CLOCK_RESIDUAL_SEC");
    nb::list candidates;
    std::vector<bool> ambiguous(n, false);
    nb::list flags;
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle clip = clips[i];
        nb::object c_sec = attr(clip, names().c_sec);
        nb::list cands;
        // A reading may pass the recording's end by the tolerance: with 1.0 s, a 600 s recording
        // accepts readings from 0 up to and including 601. Clips without a reading keep an empty
        // list, so the indexes of both lists stay equal.
        if (!c_sec.is_none())
            for (nb::handle f : files)
                if (pykit::less_equal(nb::int_(0), c_sec) &&
                    pykit::less_equal(c_sec, add(attr(f, names().duration_sec), tolerance)))
                    cands.append(f);
        candidates.append(cands);
    }
    // One blocked recording that might hold the reading is enough to flag the clip. Its candidate
    // then no longer counts as certain, either for the shift or in the stopwatch phase.
    for (std::size_t i = 0; i < n; ++i) {
        nb::object c_sec = attr(clips[i], names().c_sec);
        if (!c_sec.is_none())
            for (nb::handle f : blocked)
                if (may_hold(self, f, c_sec)) {
                    ambiguous[i] = true;
                    break;
                }
        flags.append(nb::bool_(ambiguous[i]));
    }
    nb::object k_sec = clock_shift(clips, candidates, flags);

    // Stopwatch phase: each clip with a reading, by the recording that holds it.
    std::vector<nb::object> placed(n);
    // A set, so a recording that holds several clips counts once in the median clock gap at the
    // end.
    nb::object used_files = pykit::checked(PySet_New(nullptr));
    std::size_t fits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle clip = clips[i];
        nb::object cands = candidates[i];
        nb::object c_sec = attr(clip, names().c_sec);
        // A clip with a reading but no candidate stays without a place; the later phases do not
        // try it again.
        if (c_sec.is_none() || length(cands) == 0) continue;
        nb::object created = attr(clip, names().creation_time);
        nb::object recording;
        if (created.is_none()) {
            // Without a creation time the clock cannot confirm the choice, so only a single
            // candidate without a flag is accepted.
            if (length(cands) != 1 || ambiguous[i]) continue;
            recording = item(cands, 0);
        } else {
            // With several possible recordings, or one to be confirmed, a timed clip needs the
            // shift; without one it is left out.
            if (k_sec.is_none()) continue;
            nb::object expected;
            if (length(cands) == 1 && !ambiguous[i]) {
                recording = item(cands, 0);
                // A creation time that is not an int must first agree in its own arithmetic, then
                // again in the exact check below. An int goes straight to the exact one.
                if (!PyLong_Check(created.ptr())) {
                    nb::object legacy_expected = add(created, attr(k_sec, names().legacy));
                    if (!pykit::is_finite(legacy_expected) ||
                        pykit::greater(
                            absolute(sub(add(attr(recording, names().start_sec), c_sec), legacy_expected)),
                            max_residual))
                        continue;
                }
                // Even a certain candidate has to agree with the camera clock, here through the
                // exact shift. An expected place without a valid frame drops the clip.
                expected = placement_seconds(self, add(exact(created), attr(k_sec, names().exact)), fps);
                if (expected.is_none()) continue;
            } else {
                // With several candidates, or a flagged one, the recording whose place for this
                // reading is nearest to the clock's wins, and the earlier start on a tie. For a
                // reading of 20, an expected place of 518 and starts 0 and 500, the distances are
                // 498 and 2, so 500 is taken.
                expected = add(created, attr(k_sec, names().legacy));
                std::vector<nb::object> keys;
                for (nb::handle f : cands) {
                    nb::object start = attr(f, names().start_sec);
                    keys.push_back(nb::make_tuple(absolute(sub(add(start, c_sec), expected)), start));
                }
                recording = item(cands, static_cast<Py_ssize_t>(argmin(keys)));
            }
            // The nearest candidate can still be wrong, so it must lie within the limit too. A
            // distance of exactly 3.0 s is accepted at the default.
            if (pykit::greater(absolute(sub(add(attr(recording, names().start_sec), c_sec), expected)),
                               max_residual))
                continue;
        }
        // The fine correction, interpolated along the recording.
        nb::object duration = attr(recording, names().duration_sec);
        nb::object fraction = nb::float_(0.0);
        if (pykit::greater(duration, nb::int_(0))) {
            nb::object q = div(c_sec, duration);
            // Clamping is needed because of the tolerance: a reading of 600.5 in a 600 s recording
            // would otherwise run past the end correction.
            fraction = !pykit::less(nb::int_(0), q)   ? nb::float_(0.0)
                       : !pykit::less(q, nb::int_(1)) ? nb::float_(1.0)
                                                      : q;
        }
        nb::object fine_start = attr(recording, names().fine_start_sec);
        // With 0.2 at the start and 0.4 at the end, a reading at 150 of 600 s gives a fraction of
        // 0.25 and a correction of 0.25 s.
        nb::object correction = add(fine_start, mul(fraction, sub(attr(recording, names().fine_end_sec), fine_start)));
        // The place is the recording's start plus the reading, the fine correction and the
        // caller's nudge. Clips that follow this one inherit the last two through its offset.
        nb::object offset = placement_seconds(
            self, add(add(add(attr(recording, names().start_sec), c_sec), correction), nudge_sec), fps);
        if (offset.is_none()) continue;
        placed[i] = st.placed(attr(clip, names().clip_id), offset, st.stopwatch, attr(recording, names().name));
        if (PySet_Add(used_files.ptr(), recording.ptr()) < 0) throw nb::python_error();
        // Counted only after the offset has proved valid, so fits is the number of clips really
        // placed by a reading.
        ++fits;
    }
    // If no reading led to a place, the clips without one are not tried either. The number of
    // readings is still reported, which tells this case from a camera without any.
    if (fits == 0) return empty(with_reading);

    // Camera-clock order of the clips that have a creation time (a stable sort).
    nb::list timed_index, timed_keys;
    // Leads from a position in the sorted list back to the clip's index. If the second of three
    // clips has no creation time, this holds 0 and 2, and position 1 means clip 2.
    std::vector<std::size_t> clip_of;
    for (std::size_t i = 0; i < n; ++i) {
        nb::object created = attr(clips[i], names().creation_time);
        if (created.is_none()) continue;
        timed_index.append(nb::int_(clip_of.size()));
        timed_keys.append(created);
        clip_of.push_back(i);
    }
    // Positions are sorted by looking up their creation times, so the clips themselves are never
    // compared, and equal times keep the input order.
    nb::object chronological = st.sorted(timed_index, "key"_a = timed_keys.attr("__getitem__"));

    // Succession and clock phase, for the clips without a reading.
    nb::object overlap = neg(pykit::module_global(self, "MAX_FOLLOW_OVERLAP_SEC"));
    nb::object max_gap = pykit::module_global(self, "MAX_FOLLOW_GAP_SEC");
    std::optional<std::size_t> previous;
    for (nb::handle position : chronological) {
        const std::size_t i = clip_of[nb::cast<std::size_t>(position)];
        nb::handle clip = clips[i];
        // A clip with a reading is not placed here, but it becomes the previous clip even when it
        // has no place. The next clip then cannot follow it and is left to the clock.
        if (present(clip, names().c_sec)) {
            previous = i;
            continue;
        }
        nb::object created = attr(clip, names().creation_time);
        if (previous && placed[*previous].is_valid()) {
            nb::handle prev_clip = clips[*previous];
            nb::handle prev_placed = placed[*previous];
            nb::object prev_duration = attr(prev_clip, names().duration_sec);
            // The pause between the end of the previous clip and this one on the camera clock. A
            // previous clip created at 1000 and lasting 60 s leaves a gap of 2 s before one
            // created at 1062.
            nb::object gap = sub(created, add(attr(prev_clip, names().creation_time), prev_duration));
            nb::object how = attr(prev_placed, names().how);
            // A chain starts at a clip placed by its reading and may run on over several
            // followers. A clip placed by the clock does not start one.
            const bool chained = pykit::compare(how, st.stopwatch, Py_EQ) || pykit::compare(how, st.follows, Py_EQ);
            if (chained && pykit::less(overlap, gap) && pykit::less(gap, max_gap)) {
                // The clip is set right at the end of the previous one. The gap only decides
                // whether it follows and is not added: offset 500 and duration 60 give 560,
                // whether the gap was 0 or 2 s.
                nb::object offset = placement_seconds(self, add(attr(prev_placed, names().offset_sec), prev_duration), fps);
                if (!offset.is_none()) placed[i] = st.placed(attr(clip, names().clip_id), offset, st.follows, nb::none());
            }
        }
        // Reached when there is no placed neighbour, the gap is outside its bounds, or the
        // following offset had no valid frame.
        if (!placed[i].is_valid() && !k_sec.is_none()) {
            nb::object offset = placement_seconds(self, add(exact(created), attr(k_sec, names().exact)), fps);
            if (!offset.is_none()) {
                // The same place computed with the float shift, kept beside the exact one. It may
                // be None even though the exact offset is valid, and that does not stop the
                // placement.
                nb::object legacy = placement_seconds(self, add(created, attr(k_sec, names().legacy)), fps);
                placed[i] = st.placed(attr(clip, names().clip_id), offset, st.clock, nb::none(), legacy);
            }
        }
        // Set even when this clip found no place, so succession never skips over an unplaced clip
        // to an earlier one.
        previous = i;
    }

    // The result keeps the order of the incoming clips, not the camera-clock order, and leaves out
    // those without a place.
    nb::list result;
    for (const nb::object& p : placed)
        if (p.is_valid()) result.append(p);
    nb::object gap = clock_gap(used_files, k_sec.is_none() ? nb::none() : attr(k_sec, names().legacy));
    return st.camera_placement(result, fits, with_reading, gap);
}

// ---- source ranking --------------------------------------------------------------------

nb::object rank_sources(nb::handle self, nb::handle clips, nb::handle files_by_source, nb::handle nudge_sec,
                        nb::handle fps) {
    // Places the whole camera against each source separately and then sorts the results. The keys
    // and positions lists grow in step with ranked, so one index serves all three.
    nb::list ranked, keys, positions;
    nb::object step = pykit::module_global(self, "CLOCK_GAP_ROUND_SEC");
    for (nb::handle entry : files_by_source.attr("items")()) {
        nb::object source = item(entry, 0), files = item(entry, 1);
        nb::object placement = place_camera(self, clips, files, nudge_sec, fps);
        nb::object gap = attr(placement, names().clock_gap_sec);
        // Gaps are compared in rounded steps, so small differences do not decide: at 60 s, gaps of
        // 85 and 70 both become 1, while 100 becomes 2. The 0 for a missing gap is only a filler,
        // since the flag before it already ranks it later.
        nb::object rounded = gap.is_none() ? nb::int_(0) : state().round(div(gap, step));
        // Tuples sort upwards, so the number of fits is negated to put the most first. False sorts
        // before True, which puts sources with a gap ahead. Three fits and a gap of 100 s give
        // (-3, False, 2).
        keys.append(nb::make_tuple(neg(attr(placement, names().fits)), nb::bool_(gap.is_none()), rounded));
        positions.append(nb::int_(ranked.size()));
        ranked.append(nb::make_tuple(source, placement));
    }
    // Only positions are sorted, so sources and placements need no order of their own. The sort is
    // stable: sources with equal keys stay in the mapping's order.
    nb::object order = state().sorted(positions, "key"_a = keys.attr("__getitem__"));
    nb::list out;
    for (nb::handle p : order) out.append(ranked[nb::cast<std::size_t>(p)]);
    return out;
}

}  // namespace

NB_MODULE(linking, m) {
    m.doc() =
        "Stopwatch linking.\n\n"
        "Mute camera clips placed against the recordings of one sound source by their counter readings,\n"
        "by succession or by the camera clock, and the sources ranked.";
    // The limits below are read from the module by name during each call. All times are in
    // seconds.
    m.attr("DURATION_TOLERANCE_SEC") = 1.0;
    m.attr("MAX_CLOCK_RESIDUAL_SEC") = 3.0;
    m.attr("MAX_FOLLOW_OVERLAP_SEC") = 2.0;
    m.attr("MAX_FOLLOW_GAP_SEC") = 3.5;
    m.attr("CLOCK_GAP_ROUND_SEC") = 60.0;
    // Built with Python ints because 2**63 is one more than a signed 64-bit integer can hold.
    m.attr("_FRAME_LIMIT") = pykit::checked(PyNumber_Lshift(nb::int_(1).ptr(), nb::int_(63).ptr()));

    State& st = pykit::make_state<State>();
    // Every field of Names has to be set here before a bound function runs.
    st.names.c_sec = pykit::interned("c_sec");
    st.names.creation_time = pykit::interned("creation_time");
    st.names.duration_sec = pykit::interned("duration_sec");
    st.names.start_sec = pykit::interned("start_sec");
    st.names.fine_start_sec = pykit::interned("fine_start_sec");
    st.names.fine_end_sec = pykit::interned("fine_end_sec");
    st.names.name = pykit::interned("name");
    st.names.clip_id = pykit::interned("clip_id");
    st.names.legacy = pykit::interned("legacy");
    st.names.exact = pykit::interned("exact");
    st.names.how = pykit::interned("how");
    st.names.offset_sec = pykit::interned("offset_sec");
    st.names.fits = pykit::interned("fits");
    st.names.clock_gap_sec = pykit::interned("clock_gap_sec");
    st.replace = pykit::import_attr("dataclasses", "replace");
    st.fraction = pykit::import_attr("fractions", "Fraction");
    nb::module_ builtins = nb::module_::import_("builtins");
    st.zip = builtins.attr("zip");
    st.round = builtins.attr("round");
    st.sorted = builtins.attr("sorted");
    // These texts are stored in Placed.how and compared again when a chain is followed, so the
    // same objects serve for both.
    st.stopwatch = pykit::checked(PyUnicode_InternFromString("stopwatch"));
    st.follows = pykit::checked(PyUnicode_InternFromString("follows"));
    st.clock = pykit::checked(PyUnicode_InternFromString("clock"));

    pykit::Record recording(m, "RecordingFile",
                            "One placed recording file of a sound source.\n\n"
                            "Its place and length on the session timeline, the device's creation stamp, and its "
                            "fine\n"
                            "corrections at start and end.");
    // The fine corrections default to zero, so a recording that has not been measured places its
    // clips by start and reading alone.
    recording.field("source", "str")
        .field("name", "str")
        .field("start_sec", "float")
        .field("duration_sec", "float")
        .field("creation_time", "float | None", {.default_value = nb::none()})
        .field("fine_start_sec", "float", {.default_value = nb::float_(0.0)})
        .field("fine_end_sec", "float", {.default_value = nb::float_(0.0)});
    // place_camera collects these records in a set and copies them with dataclasses.replace, so
    // they must stay hashable and work with it.
    st.recording_file = recording.make({.frozen = true});

    pykit::Record clip(m, "MuteClip",
                       "One camera clip to place.\n\n"
                       "Its id, camera-clock creation time, length and stopwatch counter offset (None without a\n"
                       "reading).");
    clip.field("clip_id", "str")
        .field("creation_time", "float | None")
        .field("duration_sec", "float")
        .field("c_sec", "float | None");
    st.mute_clip = clip.make({.frozen = true});

    pykit::Record placed(m, "Placed",
                         "One placed clip.\n\n"
                         "Its start on the session timeline, the rule that placed it (stopwatch, follows,\n"
                         "clock) and the recording whose reading placed it.");
    // Built by position, with the float-only offset as an optional fifth value. That one is left
    // out of comparison and repr, so two placements that differ only there are equal.
    placed.field("clip_id", "str")
        .field("offset_sec", "float")
        .field("how", "str")
        .field("recording", "str | None")
        .field("legacy_offset_sec", "float | None",
               {.default_value = nb::none(), .repr = false, .compare = false});
    st.placed = placed.make({.frozen = true});

    pykit::Record placement(m, "CameraPlacement",
                            "A camera placed against one source.\n\n"
                            "The placed clips, the clips placed by their readings, the clips with a reading, and "
                            "the median\n"
                            "clock gap of the recordings used.");
    placement.field("placed", "list[Placed]")
        .field("fits", "int")
        .field("with_reading", "int")
        .field("clock_gap_sec", "float | None");
    st.camera_placement = placement.make({.frozen = true});

    pykit::Record shift(m, "_ClockShift",
                        "The camera clock's shift onto the session timeline, in floating point and exactly.");
    // clock_shift passes the float value first and the exact one second, so this order must be
    // kept.
    shift.field("legacy", "float").field("exact", "fractions.Fraction");
    st.clock_shift = shift.make({.frozen = true});

    // Captured by the functions below to read the limits; it holds no reference of its own to the
    // module.
    nb::handle self = m;
    m.def(
        "placement_frame",
        [self](nb::handle seconds, nb::handle fps) { return placement_frame(self, seconds, fps); },
        "seconds"_a.none(), "fps"_a.none(),
        nb::sig("def placement_frame(seconds: float, fps: float) -> int | None"),
        "The frame index at `fps` of the time `seconds` (rounded half to even), or None when there is no "
        "valid one.");
    m.def(
        "_placement_seconds",
        [self](nb::handle value, nb::handle fps) { return placement_seconds(self, value, fps); },
        "value"_a.none(), "fps"_a.none(),
        nb::sig("def _placement_seconds(value: object, fps: float) -> float | None"),
        "`value` as float seconds when it has a valid frame at `fps`, else None.");
    m.def("_finite_timestamp", &finite_timestamp, "value"_a.none(),
          nb::sig("def _finite_timestamp(value: float | None) -> float | None"),
          "`value` itself when it is present and finite, else None.");
    m.def("_usable_recording", &usable_recording, "file"_a.none(),
          nb::sig("def _usable_recording(file: RecordingFile) -> bool"),
          "Whether the recording's start, duration and fine corrections are finite.");
    m.def(
        "_may_hold", [self](nb::handle file, nb::handle c_sec) { return may_hold(self, file, c_sec); },
        "file"_a.none(), "c_sec"_a.none(),
        nb::sig("def _may_hold(file: RecordingFile, c_sec: float | None) -> bool"),
        "Whether the recording might hold the counter offset; True when that cannot be told.");
    // Bound without the module handle, since the shift uses none of the limits. When the flags are
    // left out, every single-candidate clip that has a reading and a creation time is an anchor.
    m.def(
        "_clock_shift",
        [](nb::handle clips, nb::handle candidates, nb::handle ambiguous) {
            return clock_shift(clips, candidates, ambiguous);
        },
        "clips"_a.none(), "candidates"_a.none(), "ambiguous"_a.none() = nb::none(),
        nb::sig("def _clock_shift(clips: list[MuteClip], candidates: list[list[RecordingFile]], ambiguous: "
                "collections.abc.Sequence[bool] | None = None) -> _ClockShift | None"),
        "The shift from the camera clock to the session timeline, from clips tied to one recording, or None.");
    m.def("_clock_gap", &clock_gap, "files"_a.none(), "k_sec"_a.none(),
          nb::sig("def _clock_gap(files: collections.abc.Set[RecordingFile], k_sec: float | None) -> float | None"),
          "The median distance between the recordings' creation stamps and the camera clock, or None.");
    // At the default of 1.0 fps a frame is a whole second, so the frame test then refuses only
    // times that are not finite or lie beyond the limit.
    m.def(
        "place_camera",
        [self](nb::handle clips, nb::handle files, nb::handle nudge_sec, nb::handle fps) {
            return place_camera(self, clips, files, nudge_sec, fps);
        },
        "clips"_a.none(), "files"_a.none(), nb::kw_only(), "nudge_sec"_a.none() = 0.0, "fps"_a.none() = 1.0,
        nb::sig("def place_camera(clips: list[MuteClip], files: list[RecordingFile], *, nudge_sec: float = 0.0, "
                "fps: float = 1.0) -> CameraPlacement"),
        "Places a camera's clips against one source's recordings.\n\n"
        "By stopwatch reading, then clips without one by succession or by the camera clock.");
    // The nudge and the frame rate go unchanged to place_camera for every source, so the
    // placements can be compared with each other.
    m.def(
        "rank_sources",
        [self](nb::handle clips, nb::handle files_by_source, nb::handle nudge_sec, nb::handle fps) {
            return rank_sources(self, clips, files_by_source, nudge_sec, fps);
        },
        "clips"_a.none(), "files_by_source"_a.none(), nb::kw_only(), "nudge_sec"_a.none() = 0.0,
        "fps"_a.none() = 1.0,
        nb::sig("def rank_sources(clips: list[MuteClip], files_by_source: collections.abc.Mapping[str, "
                "list[RecordingFile]], *, nudge_sec: float = 0.0, fps: float = 1.0) -> list[tuple[str, "
                "CameraPlacement]]"),
        "The camera placed against every source, best first.\n\n"
        "Most clips placed by reading, then a clock gap before none, then the smaller gap in whole\n"
        "minutes.");
}
