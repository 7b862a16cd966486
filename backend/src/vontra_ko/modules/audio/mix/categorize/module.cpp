// vontra_ko.modules.audio.mix.categorize: labels a crowd sample from its sound alone: its
// kind (cheer, roar, whistle), the crowd's size (club, festival) and its distance (near,
// far). categorize_sample never fails: whatever goes wrong is logged and the fallback
// ("cheer", None, None) comes back.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core.h"
#include "dsp/audio_file.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A null pointer becomes None, so a label that was not found reaches Python as None and not as an
// empty string.
nb::object label(const char* text) { return text ? nb::object(nb::str(text)) : nb::none(); }

// _classify: the labels of the file named by str(wav_path); a failure to read it raises.
nb::object classify(nb::handle self, nb::handle wav_path) {
    // Taking str() first lets path objects through as well as strings. The path and its repr are
    // copied into C++ strings here because the analysis runs without the GIL and must not touch
    // Python objects.
    nb::str text = nb::str(wav_path);
    const std::string path = pykit::fs_encoded(text);
    const std::string shown = nb::cast<std::string>(nb::repr(text));
    categorize::Labels labels;
    try {
        // Other Python threads can run while the file is analysed. The guard lives inside the try
        // block, so unwinding takes the GIL back before a handler below raises a Python error.
        nb::gil_scoped_release released;
        // hardware_concurrency() may return 0 when the count is unknown, which becomes 1; 16 cores
        // are capped at 4.
        labels = categorize::classify_file(path, shown, std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    } catch (const dsp::AudioFileError& e) {
        pykit::raise(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        pykit::raise_from_cpp(e, PyExc_RuntimeError);
    }
    // Both fallback paths hand out the module's own _FALLBACK tuple, looked up by name, so they
    // give the same object.
    if (labels.fallback()) return pykit::module_global(self, "_FALLBACK");
    return nb::make_tuple(label(labels.kind), label(labels.size), label(labels.distance));
}

// Calls _classify through the module by name and turns the errors it raises into a logged warning
// plus the fallback.
nb::object categorize_sample(nb::handle self, nb::handle wav_path) {
    try {
        return pykit::module_global(self, "_classify")(wav_path);
    } catch (nb::python_error& e) {
        // An error that is_ordinary does not accept goes on to the caller, neither logged nor
        // replaced by the fallback.
        if (!pykit::is_ordinary(e)) throw;
        // exc_info carries the exception itself, so the log record can show its traceback.
        pykit::module_global(self, "logger")
            .attr("warning")("crowd sample auto-categorization failed for %s", wav_path, "exc_info"_a = e.value());
        return pykit::module_global(self, "_FALLBACK");
    }
}

}  // namespace

NB_MODULE(categorize, m) {
    m.doc() =
        "Crowd sample labels.\n\n"
        "Labels a crowd sample from its sound: its kind (cheer, roar, whistle), the crowd's\n"
        "size (club, festival) and its distance (near, far).";
    // These attributes are Python copies of the compile-time constants: assigning to them from
    // Python does not change the C++ values.
    m.attr("FRAME_SEC") = categorize::kFrameSec;
    m.attr("WHISTLE_MIN_HZ") = categorize::kWhistleMinHz;
    m.attr("WHISTLE_PEAK_BAND_HZ") = categorize::kWhistlePeakBandHz;
    m.attr("WHISTLE_PEAK_ENERGY_RATIO") = categorize::kWhistlePeakEnergyRatio;
    m.attr("ROAR_MAX_CENTROID_HZ") = categorize::kRoarMaxCentroidHz;
    m.attr("ROAR_MIN_DURATION_SEC") = categorize::kRoarMinDurationSec;
    m.attr("FESTIVAL_RMS_DBFS") = categorize::kFestivalRmsDbfs;
    m.attr("HF_SPLIT_HZ") = categorize::kHfSplitHz;
    m.attr("NEAR_HF_RATIO") = categorize::kNearHfRatio;
    m.attr("_SILENCE_PEAK_AMPLITUDE") = categorize::kSilencePeakAmplitude;
    m.attr("_RMS_FLOOR") = categorize::kRmsFloor;
    // Must match a default-constructed Labels, which is the state that fallback() recognises.
    m.attr("_FALLBACK") = nb::make_tuple("cheer", nb::none(), nb::none());
    pykit::bind_names(m, "vontra_ko.modules.audio.mix.crowd_library",
                      {"CrowdSampleKind", "CrowdSampleSize", "CrowdSampleDistance"});
    m.attr("logger") = pykit::get_logger(m);
    // A handle owns no reference, so the lambdas below can capture the module without forming a
    // cycle with it.
    nb::handle self = m;

    // none() lets None reach the function body instead of being refused when the arguments are
    // converted.
    m.def(
        "_classify", [self](nb::handle wav_path) { return classify(self, wav_path); }, "wav_path"_a.none(),
        nb::sig("def _classify(wav_path: str | os.PathLike[str]) -> tuple[str, str | None, str | None]"),
        "The labels of the sample at wav_path; _FALLBACK for an empty, silent or too short file. A file "
        "that cannot be read raises.");
    m.def(
        "categorize_sample", [self](nb::handle wav_path) { return categorize_sample(self, wav_path); },
        "wav_path"_a.none(),
        nb::sig("def categorize_sample(wav_path: str | os.PathLike[str]) -> "
                "tuple[vontra_ko.modules.audio.mix.crowd_library.CrowdSampleKind, "
                "vontra_ko.modules.audio.mix.crowd_library.CrowdSampleSize | None, "
                "vontra_ko.modules.audio.mix.crowd_library.CrowdSampleDistance | None]"),
        "The crowd sample's (kind, size, distance) labels from the WAV file at wav_path.\n\n"
        "Never fails: an unreadable file is logged as a warning and gives (\"cheer\", None,\n"
        "None).");
}
