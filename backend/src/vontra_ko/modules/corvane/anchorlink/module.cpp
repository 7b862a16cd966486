// vontra_ko.modules.corvane.anchorlink: puts the solver's separate components on one
// timeline through the creation times that the devices stamp on their clips.
//
// The lookup tables are built as the Python dicts they are (a repeated id keeps its first
// position and its last value); the bridging itself runs in bridge.cpp on dense
// indices and doubles.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bridge.h"
#include "pykit/module.h"
#include "pykit/pyops.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::as_double;
using pykit::as_list;
using pykit::contains;
using pykit::KeyIndex;

namespace {

// _within: the position of a placement inside its own component, 0.0 when absent.
nb::object within(nb::handle pl) {
    nb::object pos = pl.attr("position_sec");
    return pos.is_none() ? nb::float_(0.0) : pos;
}

std::optional<double> creation_time(nb::handle node) {
    nb::object ct = node.attr("creation_time");
    if (ct.is_none()) return std::nullopt;
    return as_double(ct);
}

// PyLong_AsLongLong returns -1 both for the number -1 and for a failure, so only a pending Python
// error tells them apart.
std::int64_t as_int64(nb::handle x) {
    const long long v = PyLong_AsLongLong(x.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Turns the records into the index tables that anchorlink::bridge works on, and its result back
// into a dict keyed by the original ids. The dicts settle identity and order first; after that a
// node is known by its position in node_by_id and a placement id by its position in pl_by_id.
nb::object bridge_components(nb::handle placements, nb::handle nodes) {
    nb::dict node_by_id, pl_by_id, comps;
    for (nb::handle n : as_list(nodes)) node_by_id[n.attr("node_id")] = n;
    for (nb::handle p : as_list(placements)) {
        nb::object id = p.attr("node_id");
        // Only the last record of an id survives here, while the component lists below gain an
        // entry for each record. An id placed twice in one component therefore stands twice in
        // that component's list.
        pl_by_id[id] = p;
        nb::object members = comps.attr("setdefault")(p.attr("component"), nb::list());
        nb::borrow<nb::list>(members).append(id);
    }
    // The bridge needs at least one component, so a call without placements ends here with an
    // empty dict.
    if (comps.size() == 0) return nb::dict();
    // Every placed id needs its node; the first one without fails, in component order.
    for (auto [comp, ids] : comps)
        for (nb::handle id : nb::borrow<nb::list>(ids))
            if (!contains(node_by_id, id)) {
                // The KeyError carries the id itself, as a failed dict lookup in Python does. Once
                // this loop has passed, node_index.find below has a node for each placed id.
                PyErr_SetObject(PyExc_KeyError, id.ptr());
                throw nb::python_error();
            }

    KeyIndex node_index, id_index, devices;
    std::vector<anchorlink::Node> node_table;
    for (auto [id, node] : node_by_id) {
        node_index.add(id);
        // The index and the table grow together and the dict's keys are distinct, so an id's
        // number is also its row in node_table. The -1 stands until the next loop finds a
        // placement.
        node_table.push_back({devices.add(node.attr("device_id")), creation_time(node), -1});
    }
    std::vector<anchorlink::Placed> id_table;
    for (auto [id, pl] : pl_by_id) {
        const int k = id_index.add(id);
        const int node = node_index.find(id);
        // Links the two tables both ways. Nodes that no placement names keep -1, and the bridge
        // does not consider them as anchors.
        node_table[node].id = k;
        id_table.push_back({node, as_int64(pl.attr("component")), as_double(within(pl))});
    }
    std::vector<anchorlink::Component> comp_table;
    for (auto [comp, ids] : comps) {
        anchorlink::Component c{as_int64(comp), {}};
        for (nb::handle id : nb::borrow<nb::list>(ids)) c.ids.push_back(id_index.find(id));
        comp_table.push_back(std::move(c));
    }

    const anchorlink::Timeline timeline = anchorlink::bridge(node_table, id_table, comp_table);
    nb::dict out;
    // Keys come out in the order the bridge entered them: the reference component, then the others
    // as they were bridged, then the unreached ones, whose ids stay in the dict with None.
    for (int k : timeline.order) {
        const auto& pos = timeline.position[k];
        out[id_index.key(k)] = pos ? nb::object(nb::float_(*pos)) : nb::none();
    }
    return out;
}

// The single-component step for Python callers, fed from their own dicts. The component's clips
// are read first because they number the devices; the walk over all nodes then uses those numbers
// to pick the anchors.
nb::object bridge_shift(nb::handle comp_ids, nb::handle placed, nb::handle pl_by_id, nb::handle node_by_id,
                        nb::handle global_pos) {
    KeyIndex devices;
    std::vector<anchorlink::Clip> clips;
    for (nb::handle id : as_list(comp_ids)) {
        nb::object node = node_by_id[id];
        const std::optional<double> ct = creation_time(node);
        if (!ct) continue;
        clips.push_back(
            {devices.add(node.attr("device_id")), *ct, as_double(within(nb::object(pl_by_id[id])))});
    }
    std::vector<anchorlink::Anchor> anchors;
    nb::object items = node_by_id.attr("items")();
    for (nb::handle item : as_list(items)) {
        nb::object id = item[0], node = item[1];
        if (!contains(pl_by_id, id)) continue;
        // Looks the device up without adding it: a negative number means that no clip of the
        // component comes from this device, so its nodes could not help.
        const int device = devices.find(node.attr("device_id"));
        if (device < 0) continue;
        const std::optional<double> ct = creation_time(node);
        if (!ct || !contains(placed, nb::object(pl_by_id[id]).attr("component"))) continue;
        // A missing id and one stored with None both come back as None, and neither has a position
        // to anchor on.
        nb::object global = global_pos.attr("get")(id);
        if (global.is_none()) continue;
        anchors.push_back({device, *ct, as_double(global)});
    }
    // With no clips or no matching anchors the lists are simply empty, and the core answers with
    // no shift, which becomes None.
    const std::optional<double> shift = anchorlink::bridge_shift(clips, anchors);
    return shift ? nb::object(nb::float_(*shift)) : nb::none();
}

}  // namespace

NB_MODULE(anchorlink, m) {
    m.doc() =
        "Separately solved components on one timeline.\n\n"
        "The solver's components are put on one timeline through the creation times that devices\n"
        "stamp on their clips.";
    m.attr("statistics") = nb::module_::import_("statistics");
    pykit::bind_names(m, "vontra_ko.modules.corvane.meshfit", {"Placement", "SolverNode"});

    m.def("_within", &within, "pl"_a.none(),
          nb::sig("def _within(pl: vontra_ko.modules.corvane.meshfit.Placement) -> float"),
          "A placement's position inside its component (0.0 when it has none).");
    // The keyword agree_tol_sec has no default, so callers must pass it; the lambda drops it
    // before the call.
    m.def(
        "bridge_components",
        [](nb::handle placements, nb::handle nodes, nb::handle /*agree_tol_sec*/) {
            return bridge_components(placements, nodes);
        },
        "placements"_a.none(), "nodes"_a.none(), nb::kw_only(), "agree_tol_sec"_a.none(),
        nb::sig("def bridge_components("
                "placements: collections.abc.Sequence[vontra_ko.modules.corvane.meshfit.Placement], "
                "nodes: collections.abc.Sequence[vontra_ko.modules.corvane.meshfit.SolverNode], *, "
                "agree_tol_sec: float) -> dict[str, float | "
                "None]"),
        "Every placed clip's position on one timeline (earliest at 0.0).\n\n"
        "The component with the earliest creation time stays, others move by the clocks of devices they\n"
        "share with it; None for clips of a component that shares no device. agree_tol_sec has no effect.");
    m.def("_bridge_shift", &bridge_shift, "comp_ids"_a.none(), "placed"_a.none(), "pl_by_id"_a.none(),
          "node_by_id"_a.none(), "global_pos"_a.none(),
          nb::sig("def _bridge_shift(comp_ids: list[str], placed: set[int], "
                  "pl_by_id: dict[str, vontra_ko.modules.corvane.meshfit.Placement], "
                  "node_by_id: dict[str, vontra_ko.modules.corvane.meshfit.SolverNode], "
                  "global_pos: dict[str, float | None]) -> float | None"),
          "The shift that carries one component onto the timeline through the device clocks of its "
          "placed neighbours, or None when no device of it has an anchor there.");
}
