// vontra_ko.modules.corvane.stiffband: recorder groups.
//
// Files of one size in bytes, created within _CT_MATCH_SEC of their subgroup's founder,
// lasting one time within _DUR_MATCH_SEC and recorded by at least two devices are one
// recorder's simultaneous files. Every member that strays from the group's best-scored
// "auto_accepted" member is moved onto it, offset and frames copied as they stand.
//
// At load the module binds trackbunch's seam tolerance; it and the two constants are read
// from the module's own dict at call time. Records are duck-typed and changed in place.
#include <vector>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/record_names.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace core = vontra::stiffband;
using pykit::checked;

struct State : pykit::RecordNames {
    nb::object stiffband;
};

State& state() {
    return pykit::state<State>();
}

core::Status status_of(nb::handle status) {
    const State& s = state();
    if (pykit::equal(status, s.parked)) return core::Status::parked;
    if (pykit::equal(status, s.auto_accepted)) return core::Status::auto_accepted;
    if (pykit::equal(status, s.manual_override)) return core::Status::manual_override;
    return core::Status::other;
}

// A file size that can name a bucket: a positive integer. Anything else (None, 0, a
// float, a text) leaves the record out of every group.
bool usable_size(nb::handle size) {
    if (size.is_none() || pykit::is_bool(size)) return false;
    if (!PyLong_Check(size.ptr()) && !pykit::is_integral(size)) return false;
    return pykit::compare(size, nb::int_(0), Py_GT);
}

// A number to compute with: None and non-numbers are not.
bool numeric(nb::handle v) {
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;
    return !v.is_none() && pykit::is_real(v);
}

nb::list apply_rigid_recorder_groups(nb::handle self, nb::handle results, nb::handle clip_sizes,
                                     nb::handle creation_times, nb::handle frame_rate) {
    const State& s = state();
    // SEAM_TOLERANCE_FRAMES / frame_rate if frame_rate > 0 else 0.6
    nb::object tol = pykit::compare(frame_rate, nb::int_(0), Py_GT)
                         ? checked(PyNumber_TrueDivide(
                               pykit::module_global(self, "SEAM_TOLERANCE_FRAMES").ptr(), frame_rate.ptr()))
                         : nb::float_(0.6);
    const core::Limits limits{pykit::as_double(pykit::module_global(self, "_CT_MATCH_SEC")),
                              pykit::as_double(pykit::module_global(self, "_DUR_MATCH_SEC")),
                              pykit::as_double(tol)};

    // Sizes, statuses and durations first: only files that share their size with another
    // one are read further.
    struct Entered {
        nb::object rec, dur;
        std::size_t bucket;
        core::Status status;
    };
    std::vector<Entered> entered;
    std::vector<std::size_t> bucket_sizes;
    pykit::KeyIndex sizes, devices;
    for (nb::handle r : results) {
        nb::object size = pykit::mapping_get(clip_sizes, pykit::get_attr(r, s.clip_id));
        if (!usable_size(size)) continue;
        nb::object dur = pykit::get_attr(r, s.duration_seconds);
        const core::Status st = status_of(pykit::get_attr(r, s.status));
        if ((dur.is_none() || pykit::compare(dur, nb::int_(0), Py_LE)) && st != core::Status::parked)
            continue;
        const std::size_t bucket = static_cast<std::size_t>(sizes.add(size));
        if (bucket == bucket_sizes.size()) bucket_sizes.push_back(0);
        ++bucket_sizes[bucket];
        entered.push_back({nb::borrow(r), std::move(dur), bucket, st});
    }

    std::vector<nb::object> recs;
    std::vector<core::Member> members;
    for (Entered& e : entered) {
        if (bucket_sizes[e.bucket] < 2) continue;
        const nb::handle r = e.rec;
        core::Member m;
        m.bucket = e.bucket;
        nb::object ct = pykit::mapping_get(creation_times, pykit::get_attr(r, s.clip_id));
        if (!ct.is_none()) {
            m.has_ct = true;
            m.ct = pykit::as_double(ct);
        }
        m.device = devices.add(pykit::get_attr(r, s.device_id));
        if (!e.dur.is_none() && pykit::truthy(e.dur)) {
            m.has_duration = true;
            m.duration = pykit::as_double(e.dur);
        }
        m.status = e.status;
        nb::object off = pykit::get_attr(r, s.offset_seconds);
        if (numeric(off)) {
            m.has_offset = true;
            m.offset = pykit::as_double(off);
        }
        nb::object score = pykit::get_attr(r, s.standard_score);
        if (numeric(score)) {
            m.has_score = true;
            m.score = pykit::as_double(score);
        }
        recs.push_back(std::move(e.rec));
        members.push_back(m);
    }

    nb::list moved;
    for (const core::Move& mv : core::plan_moves(members, limits)) {
        const nb::object& r = recs[mv.member];
        const nb::object& a = recs[mv.anchor];
        pykit::set_attr(r, s.offset_seconds, pykit::get_attr(a, s.offset_seconds));
        pykit::set_attr(r, s.offset_frames, pykit::get_attr(a, s.offset_frames));
        pykit::set_attr(r, s.status, s.auto_accepted);
        pykit::set_attr(r, s.confidence_bucket, pykit::get_attr(a, s.confidence_bucket));
        pykit::set_attr(r, s.recovered_via, s.stiffband);
        pykit::set_attr(r, s.gate_status, nb::none());
        pykit::set_attr(r, s.gate_reason, nb::none());
        moved.append(r);
    }
    return moved;
}

void make_state() {
    State& s = pykit::make_state<State>();
    pykit::intern_record_names(s);
    s.stiffband = pykit::interned("stiffband");
}

}  // namespace

NB_MODULE(stiffband, m) {
    m.doc() =
        "Recorder groups: the simultaneous files of one recorder (equal size, close creation\n"
        "times, one length, several devices) moved onto the group's best-placed member.";
    make_state();
    m.attr("_CT_MATCH_SEC") = 2.0;
    m.attr("_DUR_MATCH_SEC") = 0.5;
    pykit::bind_names(m, "vontra_ko.modules.corvane.trackbunch", {"SEAM_TOLERANCE_FRAMES"});

    nb::handle self = m;
    m.def(
        "apply_rigid_recorder_groups",
        [self](nb::handle results, nb::handle clip_sizes, nb::handle creation_times, nb::handle frame_rate) {
            return apply_rigid_recorder_groups(self, results, clip_sizes, creation_times, frame_rate);
        },
        "results"_a.none(), "clip_sizes"_a.none(), "creation_times"_a.none(), "frame_rate"_a.none(),
        nb::sig("def apply_rigid_recorder_groups(results: list[vontra_ko.config.CorvaneResult], "
                "clip_sizes: collections.abc.Mapping[str, int], "
                "creation_times: collections.abc.Mapping[str, float | None], frame_rate: float) -> "
                "list[vontra_ko.config.CorvaneResult]"),
        "Moves every member of a recorder group that strays from the group's best-scored\n"
        "\"auto_accepted\" member onto it, and returns the moved records in the order moved.");
}
