// faithcheck: the placement gates of a synchronisation run. They demote placements that
// the evidence does not support (coverage of the master, the device's recording clock,
// the creation-time prior of the device, one clip at a time per device) and read each
// clip's creation time and start timecode with ffprobe.
//
// The gates work on the service layer's result records in place, by attribute (records
// are duck-typed), and hold the GIL throughout: every value they touch is a Python
// object. Numbers are read once as float64 and combined in the order of the defining
// Python expressions, so results match the interpreter bit for bit. Service-layer
// functions, thresholds, parse_timecode, probe_creation_time and ThreadPoolExecutor are
// module globals read at call time, as Python globals are.
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/process.h"
#include "pykit/pysum.h"
#include "pykit/sorting.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace fc = vontra::faithcheck;

namespace {

// ---- Interned texts -------------------------------------------------------------------

// Attribute names, status and reason words, created once at module init and kept for
// the life of the process (immutable, so every thread may read them).
struct Texts {
    PyObject* status;
    PyObject* gate_reason;
    PyObject* gate_status;
    PyObject* clip_id;
    PyObject* device_id;
    PyObject* offset_seconds;
    PyObject* duration_seconds;
    PyObject* standard_score;
    PyObject* creation_time;
    PyObject* get;
    PyObject* failed;
    PyObject* pending_review;
    PyObject* parked;
    PyObject* coverage;
    PyObject* clock;
    PyObject* prior_inconsistent;
    PyObject* same_device_overlap;
    PyObject* start;
    PyObject* end;
    PyObject* mapping_abc;  // collections.abc.Mapping
};

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

const Texts& texts() {
    static const Texts t = [] {
        Texts x{};
        x.status = intern("status");
        x.gate_reason = intern("gate_reason");
        x.gate_status = intern("gate_status");
        x.clip_id = intern("clip_id");
        x.device_id = intern("device_id");
        x.offset_seconds = intern("offset_seconds");
        x.duration_seconds = intern("duration_seconds");
        x.standard_score = intern("standard_score");
        x.creation_time = intern("creation_time");
        x.get = intern("get");
        x.failed = intern("failed");
        x.pending_review = intern("pending_review");
        x.parked = intern("parked");
        x.coverage = intern("coverage");
        x.clock = intern("clock");
        x.prior_inconsistent = intern("prior_inconsistent");
        x.same_device_overlap = intern("same_device_overlap");
        x.start = intern("start");
        x.end = intern("end");
        x.mapping_abc = pykit::import_attr("collections.abc", "Mapping").release().ptr();
        return x;
    }();
    return t;
}

// ---- Python object access -------------------------------------------------------------

nb::object attr(nb::handle o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void set_attr(nb::handle o, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

// float(v) for a number; None or text raise TypeError, as comparing them would.
double num(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

bool truthy(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// `key in container`.
bool contains(nb::handle container, nb::handle key) {
    int t = PySequence_Contains(container.ptr(), key.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// table.get(key, default); plain dicts without the method call.
nb::object table_get(nb::handle table, nb::handle key, nb::handle fallback = nb::none()) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    PyObject* v = PyObject_CallMethodObjArgs(table.ptr(), texts().get, key.ptr(), fallback.ptr(), nullptr);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// `for item in iterable: fn(item)`.
template <class Fn>
void each(nb::handle iterable, Fn&& fn) {
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        fn(nb::handle(o));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// A number read from the module's own dict the first time it is needed in a call.
class Setting {
public:
    Setting(nb::handle self, const char* name) : self_(self), name_(name) {}
    double get() {
        if (!read_) {
            value_ = num(pykit::module_global(self_, name_));
            read_ = true;
        }
        return value_;
    }

private:
    nb::handle self_;
    const char* name_;
    double value_ = 0.0;
    bool read_ = false;
};

// An argument converted to float the first time it is compared.
class LazyNumber {
public:
    explicit LazyNumber(nb::handle v) : v_(v) {}
    double get() {
        if (!read_) {
            value_ = num(v_);
            read_ = true;
        }
        return value_;
    }

private:
    nb::handle v_;
    double value_ = 0.0;
    bool read_ = false;
};

// Items grouped under Python keys (device ids), in order of first occurrence; keys
// compare as dict keys do.
template <class T>
class Grouped {
public:
    std::vector<T>& at(nb::handle key) {
        PyObject* slot = PyDict_GetItemWithError(index_.ptr(), key.ptr());
        if (slot) return items_[PyLong_AsSize_t(slot)];
        if (PyErr_Occurred()) throw nb::python_error();
        index_[key] = nb::int_(keys_.size());
        keys_.push_back(nb::borrow(key));
        items_.emplace_back();
        return items_.back();
    }
    std::size_t size() const { return keys_.size(); }
    const nb::object& key(std::size_t i) const { return keys_[i]; }
    std::vector<T>& items(std::size_t i) { return items_[i]; }

private:
    nb::dict index_;
    std::vector<nb::object> keys_;
    std::vector<std::vector<T>> items_;
};

// ---- Statuses and demotion ------------------------------------------------------------

enum class Status {
    auto_accepted,
    pending_review,
    timestamp_positioned,
    manual_override,
    parked,
    failed,
    clockmark_positioned,
    clock_positioned,
    out_of_set,
    unhooked,
    other,
};

Status classify(nb::handle s) {
    static constexpr std::pair<const char*, Status> words[] = {
        {"auto_accepted", Status::auto_accepted},
        {"pending_review", Status::pending_review},
        {"timestamp_positioned", Status::timestamp_positioned},
        {"manual_override", Status::manual_override},
        {"parked", Status::parked},
        {"failed", Status::failed},
        {"clockmark_positioned", Status::clockmark_positioned},
        {"clock_positioned", Status::clock_positioned},
        {"out_of_set", Status::out_of_set},
        {"unhooked", Status::unhooked},
    };
    if (!PyUnicode_Check(s.ptr())) return Status::other;
    for (const auto& [word, status] : words)
        if (PyUnicode_CompareWithASCIIString(s.ptr(), word) == 0) return status;
    return Status::other;
}

Status status_of(nb::handle r) {
    return classify(attr(r, texts().status));
}

// The statuses a gate may demote: "auto_accepted", "pending_review", "timestamp_positioned".
bool gateable(Status s) {
    return s == Status::auto_accepted || s == Status::pending_review || s == Status::timestamp_positioned;
}

// Sets status, then gate_reason, then gate_status; a failing assignment leaves the
// earlier ones made.
void demote(nb::handle r, nb::handle status, nb::handle reason) {
    set_attr(r, texts().status, status);
    set_attr(r, texts().gate_reason, reason);
    set_attr(r, texts().gate_status, status);
}

// Records the gate's reason next to the record's current status, which stays.
void mark(nb::handle r, PyObject* reason, nb::handle current_status) {
    set_attr(r, texts().gate_reason, reason);
    set_attr(r, texts().gate_status, current_status);
}

// A creation time the gates reckon with: present and finite. A NaN or infinite value
// carries no clock information and counts as absent, so it can neither skew a device
// fit nor condemn its clip.
std::optional<double> usable_ct(nb::handle ct) {
    if (ct.is_none()) return std::nullopt;
    double v = num(ct);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// ---- Coverage gate --------------------------------------------------------------------

nb::list coverage_gate(nb::handle self, nb::handle results, nb::handle master_duration_sec) {
    nb::list demoted;
    const double master = num(master_duration_sec);
    if (master <= 0) return demoted;
    Setting min_overlap(self, "TRUST_MIN_COVERAGE_OVERLAP_SEC");
    const Texts& t = texts();
    each(results, [&](nb::handle r) {
        Status st = status_of(r);
        if (!gateable(st)) return;
        nb::object dur = attr(r, t.duration_seconds);
        if (dur.is_none()) return;
        const double offset = num(attr(r, t.offset_seconds));
        const double overlap = fc::coverage_overlap(offset, num(dur), master);
        if (overlap <= 0.0) {
            demote(r, t.failed, t.coverage);
            demoted.append(r);
        } else if (overlap < min_overlap.get() && st == Status::auto_accepted) {
            demote(r, t.pending_review, t.coverage);
            demoted.append(r);
        }
    });
    return demoted;
}

// ---- Device clock mappings ------------------------------------------------------------

struct Anchor {
    nb::object r;
    double ct;
};

struct Mapping {
    bool start;  // "start"; otherwise "end"
    double offset;
};

// The clip's start on its device clock: the creation time under "start"; under "end"
// the creation time less the clip's length, absent without a positive length.
std::optional<double> clock_basis(nb::handle r, double ct, bool start) {
    if (start) return ct;
    nb::object dur = attr(r, texts().duration_seconds);
    if (dur.is_none()) return std::nullopt;
    const double d = num(dur);
    if (d <= 0) return std::nullopt;
    return ct - d;
}

// Fits (convention, offset) to a device's anchors: per convention, the anchor offsets
// within the allowed deviation of the median of all of them must number at least
// max(ceil(2n/3), the minimum); the convention with strictly more consistent anchors
// wins ("start" on a tie) and its offset is their median.
std::optional<Mapping> fit_mapping(nb::handle self, const std::vector<Anchor>& anchors) {
    const double min_anchors = num(pykit::module_global(self, "TRUST_CLOCK_MIN_ANCHORS"));
    Setting deviation(self, "TRUST_CLOCK_ANCHOR_DEVIATION_SEC");
    std::vector<std::optional<double>> positions(anchors.size());
    std::optional<Mapping> best;
    std::size_t best_count = 0;
    for (bool start : {true, false}) {
        std::vector<double> offsets;
        for (std::size_t i = 0; i < anchors.size(); ++i) {
            std::optional<double> basis = clock_basis(anchors[i].r, anchors[i].ct, start);
            if (!basis) continue;
            if (!positions[i]) positions[i] = num(attr(anchors[i].r, texts().offset_seconds));
            offsets.push_back(*positions[i] - *basis);
        }
        // An empty list gives no candidate even when the minimum is set below one.
        if (offsets.empty() || static_cast<double>(offsets.size()) < min_anchors) continue;
        const double center = pykit::statistics_median(offsets);
        std::vector<double> kept = fc::consistent_offsets(offsets, center, deviation.get());
        if (static_cast<double>(kept.size()) < fc::required_consistent(offsets.size(), min_anchors)) continue;
        if (!best || kept.size() > best_count) {
            best = Mapping{start, pykit::statistics_median(kept)};
            best_count = kept.size();
        }
    }
    return best;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    nb::object seq = nb::steal(PySequence_Fast(item.ptr(), "cannot unpack non-iterable object"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n > 2) pykit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2)
        pykit::raise(PyExc_ValueError, n == 1 ? "not enough values to unpack (expected 2, got 1)"
                                              : "not enough values to unpack (expected 2, got 0)");
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    return {nb::borrow(items[0]), nb::borrow(items[1])};
}

nb::object fit_device_mapping(nb::handle self, nb::handle anchors) {
    std::vector<Anchor> usable;
    each(anchors, [&](nb::handle item) {
        auto [r, ct] = unpack_pair(item);
        if (std::optional<double> v = usable_ct(ct)) usable.push_back({r, *v});
    });
    std::optional<Mapping> fit = fit_mapping(self, usable);
    if (!fit) return nb::none();
    return nb::make_tuple(nb::handle(fit->start ? texts().start : texts().end), fit->offset);
}

nb::object clock_basis_py(nb::handle r, nb::handle ct, nb::handle convention) {
    if (PyUnicode_Check(convention.ptr()) && PyUnicode_CompareWithASCIIString(convention.ptr(), "start") == 0)
        return nb::borrow(ct);
    nb::object dur = attr(r, texts().duration_seconds);
    if (dur.is_none()) return nb::none();
    int non_positive = PyObject_RichCompareBool(dur.ptr(), nb::int_(0).ptr(), Py_LE);
    if (non_positive < 0) throw nb::python_error();
    if (non_positive) return nb::none();
    PyObject* basis = PyNumber_Subtract(ct.ptr(), dur.ptr());
    if (!basis) throw nb::python_error();
    return nb::steal(basis);
}

nb::list clock_gate(nb::handle self, nb::handle results, nb::handle creation_times,
                    nb::handle master_duration_sec) {
    const Texts& t = texts();
    Grouped<nb::object> groups;
    each(results, [&](nb::handle r) { groups.at(attr(r, t.device_id)).push_back(nb::borrow(r)); });

    nb::list demoted;
    Setting tolerance(self, "TRUST_CLOCK_TOLERANCE_SEC");
    LazyNumber master(master_duration_sec);
    auto table_ct = [&](nb::handle r) { return usable_ct(table_get(creation_times, attr(r, t.clip_id))); };
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<nb::object>& members = groups.items(g);
        std::vector<Anchor> anchors;
        for (const nb::object& r : members) {
            if (status_of(r) != Status::auto_accepted) continue;
            if (std::optional<double> ct = table_ct(r)) anchors.push_back({r, *ct});
        }
        std::optional<Mapping> fit = fit_mapping(self, anchors);
        if (!fit) continue;
        for (const nb::object& r : members) {
            Status st = status_of(r);
            if (!gateable(st)) continue;
            std::optional<double> ct = table_ct(r);
            if (!ct) continue;
            std::optional<double> basis = clock_basis(r, *ct, fit->start);
            if (!basis) continue;
            const double predicted = *basis + fit->offset;
            const double delta = num(attr(r, t.offset_seconds)) - predicted;
            if (st == Status::auto_accepted) {
                if (std::fabs(delta) > tolerance.get()) {
                    demote(r, t.pending_review, t.clock);
                    demoted.append(r);
                }
            } else if (st == Status::timestamp_positioned) {
                if (std::fabs(delta) > tolerance.get()) {
                    demote(r, t.failed, t.clock);
                    demoted.append(r);
                } else if (master.get() > 0) {
                    nb::object dur_obj = attr(r, t.duration_seconds);
                    const double dur = truthy(dur_obj) ? num(dur_obj) : 0.0;
                    const double overlap = fc::coverage_overlap(predicted, dur, master.get());
                    if (dur > 0 && overlap <= 0.0) {
                        demote(r, t.failed, t.clock);
                        demoted.append(r);
                    }
                }
            }
        }
    }
    return demoted;
}

// ---- Clock evidence and local epochs --------------------------------------------------

// The table's entry for the clip when a table is given (an entry holding None stays
// None), else the record's own creation_time; the record's value is read either way.
nb::object resolve_ct(nb::handle r, nb::handle creation_times) {
    nb::object own = attr(r, texts().creation_time);
    if (creation_times.is_none()) return own;
    return table_get(creation_times, attr(r, texts().clip_id), own);
}

constexpr double kCtOverlapMarginSec = 2.0;
constexpr std::size_t kCtOverlapMinPairs = 2;
constexpr std::size_t kLocalEpochMinAnchors = 2;
constexpr std::size_t kPriorMinAnchors = 3;
constexpr double kPriorToleranceSec = 1800.0;
constexpr double kPriorParkScoreCeiling = 20.0;
constexpr double kOverlapDominanceRatio = 3.0;

struct Evidence {
    nb::object device;
    std::size_t overlapping;
    std::size_t pairs;
};

std::vector<Evidence> clock_evidence(nb::handle results, nb::handle creation_times) {
    const Texts& t = texts();
    Grouped<fc::CtSpan> per_device;
    each(results, [&](nb::handle r) {
        std::optional<double> ct = usable_ct(resolve_ct(r, creation_times));
        nb::object dur = attr(r, t.duration_seconds);
        if (!ct || dur.is_none()) return;
        const double d = num(dur);
        if (d <= 0) return;
        per_device.at(attr(r, t.device_id)).push_back({*ct, d});
    });
    std::vector<Evidence> evidence;
    for (std::size_t i = 0; i < per_device.size(); ++i) {
        std::vector<fc::CtSpan>& clips = per_device.items(i);
        if (clips.size() <= kCtOverlapMinPairs) continue;
        pykit::stable_sort_by_key(clips, [](const fc::CtSpan& c) { return c.ct; });
        evidence.push_back(
            {per_device.key(i), fc::count_ct_overlaps(clips, kCtOverlapMarginSec), clips.size() - 1});
    }
    return evidence;
}

nb::set export_clock_ids(nb::handle results, nb::handle creation_times) {
    nb::set ids;
    for (const Evidence& e : clock_evidence(results, creation_times))
        if (e.overlapping >= kCtOverlapMinPairs && 2 * e.overlapping > e.pairs) ids.add(e.device);
    return ids;
}

// Per device, creation time less session position of each anchor ("auto_accepted" or
// "manual_override" with a creation time), in the order of the results.
Grouped<double> local_anchor_deltas(nb::handle results, nb::handle creation_times) {
    const Texts& t = texts();
    Grouped<double> per_device;
    each(results, [&](nb::handle r) {
        Status st = status_of(r);
        if (st != Status::auto_accepted && st != Status::manual_override) return;
        std::optional<double> ct = usable_ct(resolve_ct(r, creation_times));
        if (!ct) return;
        std::vector<double>& deltas = per_device.at(attr(r, t.device_id));
        deltas.push_back(*ct - num(attr(r, t.offset_seconds)));
    });
    return per_device;
}

nb::dict deltas_as_dict(Grouped<double>& per_device) {
    nb::dict out;
    for (std::size_t i = 0; i < per_device.size(); ++i) {
        nb::list values;
        for (double v : per_device.items(i)) values.append(v);
        out[per_device.key(i)] = values;
    }
    return out;
}

// ---- Prior-consistency gate -----------------------------------------------------------

bool skipped_by_prior_gate(Status s) {
    switch (s) {
        case Status::manual_override:
        case Status::parked:
        case Status::failed:
        case Status::clockmark_positioned:
        case Status::clock_positioned:
        case Status::out_of_set:
        case Status::unhooked:
            return true;
        default:
            return false;
    }
}

nb::list prior_consistency_gate(nb::handle results, nb::handle creation_times, nb::handle device_ids,
                                nb::handle tolerances) {
    const Texts& t = texts();
    nb::set export_devices = export_clock_ids(results, creation_times);
    Grouped<double> anchor_deltas = local_anchor_deltas(results, creation_times);
    std::size_t total = 0;
    for (std::size_t i = 0; i < anchor_deltas.size(); ++i) total += anchor_deltas.items(i).size();
    if (total < kPriorMinAnchors) return nb::list();

    // Device epochs: the median of each device's deltas, export-clock devices left out.
    nb::dict device_epoch;
    std::vector<double> epochs;
    for (std::size_t i = 0; i < anchor_deltas.size(); ++i) {
        const std::vector<double>& deltas = anchor_deltas.items(i);
        if (contains(export_devices, anchor_deltas.key(i)) || deltas.size() < kLocalEpochMinAnchors) continue;
        const double epoch = pykit::statistics_median(deltas);
        device_epoch[anchor_deltas.key(i)] = epoch;
        epochs.push_back(epoch);
    }
    // The fallback epoch exists only when all device epochs lie within the tolerance.
    std::optional<double> fallback;
    if (!epochs.empty()) {
        std::vector<double> sorted_epochs;
        for (std::size_t i : pykit::sorted_order(epochs)) sorted_epochs.push_back(epochs[i]);
        if (sorted_epochs.back() - sorted_epochs.front() <= kPriorToleranceSec)
            fallback = pykit::statistics_median(sorted_epochs);
    }

    nb::object default_tolerance = nb::float_(kPriorToleranceSec);
    nb::list changed;
    each(results, [&](nb::handle r) {
        nb::object status = attr(r, t.status);
        Status st = classify(status);
        if (skipped_by_prior_gate(st)) return;
        nb::object device = attr(r, t.device_id);
        if (!device_ids.is_none() && !contains(device_ids, device)) return;
        if (contains(export_devices, device)) return;
        std::optional<double> ct = usable_ct(resolve_ct(r, creation_times));
        if (!ct) return;
        PyObject* local = PyDict_GetItemWithError(device_epoch.ptr(), device.ptr());
        if (!local && PyErr_Occurred()) throw nb::python_error();
        double epoch;
        if (local)
            epoch = PyFloat_AS_DOUBLE(local);
        else if (fallback)
            epoch = *fallback;
        else
            return;
        const double deviation = std::fabs((*ct - epoch) - num(attr(r, t.offset_seconds)));
        const double tolerance = tolerances.is_none()
                                     ? kPriorToleranceSec
                                     : num(table_get(tolerances, attr(r, t.clip_id), default_tolerance));
        if (deviation <= tolerance) return;
        if (st == Status::auto_accepted) {
            if (!local && num(attr(r, t.standard_score)) >= kPriorParkScoreCeiling) {
                mark(r, t.prior_inconsistent, status);
            } else {
                demote(r, t.pending_review, t.prior_inconsistent);
                changed.append(r);
            }
        } else if (num(attr(r, t.standard_score)) < kPriorParkScoreCeiling) {
            demote(r, t.parked, t.prior_inconsistent);
            changed.append(r);
        } else {
            mark(r, t.prior_inconsistent, status);
        }
    });
    return changed;
}

// ---- Same-device overlap gate ---------------------------------------------------------

struct Candidate {
    nb::object r;
    Status status;
    double duration;
    double start = 0.0;
    std::optional<double> score;
    std::size_t slot = 0;  // position in the flagged order, once flagged
    bool flagged = false;
};

nb::list same_device_overlap_gate(nb::handle results, nb::handle frame_rate, nb::handle device_ids) {
    const Texts& t = texts();
    const double seam_frames =
        num(pykit::import_attr("vontra_ko.modules.corvane.trackbunch", "SEAM_TOLERANCE_FRAMES"));
    const double rate = num(frame_rate);
    const double tol_sec = rate > 0 ? seam_frames / rate : 0.6;

    std::vector<Candidate> candidates;
    Grouped<std::size_t> by_device;
    each(results, [&](nb::handle r) {
        Status st = status_of(r);
        if (!gateable(st) && st != Status::manual_override) return;
        nb::object dur = attr(r, t.duration_seconds);
        if (dur.is_none()) return;
        const double d = num(dur);
        if (!(d > 0)) return;
        nb::object device = attr(r, t.device_id);
        if (!device_ids.is_none() && !contains(device_ids, device)) return;
        by_device.at(device).push_back(candidates.size());
        Candidate c{.r = nb::borrow(r), .status = st, .duration = d, .score = std::nullopt};
        candidates.push_back(std::move(c));
    });

    // Flagged clips keyed by clip_id with dict semantics: the first entry fixes the
    // order, a later record under the same id replaces the value.
    nb::dict slot_of;
    std::vector<nb::object> flagged;
    std::vector<double> max_partner_score;
    std::vector<bool> has_partner_score;
    std::vector<bool> has_special_partner;
    auto flag = [&](Candidate& c) {
        if (!c.flagged) {
            nb::object cid = attr(c.r, t.clip_id);
            PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), cid.ptr());
            if (slot) {
                c.slot = PyLong_AsSize_t(slot);
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                c.slot = flagged.size();
                slot_of[cid] = nb::int_(c.slot);
                flagged.emplace_back();
                max_partner_score.push_back(0.0);
                has_partner_score.push_back(false);
                has_special_partner.push_back(false);
            }
            c.flagged = true;
        }
        flagged[c.slot] = c.r;
    };
    auto meet = [&](const Candidate& clip, Candidate& partner) {
        if (partner.status == Status::manual_override || partner.status == Status::timestamp_positioned) {
            has_special_partner[clip.slot] = true;
            return;
        }
        if (!partner.score) partner.score = num(attr(partner.r, t.standard_score));
        max_partner_score[clip.slot] = fc::py_max(max_partner_score[clip.slot], *partner.score);
        has_partner_score[clip.slot] = true;
    };

    for (std::size_t g = 0; g < by_device.size(); ++g) {
        const std::vector<std::size_t>& members = by_device.items(g);
        std::vector<double> offsets;
        for (std::size_t i : members) offsets.push_back(num(attr(candidates[i].r, t.offset_seconds)));
        std::vector<std::size_t> order;
        std::vector<double> starts, durations;
        for (std::size_t k : pykit::sorted_order(offsets)) {
            order.push_back(members[k]);
            starts.push_back(offsets[k]);
            durations.push_back(candidates[members[k]].duration);
        }
        for (auto [i, j] : fc::overlapping_pairs(starts, durations, tol_sec)) {
            Candidate& a = candidates[order[i]];
            Candidate& b = candidates[order[j]];
            flag(a);
            flag(b);
            meet(a, b);
            meet(b, a);
        }
    }

    nb::list demoted;
    for (std::size_t slot = 0; slot < flagged.size(); ++slot) {
        const nb::object& r = flagged[slot];
        nb::object status = attr(r, t.status);
        Status st = classify(status);
        if (st == Status::manual_override) continue;
        if (st == Status::auto_accepted && !has_special_partner[slot] && has_partner_score[slot] &&
            num(attr(r, t.standard_score)) >=
                kOverlapDominanceRatio * fc::py_max(max_partner_score[slot], 1e-9)) {
            if (!truthy(attr(r, t.gate_reason))) mark(r, t.same_device_overlap, status);
            continue;
        }
        if (st == Status::auto_accepted || st == Status::timestamp_positioned)
            demote(r, t.pending_review, t.same_device_overlap);
        else if (!truthy(attr(r, t.gate_reason)))
            mark(r, t.same_device_overlap, status);
        demoted.append(r);
    }
    return demoted;
}

// ---- Clip time probing ----------------------------------------------------------------

bool is_mapping(nb::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    int t = PyObject_IsInstance(v.ptr(), texts().mapping_abc);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// mapping.get(key), where a missing, None, empty or non-mapping value reads as {}.
nb::object sub_mapping(nb::handle mapping, const char* key) {
    nb::object v = table_get(mapping, nb::str(key));
    if (!truthy(v) || !is_mapping(v)) return nb::dict();
    return v;
}

// One ffprobe document, read as the gates read it: the container tags and the streams
// in order. Wrong-typed levels count as empty.
struct ProbeView {
    nb::object tags;
    std::vector<nb::object> streams;

    explicit ProbeView(nb::handle probe) {
        nb::object top = is_mapping(probe) ? nb::borrow(probe) : nb::object(nb::dict());
        tags = sub_mapping(sub_mapping(top, "format"), "tags");
        nb::object list = table_get(top, nb::str("streams"));
        if (!truthy(list) || !(PyList_Check(list.ptr()) || PyTuple_Check(list.ptr()))) return;
        each(list, [&](nb::handle s) {
            streams.push_back(is_mapping(s) ? nb::borrow(s) : nb::object(nb::dict()));
        });
    }
    nb::object tag(const char* key) const { return table_get(tags, nb::str(key)); }
};

// dt.timestamp(), or None for a date-time that has no POSIX seconds here (out of the
// platform's range): that source then counts as giving no time.
nb::object posix_seconds(nb::handle dt) {
    try {
        return dt.attr("timestamp")();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) || e.matches(PyExc_OSError))
            return nb::none();
        throw;
    }
}

nb::object epoch_from_iso(nb::handle self, nb::handle raw) {
    if (!PyUnicode_Check(raw.ptr()) || PyUnicode_GET_LENGTH(raw.ptr()) == 0) return nb::none();
    nb::object text = raw.attr("replace")("Z", "+00:00");
    nb::object dt;
    try {
        dt = pykit::module_global(self, "datetime").attr("fromisoformat")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
    if (dt.attr("tzinfo").is_none())
        dt = dt.attr("replace")("tzinfo"_a = pykit::module_global(self, "timezone").attr("utc"));
    return dt.attr("timestamp")();
}

nb::object epoch_from_bwf(nb::handle self, nb::handle date_str, nb::handle time_reference,
                          nb::handle sample_rate, nb::handle creation_time) {
    nb::dict tags;
    tags["date"] = date_str;
    tags["time_reference"] = time_reference;
    tags["creation_time"] = creation_time;
    nb::dict format;
    format["tags"] = tags;
    nb::dict stream;
    stream["sample_rate"] = sample_rate;
    nb::list streams;
    streams.append(stream);
    nb::dict probe;
    probe["format"] = format;
    probe["streams"] = streams;
    nb::object dt = pykit::module_global(self, "bwf_datetime_from_probe")(probe);
    if (dt.is_none()) return nb::none();
    return posix_seconds(dt);
}

nb::object creation_epoch_from_probe(nb::handle self, nb::handle probe) {
    ProbeView view(probe);
    nb::object epoch = epoch_from_iso(self, view.tag("com.apple.quicktime.creationdate"));
    if (!epoch.is_none()) return epoch;
    epoch = epoch_from_iso(self, view.tag("creation_time"));
    if (!epoch.is_none()) return epoch;
    nb::object rate = nb::none();
    for (const nb::object& s : view.streams) {
        nb::object v = table_get(s, nb::str("sample_rate"));
        if (truthy(v)) {
            rate = v;
            break;
        }
    }
    epoch =
        epoch_from_bwf(self, view.tag("date"), view.tag("time_reference"), rate, view.tag("creation_time"));
    if (!epoch.is_none()) return epoch;
    for (const nb::object& s : view.streams) {
        epoch = epoch_from_iso(self, table_get(sub_mapping(s, "tags"), nb::str("creation_time")));
        if (!epoch.is_none()) return epoch;
    }
    return nb::none();
}

// float(text) as Python reads it (blanks, underscores, any Unicode digits), or nothing.
std::optional<double> parse_float(nb::handle text) {
    PyObject* v = PyFloat_FromString(text.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    double d = PyFloat_AS_DOUBLE(v);
    Py_DECREF(v);
    return d;
}

// "num/den" as frames per second; None for anything else, a zero denominator or a
// quotient that is not finite (no timecode can be counted at such a rate).
nb::object fps_of(nb::handle rate) {
    if (!PyUnicode_Check(rate.ptr())) return nb::none();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(rate.ptr());
    const Py_ssize_t slash = PyUnicode_FindChar(rate.ptr(), '/', 0, n, 1);
    if (slash == -2) throw nb::python_error();
    if (slash < 0) return nb::none();
    nb::object num_text = nb::steal(PyUnicode_Substring(rate.ptr(), 0, slash));
    nb::object den_text = nb::steal(PyUnicode_Substring(rate.ptr(), slash + 1, n));
    if (!num_text.is_valid() || !den_text.is_valid()) throw nb::python_error();
    std::optional<double> den = parse_float(den_text);
    if (!den || *den == 0) return nb::none();
    std::optional<double> numerator = parse_float(num_text);
    if (!numerator) return nb::none();
    const double fps = *numerator / *den;
    if (!std::isfinite(fps)) return nb::none();
    return nb::float_(fps);
}

bool codec_is(nb::handle stream, const char* kind) {
    nb::object v = table_get(stream, nb::str("codec_type"));
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), kind) == 0;
}

nb::object clockmark_from_probe(nb::handle self, nb::handle probe) {
    ProbeView view(probe);
    nb::object text = view.tag("timecode");
    if (!truthy(text)) {
        text = nb::none();
        for (const nb::object& s : view.streams) {
            if (!codec_is(s, "data")) continue;
            nb::object tc = table_get(sub_mapping(s, "tags"), nb::str("timecode"));
            if (truthy(tc)) {
                text = tc;
                break;
            }
        }
    }
    if (text.is_none()) return nb::none();
    for (const nb::object& s : view.streams) {
        if (!codec_is(s, "video")) continue;
        nb::object fps = fps_of(table_get(s, nb::str("r_frame_rate")));
        if (!truthy(fps)) return nb::none();
        return pykit::module_global(self, "parse_timecode")(text, fps);
    }
    return nb::none();
}

constexpr const char* kShowEntries =
    "format_tags:stream=sample_rate,r_frame_rate,codec_type:stream_tags=creation_time,timecode";

// ffprobe's JSON for the file, or {} when the tool cannot run, times out or prints
// something that is not a JSON object. Its exit status is not looked at.
nb::object run_probe(nb::handle self, nb::handle path) {
    try {
        nb::list argv;
        argv.append(pykit::module_global(self, "get_ffprobe_path")());
        for (const char* a : {"-v", "quiet", "-print_format", "json", "-show_entries", kShowEntries})
            argv.append(nb::str(a));
        argv.append(pykit::media_path_arg(nb::str(path)));
        nb::object proc = pykit::call_kw(pykit::module_global(self, "run_process"), nb::make_tuple(argv),
                                         {{"capture_output", true}, {"text", true}, {"timeout", 10}});
        nb::object out = proc.attr("stdout");
        if (!truthy(out)) out = nb::str("{}");
        nb::object probe = pykit::module_global(self, "json").attr("loads")(out);
        return is_mapping(probe) ? probe : nb::object(nb::dict());
    } catch (nb::python_error& e) {
        if (e.matches(pykit::module_global(self, "TimeoutExpired")) ||
            e.matches(pykit::module_global(self, "json").attr("JSONDecodeError")) || e.matches(PyExc_OSError))
            return nb::dict();
        throw;
    }
}

nb::tuple probe_clip_times(nb::handle self, nb::handle path) {
    nb::object probe = run_probe(self, path);
    nb::object name = pykit::module_global(self, "Path")(path).attr("name");
    nb::object epoch = nb::none();
    if (truthy(name.attr("upper")().attr("endswith")("_CANON.MXF"))) {
        nb::object name_time = pykit::module_global(self, "parse_timestamp_from_name")(name);
        if (truthy(name_time)) epoch = posix_seconds(name_time);
    }
    if (epoch.is_none()) epoch = creation_epoch_from_probe(self, probe);
    return nb::make_tuple(epoch, clockmark_from_probe(self, probe));
}

// ---- Gate driver ----------------------------------------------------------------------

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
        const double min_anchors = num(pykit::module_global(self, "TRUST_CLOCK_MIN_ANCHORS"));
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

// ---- Module ---------------------------------------------------------------------------

void add_constants(nb::module_& m) {
    m.attr("_GATEABLE") = nb::make_tuple("auto_accepted", "pending_review", "timestamp_positioned");
    m.attr("_OVERLAP_DOMINANCE_RATIO") = kOverlapDominanceRatio;
    m.attr("_PRIOR_TOLERANCE_SEC") = kPriorToleranceSec;
    m.attr("_PRIOR_MIN_ANCHORS") = kPriorMinAnchors;
    m.attr("_PRIOR_PARK_SCORE_CEILING") = kPriorParkScoreCeiling;
    m.attr("_LOCAL_EPOCH_MIN_ANCHORS") = kLocalEpochMinAnchors;
    m.attr("_CT_OVERLAP_MARGIN_SEC") = kCtOverlapMarginSec;
    m.attr("_CT_OVERLAP_MIN_PAIRS") = kCtOverlapMinPairs;
}

// What the module takes from elsewhere, bound at load in this order; a missing name
// fails the import. trackbunch is imported by the overlap gate at each call instead.
void bind_imports(nb::module_& m) {
    pykit::bind_names(m, "datetime", {"datetime", "timezone"});
    m.attr("json") = nb::module_::import_("json");
    pykit::bind_names(m, "math", {"ceil"});
    pykit::bind_names(m, "statistics", {"median"});
    pykit::bind_names(m, "subprocess", {"TimeoutExpired"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.run_control", {"run_process"});
    pykit::bind_names(m, "concurrent.futures", {"ThreadPoolExecutor"});
    pykit::bind_names(m, "pathlib", {"Path"});
    pykit::bind_names(m, "vontra_ko.exec", {"get_ffprobe_path"});
    pykit::bind_names(m, "vontra_ko.modules.ingest.clip_time",
                      {"bwf_datetime_from_probe", "parse_timestamp_from_name"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"TRUST_MIN_COVERAGE_OVERLAP_SEC", "TRUST_CLOCK_ANCHOR_DEVIATION_SEC",
                       "TRUST_CLOCK_MIN_ANCHORS", "TRUST_CLOCK_TOLERANCE_SEC"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.clockmark", {"ClockmarkInfo", "parse_timecode"});
}

void add_functions(nb::module_& m) {
    nb::handle self = m;

    m.def(
        "_demote", [](nb::handle r, nb::handle status, nb::handle reason) { demote(r, status, reason); },
        "r"_a.none(), "status"_a.none(), "reason"_a.none());

    // Probing.
    m.def(
        "probe_clip_times", [self](nb::handle path) { return probe_clip_times(self, path); },
        "path"_a.none());
    m.def(
        "probe_creation_time",
        [self](nb::handle path) -> nb::object { return probe_clip_times(self, path)[0]; }, "path"_a.none());
    m.def(
        "_creation_epoch_from_probe",
        [self](nb::handle probe) { return creation_epoch_from_probe(self, probe); }, "probe"_a.none());
    m.def(
        "_clockmark_from_probe", [self](nb::handle probe) { return clockmark_from_probe(self, probe); },
        "probe"_a.none());
    m.def(
        "_epoch_from_iso", [self](nb::handle raw) { return epoch_from_iso(self, raw); }, "raw"_a.none());
    m.def(
        "_epoch_from_bwf",
        [self](nb::handle date_str, nb::handle time_reference, nb::handle sample_rate,
               nb::handle creation_time) {
            return epoch_from_bwf(self, date_str, time_reference, sample_rate, creation_time);
        },
        "date_str"_a.none(), "time_reference"_a.none(), "sample_rate"_a.none(),
        "creation_time"_a.none() = nb::none());
    m.def(
        "_fps_of", [](nb::handle rate) { return fps_of(rate); }, "rate"_a.none());

    // Coverage and clock.
    m.def(
        "coverage_overlap_sec",
        [](nb::handle offset_sec, nb::handle clip_duration_sec, nb::handle master_duration_sec) {
            const double offset = num(offset_sec);
            const double dur = num(clip_duration_sec);
            return fc::coverage_overlap(offset, dur, num(master_duration_sec));
        },
        "offset_sec"_a.none(), "clip_duration_sec"_a.none(), "master_duration_sec"_a.none());
    m.def(
        "apply_coverage_gate",
        [self](nb::handle results, nb::handle master_duration_sec) {
            return coverage_gate(self, results, master_duration_sec);
        },
        "results"_a.none(), "master_duration_sec"_a.none());
    m.def("_clock_basis", &clock_basis_py, "r"_a.none(), "ct"_a.none(), "convention"_a.none());
    m.def(
        "_fit_device_mapping", [self](nb::handle anchors) { return fit_device_mapping(self, anchors); },
        "anchors"_a.none());
    m.def(
        "apply_clock_gate",
        [self](nb::handle results, nb::handle creation_times, nb::handle master_duration_sec) {
            return clock_gate(self, results, creation_times, master_duration_sec);
        },
        "results"_a.none(), "creation_times"_a.none(), "master_duration_sec"_a.none());

    // Clock evidence and local epochs.
    m.def("_resolve_ct", &resolve_ct, "r"_a.none(), "creation_times"_a.none());
    m.def(
        "export_clock_evidence",
        [](nb::handle results, nb::handle creation_times) {
            nb::dict out;
            for (const Evidence& e : clock_evidence(results, creation_times))
                out[e.device] = nb::make_tuple(e.overlapping, e.pairs);
            return out;
        },
        "results"_a.none(), "creation_times"_a.none() = nb::none());
    m.def("export_clock_device_ids", &export_clock_ids, "results"_a.none(),
          "creation_times"_a.none() = nb::none());
    m.def(
        "_local_anchor_deltas",
        [](nb::handle results, nb::handle creation_times) {
            Grouped<double> per_device = local_anchor_deltas(results, creation_times);
            return deltas_as_dict(per_device);
        },
        "results"_a.none(), "creation_times"_a.none());
    m.def(
        "_prior_anchor_deltas",
        [](nb::handle anchor_deltas, nb::handle export_clock_devices) {
            nb::dict out;
            each(anchor_deltas.attr("items")(), [&](nb::handle item) {
                auto [device, deltas] = unpack_pair(item);
                if (!contains(export_clock_devices, device)) out[device] = deltas;
            });
            return out;
        },
        "anchor_deltas"_a.none(), "export_clock_devices"_a.none());
    m.def(
        "local_epoch_device_ids",
        [](nb::handle results, nb::handle creation_times) {
            Grouped<double> per_device = local_anchor_deltas(results, creation_times);
            nb::set export_devices = export_clock_ids(results, creation_times);
            nb::set ids;
            for (std::size_t i = 0; i < per_device.size(); ++i)
                if (!contains(export_devices, per_device.key(i)) &&
                    per_device.items(i).size() >= kLocalEpochMinAnchors)
                    ids.add(per_device.key(i));
            return ids;
        },
        "results"_a.none(), "creation_times"_a.none() = nb::none());

    // Entry points of the service layer.
    m.def(
        "apply_faithcheck",
        [self](nb::handle results, nb::handle clip_paths, nb::handle master_duration_sec) {
            return apply_faithcheck(self, results, clip_paths, master_duration_sec);
        },
        "results"_a.none(), "clip_paths"_a.none(), "master_duration_sec"_a.none());
    m.def(
        "apply_prior_consistency_gate",
        [](nb::handle results, nb::handle creation_times, nb::handle /*frame_rate*/, nb::handle device_ids,
           nb::handle tolerances) {
            return prior_consistency_gate(results, creation_times, device_ids, tolerances);
        },
        "results"_a.none(), "creation_times"_a.none(), "frame_rate"_a.none(),
        "device_ids"_a.none() = nb::none(), "tolerances"_a.none() = nb::none());
    m.def(
        "apply_same_device_overlap_gate",
        [](nb::handle results, nb::handle frame_rate, nb::handle device_ids) {
            return same_device_overlap_gate(results, frame_rate, device_ids);
        },
        "results"_a.none(), "frame_rate"_a.none(), "device_ids"_a.none() = nb::none());
}

}  // namespace

NB_MODULE(faithcheck, m) {
    texts();
    add_constants(m);
    bind_imports(m);
    add_functions(m);
}
