// The canonical video view of a project and its builder: every physical clip of every camera laid
// once on the exact output frame grid (by its drift plan or by an explicit neutral placement),
// earlier clips keeping contested frames, the whole identified by a digest; and span_wire, a
// span's positions on the 48 kHz sample clock.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/iterator.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace reelmap_py {
namespace {

using namespace nb::literals;

constexpr const char* kUnverifiedFact = "Unverified or incompatible physical video facts";
constexpr const char* kDisagree = "Canonical spans disagree with their physical video context";
constexpr const char* kSourceChanged = "Physical video source changed";
constexpr const char* kPlanMismatch = "Drift plan does not match declared video facts";
constexpr const char* kContextMismatch = "Video context does not match the project origin, rate or revision";

mpz_class int_field(nb::handle obj, const char* name) {
    return pykit::to_mpz(obj.attr(name));
}

mpq_class rational_field(nb::handle obj, const char* name) {
    return pykit::to_mpq(obj.attr(name));
}

// The name is looked up in the module at each call, not kept from load time, so a function or
// class replaced in the module is the one used from then on.
nb::object global(const char* name) {
    return pykit::module_global(state().module, name);
}

// Given a mapping, this collects its keys, which is how facts, plans and neutral placements are
// compared with the set of physical keys. Repeated items collapse, so callers compare sizes when
// duplicates matter.
nb::object new_set(nb::handle iterable) {
    return pykit::checked(PySet_New(iterable.ptr()));
}

Py_ssize_t length(nb::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// A missing key surfaces as the Python error of the mapping. The callers here have already matched
// the key sets, so the lookup is expected to succeed.
nb::object get_item(nb::handle mapping, nb::handle key) {
    return pykit::checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// ---- checks and helpers of the view -----------------------------------------------------------

void validate_fact(nb::handle fact, nb::handle context) {
    // The whole view counts source frames one for one with output frames. That holds only when the
    // clip has exactly the output rate, runs at a constant and authoritative rate, and starts at
    // presentation time zero; failing one of the four conditions refuses the clip.
    if (differ(field(fact, "frame_rate"), field(context, "frame_rate")) || !pykit::truthy(field(fact, "source_cfr")) ||
        !pykit::truthy(field(fact, "rates_authoritative")) ||
        !equals_int(field(fact, "source_pts_origin"), 0))
        refuse(kUnverifiedFact);
}

// Builds a fresh dict per call, so changing the result does not touch the context. A later fact
// with the same key replaces an earlier one.
nb::dict facts_by_key(nb::handle context) {
    nb::dict facts;
    for (nb::handle fact : field(context, "facts")) facts[field(fact, "key")] = fact;
    return facts;
}

nb::tuple pair(nb::handle a, nb::handle b) {
    return nb::make_tuple(a, b);
}

// Keeps the given order and does not join anything; sorting and joining are left to the core. The
// whole iterable is read before this returns.
std::vector<reelmap::Interval> intervals_of(nb::handle pairs) {
    std::vector<reelmap::Interval> out;
    pykit::for_each(pairs, [&](nb::handle item) {
        const auto [start, end] = pykit::unpack<2>(item);
        out.push_back({pykit::to_mpz(start), pykit::to_mpz(end)});
    });
    return out;
}

nb::list interval_list(const std::vector<reelmap::Interval>& intervals) {
    nb::list out;
    for (const auto& iv : intervals) out.append(pair(pykit::to_pyint(iv.start), pykit::to_pyint(iv.end)));
    return out;
}

// The piece [start, end) of a span: a copy with its frames changed, made as dataclasses.replace
// makes it (the record's own class called with every field), so it is checked again. A mapped
// span of the type bound at load, whose fields begin with the three frames, is called with its
// fields in order directly.
nb::object piece_of(nb::handle span, const mpz_class& f0, const mpz_class& source_in, const reelmap::Interval& piece,
                    bool keep_end) {
    const State& st = state();
    // The source start moves as far as the output start: a span at output frame 100 with source
    // frame 40, cut to begin at 130, begins at source frame 70. The numbers stay
    // arbitrary-precision throughout.
    nb::object start = pykit::to_pyint(piece.start), in = pykit::to_pyint(source_in + piece.start - f0);
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(span.ptr())));
    // The direct call is valid only for the exact bound type with its three frame fields in front.
    // A subclass or another field order goes through the general replacement, which addresses
    // fields by name.
    if (!type.is(st.mapped_span) || !st.frames_first) {
        // When the piece ends where the span ends, out_f1 is left out of the changes, so the copy
        // receives the span's own end object and not a newly made integer.
        if (keep_end) return st.replace(span, "out_f0"_a = start, "source_in_frame"_a = in);
        return st.replace(span, "out_f0"_a = start, "out_f1"_a = pykit::to_pyint(piece.end), "source_in_frame"_a = in);
    }
    nb::object end = keep_end ? field(span, "out_f1") : pykit::to_pyint(piece.end);
    PyObject* names = st.field_names[type].ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    // The first three values take the places of out_f0, out_f1 and source_in_frame, and the loop
    // copies the remaining fields from index 3 on. This vector owns the references; args holds
    // only bare pointers, so values must outlive the call.
    std::vector<nb::object> values{start, end, in};
    for (Py_ssize_t i = 3; i < n; ++i) values.push_back(pykit::get_attr(span, PyTuple_GET_ITEM(names, i)));
    std::vector<PyObject*> args;
    for (const auto& v : values) args.push_back(v.ptr());
    return pykit::checked(PyObject_Vectorcall(type.ptr(), args.data(), args.size(), nullptr));
}

// _unowned: a lazy walk over the owned intervals, one piece per pull.
nb::object unowned_iterator(nb::object span, nb::object owned) {
    // The state of one iteration, kept alive by the closure that the iterator holds. It owns the
    // span and the owned iterable, so both survive between pulls even if the caller drops them.
    struct Walk {
        nb::object span, owned, items;
        mpz_class f0, f1, source_in;
        // Empty until the first pull. Creating the iterator therefore reads no field of the span
        // and starts no iteration, and errors from either appear on the first pull.
        std::optional<reelmap::UnownedWalk> walk;
        bool done = false;
    };
    auto w = std::make_shared<Walk>();
    w->span = std::move(span);
    w->owned = std::move(owned);
    return pykit::make_lazy_iterator([w]() -> nb::object {
        // An invalid object tells the iterator that it is finished; once done is set, further
        // pulls give the same answer without touching the owned ranges again.
        if (w->done) return nb::object();
        if (!w->walk) {
            w->f0 = int_field(w->span, "out_f0");
            w->f1 = int_field(w->span, "out_f1");
            w->source_in = int_field(w->span, "source_in_frame");
            w->walk.emplace(w->f0, w->f1);
            w->items = pykit::checked(PyObject_GetIter(w->owned.ptr()));
        }
        // Pulls owned ranges only until the walk is settled or the ranges run out, so later items
        // may never be read. For a span of 0 to 100 and one owned range 20 to 30, the first pull
        // returns 0 to 20; the second finds no more ranges and returns the rest, 30 to 100.
        while (!w->walk->settled()) {
            nb::object item = nb::steal(PyIter_Next(w->items.ptr()));
            if (!item.is_valid()) {
                // A null item means either the end of the iteration or a failure; only the pending
                // Python error tells them apart.
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            const auto [start, end] = pykit::unpack<2>(item);
            // Returning from inside the loop leaves the items iterator and the walk where they
            // stand, and the next pull continues from there.
            if (auto piece = w->walk->feed(pykit::to_mpz(start), pykit::to_mpz(end)))
                return piece_of(w->span, w->f0, w->source_in, *piece, false);
        }
        // Set before the last piece is made, so the iteration is over even if making that piece
        // raises. The last piece reaches the end of the span, which is why it keeps the original
        // end.
        w->done = true;
        if (auto piece = w->walk->rest()) return piece_of(w->span, w->f0, w->source_in, *piece, true);
        return nb::object();
    });
}

// ---- the view ---------------------------------------------------------------------------------

bool is_key(nb::handle key) {
    // A key is a tuple of exactly two non-empty strings. The tuple and its length are tested first
    // because the item access below does no checking of its own.
    if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) return false;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* part = PyTuple_GET_ITEM(key.ptr(), i);
        if (!PyUnicode_Check(part) || PyUnicode_GET_LENGTH(part) == 0) return false;
    }
    return true;
}

