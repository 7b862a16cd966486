// vontra_ko.modules.corvane.seatcheck: the envelope placement gate.
//
// Reduces each clip's audio to a short RMS envelope, correlates a placed clip's envelope
// with that of a covering reference recording at the placed offset, demotes placements
// below a floor unless the device's recording clock confirms them, refines the
// placements the clock rescued, and builds the envelopes of many clips at once,
// cache first.
//
// At load the module binds the service-layer names it uses (placed statuses, audio
// extensions, eight settings) and faithcheck's two clock helpers; functions read them
// from the module's own dict at call time. Defaults drawn from settings are the values
// seen at load. preprocess, the synchronisation I/O, the cache and the audio-input
// modules are imported only by the functions that need them, when they run.
#include <string>

#include <nanobind/nanobind.h>

#include "common.h"
#include "pykit/module.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// repr(v), for the defaults written into signatures.
std::string repr_of(nb::handle v) {
    // c_str() points into the temporary str that nb::repr returns, so the text has to be copied
    // into the returned std::string before that statement ends. Returning a const char* instead
    // would leave a dangling pointer.
    return nb::repr(v).c_str();
}

// Has to run before add_functions, which reads seven of these settings back through m.attr() and
// would raise AttributeError if they were not bound yet. A failing import here propagates and
// makes the import of seatcheck itself fail.
void bind_imports(nb::module_& m) {
    m.attr("math") = nb::module_::import_("math");
    pykit::bind_names(m, "pathlib", {"Path"});
    pykit::bind_names(m, "typing", {"TYPE_CHECKING"});
    m.attr("np") = nb::module_::import_("numpy");
    pykit::bind_names(m, "vontra_ko.config", {"PLACED_STATUSES"});
    pykit::bind_names(m, "vontra_ko.modules.ingest.scanner", {"AUDIO_EXTENSIONS"});
    // Seven of these become argument defaults in add_functions. TRUST_CLOCK_TOLERANCE_SEC is the
    // exception: no function takes it as a parameter, so a caller cannot override it per call.
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"FS_COARSE_HZ", "PLACEMENT_ENV_HZ", "PLACEMENT_NCC_TOL_SAMPLES",
                       "RESCUE_REFINE_MIN_GAIN", "RESCUE_REFINE_MIN_NCC", "RESCUE_REFINE_WINDOW_SEC",
                       "TRUST_CLOCK_TOLERANCE_SEC", "TRUST_PLACEMENT_NCC_FLOOR"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.faithcheck", {"_clock_basis", "_fit_device_mapping"});
}

