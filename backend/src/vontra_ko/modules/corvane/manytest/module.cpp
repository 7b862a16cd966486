// manytest: places a long clip on a master from a few short probes.
//
// The clip is prepared once, whole; evenly spaced probes (views of that signal) each get a
// short list of candidate positions from lagseek's peak list, and a clip start is accepted
// only where enough probes agree. Every name the search uses (settings, lagseek and
// preprocess entry points, its own steps) is read from the module's dict at call time, as
// a Python global would be.
#include <cstddef>
#include <vector>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pysum.h"
#include "pykit/text.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object py_int(nb::handle value) {
    PyObject* r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// max(min(int(d // LONG_CLIP_THRESHOLD_SEC), PROBE_COUNT_MAX), PROBE_COUNT_MIN): the lower
// bound is applied last and wins when the two settings cross. A duration that is not a
// number raises int()'s ValueError.
nb::object probe_count(nb::handle self, nb::handle duration) {
    nb::object q = py_int(duration.floor_div(pykit::module_global(self, "LONG_CLIP_THRESHOLD_SEC")));
    nb::object upper = pykit::module_global(self, "PROBE_COUNT_MAX");
    nb::object n = upper < q ? upper : q;
    nb::object lower = pykit::module_global(self, "PROBE_COUNT_MIN");
    return lower > n ? lower : n;
}

// Probe starts in seconds: [0.0] when the clip holds at most one probe, else n evenly
// spaced starts from 0 to duration - PROBE_LENGTH_SEC, each computed as i * stride.
nb::list probe_positions(nb::handle self, nb::handle duration, nb::handle n) {
    nb::object last = duration - pykit::module_global(self, "PROBE_LENGTH_SEC");
    nb::int_ zero(0), one(1);
    nb::list out;
    if (last <= zero || n <= one) {
        out.append(nb::float_(0.0));
        return out;
    }
    nb::object stride = last / (n - one);
    PyObject* index = PyNumber_Index(n.ptr());  // range(n) takes integers only
    if (!index) throw nb::python_error();
    const Py_ssize_t count = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) out.append(nb::int_(i) * stride);
    return out;
}

// The whole clip decoded at `sr`, high-passed, loudness-normalised, as 32-bit floats.
nb::object prep_clip_waveform(nb::handle self, nb::handle clip_path, nb::handle sr) {
    nb::object decoded = pykit::module_global(self, "decode_sync_to_mono")(clip_path, "target_sr"_a = sr);
    nb::object samples = decoded[0];
    decoded.reset();
    nb::object filtered = pykit::module_global(self, "highpass_filter")(samples, "sr"_a = sr);
    samples.reset();
    nb::object normalized = pykit::module_global(self, "normalize_lufs")(filtered, "sr"_a = sr);
    filtered.reset();
    // Both conditioning steps hand back float32 arrays of their own; only convert otherwise.
    return normalized.attr("astype")("float32", "copy"_a = false);
}

nb::object find_offset_manytest(nb::handle self, nb::handle master_audio, nb::handle clip_path, nb::handle sr,
                                nb::handle duration) {
    nb::object n = pykit::module_global(self, "_probe_count")(duration);
    nb::object positions = pykit::module_global(self, "_probe_positions")(duration, n);
    nb::object clip = pykit::module_global(self, "_prep_clip_waveform")(clip_path, sr);

    nb::object probe_len = py_int(pykit::module_global(self, "PROBE_LENGTH_SEC") * sr);
    nb::object clip_len = nb::int_(nb::len(clip));
    if (clip_len < probe_len) return nb::none();

    nb::object top_k = pykit::module_global(self, "top_k_offsets");
    nb::object k = pykit::module_global(self, "PROBE_TOP_K");
    std::vector<double> starts;
    std::vector<std::vector<manytest::Candidate>> probes;
    for (nb::handle p : positions) {
        nb::object start = py_int(p * sr);
        nb::object end = start + probe_len;
        // A probe past the decoded end voids the whole search: none is shortened or skipped.
        if (end > clip_len) return nb::none();
        nb::object found =
            top_k(master_audio, clip[nb::slice(start, end, nb::none())], "sr"_a = sr, "k"_a = k);
        std::vector<manytest::Candidate>& list = probes.emplace_back();
        for (nb::handle c : found)
            list.push_back({pykit::to_double(c.attr("offset_sec")),
                            pykit::to_double(c.attr(pykit::fields::standard_score))});
        starts.push_back(pykit::to_double(p));
    }

    auto best = manytest::best_consensus(
        probes, starts, pykit::to_double(pykit::module_global(self, "PROBE_CONSENSUS_TOLERANCE_SEC")),
        pykit::to_double(pykit::module_global(self, "PROBE_CONSENSUS_MIN_AGREE")));
    if (!best) return nb::none();
    const double final_offset = pykit::statistics_median(best->inferred);
    return pykit::module_global(self, "OffsetResult")(nb::float_(final_offset), nb::float_(best->score_sum),
                                                      pykit::py_trunc(final_offset * pykit::to_double(sr)),
                                                      nb::int_(best->inferred.size()));
}

}  // namespace

