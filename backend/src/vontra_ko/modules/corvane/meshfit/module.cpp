// vontra_ko.modules.corvane.meshfit: solves the graph of pairwise offsets between clips.
// Nodes are clips, edges measured offsets; every node gets a position within its
// connected component, an agreement count and a status.
//
// The records are real frozen dataclasses. Ids stay Python objects and are indexed
// through Python dicts (equality and hashing as Python sees them); the numeric work runs
// in meshfit_solver on dense indices and doubles, with the GIL released in
// solve_components.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/record_names.h"
#include "pykit/records.h"
#include "pykit/words.h"
#include "solver.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using pykit::as_double;
using pykit::as_list;
using pykit::contains;
using pykit::equal;

void require_str(nb::handle id) {
    if (!PyUnicode_Check(id.ptr())) {
        PyErr_Format(PyExc_TypeError, "node ids must be str, not %.200s", Py_TYPE(id.ptr())->tp_name);
        throw nb::python_error();
    }
}

[[noreturn]] void raise_index_error() {
    pykit::raise(PyExc_IndexError, "list index out of range");
}

// Node ids indexed in order of first appearance; every id must be text.
class NodeIndex : public pykit::KeyIndex {
public:
    int add(nb::handle id) {
        require_str(id);
        return KeyIndex::add(id);
    }
    const nb::object& id(int k) const { return key(k); }
};

// Edges read from the caller's records: ends as node indices (-1 outside the node set),
// lag and weight as doubles, and the identity of each object. The objects stay
// referenced so that the result can hand back the very records.
struct EdgeList {
    std::vector<meshfit::Edge> edges;
    std::vector<nb::object> objects;
};

// With `nodes_only`, edges with an end outside the node set are left out unread.
EdgeList read_edges(nb::handle seq, const NodeIndex& nodes, bool nodes_only = false) {
    EdgeList out;
    std::unordered_map<PyObject*, int> identity;
    for (nb::handle e : as_list(seq)) {
        meshfit::Edge edge;
        edge.a = nodes.find(e.attr("a"));
        edge.b = nodes.find(e.attr("b"));
        const bool inside = edge.a >= 0 && edge.b >= 0;
        if (nodes_only && !inside) continue;
        edge.weight = as_double(e.attr("weight"));
        if (inside) edge.lag = as_double(e.attr("lag"));
        edge.object = identity.emplace(e.ptr(), static_cast<int>(identity.size())).first->second;
        out.edges.push_back(edge);
        out.objects.push_back(nb::borrow(e));
    }
    return out;
}

NodeIndex index_ids(nb::handle ids) {
    NodeIndex index;
    for (nb::handle id : as_list(ids)) index.add(id);
    return index;
}

// statistics.StatisticsError, as the median of an empty group raises it.
[[noreturn]] void raise_empty_group(nb::handle statistics_error) {
    pykit::raise(statistics_error, "no median for empty data");
}

nb::object positions_dict(const meshfit::Positions& pos, const NodeIndex& nodes) {
    nb::dict out;
    for (int k : pos.order) out[nodes.id(k)] = pos.value[k];
    return out;
}

// ---------------------------------------------------------------------------------------
// _UnionFind: a disjoint-set forest over text ids whose `parent` is a plain dict. It keeps
// the exact shapes of its two operations: `find` compresses the whole path onto the root,
// `union` hangs the root of b under the root of a, with no rank.

void uf_init(nb::handle self, nb::handle ids) {
    nb::dict parent;
    for (nb::handle id : as_list(ids)) {
        require_str(id);
        parent[id] = id;
    }
    self.attr("parent") = parent;
}

nb::object uf_find(nb::handle self, nb::handle x) {
    nb::object parent = self.attr("parent");
    nb::object root = nb::borrow(x);
    for (nb::object up = parent[root]; !equal(up, root); up = parent[root]) root = up;
    nb::object cur = nb::borrow(x);
    for (nb::object up = parent[cur]; !equal(up, root); up = parent[cur]) {
        parent[cur] = root;
        cur = up;
    }
    return root;
}

void uf_union(nb::handle self, nb::handle a, nb::handle b) {
    nb::object root_a = uf_find(self, a);
    nb::object root_b = uf_find(self, b);
    if (!equal(root_a, root_b)) self.attr("parent")[root_b] = root_a;
}

// The module's state: what it looks up and interns once at import.
struct State : pykit::RecordNames {
    nb::object statistics_error;  // statistics.StatisticsError
};

const State& state() {
    return pykit::state<State>();
}