// One lane's spans against the facts and the context (construction step 6.5).
void check_lane_spans(nb::handle device_id, nb::handle spans, nb::handle facts, nb::handle context) {
    nb::object span_type = global("MappedVideoSpan");
    nb::object rate = field(context, "frame_rate"), origin = field(context, "origin_sync");
    // Empty for the first span of the lane, which has no predecessor to be compared with.
    std::optional<mpz_class> previous_end;
    for (nb::handle span : nb::borrow<nb::tuple>(spans)) {
        if (!is_instance(span, span_type)) refuse("Canonical span has no physical video source");
        // The lookup gives a borrowed reference, kept alive by the facts dict. A null without a
        // pending error means that this device has no clip of that name; with one, the lookup
        // itself failed and that error is passed on.
        PyObject* fact_ptr = PyDict_GetItemWithError(facts.ptr(), pair(device_id, field(span, "clip_name")).ptr());
        if (!fact_ptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            refuse("Canonical span has no physical video source");
        }
        nb::handle fact(fact_ptr);
        // A span must repeat the rate and origin of the context and the identity and path of its
        // fact, so a span made for another grid or another file cannot enter the lane.
        if (differ(field(span, "frame_rate"), rate) || differ(field(span, "origin_sync"), origin) ||
            differ(field(span, "source_identity"), field(fact, "source_identity")) ||
            differ(field(span, "clip_path"), field(fact, "path")))
            refuse(kDisagree);
        const mpz_class f0 = int_field(span, "out_f0"), f1 = int_field(span, "out_f1");
        // The source frames read are source_in up to source_in + f1 - f0: output 100 to 150 from
        // source 40 needs at least 90 source frames. Spans must also come in order without
        // overlap; one that starts exactly at the previous end is accepted, and gaps are allowed.
        if (int_field(span, "source_in_frame") + f1 - f0 > int_field(fact, "source_frame_count") ||
            (previous_end && f0 < *previous_end))
            refuse(kDisagree);
        previous_end = f1;
    }
}

