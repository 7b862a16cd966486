// freeweave, continued: the solver's nodes and the candidate pairs, the readmission of
// rejected weak edges by device consensus, and the result records of a solution.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/sorting.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::checked;
using pykit::compare;

namespace freeweave_py {

namespace {

nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback = nb::none()) {
    return pykit::mapping_get(mapping, key, fallback);
}

// ---- nodes and pairs ------------------------------------------------------------------------

nb::list build_nodes(nb::handle self, nb::handle clip_tasks, nb::handle durations, nb::handle creation_times) {
    // The class is fetched from the module on each call, so a replaced global takes effect at the
    // next call.
    nb::object node = pykit::module_global(self, "SolverNode");
    nb::object zero = nb::float_(0.0);
    nb::list out;
    for (nb::handle task : clip_tasks) {
        // This id is also the lookup key, so durations and creation_times must be keyed by the
        // same device/clip text. A missing creation time stays None, which candidate_pairs later
        // treats as a clip to be paired by length.
        nb::object id = clip_id_of(task);
        out.append(pykit::call_kw(node, nb::make_tuple(),
                                  {{"node_id", id},
                                   {"device_id", attr(task, names().device_id)},
                                   {"duration_sec", get(durations, id, zero)},
                                   {"creation_time", get(creation_times, id)}}));
    }
    return out;
}

// Copies what the choice needs out of the Python nodes, lets the plain C++ function of the same
// name work on numbers, then turns the uids back into id objects.
nb::list candidate_pairs(nb::handle nodes, nb::handle slack_sec, nb::handle top_k, nb::handle anchor_k) {
    const double slack = pykit::as_double(slack_sec);
    // Beyond 64 bits a count saturates: a slice would keep everything or nothing all the same.
    const std::int64_t top = pykit::index_clamped(top_k);
    const std::int64_t anchors = pykit::index_clamped(anchor_k);
    pykit::KeyIndex ids;
    std::vector<freeweave::PairNode> pn;
    for (nb::handle n : nodes) {
        freeweave::PairNode p;
        // A repeated id gets its earlier number, so pn may be longer than ids; rank below is sized
        // by the distinct ids, not by the nodes.
        p.uid = ids.add(attr(n, names().node_id));
        p.duration = pykit::as_double(attr(n, names().duration_sec));
        nb::object ct = attr(n, names().creation_time);
        // None leaves the optional empty, which is different from 0.0, a real creation time.
        if (!ct.is_none()) p.creation = pykit::as_double(ct);
        pn.push_back(p);
    }
    // Code-point order of the ids, as Python sorts texts.
    nb::list unique;
    for (int k = 0; k < ids.size(); ++k) unique.append(ids.key(k));
    pykit::sort_list(unique, nb::none());
    std::vector<int> rank(static_cast<std::size_t>(ids.size()));
    // rank is the inverse of the sorted list. Ids met as "b", "a" have uids 0 and 1; sorted they
    // are "a", "b", so rank[0] is 1 and rank[1] is 0.
    for (std::size_t r = 0; r < unique.size(); ++r) rank[static_cast<std::size_t>(ids.find(unique[r]))] = static_cast<int>(r);

    std::vector<std::pair<int, int>> pairs;
    {
        // Nothing in this scope may touch a Python object: the inputs are already plain numbers,
        // and ids is used again only after the GIL is back. The sort callback is also entered
        // without the GIL.
        nb::gil_scoped_release released;
        pairs = freeweave::candidate_pairs(
            pn, rank, slack, top, anchors,
            [](std::span<const double> keys, bool reverse) { return pykit::sorted_order(keys, reverse); });
    }
    nb::list out;
    for (const auto& [x, y] : pairs) out.append(nb::make_tuple(ids.key(x), ids.key(y)));
    return out;
}

// ---- readmission ------------------------------------------------------------------------------

// One vote for a target: the position it implies, the voter's device and weight, and
// the index of its rejected edge (-1 for an accepted edge).
struct Vote {
    nb::object position;
    nb::object device;
    nb::object weight;
    Py_ssize_t tag;
};

// Solves the placements from the accepted edges alone, then lets reliably placed neighbours vote
// on where each clip at the end of a rejected edge should lie. Accepted and rejected edges both
// carry votes, and confirmed_by_devices decides whether the votes agree. A rejected edge comes
// back only if its own vote lies in the winning consensus.
nb::list readmit_by_device_consensus(nb::handle self, nb::handle nodes, nb::handle edges, nb::handle rejected,
                                     nb::handle consensus_tol, nb::handle min_agree) {
    nb::list rejected_list = pykit::as_list(rejected);
    // With nothing rejected there is nothing to readmit, so the solver is not run.
    if (rejected_list.size() == 0) return nb::list();
    nb::list accepted = pykit::as_list(edges);
    nb::object placements =
        pykit::call_kw(pykit::module_global(self, "solve_components"), nb::make_tuple(nodes, accepted),
                       {{"consensus_tol", nb::borrow(consensus_tol)}, {"min_agree", nb::borrow(min_agree)}});
    nb::dict placement_of;
    for (nb::handle p : placements) placement_of[attr(p, names().node_id)] = p;
    nb::dict device_of;
    for (nb::handle n : nodes) device_of[attr(n, names().node_id)] = attr(n, names().device_id);

    nb::object strong_score = pykit::module_global(self, "STRONG_AUDIO_SCORE");
    // Ids that touch at least one accepted edge with a weight at or above STRONG_AUDIO_SCORE.
    // Rejected edges add nothing here, whatever their weight; anchor() requires membership.
    nb::set strong;
    for (nb::handle e : accepted) {
        if (!compare(attr(e, names().weight), strong_score, Py_GE)) continue;
        strong.add(attr(e, names().a));
        strong.add(attr(e, names().b));
    }

    // The measured list: accepted edges, then rejected ones with their index; each node's
    // incident entries in that order.
    struct Measured {
        nb::object a, b, lag, weight;
        Py_ssize_t tag;
    };
    std::vector<Measured> measured;
    for (nb::handle e : accepted) measured.push_back({attr(e, names().a), attr(e, names().b), attr(e, names().lag), attr(e, names().weight), -1});
    for (std::size_t i = 0; i < rejected_list.size(); ++i) {
        nb::handle e = rejected_list[i];
        measured.push_back(
            {attr(e, names().a), attr(e, names().b), attr(e, names().lag), attr(e, names().weight), static_cast<Py_ssize_t>(i)});
    }
    pykit::KeyIndex incident_keys;
    std::vector<std::vector<std::size_t>> incident;
    // Files edge k under the id. A new id gets the next number, equal to incident.size(), so the
    // vector grows in step with the index. Since k only rises, comparing with the last entry is
    // enough to list an edge from a clip to itself once.
    auto touch = [&](nb::handle id, std::size_t k) {
        const auto g = static_cast<std::size_t>(incident_keys.add(id));
        if (g == incident.size()) incident.emplace_back();
        if (incident[g].empty() || incident[g].back() != k) incident[g].push_back(k);
    };
    for (std::size_t k = 0; k < measured.size(); ++k) {
        touch(measured[k].a, k);
        touch(measured[k].b, k);
    }

    // Anchors and recorder keys, each worked out once.
    nb::dict anchor_memo;
    nb::object auto_accepted = nb::str(pykit::words::auto_accepted);
    // Returns the placement of a clip that may vote, or None. To vote, a clip needs an
    // auto-accepted status, a strong accepted edge and a known position; failing one of them
    // silences all its edges.
    auto anchor = [&](nb::handle id) -> nb::object {
        // None is a valid stored answer meaning "may not vote", so the fallback is a null handle,
        // and is_valid() tells a missing entry from a stored None.
        nb::object memo = get(anchor_memo, id, nb::handle());
        if (memo.is_valid()) return memo;
        nb::object p = get(placement_of, id);
        nb::object found = nb::none();
        if (!p.is_none() && compare(attr(p, names().status), auto_accepted, Py_EQ) && strong.contains(id) &&
            !attr(p, names().position_sec).is_none())
            found = p;
        anchor_memo[id] = found;
        return found;
    };
    nb::object recorder_of = pykit::module_global(self, "recorder_of");
    nb::dict recorder_memo;
    // Caches recorder_of per device, since the same devices come up again for many edges and the
    // call goes through Python.
    auto recorder = [&](nb::handle device) -> nb::object {
        nb::object memo = get(recorder_memo, device, nb::handle());
        if (memo.is_valid()) return memo;
        nb::object key = recorder_of(device);
        recorder_memo[device] = key;
        return key;
    };

    nb::list targets;
    {
        nb::set seen;
        for (const Measured& m : measured) {
            // Only ends of rejected edges become targets, as no other clip could bring an edge
            // back. Ends without a node are left out, because the device lookup for a target would
            // raise KeyError.
            if (m.tag < 0) continue;
            for (const nb::object* end : {&m.a, &m.b})
                if (device_of.contains(*end) && !seen.contains(*end)) {
                    seen.add(*end);
                    targets.append(*end);
                }
        }
        pykit::sort_list(targets, nb::none());
    }

    nb::object confirmed_by_devices = pykit::module_global(self, "confirmed_by_devices");
    // An edge can be confirmed from either of its ends. The set keeps its index once and iterates
    // in ascending order, which gives the result the order of the rejected list.
    std::set<Py_ssize_t> readmitted;
    for (nb::handle target : targets) {
        nb::object own_device = item(device_of, target);
        nb::object own = recorder(own_device);
        // Votes per component of the voting anchor; components tried in ascending id.
        std::vector<std::pair<nb::object, std::vector<Vote>>> by_component;
        // Maps a component to its index in by_component, so votes are pooled only with those whose
        // anchors share the component.
        nb::dict component_slot;
        const int g = incident_keys.find(target);
        if (g < 0) continue;
        for (std::size_t idx : incident[static_cast<std::size_t>(g)]) {
            const Measured& m = measured[idx];
            // The side on which the target stands decides which end votes and the sign of the lag
            // below.
            const bool is_a = compare(m.a, target, Py_EQ);
            if (!is_a && !compare(m.b, target, Py_EQ)) continue;
            nb::object other = is_a ? m.b : m.a;
            nb::object p = anchor(other);
            if (p.is_none()) continue;
            nb::object other_device = item(device_of, other);
            // A clip on the target's own recorder has no vote. An edge from a clip to itself ends
            // here too, because both recorders are the same.
            if (compare(recorder(other_device), own, Py_EQ)) continue;
            nb::object position = attr(p, names().position_sec);
            // The lag is b's position minus a's. With lag 5, an anchor a at 10 puts the target b
            // at 15, and an anchor b at 15 puts the target a at 10. Python arithmetic is used, so
            // the operands may be any number type that supports it.
            nb::object implied = is_a ? checked(PyNumber_Subtract(position.ptr(), m.lag.ptr()))
                                      : checked(PyNumber_Add(position.ptr(), m.lag.ptr()));
            nb::object component = attr(p, names().component);
            nb::object slot = get(component_slot, component, nb::handle());
            if (!slot.is_valid()) {
                slot = nb::int_(by_component.size());
                component_slot[component] = slot;
                by_component.emplace_back(component, std::vector<Vote>{});
            }
            by_component[nb::cast<std::size_t>(slot)].second.push_back({implied, other_device, m.weight, m.tag});
        }
        if (by_component.empty()) continue;
        nb::list components;
        for (const auto& [c, votes] : by_component) components.append(c);
        pykit::sort_list(components, nb::none());

        nb::object best = nb::none();
        nb::object best_key;
        std::size_t best_slot = 0;
        for (nb::handle c : components) {
            const std::size_t slot = nb::cast<std::size_t>(component_slot[c]);
            nb::list triples;
            for (const Vote& v : by_component[slot].second) triples.append(nb::make_tuple(v.position, v.device, v.weight));
            // Each triple is position, device and weight, in that order. None means that this
            // component's votes reach no consensus.
            nb::object result = confirmed_by_devices(triples, own_device);
            if (result.is_none()) continue;
            // Tuples compare the number of recorders first and the weight second, so 3 recorders
            // with weight 1.0 beat 2 with weight 9.0.
            nb::object key =
                nb::make_tuple(nb::int_(PyObject_Size(attr(result, "recorders").ptr())), attr(result, names().weight));
            // PyObject_Size reports failure as -1 with a Python exception set, which must be
            // raised before the key is compared.
            if (PyErr_Occurred()) throw nb::python_error();
            // The strict comparison keeps the earlier result on a tie, and since components are
            // sorted, that is the lowest one.
            if (best.is_none() || compare(key, best_key, Py_GT)) {
                best = result;
                best_key = key;
                best_slot = slot;
            }
        }
        if (best.is_none()) continue;
        nb::object includes = attr(best, "includes");
        // Only votes of the winning component are tested. Accepted edges carry tag -1 and are
        // passed over, as they need no readmission; a rejected edge whose position falls outside
        // the consensus stays rejected.
        for (const Vote& v : by_component[best_slot].second)
            if (v.tag >= 0 && pykit::truthy(includes(v.position))) readmitted.insert(v.tag);
    }
    nb::list out;
    for (Py_ssize_t i : readmitted) out.append(rejected_list[static_cast<std::size_t>(i)]);
    return out;
}

// ---- result records ---------------------------------------------------------------------------

// bool(x > y), floats compared directly.
bool greater(nb::handle x, nb::handle y) {
    // The shortcut takes exact floats only, since a subclass may define its own comparison;
    // everything else goes through Python. A NaN on either side gives false here.
    if (PyFloat_CheckExact(x.ptr()) && PyFloat_CheckExact(y.ptr()))
        return PyFloat_AS_DOUBLE(x.ptr()) > PyFloat_AS_DOUBLE(y.ptr());
    return compare(x, y, Py_GT);
}

nb::dict best_edge_scores(nb::handle nodes, nb::handle edges) {
    const Names& N = names();
    nb::dict best;
    nb::object zero = nb::float_(0.0);
    // Starting each node at 0.0 gives clips without edges an entry, and a negative weight never
    // replaces it.
    for (nb::handle n : nodes) best[attr(n, N.node_id)] = zero;
    for (nb::handle e : edges) {
        nb::object weight = attr(e, N.weight);
        // The loop runs over the attribute names a and b, so one edge can raise the score of both
        // its clips. Weights 0.4 and then 0.9 leave 0.9, in either order.
        for (nb::handle end : {N.a, N.b}) {
            nb::object id = attr(e, end);
            if (greater(weight, get(best, id, zero)))
                if (PyDict_SetItem(best.ptr(), id.ptr(), weight.ptr()) < 0) throw nb::python_error();
        }
    }
    return best;
}

nb::list emit_results(nb::handle self, nb::handle nodes, nb::handle placements, nb::handle global_pos,
                      nb::handle clip_tasks_by_id, nb::handle durations, nb::handle frame_rate,
                      nb::handle edge_best_score) {
    const Names& N = names();
    nb::dict placement_of;
    for (nb::handle p : placements) placement_of[attr(p, N.node_id)] = p;
    nb::object result = pykit::module_global(self, "CorvaneResult");
    nb::object bucket_from_score = pykit::module_global(self, "bucket_from_score");
    nb::object round = pykit::import_attr("builtins", "round");
    nb::object zero = nb::float_(0.0);
    nb::object no_frames = nb::int_(0);
    nb::list out;
    for (nb::handle n : nodes) {
        nb::object id = attr(n, N.node_id);
        // Looked up before the position is known, so even a clip that ends up parked needs a
        // placement and a clip task; a missing one raises KeyError.
        nb::object placement = item(placement_of, id);
        nb::object task = item(clip_tasks_by_id, id);
        nb::object score = get(edge_best_score, id, zero);
        nb::object bucket = bucket_from_score(score);
        nb::object pos = get(global_pos, id);
        nb::object device = attr(n, N.device_id);
        nb::object name = attr(task, N.clip_name);
        // Without a fallback an unknown duration is recorded as None, unlike in build_nodes, which
        // uses 0.0.
        nb::object duration = get(durations, id);
        nb::object creation = attr(n, N.creation_time);
        // An id missing from global_pos and one stored with None are treated alike. The zero
        // offsets of a parked record are fillers, so its status, not its offset, tells it from a
        // clip placed at 0.0. Score and bucket are still reported.
        if (pos.is_none()) {
            out.append(call_with(result, {{N.clip_id, id},
                                          {N.device_id, device},
                                          {N.clip_name, name},
                                          {N.offset_frames, no_frames},
                                          {N.offset_seconds, zero},
                                          {N.standard_score, score},
                                          {N.confidence_bucket, bucket},
                                          {N.status, N.parked},
                                          {N.duration_seconds, duration},
                                          {N.recovered_via, N.parked},
                                          {N.gate_status, N.parked},
                                          {N.creation_time, creation}}));
            continue;
        }
        // Python's round sends halves to the even number: 0.5 s at 25 frames per second is 12.5
        // and becomes 12, where std::round would give 13.
        nb::object frames = round(checked(PyNumber_Multiply(pos.ptr(), frame_rate.ptr())));
        // The status is the solver's own, taken from the placement. Unlike the parked record, this
        // one passes no gate_status.
        out.append(call_with(result, {{N.clip_id, id},
                                      {N.device_id, device},
                                      {N.clip_name, name},
                                      {N.offset_frames, frames},
                                      {N.offset_seconds, pos},
                                      {N.standard_score, score},
                                      {N.confidence_bucket, bucket},
                                      {N.status, attr(placement, N.status)},
                                      {N.duration_seconds, duration},
                                      {N.recovered_via, N.pairwise},
                                      {N.creation_time, creation}}));
    }
    return out;
}

}  // namespace