nb::list solve_components(nb::handle self, nb::handle nodes, nb::handle edges, nb::handle consensus_tol,
                          nb::handle min_agree, nb::handle max_loop_iters) {
    const State& st = state();
    // Distinct ids in order of first appearance; a repeated id is one node that yields
    // one placement per entry.
    NodeIndex index;
    std::vector<nb::object> entry_ids;
    std::vector<int> entries;
    for (nb::handle n : as_list(nodes)) {
        entry_ids.push_back(n.attr("node_id"));
        entries.push_back(index.add(entry_ids.back()));
    }
    nb::list result;
    if (entries.empty()) return result;
    const Py_ssize_t max_iters = PyNumber_AsSsize_t(max_loop_iters.ptr(), nullptr);
    if (max_iters == -1 && PyErr_Occurred()) throw nb::python_error();

    // Only edges with both ends among the nodes take part.
    const std::vector<meshfit::Edge> valid = read_edges(edges, index, true).edges;
    const double tol = valid.empty() ? 0.0 : as_double(consensus_tol);
    const std::vector<int> labels = meshfit::component_labels(index.size(), valid);
    std::vector<meshfit::NodeResult> solved;
    bool empty_group = false;
    {
        nb::gil_scoped_release unlocked;
        try {
            solved = meshfit::solve_graph(index.size(), valid, labels, tol, max_iters);
        } catch (const meshfit::EmptyGroup&) {
            empty_group = true;
        }
    }
    if (empty_group) raise_empty_group(st.statistics_error);

    nb::object placement = pykit::module_global(self, "Placement");
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const meshfit::NodeResult& r = solved[entries[j]];
        nb::object count = nb::int_(r.count);
        const nb::object& status = pykit::compare(count, min_agree, Py_GE) ? st.auto_accepted
                                   : r.count >= 1                          ? st.pending_review
                                                                           : st.parked;
        result.append(placement(entry_ids[j], labels[entries[j]], r.position, status, count));
    }
    return result;
}

}  // namespace