// The hashed map of a view: its context, its lanes and its keys (tuples are written as lists).
nb::object view_tree(nb::handle self) {
    // The digest covers these three fields. The view_hash is absent since it is the result, and
    // _binding is absent because view_init requires it to equal values already held in the
    // context.
    nb::dict tree;
    tree["context"] = field(self, "context");
    tree["spans"] = field(self, "device_spans");
    tree["keys"] = field(self, "physical_keys");
    return tree;
}

// Runs after the fields of a new view are set and refuses the view at the first rule broken. The
// type checks come first because later steps use unchecked tuple access, and the hash comes last
// so that only a view which passed gets one.
void view_init(nb::handle self) {
    const State& st = state();
    nb::object context = field(self, "context"), lanes = field(self, "device_spans");
    nb::object keys = field(self, "physical_keys");
    if (!is_instance(context, st.context) || !PyTuple_Check(lanes.ptr()) || !PyTuple_Check(keys.ptr()))
        refuse("Canonical video view must be immutable");
    // The rate, origin and revision given at construction must still equal those of the context.
    // This ties the view to the context values that its maker had checked.
    nb::tuple binding =
        nb::make_tuple(field(context, "frame_rate"), field(context, "origin_sync"), field(context, "revision"));
    if (pykit::compare(field(self, "_binding"), binding, Py_NE))
        refuse("Canonical video context changed after project validation");
    for (nb::handle key : nb::borrow<nb::tuple>(keys))
        if (!is_key(key)) refuse("Canonical video keys must be immutable physical identities");
    nb::dict facts = facts_by_key(context);
    for (nb::handle fact : field(context, "facts")) validate_fact(fact, context);
    nb::object key_set = new_set(keys);
    // Equal sizes prove that no key occurs twice, and equal sets prove that each clip has a fact
    // and each fact a clip.
    if (PySet_GET_SIZE(key_set.ptr()) != PyTuple_GET_SIZE(keys.ptr()) ||
        pykit::compare(new_set(facts), key_set, Py_NE))
        refuse("Canonical video view has incomplete physical facts");
    nb::object devices = pykit::checked(PySet_New(nullptr));
    bool duplicated = false;
    for (nb::handle lane : nb::borrow<nb::tuple>(lanes)) {
        if (!PyTuple_Check(lane.ptr()) || PyTuple_GET_SIZE(lane.ptr()) != 2)
            refuse("Canonical video lanes must be immutable");
        nb::handle device_id = PyTuple_GET_ITEM(lane.ptr(), 0), spans = PyTuple_GET_ITEM(lane.ptr(), 1);
        text(device_id);
        if (!PyTuple_Check(spans.ptr())) refuse("Canonical video spans must be immutable");
        // A set that does not grow after an insertion has met the same device before. The result
        // is only noted here and refused after the loop, so a fault inside a lane is reported
        // first.
        const Py_ssize_t before = PySet_GET_SIZE(devices.ptr());
        if (PySet_Add(devices.ptr(), device_id.ptr()) != 0) throw nb::python_error();
        duplicated = duplicated || PySet_GET_SIZE(devices.ptr()) == before;
        check_lane_spans(device_id, spans, facts, context);
    }
    // Each key's device needs a lane, but a lane may exist without a key: a camera with no clips
    // has an empty lane.
    bool covered = true;
    for (nb::handle key : nb::borrow<nb::tuple>(keys))
        covered = covered && pykit::contains(devices, PyTuple_GET_ITEM(key.ptr(), 0));
    if (duplicated || !covered) refuse("Canonical video lanes are incomplete or duplicated");
    // The record is frozen, so the hash is written through the record helper and not by ordinary
    // attribute assignment.
    pykit::set_field(self, "view_hash", nb::str(record_digest(view_tree(self)).c_str()));
}

// Searches the lanes in order and returns the stored tuple itself. view_init refuses repeated
// devices, so the first match is the only one.
nb::object spans_for(nb::handle self, nb::handle device_id) {
    for (nb::handle lane : field(self, "device_spans"))
        if (pykit::compare(lane[0], device_id, Py_EQ)) return lane[1];
    return nb::tuple();
}

