// earagree: second opinions on a weak audio match.
//
// weak_match_consistent locates both halves of the shorter signal in the longer one and
// asks whether they imply the same start; the device consensus finds the position on which
// the most recorders agree. The measurement itself is lagseek's find_offset_waveform,
// called through the module's own binding (read at call time, like a Python global), so
// that the process keeps a single correlation cache slot.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/text.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---- halves check ---------------------------------------------------------------------

bool weak_match_consistent(nb::handle self, nb::handle reference, nb::handle clip, nb::handle sr,
                           nb::handle score) {
    // A strong match is accepted untouched; a NaN score fails the comparison and is measured.
    if (score >= pykit::module_global(self, "STRONG_AUDIO_SCORE")) return true;

    // The shorter signal is the probe; on equal lengths the clip is.
    const bool clip_longer = nb::len(clip) > nb::len(reference);
    nb::handle probe = clip_longer ? reference : clip;
    nb::handle searched = clip_longer ? clip : reference;

    const std::size_t n = nb::len(probe);
    // For an odd length the second half is one sample longer; no sample is dropped.
    nb::int_ midpoint(n / 2);
    // The midpoint counts samples, so the limit in seconds is multiplied by the rate. At 16000 Hz
    // each half needs 32000 samples, a probe of about 4 seconds; a shorter one is reported as
    // inconsistent without any measurement.
    if (midpoint < pykit::module_global(self, "MIN_HALF_DURATION_SEC") * sr) return false;

    nb::object measure = pykit::module_global(self, "find_offset_waveform");
    // Each half is located on its own in the full longer signal, so the two results can disagree
    // when the match is accidental.
    nb::object first = measure(searched, probe[nb::slice(nb::none(), midpoint, nb::none())], sr);
    nb::object second = measure(searched, probe[nb::slice(midpoint, nb::none(), nb::none())], sr);

    nb::int_ zero(0);
    // An offset counts only if its half was measured over a positive correlation length; one
    // failing half is enough to reject the match.
    if (first.attr("correlation_length") <= zero || second.attr("correlation_length") <= zero) return false;

    nb::object first_start = first.attr("offset_sec");
    // The second half begins midpoint / sr seconds into the probe, so that much is subtracted to
    // get the start it implies for the whole probe. With halves of 5 seconds, offsets of 12.4 and
    // 17.0 imply starts of 12.4 and 12.0, a gap of 0.4 that passes.
    nb::object second_start = second.attr("offset_sec") - midpoint / sr;
    // A NaN or infinite offset implies no start at all, so the match is rejected before the gap is
    // formed.
    if (!std::isfinite(nb::cast<double>(nb::float_(first_start))) ||
        !std::isfinite(nb::cast<double>(nb::float_(second_start))))
        return false;
    // The sign is dropped because either half may come out later. A gap of exactly the tolerance
    // still passes.
    nb::object gap = pykit::checked(PyNumber_Absolute((first_start - second_start).ptr()));
    return gap <= pykit::module_global(self, "HALF_OFFSET_TOLERANCE_SEC");
}

// ---- device consensus -----------------------------------------------------------------

// The recorder key of a device identifier: the text before its first "__", or all of it.
nb::str recorder_of(nb::handle device_id) {
    // The PyUnicode calls below need a str, so other types are refused here with a message that
    // names the type.
    if (!PyUnicode_Check(device_id.ptr())) {
        PyErr_Format(PyExc_TypeError, "device_id must be str, not %.200s", Py_TYPE(device_id.ptr())->tp_name);
        throw nb::python_error();
    }
    const nb::str separator("__");
    const Py_ssize_t length = PyUnicode_GetLength(device_id.ptr());
    // PyUnicode_Find gives -1 when the separator is absent and -2 when the search itself failed
    // with a Python error set.
    Py_ssize_t at = PyUnicode_Find(device_id.ptr(), separator.ptr(), 0, length, 1);
    if (at == -2) throw nb::python_error();
    // "rec1__left__a" gives "rec1" and "rec1" gives itself, while an id that starts with the
    // separator gives an empty key.
    PyObject* key = PyUnicode_Substring(device_id.ptr(), 0, at < 0 ? length : at);
    if (!key) throw nb::python_error();
    // PyUnicode_Substring returned a new reference, which steal takes over without raising the
    // count again.
    return nb::steal<nb::str>(key);
}

// Collects the votes in the form the core needs. A vote names its recorder by index, and that
// index must be valid in both keys and texts, so the two grow together.
struct Ballot {
    std::vector<earagree::Vote> votes;
    pykit::KeyIndex keys;               // the recorder keys as Python text, by Vote::recorder
    std::vector<std::u32string> texts;  // their code points, for the core's ordering

