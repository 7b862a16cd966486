// Recorded starts of clip files: Canon MXF names, the process-wide memo of probed files,
// the ingest component's stored probe records, and probing with the media probing tool on
// a few threads within a wall-clock budget.
//
// The memo is two Python dicts owned by the module (`_PROBED`, `_MISSED_UNTIL`), touched
// only by calling threads holding the GIL: every single get, set and clear is atomic, and
// no call tests membership before reading. The monotonic clock is the module global
// `_monotonic`, read at call time like the budget, worker, time-to-live and cap constants.
#include <nanobind/nanobind.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/dates.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace formerplace_py {

namespace {

using namespace nb::literals;
using pykit::as_double;
using pykit::checked;
using pykit::compare;
using pykit::mapping_get;
using pykit::truthy;

constexpr const char* kFaithcheck = "vontra_ko.modules.corvane.faithcheck";

// ---- Stored probe records ----------------------------------------------------------

// The stored record's start when the record was made for the file as it is now and holds
// a time the creation-time conversion accepts; none otherwise.
nb::object cached_recorded_start(nb::handle record, nb::handle st) {
    if (!pykit::is_mapping(record)) return nb::none();
    nb::object whole_seconds = checked(PyNumber_Long(getattr(st, "st_mtime").ptr()));
    if (compare(mapping_get(record, nb::str("mtime")), whole_seconds, Py_NE)) return nb::none();
    if (compare(mapping_get(record, nb::str("size")), getattr(st, "st_size"), Py_NE)) return nb::none();
    nb::object probe = mapping_get(record, nb::str("probe"));
    if (!pykit::is_mapping(probe)) return nb::none();

    nb::object make = mapping_get(probe, nb::str("make"));
    if (!truthy(make)) make = nb::str("");
    nb::object maker = nb::str(make).attr("strip")().attr("lower")();
    if (compare(maker, nb::str("apple"), Py_EQ)) return nb::none();

    nb::dict tags;
    for (auto [from, to] : {std::pair{"creation_time", "creation_time"}, std::pair{"bwf_date", "date"},
                            std::pair{"time_reference", "time_reference"}}) {
        nb::object v = mapping_get(probe, nb::str(from));
        if (!v.is_none()) tags[to] = v;
    }
    nb::list streams;
    nb::object rate = mapping_get(probe, nb::str("audio_sample_rate"));
    if (truthy(rate)) {
        nb::dict stream;
        stream["sample_rate"] = rate;
        streams.append(stream);
    }
    nb::dict format;
    format["tags"] = tags;
    nb::dict shaped;
    shaped["format"] = format;
    shaped["streams"] = streams;
    try {
        return pykit::import_attr(kFaithcheck, "_creation_epoch_from_probe")(shaped);
    } catch (nb::python_error& e) {
        if (!pykit::is_ordinary(e)) throw;
        return nb::none();
    }
}

// ---- Probing -----------------------------------------------------------------------

nb::object probe_recorded_start(nb::handle path) {
    try {
        nb::object pair = pykit::import_attr(kFaithcheck, "probe_clip_times")(path);
        return checked(PySequence_GetItem(pair.ptr(), 0));
    } catch (nb::python_error& e) {
        if (!pykit::is_ordinary(e)) throw;
        return nb::none();
    }
}

// Probes paths[0], paths[1], ... in order on min(n, _PROBE_WORKERS) threads; a worker
// takes a new position only while the clock is before the deadline, and a probe once
// begun is waited for. Positions never taken are absent, so the answers form a prefix.
// An error that is not an ordinary Exception (from the clock, or a probe interrupted)
// stops the hand-out and is raised here once every worker has ended.
nb::dict probe_within_budget(nb::handle self, nb::handle paths_in) {
    nb::list paths = nb::borrow<nb::list>(checked(PySequence_List(paths_in.ptr())));
    const std::size_t n = paths.size();
    nb::dict result;
    if (n == 0) return result;

    nb::object clock = pykit::module_global(self, "_monotonic");
    const Py_ssize_t configured = PyLong_AsSsize_t(pykit::module_global(self, "_PROBE_WORKERS").ptr());
    if (configured == -1 && PyErr_Occurred()) throw nb::python_error();
    if (configured < 1) pykit::raise(PyExc_ValueError, "max_workers must be greater than 0");
    const std::size_t workers = std::min(n, static_cast<std::size_t>(configured));
    const double deadline = as_double(clock()) + as_double(pykit::module_global(self, "_PROBE_BUDGET_SEC"));

    std::vector<nb::object> answers(n);
    std::vector<char> answered(n, 0);
    std::optional<nb::python_error> failure;  // guarded by the GIL
    std::mutex cursor_lock;
    std::size_t cursor = 0;

    auto worker = [&] {
        for (;;) {
            {
                nb::gil_scoped_acquire gil;
                if (failure) return;
                try {
                    if (as_double(clock()) >= deadline) return;
                } catch (nb::python_error& e) {
                    failure.emplace(std::move(e));
                    return;
                }
            }
            std::size_t pos;
            {
                std::lock_guard<std::mutex> hold(cursor_lock);
                pos = cursor++;
            }
            if (pos >= n) return;
            nb::gil_scoped_acquire gil;
            try {
                answers[pos] = pykit::module_global(self, "_probe_recorded_start")(paths[pos]);
            } catch (nb::python_error& e) {
                if (!pykit::is_ordinary(e)) {
                    if (!failure) failure.emplace(std::move(e));
                    return;
                }
                answers[pos] = nb::none();
            }
            answered[pos] = 1;
        }
    };

    std::optional<std::system_error> not_started;
    {
        nb::gil_scoped_release released;
        std::vector<std::thread> pool;
        try {
            for (std::size_t i = 0; i < workers; ++i) pool.emplace_back(worker);
        } catch (const std::system_error& e) {
            not_started.emplace(e);
        }
        for (std::thread& t : pool) t.join();
    }
    if (failure) throw std::move(*failure);
    if (not_started) pykit::raise(PyExc_RuntimeError, "can't start new thread");
    for (std::size_t pos = 0; pos < n; ++pos)
        if (answered[pos]) result[nb::int_(pos)] = answers[pos];
    return result;
}

// ---- Recorded starts ---------------------------------------------------------------

struct Pending {
    nb::object path;
    bool zoned;
    nb::object key;
};

// The Canon MXF name's start, when the name ends in "_CANON.MXF" and gives a date-time
// that converts to an epoch. A date-time that cannot be converted counts as none.
std::optional<double> canon_name_start(nb::handle self, nb::handle name) {
    if (!truthy(name.attr("upper")().attr("endswith")("_CANON.MXF"))) return std::nullopt;
    nb::object dt = pykit::module_global(self, "parse_timestamp_from_name")(name);
    if (dt.is_none()) return std::nullopt;
    try {
        return pykit::timestamp_of(dt);
    } catch (nb::python_error& e) {
        if (!conversion_failed(e)) throw;
        return std::nullopt;
    }
}

Py_ssize_t size_of(nb::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// Empties `memo` when its entries plus the new answers would exceed the cap.
void bound_memo(nb::handle memo, Py_ssize_t answers, nb::handle cap) {
    if (compare(nb::int_(size_of(memo) + answers), cap, Py_GT)) memo.attr("clear")();
}

nb::dict read_recorded_starts(nb::handle self, nb::handle project_path, nb::handle devices,
                              nb::handle audio_ids) {
    nb::object clock = pykit::module_global(self, "_monotonic");
    nb::object now = clock();
    nb::object probed = pykit::module_global(self, "_PROBED");
    nb::object missed = pykit::module_global(self, "_MISSED_UNTIL");
    nb::object recorded = pykit::module_global(self, "RecordedStart");
    nb::object stat = pykit::module_global(self, "os").attr("stat");
    nb::dict result;
    std::vector<std::vector<Pending>> queues;

    for (nb::handle item : devices.attr("items")()) {
        auto [device, clips] = pykit::unpack<2>(item);
        const bool zoned = !pykit::contains(audio_ids, device);
        nb::object records;  // loaded when the first file of the device needs them
        std::vector<Pending> queue;
        for (nb::handle clip : clips) {
            nb::object path = pykit::unpack<2>(clip)[0];
            std::optional<nb::object> st = stat_or_none(stat, path);
            if (!st) continue;
            nb::object name = pykit::posix_name(path);
            if (std::optional<double> start = canon_name_start(self, name)) {
                result[path] = recorded(*start, false);
                continue;
            }
            nb::object key =
                nb::make_tuple(nb::str(path), getattr(*st, "st_size"), getattr(*st, "st_mtime_ns"));
            nb::object hit = mapping_get(probed, key);
            if (!hit.is_none()) {
                result[path] = recorded(hit, zoned);
                continue;
            }
            if (!records.is_valid()) {
                records = pykit::call_kw(
                    pykit::import_attr("vontra_ko.modules.ingest.probe_store", "load_probes"),
                    nb::make_tuple(project_path, device), {{"kind", zoned ? "camera" : "audio"}});
                if (!pykit::is_mapping(records)) records = nb::dict();
            }
            nb::object stored = cached_recorded_start(mapping_get(records, name), *st);
            if (!stored.is_none()) {
                result[path] = recorded(stored, zoned);
                continue;
            }
            nb::object until = mapping_get(missed, key);
            if (!until.is_none() && compare(until, now, Py_GT)) continue;
            queue.push_back({path, zoned, key});
        }
        if (!queue.empty()) queues.push_back(std::move(queue));
    }

    std::vector<const Pending*> pending;
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (const std::vector<Pending>& queue : queues) {
            if (round >= queue.size()) continue;
            pending.push_back(&queue[round]);
            any = true;
        }
        if (!any) break;
    }
    if (pending.empty()) return result;

    // The probe itself is resolved before any file is probed: a probing module that
    // cannot be loaded fails the call instead of making every file a miss.
    nb::module_::import_(kFaithcheck);
    nb::list paths;
    for (const Pending* p : pending) paths.append(p->path);
    nb::object answers = pykit::module_global(self, "_probe_within_budget")(paths);

    const Py_ssize_t answered = size_of(answers);
    nb::object cap = pykit::module_global(self, "_MEMO_CAP");
    bound_memo(probed, answered, cap);
    bound_memo(missed, answered, cap);
    nb::object until = clock() + pykit::module_global(self, "_MISS_TTL_SEC");
    for (std::size_t pos = 0; pos < pending.size(); ++pos) {
        nb::int_ at(pos);
        if (!pykit::contains(answers, at)) continue;
        nb::object start = answers[at];
        const Pending& p = *pending[pos];
        if (start.is_none()) {
            missed[p.key] = until;
        } else {
            probed[p.key] = start;
            result[p.path] = recorded(start, p.zoned);
        }
    }
    return result;
}

}  // namespace

