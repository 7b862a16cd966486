// vontra_ko.modules.corvane.trackbunch: packs placed clips into timeline lanes, rows in
// which no two clips overlap. A clip that overlaps a lane's last clip by no more than
// the seam tolerance joins that lane, moved to start where the last clip ends.
//
// Frames stay the caller's objects, added and compared as Python does (ints stay
// exact, None or text raise TypeError); unmoved items are the very input records.
#include <nanobind/nanobind.h>

#include <vector>

#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::add;
using pykit::compare;

namespace {

struct Lane {
    nb::list items;
    nb::object end;   // start + duration of the last item
    nb::object role;  // channel role of the last item
};

nb::list build_lanes(nb::handle items, nb::handle tolerance, nb::handle sorted_fn, nb::handle by_start,
                     nb::handle replace) {
    nb::list ordered = nb::borrow<nb::list>(sorted_fn(items, "key"_a = by_start));
    std::vector<Lane> lanes;
    for (nb::handle original : ordered) {
        nb::object item = nb::borrow(original);
        nb::object start = item.attr("start_frames");
        nb::object reach = add(start, tolerance);
        nb::object role = item.attr("channel_role");

        // The first free lane whose last item shares the role, else the first free lane.
        Lane* chosen = nullptr;
        Lane* first_free = nullptr;
        for (Lane& lane : lanes) {
            if (!compare(lane.end, reach, Py_LE)) continue;
            if (!first_free) first_free = &lane;
            if (pykit::equal(lane.role, role)) {
                chosen = &lane;
                break;
            }
        }
        if (!chosen) chosen = first_free;
        if (!chosen) {
            lanes.push_back({nb::list(), add(start, item.attr("duration_frames")), role});
            lanes.back().items.append(item);
            continue;
        }
        if (compare(start, chosen->end, Py_LT)) {
            item = replace(item, "start_frames"_a = chosen->end);
            start = item.attr("start_frames");
        }
        chosen->items.append(item);
        chosen->end = add(start, item.attr("duration_frames"));
        chosen->role = role;
    }
    nb::list out;
    for (Lane& lane : lanes) out.append(lane.items);
    return out;
}

}  // namespace

NB_MODULE(trackbunch, m) {
    m.doc() = "Groups placed clips into the session's timeline lanes: rows in which no two clips overlap.";
    m.attr("SEAM_TOLERANCE_FRAMES") = 15;
    pykit::Record(m, "LaneItem",
                  "One clip to lay out in a lane: its key, start and length in frames, and its "
                  "channel role (None: no role).")
        .field("key", "str")
        .field("start_frames", "int")
        .field("duration_frames", "int")
        .field("channel_role", "str | None")
        .make({.frozen = true});

    nb::object sorted_fn = pykit::import_attr("builtins", "sorted");
    nb::object by_start = pykit::import_attr("operator", "attrgetter")("start_frames");
    nb::object replace = pykit::import_attr("dataclasses", "replace");
    m.def(
        "build_lanes",
        [sorted_fn, by_start, replace](nb::handle items, nb::handle seam_tolerance_frames) {
            return build_lanes(items, seam_tolerance_frames, sorted_fn, by_start, replace);
        },
        "items"_a.none(), "seam_tolerance_frames"_a.none() = m.attr("SEAM_TOLERANCE_FRAMES"),
        nb::sig("def build_lanes(items: collections.abc.Sequence[LaneItem], seam_tolerance_frames: int = 15) "
                "-> list[list[LaneItem]]"),
        "The lanes, first opened first, each its items in start order.\n\n"
        "An item joins a free lane (preferring its channel role); overlapping its end by at most\n"
        "seam_tolerance_frames, it moves to start there.");
}