void add_graph(nb::module_& m) {
    // A borrowed handle, copied into the lambdas without a reference of its own, so the module
    // must outlive the calls. Only functions that read module globals need it; the others are
    // bound directly.
    nb::handle self = m;
    m.def(
        "build_nodes",
        [self](nb::handle clip_tasks, nb::handle durations, nb::handle creation_times) {
            return build_nodes(self, clip_tasks, durations, creation_times);
        },
        "clip_tasks"_a.none(), "durations"_a.none(), "creation_times"_a.none(),
        nb::sig("def build_nodes(clip_tasks: collections.abc.Iterable[typing.Any], durations: "
                "collections.abc.Mapping[str, float], creation_times: collections.abc.Mapping[str, float | None]) "
                "-> list[vontra_ko.modules.corvane.meshfit.SolverNode]"),
        "One solver node per clip task, in order: id device/clip name, its duration (0.0 when\n"
        "unknown) and creation time (None when unknown).\n\n"
        "Raises AttributeError when a clip task lacks its device or clip name.");
    m.def("_interval_gap", &freeweave::interval_gap, "a0"_a, "a1"_a, "b0"_a, "b1"_a,
          nb::sig("def _interval_gap(a0: float, a1: float, b0: float, b1: float) -> float"),
          "The gap between intervals [a0, a1] and [b0, b1]; 0.0 when they overlap or touch.");
    // none() lets nanobind hand a None argument to the function, so the conversions in its body
    // decide which error is raised.
    m.def("candidate_pairs", &candidate_pairs, "nodes"_a.none(), "slack_sec"_a.none(), "top_k"_a.none(),
          "anchor_k"_a.none() = nb::int_(6),
          nb::sig("def candidate_pairs(nodes: collections.abc.Sequence[vontra_ko.modules.corvane.meshfit.SolverNode], "
                  "slack_sec: float, top_k: int, anchor_k: int = 6) -> list[tuple[str, str]]"),
          "The clip pairs to measure, sorted, each (lower id, higher id) once: every clip with the\n"
          "anchor_k longest, a clip with a creation time with its top_k nearest-starting clips within\n"
          "slack_sec, a clip without one with the longest clips until top_k pairs hold it.\n\n"
          "Raises AttributeError when a node is not a solver node, and TypeError when slack_sec is not\n"
          "a number or top_k or anchor_k is not an integer.");
    m.def(
        "readmit_by_device_consensus",
        [self](nb::handle nodes, nb::handle edges, nb::handle rejected, nb::handle consensus_tol,
               nb::handle min_agree) {
            return readmit_by_device_consensus(self, nodes, edges, rejected, consensus_tol, min_agree);
        },
        "nodes"_a.none(), "edges"_a.none(), "rejected"_a.none(), nb::kw_only(), "consensus_tol"_a.none(),
        "min_agree"_a.none(),
        nb::sig("def readmit_by_device_consensus(nodes: list[vontra_ko.modules.corvane.meshfit.SolverNode], "
                "edges: list[vontra_ko.modules.corvane.meshfit.SolverEdge], rejected: "
                "list[vontra_ko.modules.corvane.meshfit.SolverEdge], *, consensus_tol: float, min_agree: int) -> "
                "list[vontra_ko.modules.corvane.meshfit.SolverEdge]"),
        "The rejected edges whose implied position of a clip lies inside a consensus of other\n"
        "recorders' reliably placed clips, in rejected order; the inputs are not changed.\n\n"
        "Raises AttributeError when a node or edge lacks its fields.");
    m.def("_best_edge_scores", &best_edge_scores, "nodes"_a.none(), "edges"_a.none(),
          nb::sig("def _best_edge_scores(nodes: collections.abc.Iterable[vontra_ko.modules.corvane.meshfit.SolverNode], "
                  "edges: collections.abc.Iterable[vontra_ko.modules.corvane.meshfit.SolverEdge]) -> dict[str, float]"),
          "Each clip's largest edge weight, from 0.0.");
    // The dict from _best_edge_scores fits edge_best_score, as both use node ids; an id missing
    // from it scores 0.0.
    m.def(
        "emit_results",
        [self](nb::handle nodes, nb::handle placements, nb::handle global_pos, nb::handle clip_tasks_by_id,
               nb::handle durations, nb::handle frame_rate, nb::handle edge_best_score) {
            return emit_results(self, nodes, placements, global_pos, clip_tasks_by_id, durations, frame_rate,
                                edge_best_score);
        },
        "nodes"_a.none(), "placements"_a.none(), "global_pos"_a.none(), "clip_tasks_by_id"_a.none(),
        "durations"_a.none(), "frame_rate"_a.none(), "edge_best_score"_a.none(),
        nb::sig("def emit_results(nodes: list[vontra_ko.modules.corvane.meshfit.SolverNode], placements: "
                "list[vontra_ko.modules.corvane.meshfit.Placement], global_pos: collections.abc.Mapping[str, float | "
                "None], clip_tasks_by_id: collections.abc.Mapping[str, typing.Any], durations: "
                "collections.abc.Mapping[str, float], frame_rate: float, edge_best_score: "
                "collections.abc.Mapping[str, float]) -> list[vontra_ko.config.CorvaneResult]"),
        "One result record per node, in node order: placed at its global position (\"pairwise\"), or\n"
        "\"parked\" without one; score and bucket from its best edge.\n\n"
        "Raises KeyError when a node has no placement or no clip task under its id.");
}

}  // namespace freeweave_py
