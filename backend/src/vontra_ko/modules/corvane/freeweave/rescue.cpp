// freeweave, continued: the timecode park rescue. On a device whose timecode runs free
// along the real clock, timecode epoch and timeline position differ by the same bias for
// every clip; measured on the device's confident clips (and pooled over devices whose
// biases agree), it places the device's parked and failed clips at epoch + bias, unless
// that would overlap a confident clip of the same device by more than the tolerance.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::checked;
using pykit::compare;

namespace freeweave_py {

// Groups the record objects under their device_id. Devices come out in the order of their first
// record, and each list keeps the order of results. The lists refer to the records themselves, not
// to copies, so a caller that sets an attribute through the grouping changes the record in
// results.
nb::dict records_by_device(nb::handle results) {
    nb::dict by_device;
    for (nb::handle r : results) {
        nb::object dev = attr(r, "device_id");
        nb::object list = pykit::mapping_get(by_device, dev, nb::handle());
        if (!list.is_valid()) {
            list = nb::list();
            by_device[dev] = list;
        }
        nb::borrow<nb::list>(list).append(r);
    }
    return by_device;
}

namespace {

// max(0.0, min(a1, b1) - max(a0, b0)), with Python's max and min (the first argument
// kept on a tie or NaN).
double overlap_sec(double a0, double a1, double b0, double b1) {
    // For [0, 10] and [8, 15], hi is 8 and lo is 10, which gives 2.0; for [0, 5] and [8, 15] the
    // difference is -3 and the result 0.0. A NaN difference fails the last test too and ends as
    // 0.0.
    const double hi = b0 > a0 ? b0 : a0;
    const double lo = b1 < a1 ? b1 : a1;
    const double d = lo - hi;
    return d > 0.0 ? d : 0.0;
}

// None and zero both count as having no length. park_rescue uses this to pick its obstacles, since
// a clip that covers no stretch of the timeline cannot overlap anything.
bool has_length(nb::handle duration) {
    return !duration.is_none() && compare(duration, nb::int_(0), Py_NE);
}

// A clip's epoch of `epochs`, or None when it has none (no entry, or one holding None).
nb::object epoch_of(nb::handle epochs, nb::handle clip_id) {
    return pykit::mapping_get(epochs, clip_id);
}

// The list of (key, value) tuples is a new object that a range-for keeps alive to its end. Handles
// taken from an entry with PyTuple_GET_ITEM are borrowed and hold good for the loop body.
nb::object items_of(nb::handle mapping) {
    return checked(PyMapping_Items(mapping.ptr()));
}

// Works in three steps: measure a bias per device, turn the biases into a plan of (shift, tier,
// bucket) per device, then place the clips of the planned devices. Records are changed in place,
// and a clip that does not qualify is left as it was.
void park_rescue(nb::handle self, nb::handle results, nb::handle dev_modes, nb::handle frame_rate) {
    nb::object confident = pykit::module_global(self, "_CLOCKMARK_CONFIDENT");
    nb::object rescuable = pykit::module_global(self, "_CLOCKMARK_RESCUABLE");
    nb::str free_run("free_run"), single("single");

    nb::dict by_device = records_by_device(results);
    // A device named in dev_modes may have no record in results; it gets an empty list, and the
    // loops over its records do nothing.
    auto records_of = [&](nb::handle dev) -> nb::object {
        return pykit::mapping_get(by_device, dev, nb::list());
    };

    // Anchors and biases of the devices whose timecode may be trusted.
    nb::object anchors_type = pykit::module_global(self, "DeviceClockmarkAnchors");
    nb::dict devices, bias;
    for (nb::handle entry : items_of(dev_modes)) {
        nb::object dev = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        nb::object mode = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
        nb::object name = attr(mode, "mode");
        // Both modes yield anchors, but they are not equal later on: a "single" device can enter
        // the plan only through a cluster, because the pass over lone devices asks for "free_run".
        if (!compare(name, free_run, Py_EQ) && !compare(name, single, Py_EQ)) continue;
        nb::object epochs = attr(mode, "clockmark_epoch_by_clip");
        nb::list anchors, offsets;
        for (nb::handle r : records_of(dev)) {
            if (!pykit::contains(confident, attr(r, "status"))) continue;
            nb::object epoch = epoch_of(epochs, attr(r, "clip_id"));
            if (epoch.is_none()) continue;
            nb::object position = attr(r, pykit::fields::offset_seconds);
            anchors.append(nb::make_tuple(epoch, position));
            // The bias is position minus epoch. A confident clip at 12.0 with epoch 1000.0 gives
            // -988.0, so a parked clip of that device with epoch 1030.0 would be placed at 42.0.
            offsets.append(checked(PyNumber_Subtract(position.ptr(), epoch.ptr())));
        }
        // A trusted device is handed to the clustering even when it has no anchors, but it gets a
        // bias only with at least one, as an empty list has no median. That is why bias is tested
        // with contains() before it is read below.
        devices[dev] = pykit::call_kw(anchors_type, nb::make_tuple(), {{"mode", name}, {"anchors", anchors}});
        if (anchors.size() > 0) bias[dev] = pykit::statistics_median(offsets);
    }

    // The plan: cluster members first, at the median of their biases, then lone devices
    // that run free, at their own.
    nb::dict plan;
    nb::object sorted = pykit::import_attr("builtins", "sorted");
    nb::object clusters = pykit::module_global(self, "compute_clockmark_clusters")(devices, frame_rate);
    for (nb::handle cluster : clusters) {
        // Sorting fixes the order of the members in the trace and in the plan, whatever order the
        // cluster itself iterates in.
        nb::object members = sorted(cluster);
        nb::list biases;
        // A member without a bias of its own adds nothing to the median but is still planned
        // below, so a device with no confident clip can be rescued through its cluster. A cluster
        // in which no member has a bias is dropped.
        for (nb::handle dev : members)
            if (bias.contains(dev)) biases.append(bias[dev]);
        if (biases.size() == 0) continue;
        nb::object shared = pykit::statistics_median(biases);
        // The spread is only traced and does not limit the rescue. Biases of -988.0, -987.9 and
        // -987.8 share the median -987.9, with a spread of about 0.2.
        nb::object spread = checked(PyNumber_Subtract(pykit::import_attr("builtins", "max")(biases).ptr(),
                                                      pykit::import_attr("builtins", "min")(biases).ptr()));
        pykit::emit(self, "info", "corvane.clockmark.cluster",
                    {{"members", members}, {"bias_spread", spread}});
        for (nb::handle dev : members) plan[dev] = nb::make_tuple(shared, "cluster", "medium");
    }
    for (nb::handle entry : items_of(dev_modes)) {
        nb::handle dev = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::handle mode = PyTuple_GET_ITEM(entry.ptr(), 1);
        // A plan made from a cluster takes precedence over the device's own bias, so this pass
        // must come after the one over the clusters.
        if (plan.contains(dev) || !compare(attr(mode, "mode"), free_run, Py_EQ) || !bias.contains(dev))
            continue;
        plan[dev] = nb::make_tuple(bias[dev], "intra", "low");
    }

    nb::object tolerance = pykit::module_global(self, "CLOCKMARK_RESCUE_OVERLAP_TOLERANCE_SEC");
    nb::object fallback = pykit::module_global(self, "_CLOCKMARK_RESCUE_FALLBACK_DUR_SEC");
    nb::object round = pykit::import_attr("builtins", "round");
    for (nb::handle entry : items_of(plan)) {
        nb::handle dev = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::handle step = PyTuple_GET_ITEM(entry.ptr(), 1);
        nb::object shift = nb::borrow(PyTuple_GET_ITEM(step.ptr(), 0));
        nb::object tier = nb::borrow(PyTuple_GET_ITEM(step.ptr(), 1));
        nb::object bucket = nb::borrow(PyTuple_GET_ITEM(step.ptr(), 2));
        nb::object epochs = attr(item(dev_modes, dev), "clockmark_epoch_by_clip");
        nb::object records = records_of(dev);
        nb::list obstacles;
        // The obstacles are collected before the device's first clip is placed, and rescued clips
        // are not added to them. Only confident clips with a length can therefore block a rescue.
        for (nb::handle r : records)
            if (pykit::contains(confident, attr(r, "status")) &&
                has_length(attr(r, pykit::fields::duration_seconds)))
                obstacles.append(r);
        for (nb::handle r : records) {
            if (!pykit::contains(rescuable, attr(r, "status"))) continue;
            nb::object clip_id = attr(r, "clip_id");
            nb::object epoch = epoch_of(epochs, clip_id);
            if (epoch.is_none()) continue;
            nb::object start = checked(PyNumber_Add(epoch.ptr(), shift.ptr()));
            nb::object duration = attr(r, pykit::fields::duration_seconds);
            // The fallback length stands in for a missing or zero duration in the overlap test
            // alone; it is not written to the record.
            nb::object length = pykit::truthy(duration) ? duration : fallback;
            nb::object end = checked(PyNumber_Add(start.ptr(), length.ptr()));
            nb::object conflict;
            for (nb::handle o : obstacles) {
                nb::object o0 = attr(o, pykit::fields::offset_seconds);
                nb::object o1 =
                    checked(PyNumber_Add(o0.ptr(), attr(o, pykit::fields::duration_seconds).ptr()));
                const double shared = overlap_sec(pykit::as_double(start), pykit::as_double(end),
                                                  pykit::as_double(o0), pykit::as_double(o1));
                // The comparison is strict, so an overlap exactly as long as the tolerance is
                // still accepted. The first obstacle beyond it ends the search and is the one
                // named in the trace.
                if (compare(nb::float_(shared), tolerance, Py_GT)) {
                    conflict = nb::borrow(o);
                    break;
                }
            }
            if (conflict.is_valid()) {
                pykit::emit(self, "warning", "corvane.clockmark.rescue_skipped",
                            {{"clip_id", clip_id},
                             {"reason", "overlap"},
                             {"conflict_clip_id", attr(conflict, "clip_id")}});
                continue;
            }
            // Python's round gives an int and sends ties to the even number: 42.0 s at 25 frames
            // per second is frame 1050, while 0.5 s is 12.5 and becomes 12. std::round would give
            // 13 there.
            nb::object frames = round(checked(PyNumber_Multiply(start.ptr(), frame_rate.ptr())));
            r.attr("status") = pykit::words::clockmark_positioned;
            r.attr(pykit::fields::offset_seconds) = start;
            r.attr(pykit::fields::offset_frames) = frames;
            r.attr(pykit::fields::clockmark_offset_frames) = frames;
            r.attr(pykit::fields::confidence_bucket) = bucket;
            // The tier from the plan ends up in the record as "clockmark_cluster" or
            // "clockmark_intra", which tells whose bias placed the clip.
            r.attr(pykit::fields::recovered_via) =
                checked(PyUnicode_Concat(nb::str("clockmark_").ptr(), tier.ptr()));
            // An earlier gate verdict was about the position the clip has just left, so it is
            // cleared along with the move.
            r.attr(pykit::fields::gate_status) = nb::none();
            r.attr(pykit::fields::gate_reason) = nb::none();
            pykit::emit(self, "info", "corvane.clockmark.rescued",
                        {{"clip_id", clip_id},
                         {"tier", tier},
                         {pykit::fields::offset_frames, frames},
                         {"bias", shift}});
        }
    }
}

}  // namespace

// The module is captured as a plain handle, which takes no reference; park_rescue uses it to look
// up its constants and helpers by name on each call.
void add_rescue(nb::module_& m) {
    nb::handle self = m;
    pykit::bind_names(m, "vontra_ko.modules.corvane.clockmark",
                      {"ClockmarkClipMeta", "classify_clockmark_mode", "debias_clockmark_epochs",
                       "DeviceClockmarkAnchors", "compute_clockmark_clusters"});
    m.def("_clockmark_overlap_sec", &overlap_sec, "a0"_a, "a1"_a, "b0"_a, "b1"_a,
          nb::sig("def _clockmark_overlap_sec(a0: float, a1: float, b0: float, b1: float) -> float"),
          "The length in seconds shared by the intervals [a0, a1] and [b0, b1]; 0.0 when they are\n"
          "disjoint or touch.");
    m.def(
        "_apply_clockmark_park_rescue",
        [self](nb::handle results, nb::handle dev_modes, nb::handle frame_rate) {
            park_rescue(self, results, dev_modes, frame_rate);
        },
        "results"_a.none(), "dev_modes"_a.none(), "frame_rate"_a.none(),
        nb::sig("def _apply_clockmark_park_rescue(results: list[vontra_ko.config.CorvaneResult], dev_modes: "
                "collections.abc.Mapping[str, vontra_ko.modules.corvane.clockmark.ClockmarkDeviceMode], "
                "frame_rate: "
                "float) -> None"),
        "Places the parked and failed clips of devices with free-running timecode at their timecode\n"
        "epoch plus the device's (or its cluster's) bias, in place, unless that overlaps a confident\n"
        "clip of the device by more than CLOCKMARK_RESCUE_OVERLAP_TOLERANCE_SEC.");
}

}  // namespace freeweave_py
