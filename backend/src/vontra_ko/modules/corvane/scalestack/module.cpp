// scalestack: where one clip lies inside the master, coarse to fine.
//
// A coarse correlation at FS_COARSE_HZ that is decisive ends the search; otherwise both
// signals are prepared again at FS_FINE_HZ and the fine correlation decides. Long clips try
// the probe consensus first. All the numeric work happens in the callees (preprocess,
// lagseek, manytest, earagree), which release the GIL; this module keeps the order of the
// steps, which decides what is decoded and which error wins. Every name is read from the
// module's dict at call time, as a Python global would be.
#include <nanobind/nanobind.h>

#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Decoded at `sr`, handed raw to `on_raw`, high-passed, loudness-normalised, float32.
nb::object prep_waveform(nb::handle self, nb::handle path, nb::handle sr, nb::handle on_raw) {
    nb::object decoded = pykit::module_global(self, "decode_sync_to_mono")(path, "target_sr"_a = sr);
    nb::object raw = decoded[0];
    decoded.reset();
    if (!on_raw.is_none()) {
        try {
            on_raw(raw);
        } catch (nb::python_error& e) {
            // The callback is an observer: its ordinary failures are dropped without a
            // trace, except an audio input that cannot be resolved, which ends the
            // preparation; interruption and exit always pass.
            if (!pykit::is_ordinary(e) || e.matches(pykit::module_global(self, "AudioInputUnknown"))) throw;
        }
    }
    nb::object filtered = pykit::module_global(self, "highpass_filter")(raw, "sr"_a = sr);
    raw.reset();
    nb::object normalized = pykit::module_global(self, "normalize_lufs")(filtered, "sr"_a = sr);
    filtered.reset();
    // The high-pass output is already a new float32 array; convert only what is not.
    return normalized.attr("astype")("float32", "copy"_a = false);
}

nb::object make_result(nb::handle self, nb::handle offset, nb::handle score, nb::handle coarse_score,
                       nb::handle fine_score, bool fine_skipped, nb::handle quality,
                       nb::handle audio_consistent) {
    return pykit::module_global(self, "ScalestackResult")(offset, score, coarse_score, fine_score,
                                                          nb::bool_(fine_skipped), quality, audio_consistent);
}

nb::object run_scalestack(nb::handle self, nb::handle master_path, nb::handle clip_path,
                          nb::handle clip_duration_sec, nb::handle master_coarse_given,
                          nb::handle master_fine_given) {
    auto global = [&](const char* name) { return pykit::module_global(self, name); };
    auto prep = [&](nb::handle path, nb::handle sr) { return global("_prep_waveform")(path, sr); };

    nb::object coarse_hz = global("FS_COARSE_HZ");
    nb::object master_coarse =
        master_coarse_given.is_none() ? prep(master_path, coarse_hz) : nb::borrow(master_coarse_given);

    nb::str quality("skipped");
    if (!clip_duration_sec.is_none() && clip_duration_sec > global("LONG_CLIP_THRESHOLD_SEC")) {
        nb::object probed = global("find_offset_manytest")(master_coarse, clip_path, "sr"_a = coarse_hz,
                                                           "clip_duration_sec"_a = clip_duration_sec);
        if (!probed.is_none()) {
            nb::object score = probed.attr(pykit::fields::standard_score);
            nb::object consistent;
            if (score >= global("STRONG_AUDIO_SCORE")) {
                consistent = nb::bool_(true);
            } else {
                nb::object clip_coarse = prep(clip_path, coarse_hz);
                consistent = global("weak_match_consistent")(master_coarse, clip_coarse, coarse_hz, score);
            }
            return make_result(self, probed.attr("offset_sec"), score, score, nb::none(), true,
                               nb::str("consensus"), consistent);
        }
        quality = nb::str("fallback");
    }

    nb::object measure = global("find_offset_waveform");
    nb::object clip_coarse = prep(clip_path, coarse_hz);
    nb::object coarse = measure(master_coarse, clip_coarse, "sr"_a = coarse_hz);
    nb::object coarse_score = coarse.attr(pykit::fields::standard_score);
    if (coarse_score >= global("EARLY_TERMINATION_SCORE"))
        return make_result(self, coarse.attr("offset_sec"), coarse_score, coarse_score, nb::none(), true,
                           quality, nb::none());

    nb::object fine_hz = global("FS_FINE_HZ");
    nb::object master_fine =
        master_fine_given.is_none() ? prep(master_path, fine_hz) : nb::borrow(master_fine_given);
    nb::object clip_fine = prep(clip_path, fine_hz);
    nb::object fine = measure(master_fine, clip_fine, "sr"_a = fine_hz);
    // The halves check needs only the coarse signals: let the fine ones go first.
    master_fine.reset();
    clip_fine.reset();
    nb::object fine_score = fine.attr(pykit::fields::standard_score);
    nb::object consistent =
        global("weak_match_consistent")(master_coarse, clip_coarse, coarse_hz, fine_score);
    return make_result(self, fine.attr("offset_sec"), fine_score, coarse_score, fine_score, false, quality,
                       consistent);
}