void validate_config(nb::handle self, nb::handle config) {
    nb::object context = field(self, "context");
    // The revision is computed anew from the configuration and compared with the one stored in the
    // context, which makes a view built before a relevant configuration change stale.
    if (differ(video_context_revision(config), field(context, "revision")))
        refuse("Video view is stale for this project revision");
    // Both sides are gathered as sets and must be equal: a camera without a lane is refused, and
    // so is a lane without a camera. Their order does not matter.
    nb::object cameras = pykit::checked(PySet_New(nullptr)), lanes = pykit::checked(PySet_New(nullptr));
    pykit::for_each(field(config, "cameras"), [&](nb::handle camera) {
        if (PySet_Add(cameras.ptr(), field(camera, "device_id").ptr()) != 0) throw nb::python_error();
    });
    for (nb::handle lane : field(self, "device_spans"))
        if (PySet_Add(lanes.ptr(), nb::object(lane[0]).ptr()) != 0) throw nb::python_error();
    if (pykit::compare(cameras, lanes, Py_NE)) refuse("Video view must cover every physical camera");
    nb::object rate = config.attr("declared_timeline_rate")();
    // A configuration that declares no rate is refused like a different one, since there is then
    // no output grid to confirm.
    if (rate.is_none() || differ(field(context, "frame_rate"), rate))
        refuse("Video view has a different output frame rate");
}

// (device id, clip placement) of every clip of the video devices, in placement order.
std::vector<std::pair<nb::object, nb::object>> video_clips(nb::handle placements) {
    std::vector<std::pair<nb::object, nb::object>> out;
    pykit::for_each(placements.attr("items")(), [&](nb::handle item) {
        const auto [device_id, placement] = pykit::unpack<2>(item);
        // Devices of other kinds are skipped, so they contribute neither clips nor keys.
        if (!pykit::compare(field(placement, "kind"), nb::str("video"), Py_EQ)) return;
        pykit::for_each(field(placement, "clips"), [&, &device_id = device_id](nb::handle clip) { out.emplace_back(device_id, nb::borrow(clip)); });
    });
    return out;
}

void validate_placements(nb::handle self, nb::handle placements) {
    const auto entries = video_clips(placements);
    nb::object keys = field(self, "physical_keys");
    // The counts are compared first, which keeps the indexing below in range. The keys are then
    // compared position by position, so swapping two clips is refused although the set of clips is
    // the same; order matters because earlier clips win contested frames.
    bool same = static_cast<Py_ssize_t>(entries.size()) == length(keys);
    for (std::size_t i = 0; same && i < entries.size(); ++i)
        same = !pykit::compare(pair(entries[i].first, field(entries[i].second, "clip_name")),
                               nb::object(keys[nb::int_(i)]), Py_NE);
    if (!same) refuse("Physical video placements changed");
    // After the keys have matched, each lookup finds its fact, since view_init required the facts
    // to cover exactly the physical keys. What remains to compare is whether a clip of the same
    // name now points to another file.
    nb::dict facts = facts_by_key(field(self, "context"));
    for (const auto& [device_id, clip] : entries) {
        nb::object fact = get_item(facts, pair(device_id, field(clip, "clip_name")));
        if (differ(field(fact, "path"), parsed_path(field(clip, "path")))) refuse(kSourceChanged);
    }
}

// Only the proxies offered are examined; a clip without one is no reason to refuse. Each offered
// proxy needs a known clip, a declared time equivalence, an identity and the same path as its
// fact.
void validate_proxies(nb::handle self, nb::handle proxies_by_device) {
    nb::dict facts = facts_by_key(field(self, "context"));
    pykit::for_each(proxies_by_device.attr("items")(), [&](nb::handle item) {
        const auto [device_id, proxies] = pykit::unpack<2>(item);
        pykit::for_each(proxies.attr("items")(), [&, &device_id = device_id](nb::handle entry) {
            const auto [clip_name, proxy] = pykit::unpack<2>(entry);
            PyObject* fact = PyDict_GetItemWithError(facts.ptr(), pair(device_id, clip_name).ptr());
            if (!fact && PyErr_Occurred()) throw nb::python_error();
            // This handle may wrap null. The test of fact comes first in the condition below and
            // ends it before a field is read through the handle.
            nb::handle f(fact);
            if (!fact || !pykit::truthy(field(f, "proxy_time_equivalent")) ||
                !pykit::truthy(field(f, "proxy_identity")) ||
                differ(field(f, "proxy_path"), parsed_path(nb::object(proxy[0]))))
                refuse("Runtime video proxy equivalence is unverified");
        });
    });
}

// ---- the builder ------------------------------------------------------------------------------