NB_MODULE(meshfit, m) {
    m.doc() =
        "Clip positions from pairwise offsets.\n\n"
        "components, spanning-tree positions, outlier rejection and agreement counts, one placement with\n"
        "a status per clip.";
    State& s = pykit::make_state<State>();
    pykit::intern_record_names(s);
    s.statistics_error = pykit::import_attr("statistics", "StatisticsError");

    pykit::Record(m, "SolverNode",
                  "One clip of the offset graph: its node id, device, length in seconds and creation "
                  "time (None when it has none).")
        .field("node_id", "str")
        .field("device_id", "str")
        .field("duration_sec", "float")
        .field("creation_time", "float | None", {.default_value = nb::none()})
        .make({.frozen = true});
    pykit::Record(m, "SolverEdge",
                  "One measured offset: position of b minus position of a (lag, seconds), with the "
                  "measurement's weight.")
        .field("a", "str")
        .field("b", "str")
        .field("lag", "float")
        .field("weight", "float")
        .make({.frozen = true});
    pykit::Record(m, "Placement",
                  "One clip's solved placement.\n\n"
                  "Its component, position in seconds within it, status and the number of measurements agreeing "
                  "on\n"
                  "the position.")
        .field("node_id", "str")
        .field("component", "int")
        .field("position_sec", "float | None")
        .field("status", "vontra_ko.modules.corvane.confidence.Status")
        .field("agree_count", "int")
        .make({.frozen = true});

    // SolvedResults: a list that also carries the ids of the clips the solver placed. The
    // attribute lives in the instance dict, so equality ignores it and plain copies of the
    // list (slices, list()) drop it, while copy.copy and pickle keep it.
    nb::handle list_type(reinterpret_cast<PyObject*>(&PyList_Type));
    pykit::ClassBuilder(m, "SolvedResults",
                        "A list of results that also carries solver_origin_ids.\n\n"
                        "solver_origin_ids is the frozenset of ids of the clips the solver placed (not part\n"
                        "of equality; plain copies drop it).")
        .method(
            "__init__",
            [list_type](nb::handle self, nb::handle results, nb::handle origin_ids) {
                list_type.attr("__init__")(self, results);
                // Calling the type hands back an exact frozenset as it is.
                self.attr("solver_origin_ids") =
                    nb::handle(reinterpret_cast<PyObject*>(&PyFrozenSet_Type))(origin_ids);
            },
            "results"_a.none(), "origin_ids"_a.none(),
            nb::sig("def __init__(self, results: collections.abc.Iterable[object], "
                    "origin_ids: collections.abc.Iterable[str]) -> None"))
        .instance_attr("solver_origin_ids", "frozenset[str]")
        .make_class(nb::make_tuple(list_type));

    pykit::ClassBuilder(m, "_UnionFind", "A disjoint-set forest over text ids, with path compression.")
        .method("__init__", &uf_init, "ids"_a.none())
        .method("find", &uf_find, "x"_a.none())
        .method("union", &uf_union, "a"_a.none(), "b"_a.none())
        .make_class(nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));

    m.def(
        "connected_components",
        [](nb::handle nodes, nb::handle edges) {
            NodeIndex index;
            std::vector<int> entries;
            for (nb::handle n : as_list(nodes)) entries.push_back(index.add(n.attr("node_id")));
            std::vector<meshfit::Edge> links;
            for (nb::handle e : as_list(edges)) {
                const int a = index.find(e.attr("a"));
                if (a < 0) continue;
                const int b = index.find(e.attr("b"));
                if (b >= 0) links.push_back({a, b});
            }
            const std::vector<int> labels = meshfit::component_labels(index.size(), links);
            nb::dict out;
            for (int k : entries) out[index.id(k)] = labels[k];
            return out;
        },
        "nodes"_a.none(), "edges"_a.none(),
        nb::sig("def connected_components(nodes: collections.abc.Sequence[SolverNode], "
                "edges: collections.abc.Sequence[SolverEdge]) -> dict[str, int]"),
        "Every node's component index (0, 1, ... in order of first appearance); edges naming an "
        "unknown node are ignored.\n\n"
        "Raises TypeError when a node id is not a str, and AttributeError when a node or edge lacks\n"
        "its fields.");

    m.def(
        "_spanning_tree_positions",
        [](nb::handle comp_nodes, nb::handle comp_edges) {
            const NodeIndex index = index_ids(comp_nodes);
            const EdgeList edges = read_edges(comp_edges, index);
            if (index.size() == 0) raise_index_error();
            const auto pos =
                meshfit::tree_positions(index.size(), edges.edges, meshfit::heaviest_first(edges.edges));
            return positions_dict(pos, index);
        },
        "comp_nodes"_a.none(), "comp_edges"_a.none(),
        nb::sig("def _spanning_tree_positions(comp_nodes: list[str], comp_edges: list[SolverEdge]) "
                "-> dict[str, float]"),
        "Positions of the nodes reached from the first one along the heaviest-first spanning tree.");

    m.def(
        "_agreement",
        [](nb::handle node_id, nb::handle pos, nb::handle incident, nb::handle tol) -> nb::object {
            std::vector<meshfit::Proposal> props;
            for (nb::handle e : as_list(incident)) {
                nb::object a = e.attr("a"), b = e.attr("b");
                if (equal(a, node_id) && contains(pos, b))
                    props.push_back({as_double(nb::object(pos[b])) - as_double(e.attr("lag")),
                                     as_double(e.attr("weight"))});
                else if (equal(b, node_id) && contains(pos, a))
                    props.push_back({as_double(nb::object(pos[a])) + as_double(e.attr("lag")),
                                     as_double(e.attr("weight"))});
            }
            if (props.empty()) return nb::make_tuple(pos.attr("get")(node_id, 0.0), 0);
            try {
                const auto g = meshfit::agree(props, as_double(tol));
                return nb::make_tuple(g.position, g.count);
            } catch (const meshfit::EmptyGroup&) {
                raise_empty_group(state().statistics_error);
            }
        },
        "node_id"_a.none(), "pos"_a.none(), "incident"_a.none(), "tol"_a.none(),
        nb::sig("def _agreement(node_id: str, pos: dict[str, float], incident: list[SolverEdge], tol: float) "
                "-> tuple[float, int]"),
        "A node's final position and agreement count.\n\n"
        "The median and size of the heaviest group of the positions its edges propose (all within tol of\n"
        "one of them).");

    m.def(
        "_reject_outliers",
        [](nb::handle comp_nodes, nb::handle comp_edges, nb::handle tol, nb::handle max_iters) -> nb::object {
            nb::list work = as_list(comp_edges);
            const Py_ssize_t passes = PyNumber_AsSsize_t(max_iters.ptr(), nullptr);
            if (passes == -1 && PyErr_Occurred()) throw nb::python_error();
            if (passes <= 0 || work.size() == 0) return work;
            const NodeIndex index = index_ids(comp_nodes);
            const EdgeList edges = read_edges(work, index);
            if (index.size() == 0) raise_index_error();
            const auto kept = meshfit::reject_outliers(index.size(), edges.edges, as_double(tol), passes);
            nb::list out;
            for (int k : kept) out.append(edges.objects[k]);
            return out;
        },
        "comp_nodes"_a.none(), "comp_edges"_a.none(), "tol"_a.none(), "max_iters"_a.none(),
        nb::sig("def _reject_outliers(comp_nodes: list[str], comp_edges: list[SolverEdge], tol: float, "
                "max_iters: int) -> list[SolverEdge]"),
        "The component's edges without those removed one per pass (the lightest edge whose "
        "residual exceeds tol), at most max_iters passes.");

    nb::handle self = m;
    m.def(
        "solve_components",
        [self](nb::handle nodes, nb::handle edges, nb::handle consensus_tol, nb::handle min_agree,
               nb::handle max_loop_iters) {
            return solve_components(self, nodes, edges, consensus_tol, min_agree, max_loop_iters);
        },
        "nodes"_a.none(), "edges"_a.none(), nb::kw_only(), "consensus_tol"_a.none(), "min_agree"_a.none(),
        "max_loop_iters"_a.none() = 8,
        nb::sig("def solve_components(nodes: collections.abc.Sequence[SolverNode], "
                "edges: collections.abc.Sequence[SolverEdge], *, consensus_tol: float, min_agree: int, "
                "max_loop_iters: int = 8) -> list[Placement]"),
        "One placement per node, in node order.\n\n"
        "Outliers rejected, positions from the spanning tree and the edges' agreement; \"auto_accepted\"\n"
        "from min_agree agreeing edges, \"pending_review\" from one, else \"parked\".\n\n"
        "Raises TypeError when a node id is not a str or max_loop_iters is not an integer, and\n"
        "statistics.StatisticsError when a NaN consensus_tol leaves a node's proposals no agreeing group.");
}