void add_result(nb::module_& m) {
    pykit::Record record(
        m, "ScalestackResult",
        "Where a clip lies in the master, with the scores of the coarse and fine passes.\n\n"
        "Also how the long-clip consensus ended (\"consensus\", \"fallback\", \"skipped\") and the\n"
        "halves check's verdict (None: not run).");
    record.field("offset_sec", "float")
        .field(pykit::fields::standard_score, "float")
        .field("coarse_score", "float")
        .field("fine_score", "float | None")
        .field("fine_skipped", "bool")
        .field("consensus_quality", "str", {.default_value = nb::str("skipped")})
        // Three states: absent means no check ran, which is not a failed check.
        .field("audio_consistent", "bool | None", {.default_value = nb::none()});
    record.make({.frozen = true});
}

}  // namespace

NB_MODULE(scalestack, m) {
    m.doc() =
        "Where one clip lies inside the master, coarse to fine.\n\n"
        "A decisive coarse correlation ends the search, otherwise a fine one decides; long clips try the\n"
        "probe consensus first.";
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"FS_COARSE_HZ", "FS_FINE_HZ", "LONG_CLIP_THRESHOLD_SEC", "EARLY_TERMINATION_SCORE"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.preprocess",
                      {"decode_sync_to_mono", "highpass_filter", "normalize_lufs"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.lagseek", {"find_offset_waveform"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.manytest", {"find_offset_manytest"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.earagree",
                      {"STRONG_AUDIO_SCORE", "weak_match_consistent"});
    pykit::bind_names(m, "vontra_ko.modules.ingest.audio_input", {"AudioInputUnknown"});
    add_result(m);

    nb::handle self = m;
    m.def(
        "_prep_waveform",
        [self](nb::handle path, nb::handle sr, nb::handle on_raw) {
            return prep_waveform(self, path, sr, on_raw);
        },
        "path"_a.none(), "sr"_a.none(), nb::kw_only(), "on_raw"_a.none() = nb::none(),
        nb::sig(
            "def _prep_waveform(path: str | os.PathLike[str], sr: int, *, "
            "on_raw: collections.abc.Callable[[numpy.typing.NDArray[numpy.float32]], object] | None = None) "
            "-> numpy.typing.NDArray[numpy.float32]"),
        "One analysis signal from a media file.\n\n"
        "Decoded for synchronisation at sr (handed raw to on_raw), high-passed, loudness-normalised,\n"
        "float32.");
    m.def(
        "run_scalestack",
        [self](nb::handle master_path, nb::handle clip_path, nb::handle /*expected_start_sec*/,
               nb::handle clip_duration_sec, nb::handle master_mfcc_coarse, nb::handle master_mfcc_fine) {
            return run_scalestack(self, master_path, clip_path, clip_duration_sec, master_mfcc_coarse,
                                  master_mfcc_fine);
        },
        "master_path"_a.none(), "clip_path"_a.none(), "expected_start_sec"_a.none() = nb::none(),
        nb::kw_only(), "clip_duration_sec"_a.none() = nb::none(), "master_mfcc_coarse"_a.none() = nb::none(),
        "master_mfcc_fine"_a.none() = nb::none(),
        nb::sig("def run_scalestack(master_path: str | os.PathLike[str], clip_path: str | os.PathLike[str], "
                "expected_start_sec: float | None = None, *, clip_duration_sec: float | None = None, "
                "master_mfcc_coarse: numpy.typing.NDArray[numpy.float32] | None = None, "
                "master_mfcc_fine: numpy.typing.NDArray[numpy.float32] | None = None) -> ScalestackResult"),
        "Where the clip lies in the master.\n\n"
        "master_mfcc_coarse/fine are the master's prepared signals at FS_COARSE_HZ/FS_FINE_HZ (prepared\n"
        "here when None). expected_start_sec has no effect.");
}