NB_MODULE(manytest, m) {
    m.doc() = "Places a long clip on the master from a few short probes whose candidate positions agree.";
    pykit::bind_names(m, "vontra_ko.modules.corvane.lagseek", {"OffsetResult", "top_k_offsets"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.preprocess",
                      {"decode_sync_to_mono", "highpass_filter", "normalize_lufs"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"LONG_CLIP_THRESHOLD_SEC", "PROBE_COUNT_MIN", "PROBE_COUNT_MAX", "PROBE_LENGTH_SEC",
                       "PROBE_TOP_K", "PROBE_CONSENSUS_TOLERANCE_SEC", "PROBE_CONSENSUS_MIN_AGREE"});

    nb::handle self = m;
    m.def(
        "_probe_count", [self](nb::handle d) { return probe_count(self, d); }, "clip_duration_sec"_a.none(),
        nb::sig("def _probe_count(clip_duration_sec: float) -> int"),
        "How many probes a clip of this duration gets (whole LONG_CLIP_THRESHOLD_SEC spans, within "
        "PROBE_COUNT_MIN and PROBE_COUNT_MAX).");
    m.def(
        "_probe_positions", [self](nb::handle d, nb::handle n) { return probe_positions(self, d, n); },
        "clip_duration_sec"_a.none(), "n"_a.none(),
        nb::sig("def _probe_positions(clip_duration_sec: float, n: int) -> list[float]"),
        "Starts in seconds of n evenly spaced probes, the first at the clip's start and the last "
        "ending at its stated end ([0.0] when only one fits).");
    m.def(
        "_prep_clip_waveform",
        [self](nb::handle path, nb::handle sr) { return prep_clip_waveform(self, path, sr); },
        "clip_path"_a.none(), "sr"_a.none(),
        nb::sig("def _prep_clip_waveform(clip_path: str | os.PathLike[str], sr: int) "
                "-> numpy.typing.NDArray[numpy.float32]"),
        "The whole clip decoded for synchronisation at sr, high-passed and loudness-normalised.");
    m.def(
        "find_offset_manytest",
        [self](nb::handle master_audio, nb::handle clip_path, nb::handle sr, nb::handle d) {
            return find_offset_manytest(self, master_audio, clip_path, sr, d);
        },
        "master_audio"_a.none(), "clip_path"_a.none(), "sr"_a.none(), "clip_duration_sec"_a.none(),
        nb::sig("def find_offset_manytest(master_audio: numpy.typing.NDArray[numpy.float32], "
                "clip_path: str | os.PathLike[str], sr: int, clip_duration_sec: float) -> "
                "vontra_ko.modules.corvane.lagseek.OffsetResult | None"),
        "The clip's start from the consensus of the probe candidates; None without such a consensus.\n\n"
        "The consensus is the group of candidates that agree within\n"
        "PROBE_CONSENSUS_TOLERANCE_SEC with the highest score sum; the start is their median\n"
        "and correlation_length counts them.");
}