// Registers every Python-facing function. Each registration states its defaults twice, once as
// text in the signature and once as the object given to the argument. Nothing checks that the two
// agree, so change them together.
void add_functions(nb::module_& m) {
    // A borrowed handle, copied into the lambdas below without taking a reference. An owning
    // nb::object there would make the module and its functions keep each other alive through a
    // reference that Python's cycle collector cannot see.
    nb::handle self = m;
    const nb::object fs = m.attr("FS_COARSE_HZ");
    const nb::object env_hz = m.attr("PLACEMENT_ENV_HZ");
    const nb::object tol = m.attr("PLACEMENT_NCC_TOL_SAMPLES");
    const nb::object floor = m.attr("TRUST_PLACEMENT_NCC_FLOOR");
    const nb::object window = m.attr("RESCUE_REFINE_WINDOW_SEC");
    const nb::object min_ncc = m.attr("RESCUE_REFINE_MIN_NCC");
    const nb::object min_gain = m.attr("RESCUE_REFINE_MIN_GAIN");
    const nb::object half = nb::float_(0.5);
    // The state gets the same two objects that serve as defaults of compute_placement_ncc, so both
    // start from the same values. Rebinding PLACEMENT_NCC_TOL_SAMPLES on the module later changes
    // neither.
    pykit::state<seatcheck::State>().tol_samples = tol;
    pykit::state<seatcheck::State>().min_overlap_frac = half;

    // nb::sig replaces the signature nanobind would generate, defaults included, so the values are
    // spelled into the text by hand. Using repr keeps them in step with the settings: a float
    // setting of 0.5 appears as "= 0.5".
    const std::string Fs = repr_of(fs), Env = repr_of(env_hz), Tol = repr_of(tol), Floor = repr_of(floor),
                      Window = repr_of(window), MinNcc = repr_of(min_ncc), MinGain = repr_of(min_gain);
    // These type names are text for help() and stub generation and enforce nothing. The lambdas
    // below take plain nb::handle, so a wrong type is not refused at the call boundary but
    // surfaces in the function body.
    const std::string Rec = "vontra_ko.config.CorvaneResult";
    const std::string Arr = "numpy.typing.NDArray[numpy.floating]";
    const std::string Out = "numpy.typing.NDArray[numpy.float64]";
    const std::string Path = "str | os.PathLike[str]";
    const std::string Envs = "collections.abc.Mapping[str, numpy.typing.NDArray[numpy.floating] | None]";
    const std::string Times = "collections.abc.Mapping[str, float | None]";

    // nb::sig keeps only the pointer, so the string must outlive the m.def call that uses it. The
    // shared variable s does, and it is overwritten only after that call has returned.
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };
    std::string s;

    s = "def rms_envelope(waveform: " + Arr + " | None, sr: int, env_hz: int = " + Env + ") -> " + Out;
    // nanobind refuses None for a named argument unless it is marked .none(). The mark lets None
    // reach the body, which decides what it means or which error to raise. As an example of the
    // framing, sr 8000 and env_hz 100 give frames of 80 samples, so 1000 samples yield 12 values
    // and the last 40 are dropped.
    m.def("rms_envelope", &seatcheck::rms_envelope, "waveform"_a.none(), "sr"_a.none(),
          "env_hz"_a.none() = env_hz, sig(s),
          "The placement envelope of a mono waveform at sr Hz, as float64.\n\n"
          "RMS over consecutive frames of round(sr / env_hz) samples; the tail shorter than a\n"
          "frame is dropped.\n\n"
          "Raises ZeroDivisionError when env_hz is 0, ValueError when sr / env_hz is NaN or the\n"
          "waveform is not one-dimensional, and OverflowError when sr / env_hz is infinite.");

    s = "def decode_placement_envelope(path: " + Path + ", sr: int = " + Fs + ", env_hz: int = " + Env +
        ") -> " + Out;
    m.def("decode_placement_envelope", &seatcheck::decode_placement_envelope, "path"_a.none(),
          "sr"_a.none() = fs, "env_hz"_a.none() = env_hz, sig(s),
          "The placement envelope of a media file, decoded to mono for synchronisation at sr Hz.");

    s = "def _pearson(a: " + Arr + ", b: " + Arr + ") -> float";
    m.def("_pearson", &seatcheck::pearson_of, "a"_a.none(), "b"_a.none(), sig(s),
          "Pearson correlation of two equally long stretches, each centred on its own mean; "
          "0.0 when either is flat.");

    s = "def compute_placement_ncc(clip_env: " + Arr + ", ref_env: " + Arr +
        ", offset_samples: int, tol_samples: int = " + Tol + ", min_overlap_frac: float = 0.5) -> float";
    // The window is symmetric and includes both ends: offset 250 with a tolerance of 5 tries
    // positions 245 to 255. The result may be NaN, and every ordered comparison with NaN is false,
    // so callers need to test for it explicitly.
    m.def("compute_placement_ncc", &seatcheck::compute_placement_ncc, "clip_env"_a.none(), "ref_env"_a.none(),
          "offset_samples"_a.none(), "tol_samples"_a.none() = tol, "min_overlap_frac"_a.none() = half, sig(s),
          "Best envelope correlation of the clip against the reference around offset_samples.\n\n"
          "Relative positions run over offset_samples +- tol_samples (envelope frames); NaN\n"
          "when no position gives one above -1.\n\n"
          "Raises ValueError when either envelope is not a one-dimensional array.");

    s = "def _placed_intervals(results: list[" + Rec + "]) -> list[" + Rec + "]";
    // From here on, functions that look up names in the module's dict go through a lambda that
    // supplies self. Those bound by plain function pointer take no module handle.
    m.def(
        "_placed_intervals",
        [self](nb::handle results) { return seatcheck::placed_intervals(self, results); }, "results"_a.none(),
        sig(s), "The records placed on the timeline with a non-zero duration, in order.");

    s = "def _is_audio_source(r: " + Rec + ") -> bool";
    m.def(
        "_is_audio_source", [self](nb::handle r) { return seatcheck::is_audio_source(self, r); },
        "r"_a.none(), sig(s),
        "Whether the record's clip name ends in an audio-only extension (in any case).");

    s = "def select_reference(target: " + Rec + ", placed: list[" + Rec +
        "], audio_preferred: bool = False) -> " + Rec + " | None";
    // Coverage comes before length. For a target spanning 10 to 20 s, a record from 5 to 25 s
    // qualifies, while one from 12 to 40 s does not, although it is longer.
    m.def(
        "select_reference",
        [self](nb::handle target, nb::handle placed, nb::handle audio_preferred) {
            return seatcheck::select_reference(self, target, placed, audio_preferred);
        },
        "target"_a.none(), "placed"_a.none(), "audio_preferred"_a.none() = false, sig(s),
        "The longest placed record that covers the target's whole span (an audio file first when "
        "audio_preferred), or None.");

    s = "def placement_env_ids(results: list[" + Rec + "]) -> set[str]";
    // First step of the usual sequence: these ids select the clips to hand to
    // build_placement_envelopes, whose result feeds apply_seatcheck and then
    // refine_rescued_placements.
    m.def(
        "placement_env_ids",
        [self](nb::handle results) { return seatcheck::placement_env_ids(self, results); },
        "results"_a.none(), sig(s),
        "The clip ids whose envelopes the placement gate needs.\n\n"
        "Each gateable clip with a covering reference, and that reference.");

    s = "def _device_clock_maps(results: list[" + Rec + "], creation_times: " + Times +
        ") -> dict[str | None, tuple[str, float] | None]";
    // A device can map to None when it has no fit, and the key itself may be None. Check the value
    // before passing it to _clock_agrees, whose fit is a plain tuple.
    m.def(
        "_device_clock_maps",
        [self](nb::handle results, nb::handle creation_times) {
            return seatcheck::device_clock_maps(self, results, creation_times);
        },
        "results"_a.none(), "creation_times"_a.none(), sig(s),
        "Each device's clock fit from its automatically accepted clips with a creation time.");

    s = "def _clock_agrees(r: " + Rec + ", fit: tuple[str, float], ct: float) -> bool";
    m.def(
        "_clock_agrees",
        [self](nb::handle r, nb::handle fit, nb::handle ct) {
            return seatcheck::clock_agrees(self, r, fit, ct);
        },
        "r"_a.none(), "fit"_a.none(), "ct"_a.none(), sig(s),
        "Whether the record lies within TRUST_CLOCK_TOLERANCE_SEC of where its device clock puts it.");

    s = "def apply_seatcheck(results: list[" + Rec + "], envelopes: " + Envs + ", env_hz: int = " + Env +
        ", floor: float = " + Floor + ", creation_times: " + Times + " | None = None) -> list[" + Rec + "]";
    // env_hz must be the rate the envelopes were built at, because it relates offsets in seconds
    // to envelope frames: 2.5 s is frame 250 at 100 Hz but frame 125 at 50 Hz.
    m.def(
        "apply_seatcheck",
        [self](nb::handle results, nb::handle envelopes, nb::handle env, nb::handle fl, nb::handle times) {
            return seatcheck::apply_seatcheck(self, results, envelopes, env, fl, times);
        },
        "results"_a.none(), "envelopes"_a.none(), "env_hz"_a.none() = env_hz, "floor"_a.none() = floor,
        "creation_times"_a.none() = nb::none(), sig(s),
        "Gates automatically accepted placements by envelope correlation against a covering reference.\n\n"
        "Below floor a clip is demoted to review unless its device clock confirms it. Returns\n"
        "the demoted records.");

    s = "def _ncc_at(clip_env: " + Arr + ", ref_env: " + Arr +
        ", start: int, min_overlap_frac: float = 0.5) -> float";
    // Unlike compute_placement_ncc, this looks at one position and can return exactly -1.0, which
    // the search reports as NaN. A short overlap is still NaN: two four-frame envelopes with start
    // 3 share a single frame, too few when two are required.
    m.def("_ncc_at", &seatcheck::ncc_at_of, "clip_env"_a.none(), "ref_env"_a.none(), "start"_a.none(),
          "min_overlap_frac"_a.none() = half, sig(s),
          "Envelope correlation with the clip's first frame on reference frame start; NaN when "
          "the overlap is too short.");

    s = "def refine_rescued_placements(results: list[" + Rec + "], envelopes: " + Envs +
        ", env_hz: int = " + Env + ", fps: float = 25.0, window_sec: float = " + Window +
        ", min_ncc: float = " + MinNcc + ", min_gain: float = " + MinGain + ") -> list[" + Rec + "]";
    // Meant to run after apply_seatcheck, since it works on the placements the clock rescued
    // there. The trailing underscores keep two parameters apart from the outer default objects;
    // Python callers see only the names given with _a.
    m.def(
        "refine_rescued_placements",
        [self](nb::handle results, nb::handle envelopes, nb::handle env, nb::handle fps,
               nb::handle window_sec, nb::handle min_ncc_, nb::handle min_gain_) {
            return seatcheck::refine_rescued_placements(self, results, envelopes, env, fps, window_sec,
                                                        min_ncc_, min_gain_);
        },
        "results"_a.none(), "envelopes"_a.none(), "env_hz"_a.none() = env_hz,
        "fps"_a.none() = nb::float_(25.0), "window_sec"_a.none() = window, "min_ncc"_a.none() = min_ncc,
        "min_gain"_a.none() = min_gain, sig(s),
        "Moves clock-rescued placements to the best envelope match within window_sec.\n\n"
        "A placement moves when the match is good enough and clearly better. Returns the\n"
        "moved records.");

    s = "def build_placement_envelopes(clip_paths: collections.abc.Mapping[str, " + Path +
        "], sr: int = " + Fs + ", env_hz: int = " + Env + ", on_tick=None, *, " + "project_path: " + Path +
        " | None = None) -> dict[str, " + Out + "]";
    // nb::kw_only() must stand where the signature text has its "*", so that project_path is
    // accepted by name only. A failed clip still has its key in the result, so detect failure by
    // an envelope of size 0, not by a missing key.
    m.def("build_placement_envelopes", &seatcheck::build_placement_envelopes, "clip_paths"_a.none(),
          "sr"_a.none() = fs, "env_hz"_a.none() = env_hz, "on_tick"_a.none() = nb::none(), nb::kw_only(),
          "project_path"_a.none() = nb::none(), sig(s),
          "The envelopes of many clips, from the placement envelope cache or decoded on up to 8 threads.\n\n"
          "Failed clips get an empty envelope. on_tick runs once per clip.");
}

}  // namespace

// The name has to match the extension's file name, because Python looks for an init function
// called PyInit_seatcheck.
NB_MODULE(seatcheck, m) {
    m.doc() =
        "Envelope placement gate.\n\n"
        "RMS loudness envelopes of clips, their correlation against a covering reference at the placed\n"
        "offset, demotion of placements below a floor unless the device clock confirms them, and\n"
        "refinement of the clock-rescued ones.";
    // Comes first because add_functions writes the default tolerance and overlap share into this
    // state.
    seatcheck::make_state();
    bind_imports(m);
    // A one-element tuple rather than the bare word: "in" on a str would also accept substrings of
    // the status.
    m.attr("_GATEABLE") = nb::make_tuple(pykit::words::auto_accepted);
    // A second name for the same object, not a copy. Rebinding one of the two attributes later
    // leaves the other unchanged.
    m.attr("_PLACED") = m.attr("PLACED_STATUSES");
    add_functions(m);
}