bool conversion_failed(const nb::python_error& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_OSError);
}

std::optional<nb::object> stat_or_none(nb::handle stat, nb::handle path) {
    try {
        return stat(path);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) return std::nullopt;
        throw;
    }
}

void add_start_functions(nb::module_& m) {
    nb::handle self = m;
    m.def("_cached_recorded_start", &cached_recorded_start, "record"_a.none(), "st"_a.none(),
          nb::sig("def _cached_recorded_start(record: object, st: os.stat_result) -> float | None"),
          "The start held by a stored probe record, when the record still matches the file's size\n"
          "and whole-second modification time and its time converts; None otherwise.");
    m.def("_probe_recorded_start", &probe_recorded_start, "path"_a.none(),
          nb::sig("def _probe_recorded_start(path: str | os.PathLike[str]) -> float | None"),
          "The file's creation epoch from one clip time probe; None when the probe finds none or fails.");
    m.def(
        "_probe_within_budget", [self](nb::handle paths) { return probe_within_budget(self, paths); },
        "paths"_a.none(),
        nb::sig("def _probe_within_budget(paths: collections.abc.Sequence[str | os.PathLike[str]]) "
                "-> dict[int, float | None]"),
        "Probes the paths in order on at most _PROBE_WORKERS threads, starting no probe after\n"
        "_PROBE_BUDGET_SEC; maps each started position to its start or None.");
    m.def(
        "read_recorded_starts",
        [self](nb::handle project_path, nb::handle devices, nb::handle audio_ids) {
            return read_recorded_starts(self, project_path, devices, audio_ids);
        },
        "project_path"_a.none(), "devices"_a.none(), nb::kw_only(), "audio_ids"_a.none() = nb::frozenset(),
        nb::sig(
            "def read_recorded_starts(project_path: str | os.PathLike[str], devices: "
            "collections.abc.Mapping[str, collections.abc.Sequence[tuple[str | os.PathLike[str], float]]], "
            "*, audio_ids: collections.abc.Collection[str] = frozenset()) -> dict[typing.Any, "
            "RecordedStart]"),
        "The recording start of every clip file by its device's own clock, from a Canon MXF\n"
        "name, the memo of earlier probes, the stored probe record or a fresh probe within the\n"
        "time budget; files without a known start are absent.");
}

}  // namespace formerplace_py
