// The gate driver of a run against a master: the coverage gate, then creation times
// probed on a pool for the devices with enough anchors, then the clock gate.
#include <cstddef>
#include <vector>

#include <nanobind/nanobind.h>

#include "common.h"
#include "pykit/module.h"

namespace faithcheck {

using namespace nb::literals;

namespace {

// creation_times[cid] = probe_creation_time(path) for each clip, on 8 pool threads with
// the results taken in order, as
//   with ThreadPoolExecutor(max_workers=8) as ex:
//       for cid, ct in zip(cids, ex.map(probe_creation_time, paths)): ...
// A probe's error is raised when its result is taken; leaving the pool then cancels the
// probes not yet started and waits for the running ones.
void probe_in_pool(nb::handle self, const std::vector<nb::object>& cids, nb::handle paths,
                   nb::dict& creation_times) {
    nb::object pool = pykit::module_global(self, "ThreadPoolExecutor")("max_workers"_a = 8);
    nb::object exit = pool.attr("__exit__");
    nb::object executor = pool.attr("__enter__")();
    try {
        nb::object probed = executor.attr("map")(pykit::module_global(self, "probe_creation_time"), paths);
        std::size_t i = 0;
        each(probed, [&](nb::handle ct) {
            if (i < cids.size()) creation_times[cids[i++]] = ct;
        });
    } catch (nb::python_error& e) {
        nb::object tb = e.traceback();
        if (!truthy(exit(e.type(), e.value(), tb.is_valid() ? tb : nb::none()))) throw;
        return;
    }
    exit(nb::none(), nb::none(), nb::none());
}

nb::dict apply_faithcheck(nb::handle self, nb::handle results, nb::handle clip_paths,
                          nb::handle master_duration_sec) {
    const Texts& t = texts();
    nb::list coverage = coverage_gate(self, results, master_duration_sec);

    nb::dict per_device;
    each(results, [&](nb::handle r) {
        if (status_of(r) != Status::auto_accepted) return;
        nb::object device = attr(r, t.device_id);
        per_device[device] = nb::int_(nb::cast<long long>(table_get(per_device, device, nb::int_(0))) + 1);
    });
    nb::set eligible;
    if (per_device.size() > 0) {
        const double min_anchors = as_double(pykit::module_global(self, "TRUST_CLOCK_MIN_ANCHORS"));
        for (auto [device, count] : per_device)
            if (static_cast<double>(nb::cast<long long>(count)) >= min_anchors) eligible.add(device);
    }

    std::vector<nb::object> to_probe;
    each(results, [&](nb::handle r) {
        if (!contains(eligible, attr(r, t.device_id))) return;
        nb::object cid = attr(r, t.clip_id);
        if (contains(clip_paths, cid)) to_probe.push_back(cid);
    });

    nb::dict creation_times;
    if (!to_probe.empty()) {
        nb::list paths;
        for (const nb::object& cid : to_probe) paths.append(clip_paths[cid]);
        probe_in_pool(self, to_probe, paths, creation_times);
    }

    nb::list clock = clock_gate(self, results, creation_times, master_duration_sec);
    auto ids = [&](const nb::list& records) {
        nb::list out;
        for (nb::handle r : records) out.append(attr(r, t.clip_id));
        return out;
    };
    nb::dict result;
    result["coverage"] = ids(coverage);
    result["clock"] = ids(clock);
    return result;
}

}  // namespace

void add_driver(nb::module_& m) {
    nb::handle self = m;

    m.def(
        "apply_faithcheck",
        [self](nb::handle results, nb::handle clip_paths, nb::handle master_duration_sec) {
            return apply_faithcheck(self, results, clip_paths, master_duration_sec);
        },
        "results"_a.none(), "clip_paths"_a.none(), "master_duration_sec"_a.none(),
        nb::sig(
            "def apply_faithcheck(results: list[vontra_ko.config.CorvaneResult], "
            "clip_paths: collections.abc.Mapping[str, str | os.PathLike[str]], master_duration_sec: float) "
            "-> dict[str, list[str]]"),
        "The coverage gate, then the clock gate, over one run's results (changed in place).\n\n"
        "Creation times are probed on 8 threads. The result holds the clip ids each gate\n"
        "demoted under \"coverage\" and \"clock\".");
}

}  // namespace faithcheck