    // Adds one vote unless its position or weight is not a finite number: such a vote
    // cannot be ordered or clustered, and leaving it out never admits a pairing that it
    // would not have admitted.
    void add(double position, nb::str key, double weight) {
        if (!std::isfinite(position) || !std::isfinite(weight)) return;
        // The size before the call tells a new key from a known one: a new key gets the next free
        // index, which equals the old size. Only then is its text appended, which puts it at that
        // same index.
        const int known = keys.size();
        const int id = keys.add(key);
        if (id == known) {
            // The copy is allocated by Python and has to be released with PyMem_Free once the text
            // has been taken over. The length is passed separately because it is not stored with
            // the buffer.
            Py_UCS4* units = PyUnicode_AsUCS4Copy(key.ptr());
            if (!units) throw nb::python_error();
            texts.emplace_back(reinterpret_cast<const char32_t*>(units),
                               static_cast<std::size_t>(PyUnicode_GetLength(key.ptr())));
            PyMem_Free(units);
        }
        votes.push_back({position, static_cast<std::size_t>(id), weight});
    }
};

// Converts the Python votes, lets the core find the best cluster and turns the recorder indices
// back into their key texts. A malformed vote raises, whereas one that is merely not finite is
// left out by the ballot.
nb::object device_consensus(nb::handle self, nb::handle votes, nb::handle tol) {
    Ballot ballot;
    for (nb::handle vote : votes) {
        auto [position, device_id, weight] = pykit::unpack<3>(vote);
        const double p = pykit::to_double(position);
        nb::str key = recorder_of(device_id);
        ballot.add(p, key, pykit::to_double(weight));
    }
    // Reached with no votes and also when none of them was finite.
    if (ballot.votes.empty()) return nb::none();
    // Only the votes are moved out; the ballot's keys are still needed below to name the
    // recorders.
    std::optional<earagree::Cluster> best =
        earagree::best_cluster(std::move(ballot.votes), ballot.texts, pykit::to_double(tol));
    // The core gives no cluster when the tolerance is negative or NaN, since then not even the
    // anchor lies within it.
    if (!best) return nb::none();

    // CPython allows PySet_Add on a frozenset only while it is new and not yet visible to other
    // code, so it is filled completely before it is passed on.
    nb::object recorders = pykit::checked(PyFrozenSet_New(nullptr));
    for (std::size_t id : best->recorders)
        if (PySet_Add(recorders.ptr(), ballot.keys.key(static_cast<int>(id)).ptr()) != 0)
            throw nb::python_error();
    // The arguments follow the field order declared in add_device_consensus: anchor, median,
    // recorders, weight, tolerance. The caller's own tolerance object is stored, not its converted
    // double.
    return pykit::module_global(self, "DeviceConsensus")(nb::float_(best->anchor), nb::float_(best->median),
                                                         recorders, nb::float_(best->weight), tol);
}

// Removes the votes of the device's own recorder and asks whether enough others agree, so a
// recorder cannot confirm itself.
nb::object confirmed_by_devices(nb::handle self, nb::handle votes, nb::handle own_device,
                                nb::handle min_devices, nb::handle tol) {
    nb::str own = recorder_of(own_device);
    nb::list kept;
    for (nb::handle vote : votes) {
        auto [position, device_id, weight] = pykit::unpack<3>(vote);
        // Recorder keys are compared, not full ids: for own device "rec1__a" a vote from "rec1__b"
        // is dropped too.
        if (!recorder_of(device_id).equal(own)) kept.append(nb::make_tuple(position, device_id, weight));
    }
    // Called through the module attribute, so a replacement set on the module is used here as
    // well.
    nb::object consensus = pykit::module_global(self, "device_consensus")(kept, tol);
    // Distinct recorders count, not votes: two votes from one recorder and one from another make
    // 2. The consensus already has the most recorders of all clusters, so if it falls short no
    // other cluster could pass.
    if (consensus.is_none() || nb::int_(nb::len(nb::object(consensus.attr("recorders")))) < min_devices)
        return nb::none();
    return consensus;
}