// A clip's own placement offset as the exact value of its shortest decimal text: an int as it
// is, a float read back from its repr (0.1 is exactly 1/10), a Fraction exactly.
mpq_class base_offset(nb::handle clip) {
    nb::object value = field(clip, "own_offset_sec");
    // A bool is a Python int, but it is excluded here and matches none of the later cases, so it
    // ends in the TypeError.
    if (pykit::is_int_not_bool(value)) return mpq_class(pykit::to_mpz(value));
    if (PyFloat_Check(value.ptr())) return pykit::repr_fraction(PyFloat_AS_DOUBLE(value.ptr()));
    if (is_instance(value, state().fraction)) return pykit::to_mpq(value);
    PyErr_Format(PyExc_TypeError, "own_offset_sec must be an int, float or Fraction, not %.100s",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

// The mapped spans of one clip by its drift plan (builder step 9.4).
nb::object plan_candidates(nb::handle plan, nb::handle clip, nb::handle fact, nb::handle context) {
    if (!is_instance(plan, global("DriftPlan"))) refuse(kPlanMismatch);
    nb::object mapping = field(plan, "mapping"), grid = field(plan, "grid");
    // A plan whose source_per_sync is exactly 1 is refused too: without a change of speed the clip
    // belongs to the neutral path. The other comparisons tie the plan to this file and to this
    // output grid, so a plan computed for older facts cannot be applied.
    if (equals_int(field(mapping, "source_per_sync"), 1) ||
        differ(field(plan, "source_identity"), field(fact, "source_identity")) ||
        differ(field(grid, "output_rate"), field(context, "frame_rate")) ||
        differ(field(grid, "origin_sync"), field(context, "origin_sync")) ||
        differ(field(grid, "source_rate"), field(fact, "frame_rate")) ||
        differ(field(grid, "source_frame_count"), field(fact, "source_frame_count")))
        refuse(kPlanMismatch);
    // Compared as exact fractions, with no tolerance. A clip offset of 0.1 matches a legacy_offset
    // of 1/10 and not the nearby binary value of the float.
    if (rational_field(mapping, "legacy_offset") != base_offset(clip)) refuse("Drift plan placement base changed");
    // The clip descriptor: its file and its name.
    nb::object source = state().clip_source("file_path"_a = field(clip, "path"), "name"_a = field(clip, "clip_name"));
    // The function is fetched from the module by name at each call. Its spans are returned as they
    // come; lay_clip cuts them, and the finished view checks them against the facts.
    return global("spans_from_drift_plan")(plan, source);
}

// The one mapped span of a clip by its neutral placement (builder step 9.5).
nb::object neutral_candidate(nb::handle neutral, nb::handle clip, nb::handle fact, nb::handle context) {
    const mpq_class rate = rational_field(context, "frame_rate"), origin = rational_field(context, "origin_sync");
    nb::object f0 = field(neutral, "out_f0"), f1 = field(neutral, "out_f1"), in = field(neutral, "source_in_frame");
    const mpz_class out0 = pykit::to_mpz(f0), source_in = pykit::to_mpz(in);
    const mpq_class declared = rational_field(neutral, "declared_offset_sync");
    // The sync time at which source frame 0 would lie. With rate 25, origin 2, out_f0 100 and
    // source_in_frame 50 it is 2 + 50/25 = 4. If the clip declares 399/100, the stored residual
    // must be exactly 1/100.
    const mpq_class effective = origin + mpq_class(out0 - source_in) / rate;
    // The declared offset must still be the clip's own, the residual must explain the rounding to
    // the frame grid exactly, and the last source frame used must exist. All of it is exact
    // arithmetic, so the smallest deviation refuses the placement.
    if (declared != base_offset(clip) || effective - declared != rational_field(neutral, "placement_residual_sync") ||
        source_in + pykit::to_mpz(f1) - out0 > int_field(fact, "source_frame_count"))
        refuse("Neutral placement provenance or source range is inconsistent");
    // A neutral span has no drift plan to name, so the digest of the placement record fills that
    // field, with a prefix that tells it from a plan's own hash.
    nb::str plan_hash(("neutral:" + record_digest(neutral)).c_str());
    return global("MappedVideoSpan")(f0, f1, in, field(context, "frame_rate"), field(context, "origin_sync"),
                                     field(clip, "path"), field(clip, "clip_name"), field(fact, "source_identity"),
                                     plan_hash);
}

// A span waiting to be sorted, with its start kept beside it as a native integer so that sorting
// needs no attribute reads from Python.
struct Laid {
    mpz_class out_f0;
    nb::object span;
};

// Lays one clip's candidates onto its device's lane: the pieces that earlier clips have not
// claimed join the lane, and the candidates' whole ranges are claimed.
void lay_clip(nb::handle candidates, std::vector<Laid>& resolved, std::vector<reelmap::Interval>& owned) {
    // The claims of this clip are gathered in a copy, so each candidate is cut only against
    // earlier clips. Pushing them into owned directly would let the clip's first spans cut its
    // later ones.
    std::vector<reelmap::Interval> claimed = owned;
    pykit::for_each(candidates, [&](nb::handle candidate) {
        const mpz_class f0 = int_field(candidate, "out_f0"), f1 = int_field(candidate, "out_f1");
        // With 0 to 100 owned, a candidate covering 50 to 150 from source frame 10 leaves the
        // piece 100 to 150, which starts at source frame 60. A candidate that is wholly covered
        // leaves no piece and adds nothing to the lane.
        const auto pieces = reelmap::unowned(f0, f1, owned);
        if (pieces.size() == 1 && pieces[0].start == f0 && pieces[0].end == f1) {
            resolved.push_back({f0, nb::borrow(candidate)});  // uncut: the candidate itself
        } else {
            const mpz_class source_in = int_field(candidate, "source_in_frame");
            for (const auto& piece : pieces)
                resolved.push_back({piece.start, piece_of(candidate, f0, source_in, piece, piece.end == f1)});
        }
        // The whole range is claimed, not only the pieces that were free; the overlap with earlier
        // claims disappears in the merge below.
        claimed.push_back({f0, f1});
    });
    // The merge restores sorted, disjoint ranges, the form in which the next clip's cut needs
    // them. In the example above, owned becomes 0 to 150.
    owned = reelmap::merged(std::move(claimed));
}

// Works in stages: the context is checked against the configuration, the clips are matched with
// facts, plans and neutral placements, the lanes are laid one device at a time, and the view is
// constructed. The early refusals keep spans from being computed on a grid or a clip set that does
// not fit.
nb::object build_video_view(nb::handle config, nb::handle placements, nb::handle context, nb::handle plans_by_clip) {
    const State& st = state();
    if (!is_instance(context, st.context)) refuse("Declared video timing context is required");
    // With correction switched off, even one plan is refused and not silently ignored. An empty
    // mapping passes, and the neutral placements must then cover all clips.
    if (pykit::compare(field(field(config, "sync_data"), "drift_mode"), nb::str("off"), Py_EQ) &&
        pykit::truthy(plans_by_clip))
        refuse("Video timing correction is off; explicit neutral spans are required");
    nb::object placement = pykit::checked(PyImport_ImportModule("vontra_ko.modules.corvane.placement"));
    // If the configuration has an anchor device, it must be among the placements before the start
    // of the timeline is computed from them.
    nb::object anchor = placement.attr("anchor_device_id")(config);
    if (!anchor.is_none() && !pykit::contains(placements, anchor))
        refuse("Canonical video requires complete physical placements");
    nb::object rate = field(context, "frame_rate"), origin = field(context, "origin_sync");
    nb::object revision = field(context, "revision");
    if (differ(revision, video_context_revision(config))) refuse(kContextMismatch);
    nb::object declared = config.attr("declared_timeline_rate")();
    if (declared.is_none() || differ(rate, declared)) refuse(kContextMismatch);
    nb::object lane0 = placement.attr("lane0_seconds")(config, placements);
    // The exact origin is converted to a double and must then equal the computed seconds without
    // tolerance. The comparison is made in floating point because a fraction such as 1/10 has no
    // exact double.
    if (pykit::compare(nb::float_(pykit::to_double(pykit::to_mpq(origin))), lane0, Py_NE)) refuse(kContextMismatch);

    nb::dict facts = facts_by_key(context), neutral;
    for (nb::handle span : field(context, "neutral_spans")) neutral[field(span, "key")] = span;
    // The video devices in placement order, each with its clips in order.
    std::vector<std::pair<nb::object, std::vector<nb::object>>> devices;
    nb::list key_list;
    pykit::for_each(placements.attr("items")(), [&](nb::handle item) {
        const auto [device_id, device] = pykit::unpack<2>(item);
        if (!pykit::compare(field(device, "kind"), nb::str("video"), Py_EQ)) return;
        // This reference into the vector stays valid only until the next device is appended. The
        // inner loop appends clips, not devices, so it may use the reference throughout.
        auto& clips = devices.emplace_back(device_id, std::vector<nb::object>()).second;
        pykit::for_each(field(device, "clips"), [&, &device_id = device_id](nb::handle clip) {
            clips.push_back(nb::borrow(clip));
            // The keys follow the placement order of devices and clips, the same order in which
            // validate_placements later compares them.
            key_list.append(pair(device_id, field(clip, "clip_name")));
        });
    });
    nb::object keys = pykit::checked(PyList_AsTuple(key_list.ptr()));
    nb::object key_set = new_set(keys);
    // Two clips of the same name on one device give the same key and are refused here, as the set
    // is then smaller than the tuple. A fact without a clip or a clip without a fact makes the
    // sets differ.
    if (PySet_GET_SIZE(key_set.ptr()) != PyTuple_GET_SIZE(keys.ptr()) ||
        pykit::compare(new_set(facts), key_set, Py_NE))
        refuse("Video facts must cover every physical clip exactly once");
    nb::object plan_keys = new_set(plans_by_clip), neutral_keys = new_set(neutral);
    nb::object both = pykit::checked(PyNumber_And(plan_keys.ptr(), neutral_keys.ptr()));
    nb::object either = pykit::checked(PyNumber_Or(plan_keys.ptr(), neutral_keys.ptr()));
    // The union must equal the clip keys and the intersection must be empty, so each clip has
    // exactly one source of placement. A clip with both a plan and a neutral placement is refused,
    // as is one with neither, and a plan for an unknown clip makes the union too large.
    if (pykit::compare(either, key_set, Py_NE) || PySet_GET_SIZE(both.ptr()) != 0)
        refuse("Every clip requires one plan or an explicit neutral placement");

    nb::list device_spans;
    for (const auto& [device_id, clips] : devices) {
        std::vector<Laid> resolved;
        // Claims start empty for each device, so cameras never take frames from one another; only
        // clips of the same camera compete.
        std::vector<reelmap::Interval> owned;
        for (const nb::object& clip : clips) {
            nb::object key = pair(device_id, field(clip, "clip_name"));
            nb::object fact = get_item(facts, key);
            // The fact is checked before the placement is computed, because the source ranges
            // below count source frames as output frames.
            validate_fact(fact, context);
            if (differ(field(fact, "path"), parsed_path(field(clip, "path")))) refuse(kSourceChanged);
            // The key sets were shown to be disjoint and complete, so a key without a plan has a
            // neutral placement. That single span is wrapped in a tuple so both paths give
            // lay_clip something to iterate.
            nb::object candidates = pykit::contains(plans_by_clip, key)
                                        ? plan_candidates(get_item(plans_by_clip, key), clip, fact, context)
                                        : nb::object(nb::make_tuple(
                                              neutral_candidate(get_item(neutral, key), clip, fact, context)));
            // The calls must follow the placement order: each one adds to owned, and whatever is
            // claimed first stays with the earlier clip.
            lay_clip(candidates, resolved, owned);
        }
        // Pieces were added clip by clip, while a lane must run in output order or
        // check_lane_spans refuses it. A later clip may fill a gap before an earlier clip's span,
        // so sorting is needed even when nothing was cut.
        std::stable_sort(resolved.begin(), resolved.end(),
                         [](const Laid& a, const Laid& b) { return a.out_f0 < b.out_f0; });
        // PyTuple_SET_ITEM takes over one reference per slot, hence the release; afterwards the
        // entries of resolved no longer own their spans.
        nb::object spans = pykit::checked(PyTuple_New(static_cast<Py_ssize_t>(resolved.size())));
        for (std::size_t i = 0; i < resolved.size(); ++i)
            PyTuple_SET_ITEM(spans.ptr(), static_cast<Py_ssize_t>(i), resolved[i].span.release().ptr());
        device_spans.append(pair(device_id, spans));
    }
    // Constructing the view runs view_init, which checks the lanes again, including those that
    // came from a drift plan, and computes the digest.
    nb::object view = st.view(context, pykit::checked(PyList_AsTuple(device_spans.ptr())), keys,
                               nb::make_tuple(rate, origin, revision));
    // Construction knows only the clips and their devices. This last call also compares the lanes
    // with the configured cameras, so a camera missing from the placements is refused before the
    // view is returned.
    view.attr("validate_config")(config);
    return view;
}

// ---- span_wire --------------------------------------------------------------------------------

bool exact_int(nb::handle v) {
    // Subclasses of int, bool among them, do not count, since they may define arithmetic of their
    // own.
    return PyLong_CheckExact(v.ptr());
}

nb::object span_wire(nb::handle span) {
    nb::object f0 = field(span, "out_f0"), f1 = field(span, "out_f1"), in = field(span, "source_in_frame");
    nb::object rate = field(span, "frame_rate");
    nb::object round = global("round_half_even");
    const bool rate_exact = Py_TYPE(rate.ptr()) == state().fraction_type || exact_int(rate);
    // The native computation is taken only when it must agree with the Python expression: the
    // module still holds the rounding function bound at load, and the values are plain integers
    // with a plain int or Fraction as rate.
    if (round.is(state().round_half_even) && exact_int(f0) && exact_int(f1) && exact_int(in) && rate_exact) {
        const mpq_class r = pykit::to_mpq(rate);
        // A rate of zero or below leaves the native path. For a plain zero rate the division
        // further down then raises Python's own ZeroDivisionError.
        if (sgn(r) > 0) {
            const reelmap::Wire w =
                reelmap::span_wire(pykit::to_mpz(f0), pykit::to_mpz(f1), pykit::to_mpz(in), r);
            return nb::make_tuple(pykit::to_pyint(w.start), pykit::to_pyint(w.length), pykit::to_pyint(w.source));
        }
    }
    // Any other rounding function or value: the Python expression, term by term.
    nb::object wire_rate = nb::int_(reelmap::kWireRate);
    // Multiplies before dividing, so the frame reaches the division as a whole number of scaled
    // units. At 30000/1001 frames per second, frame 1 becomes 48000 / (30000/1001) = 1601.6 and
    // rounds to 1602.
    auto sample = [&](nb::handle frame) {
        nb::object scaled = pykit::checked(PyNumber_Multiply(frame.ptr(), wire_rate.ptr()));
        return round(pykit::checked(PyNumber_TrueDivide(scaled.ptr(), rate.ptr())));
    };
    // Both ends are rounded as positions and the length is taken between them, so a span that
    // begins at another's end begins on the very sample where the other stops. At 30000/1001,
    // frame 1 lies on 1602 and frame 2 on 3203, giving 1601; rounding the duration 1601.6 by
    // itself would give 1602 and overlap by one sample.
    nb::object start = sample(f0), end = sample(f1), source = sample(in);
    return nb::make_tuple(start, pykit::checked(PyNumber_Subtract(end.ptr(), start.ptr())), source);
}

}  // namespace

// Registers the view class and the module functions. It must run before build_video_view is
// called, since the builder constructs its result through the class stored in the state here.
void add_view(nb::module_& m) {
    pykit::Record view(
        m, "CanonicalVideoView",
        "Which frames of which physical clip every camera lane shows on the output frame grid.\n\n"
        "The statement is immutable and digest-identified, for one revision of one project.");
    view.field("context", "ReelmapContext")
        .field("device_spans",
               "tuple[tuple[str, tuple[vontra_ko.modules.render.shots.MappedVideoSpan, ...]], ...]")
        .field("physical_keys", "tuple[tuple[str, str], ...]")
        .field("_binding", "tuple[fractions.Fraction, fractions.Fraction, str]", {.repr = false})
        .field("view_hash", "str", {.init = false})
        .post_init([](nb::handle self) { view_init(self); })
        .method("spans_for", &spans_for, "device_id"_a.none(),
                nb::sig("def spans_for(self, device_id: str) -> "
                        "tuple[vontra_ko.modules.render.shots.MappedVideoSpan, "
                        "...]"),
                "The spans of the device's lane, or an empty tuple when it has none.")
        .method(
            "facts_by_key", [](nb::handle self) { return facts_by_key(field(self, "context")); },
            nb::sig("def facts_by_key(self) -> dict[tuple[str, str], VideoClipFacts]"),
            "A new mapping from each physical key to its clip facts.")
        .method("validate_config", &validate_config, "config"_a.none(),
                nb::sig("def validate_config(self, config: vontra_ko.config.ProjectConfig) -> None"),
                "Refuses a view that no longer fits the project configuration.\n\n"
                "It does not fit with another revision, another camera set or another output frame\n"
                "rate.")
        .method(
            "validate_placements", &validate_placements, "placements"_a.none(),
            nb::sig(
                "def validate_placements(self, placements: collections.abc.Mapping[str, object]) -> None"),
            "Refuses a view whose video clips (their order included) or files differ from the placements'.")
        .method("validate_proxies", &validate_proxies, "proxies_by_device"_a.none(),
                nb::sig("def validate_proxies(self, proxies_by_device: collections.abc.Mapping[str, "
                        "collections.abc.Mapping[str, collections.abc.Sequence[object]]]) -> None"),
                "Refuses any offered playback proxy that the view's facts do not declare time-equivalent to "
                "its clip.");
    // The class is frozen: after construction its fields cannot be assigned in the ordinary way,
    // which keeps view_hash in step with the fields it was computed from.
    state().view = view.make({.frozen = true});

    m.def(
        "_validate_fact", [](nb::handle fact, nb::handle context) { validate_fact(fact, context); }, "fact"_a.none(),
        "context"_a.none(), nb::sig("def _validate_fact(fact: VideoClipFacts, context: ReelmapContext) -> None"),
        "Refuses a clip whose rate is not the output rate, or whose timing is not constant, authoritative "
        "and from presentation time zero.");
    // Reads the complete iterable before joining, so it needs a finite input but accepts the
    // ranges in arbitrary order.
    m.def(
        "_union", [](nb::handle intervals) { return interval_list(reelmap::merged(intervals_of(intervals))); },
        "intervals"_a.none(),
        nb::sig("def _union(intervals: collections.abc.Iterable[tuple[int, int]]) -> list[tuple[int, int]]"),
        "The output frame ranges sorted, with overlapping and touching ones merged.");
    // Returns at once with an iterator; the span and the owned ranges are read as pieces are
    // pulled, so changes made to them in between can still take effect.
    m.def("_unowned", &unowned_iterator, "span"_a.none(), "owned"_a.none(),
          nb::sig("def _unowned(span: vontra_ko.modules.render.shots.MappedVideoSpan, owned: "
                  "collections.abc.Iterable[tuple[int, int]]) -> "
                  "collections.abc.Iterator[vontra_ko.modules.render.shots.MappedVideoSpan]"),
          "The pieces of the span outside the owned ranges (sorted and disjoint), one at a time, each a "
          "checked copy with its source frames moved as far as its start.");
    m.def("build_video_view", &build_video_view, "config"_a.none(), "placements"_a.none(), "context"_a.none(),
          "plans_by_clip"_a.none(),
          nb::sig(
              "def build_video_view(config: vontra_ko.config.ProjectConfig, placements: "
              "collections.abc.Mapping[str, object], context: ReelmapContext, plans_by_clip: "
              "collections.abc.Mapping[tuple[str, str], vontra_ko.modules.corvane.creepchart.DriftPlan]) -> "
              "CanonicalVideoView"),
          "Builds the project's canonical video view.\n\n"
          "Every placed video clip is laid once, by its drift plan or its neutral placement,\n"
          "earlier clips of a camera keeping contested frames; checked against the project's\n"
          "revision, output rate, grid origin and cameras.");
    m.def("span_wire", &span_wire, "span"_a.none(),
          nb::sig(
              "def span_wire(span: vontra_ko.modules.render.shots.MappedVideoSpan) -> tuple[int, int, int]"),
          "The span's (start, length, source) on the 48 kHz sample clock.\n\n"
          "Each frame is rounded half to even; the length is the difference of the rounded\n"
          "ends.");
}

}  // namespace reelmap_py