// Needs the two WEAK_MATCH constants on the module already, because they become default arguments
// here. Defaults are fixed at this point; changing the attribute later does not change them,
// unlike the constants that are looked up on each call.
void add_device_consensus(nb::module_& m) {
    nb::handle self = m;
    pykit::Record record(m, "DeviceConsensus",
                         "The position most recorders agree on.\n\n"
                         "The anchor vote of the cluster, the median position of its members, their recorder keys "
                         "and\n"
                         "summed weight, and the tolerance it was formed with.");
    // device_consensus fills these fields by position, so their order must stay in step with that
    // call.
    record.field("anchor_sec", "float")
        .field("position_sec", "float")
        .field("recorders", "frozenset[str]")
        .field("weight", "float")
        .field("tol_sec", "float")
        // Membership is measured from the anchor, the rule that formed the cluster.
        .method(
            "includes",
            [](nb::handle rec, nb::handle position_sec) -> nb::object {
                // The distance is taken from anchor_sec and not from the median in position_sec,
                // so the two can give different answers for the same position. The limit itself is
                // included.
                nb::object distance =
                    pykit::checked(PyNumber_Absolute((position_sec - rec.attr("anchor_sec")).ptr()));
                return nb::bool_(distance <= rec.attr("tol_sec"));
            },
            "position_sec"_a, nb::sig("def includes(self, position_sec: float) -> bool"),
            "Whether the position lies within tol_sec of the anchor (the rule that formed the cluster).");
    record.make({.frozen = true});

    m.def("recorder_of", &recorder_of, "device_id"_a, nb::sig("def recorder_of(device_id: str) -> str"),
          "The recorder key of a device id: the part before its first \"__\", or the whole id.");
    m.def(
        "device_consensus",
        [self](nb::handle votes, nb::handle tol) { return device_consensus(self, votes, tol); }, "votes"_a,
        "tol"_a = m.attr("WEAK_MATCH_CONSENSUS_TOL_SEC"),
        nb::sig("def device_consensus(votes: collections.abc.Iterable[tuple[float, str, float]], "
                "tol: float = WEAK_MATCH_CONSENSUS_TOL_SEC) -> DeviceConsensus | None"),
        "The cluster of votes that the most recorders, then the most weight, back.\n\n"
        "Votes are (position, device id, weight); a cluster holds the votes within tol of an\n"
        "anchor vote. None without votes.");
    m.def(
        "confirmed_by_devices",
        [self](nb::handle votes, nb::handle own_device, nb::handle min_devices, nb::handle tol) {
            return confirmed_by_devices(self, votes, own_device, min_devices, tol);
        },
        "votes"_a, "own_device"_a, nb::kw_only(),
        "min_devices"_a = m.attr("WEAK_MATCH_CONSENSUS_MIN_DEVICES"),
        "tol"_a = m.attr("WEAK_MATCH_CONSENSUS_TOL_SEC"),
        nb::sig("def confirmed_by_devices(votes: collections.abc.Iterable[tuple[float, str, float]], "
                "own_device: str, *, min_devices: int = WEAK_MATCH_CONSENSUS_MIN_DEVICES, "
                "tol: float = WEAK_MATCH_CONSENSUS_TOL_SEC) -> DeviceConsensus | None"),
        "The device consensus of the votes from recorders other than own_device's.\n\n"
        "None unless at least min_devices recorders back it.");
}

}  // namespace

NB_MODULE(earagree, m) {
    m.doc() =
        "Second opinions on a weak audio match.\n\n"
        "Whether both halves of the shorter recording place it at the same start, and the position most\n"
        "recorders agree on.";
    // weak_match_consistent reads the first three constants when it runs, so they can be changed
    // on the module. The two durations are in seconds.
    m.attr("STRONG_AUDIO_SCORE") = 15.0;
    m.attr("HALF_OFFSET_TOLERANCE_SEC") = 2.0;
    m.attr("MIN_HALF_DURATION_SEC") = 2.0;
    m.attr("AUDIO_INCONSISTENT_REASON") = "audio does not match consistently";

    pykit::bind_names(m, "vontra_ko.modules.corvane.lagseek", {"find_offset_waveform"});
    // These must be bound before add_device_consensus runs, which reads them for its default
    // arguments.
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"WEAK_MATCH_CONSENSUS_MIN_DEVICES", "WEAK_MATCH_CONSENSUS_TOL_SEC"});

    // A non-owning handle, so the lambda below does not form a reference cycle with the module
    // that holds it.
    nb::handle self = m;
    m.def(
        "weak_match_consistent",
        [self](nb::handle reference, nb::handle clip, nb::handle sr, nb::handle score) {
            return weak_match_consistent(self, reference, clip, sr, score);
        },
        "reference"_a.none(), "clip"_a.none(), "sr"_a.none(), "score"_a.none(),
        nb::sig("def weak_match_consistent(reference: numpy.typing.NDArray[numpy.floating], "
                "clip: numpy.typing.NDArray[numpy.floating], sr: int, score: float) -> bool"),
        "Whether an audio match holds.\n\n"
        "True for a score of at least STRONG_AUDIO_SCORE, or when the two halves of the\n"
        "shorter signal, each located in the other, imply starts within\n"
        "HALF_OFFSET_TOLERANCE_SEC.");
    add_device_consensus(m);
}
