// vontra_ko.modules.audio.mix.harvest: the collection step of the automatic mix's crowd
// layer.
//
// Finds where the audience can be heard: crowd moments from the sound classifier's
// per-window class scores of an ambience recording (against an optional control
// recording), and crowd windows from the levels of a crowd recording against the mix's
// primary channel and the beat grid. The numbers come from harvest_core, run with the GIL
// released; the level scan polls its cancellation token once per block. Then, for a chosen
// window, the clips and media times that hold it (clips.cpp), and its cut, cached or
// cleaned of the show's music against the board feed (samples.cpp).
//
// At load the module binds `get_ffmpeg_path`; functions read it, and the module's
// constants, from the module's own dict at call time. Nothing else of the service layer is
// loaded with the module: `SoundClassSeries` is only named in the signatures.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/pysum.h"
#include "pykit/threads.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = vontra::harvest;

namespace harvest {

// ---- module state ----------------------------------------------------------------------------

nb::tuple names_tuple(std::initializer_list<const char*> names) {
    nb::list out;
    for (const char* n : names) out.append(nb::str(n));
    return nb::tuple(out);
}

// Fills the one State object that the functions here read through state(). Each lookup is done
// once, at load, so an import or attribute that fails stops the load instead of a later call.
void make_state() {
    State& st = pykit::make_state<State>();
    // What loading needs, in this order: the sorted-list search, logging, child processes,
    // paths, numpy arrays (the audio reader is linked in).
    st.bisect_left = nb::module_::import_("bisect").attr("bisect_left");
    // The result is dropped: this line, like those for subprocess and numpy below it, only makes
    // the import happen at its place in the order.
    nb::module_::import_("logging");
    nb::module_::import_("subprocess");
    st.path_type = nb::module_::import_("pathlib").attr("Path");
    nb::module_::import_("numpy");
    st.fsencode = nb::module_::import_("os").attr("fsencode");
    st.sorted = nb::module_::import_("builtins").attr("sorted");
    st.fraction = nb::module_::import_("fractions").attr("Fraction");
    nb::module_ decimal = nb::module_::import_("decimal");
    st.decimal = decimal.attr("Decimal");
    // A context of its own, built from decimal's defaults. A precision that a caller sets on its
    // thread's current context does not reach it.
    st.decimal_context = decimal.attr("Context")();
    st.json_loads = nb::module_::import_("json").attr("loads");
    st.ceil = nb::module_::import_("math").attr("ceil");
    nb::module_ tempfile = nb::module_::import_("tempfile"), os = nb::module_::import_("os");
    st.mkstemp = tempfile.attr("mkstemp");
    st.mkdtemp = tempfile.attr("mkdtemp");
    st.os_close = os.attr("close");
    st.rmtree = nb::module_::import_("shutil").attr("rmtree");
    nb::module_ builtins = nb::module_::import_("builtins");
    // Python's round sends ties to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    st.round_half_even = builtins.attr("round");
    st.builtin_max = builtins.attr("max");
    nb::module_ numpy = nb::module_::import_("numpy");
    st.np_asarray = numpy.attr("asarray");
    st.np_ascontiguousarray = numpy.attr("ascontiguousarray");
    st.cheer_names = names_tuple({"cheering", "screaming", "shout", "yell"});
    st.applause_names = names_tuple({"applause", "clapping"});
    // The cheer and applause names plus "crowd". That extra class can make a window a candidate,
    // but it belongs to none of the three kinds, so the kind of a moment is decided without it.
    st.crowd_names = names_tuple({"cheering", "screaming", "shout", "yell", "crowd", "applause", "clapping"});
    st.singing_names = names_tuple({"singing", "choir_singing"});
    // The index is core::Moment::kind, and it is also the order of the rows handed to
    // core::find_moments. Reordering one of the three without the others would label moments with
    // the wrong kind.
    st.kinds[0] = nb::str("cheer");
    st.kinds[1] = nb::str("singing");
    st.kinds[2] = nb::str("applause");
}

// ---- crowd moments ---------------------------------------------------------------------------

// A score array of a series: float64, one per window of the series.
pykit::Float64Vector scores_of(nb::handle series, nb::handle names, std::size_t windows) {
    pykit::Float64Vector v = pykit::float64_vector(series.attr("max_of")(names), "max_of");
    // The core pairs scores with window times by index, so an array of another length is refused
    // here, before a span over it is made.
    if (v.size() != windows)
        pykit::raise(PyExc_ValueError, ("max_of gave " + std::to_string(v.size()) + " scores for a series of " +
                                        std::to_string(windows) + " windows")
                                           .c_str());
    return v;
}

// Works in two stages: the crowd and singing scores first flag candidate windows, and only if
// there is one are the scores per kind fetched and the candidates joined into moments. An empty
// series and a series without candidates both give an empty list.
nb::object find_crowd_moments(nb::handle amb, nb::handle ctrl, nb::handle strictness) {
    // The strictness is checked before the series is touched, so a wrong value raises even when
    // the series has no windows.
    const bool strict = pykit::equal(strictness, nb::str("strict"));
    if (!strict && !pykit::equal(strictness, nb::str("normal")))
        pykit::raise(PyExc_ValueError, ("strictness non valida: " + nb::cast<std::string>(nb::str(strictness))).c_str());
    const State& st = state();
    nb::list found;
    pykit::Float64Vector times = pykit::float64_vector(amb.attr("times"), "times");
    const std::size_t n = times.size();
    // Past this line n is at least 1, which lets an empty control vector further down mean "no
    // control" and nothing else.
    if (n == 0) return found;
    const double threshold = strict ? 0.6 : 0.5;
    pykit::Float64Vector crowd = scores_of(amb, st.crowd_names, n);
    pykit::Float64Vector singing = scores_of(amb, st.singing_names, n);

    std::optional<double> duration;
    // Reads `duration` on first use and keeps it. The attribute is touched only when a control
    // with windows has to be matched or when a candidate was found, so a series that needs neither
    // is never asked for it.
    auto window_length = [&] {
        if (!duration) duration = pykit::as_double(amb.attr("duration"));
        return *duration;
    };
    // The control value of every ambience window for one class group.
    auto control_values = [&](nb::handle names) {
        pykit::Float64Vector ctrl_times = pykit::float64_vector(ctrl.attr("times"), "times");
        // A control recording without windows counts as silent, not as absent. The margins still
        // apply, but against 0.0 a score that reaches the threshold of 0.5 or 0.6 clears both
        // 0.099999 and 0.199999, so the threshold alone decides.
        if (ctrl_times.size() == 0) return std::vector<double>(n, 0.0);
        pykit::Float64Vector values = scores_of(ctrl, names, ctrl_times.size());
        const double d = window_length();
        // Everything that needs Python has been read by now. The guard is declared last and so
        // destroyed first: the GIL is held again before the arrays above go away.
        nb::gil_scoped_release nogil;
        return core::control_values(times.values(), d, ctrl_times.values(), values.values());
    };
    std::vector<double> ctrl_crowd, ctrl_singing;
    // With a control, both vectors hold one value per ambience window; without one they stay
    // empty, which core::candidates takes as "compare with the threshold only".
    if (!ctrl.is_none()) {
        ctrl_crowd = control_values(st.crowd_names);
        ctrl_singing = control_values(st.singing_names);
    }
    // Example at "normal": a crowd score of 0.6 against a control value of 0.5 passes. The
    // difference comes out as 0.09999999999999998 in doubles, below 0.1 but above the margin of
    // 0.099999. Against a control value of 0.55 the same score fails, although it reaches the
    // threshold.
    const std::vector<std::uint8_t> candidate =
        core::candidates(crowd.values(), singing.values(), threshold, ctrl_crowd, ctrl_singing);
    // Leaves before the scores per kind are fetched, which spares three more calls into the
    // series.
    if (std::find(candidate.begin(), candidate.end(), 1) == candidate.end()) return found;

    // One row for each kind, where the candidate stage had cheering and applause merged into one
    // crowd score. The dominant kind of a run is chosen among these rows.
    pykit::Float64Vector cheer_row = scores_of(amb, st.cheer_names, n);
    pykit::Float64Vector singing_row = scores_of(amb, st.singing_names, n);
    pykit::Float64Vector applause_row = scores_of(amb, st.applause_names, n);
    const double d = window_length();
    // Declared outside the block below so that the moments outlive the GIL release; the records
    // are Python objects and must be built with the lock held.
    std::vector<core::Moment> moments;
    {
        nb::gil_scoped_release nogil;
        moments = core::find_moments(times.values(), d, candidate,
                                     {cheer_row.values(), singing_row.values(), applause_row.values()});
    }
    // Rounding to milliseconds is left to this last step, so the joining and cutting of runs work
    // on unrounded times. With windows of 1 s, a run whose first window is at 12.0 and last at
    // 14.5 becomes 12.0 to 15.5.
    for (const core::Moment& m : moments) {
        nb::dict record;
        record["start_sec"] = nb::float_(pykit::round_ndigits(m.begin, 3));
        record["end_sec"] = nb::float_(pykit::round_ndigits(m.end, 3));
        record["kind"] = st.kinds[m.kind];
        record["confidence"] = nb::float_(pykit::round_ndigits(m.confidence, 3));
        found.append(record);
    }
    return found;
}

// ---- level scan ------------------------------------------------------------------------------

std::string fs_path(nb::handle path) {
    nb::bytes encoded = nb::borrow<nb::bytes>(state().fsencode(path));
    // Copies the bytes out of the Python object, since the string is used while the GIL is
    // released and after `encoded` is gone. Passing the length keeps the copy independent of a
    // terminating zero.
    return std::string(encoded.c_str(), encoded.size());
}

// Opens the file twice: once for the sample rate, which turns seconds into frames, and once for
// the scan itself. It then loops over read, poll, length check and level, and returns one level
// per block in time order. A cancelled scan raises, and the levels gathered so far are lost.
nb::list windowed_rms_db(nb::handle self, nb::handle path, nb::handle win_sec, nb::handle hop_sec,
                         nb::handle cancel_token) {
    const std::string file = fs_path(path);
    // The quoted form of the path that goes to the reader as its name. It is made here because
    // repr needs the GIL, which is released while the file is opened.
    const std::string name = nb::cast<std::string>(nb::repr(pykit::fspath(path)));
    const double win_s = pykit::as_double(win_sec), hop_s = pykit::as_double(hop_sec);
    // The least RMS a block can have. A floor of 1e-9 gives 20 x log10(1e-9) = -180 dB for digital
    // silence, where the logarithm of 0 would be minus infinity.
    const double floor = pykit::as_double(G(self, "_RMS_FLOOR"));

    // The header first (its sample rate frames the blocks), then the samples.
    std::optional<dsp::AudioReader> reader;
    pykit::without_gil(PyExc_RuntimeError, [&] { reader.emplace(dsp::AudioReader::open_file(file, name)); });
    const int sr = reader->header().sample_rate;
    // Only the sample rate was wanted. This reader is dropped before the file is opened again, and
    // the scan gets a new one that starts at the first frame.
    reader.reset();
    // At 48000 Hz, a window of 1.0 s and a hop of 0.5 s give 48000 and 24000 frames.
    const std::int64_t win = pykit::round_to_int64(win_s * sr);
    const std::int64_t hop = pykit::round_to_int64(hop_s * sr);
    // The precondition of LevelScan. Block k begins at k x hop, so a hop that rounds to 0 would
    // never move forward: 0.00001 s at 48000 Hz is 0.48 frames and is refused here.
    if (!(1 <= hop && hop <= win))
        pykit::raise(PyExc_ValueError, "hop_sec and win_sec must give 1 <= hop frames <= window frames");

    std::optional<core::LevelScan> scan;
    pykit::without_gil(PyExc_RuntimeError,
                       [&] { scan.emplace(dsp::AudioReader::open_file(file, name), win, hop); });
    nb::list levels;
    for (;;) {
        bool more = false;
        // The GIL is given up for each read and taken back before the token is polled, so another
        // Python thread gets the chance to set it.
        pykit::without_gil(PyExc_RuntimeError, [&] { more = scan->read_next(); });
        if (!more) break;
        // Polled only after a block was read. A token set once the last block is done therefore
        // changes nothing, and the finished series is returned.
        if (!cancel_token.is_none() && pykit::truthy(cancel_token.attr("is_set")())) {
            nb::object file_name = state().path_type(path).attr("name");
            nb::object message = pykit::checked(
                PyUnicode_Concat(nb::str("cancelled while scanning ").ptr(), file_name.ptr()));
            pykit::raise(pykit::new_error(state().cancelled, message));
        }
        // Drops a tail too short to measure. A file of 2.25 s at 48000 Hz, with 1 s windows every
        // 0.5 s, has blocks at 0, 0.5, 1.0, 1.5 and 2.0 s. The fourth holds 0.75 s and counts; the
        // fifth holds 0.25 s, under half a window, and ends the scan with four levels.
        if (!scan->long_enough()) break;
        double level = 0.0;
        {
            nb::gil_scoped_release nogil;
            level = scan->level(floor);
        }
        levels.append(nb::float_(level));
    }
    return levels;
}

// Both files are cut with the same window and hop in seconds, so entry i of one series belongs to
// the same stretch as entry i of the other, up to the rounding to whole frames, even when their
// sample rates differ. The lengths of the two lists may differ.
nb::object windowed_levels(nb::handle self, nb::handle primary_wav, nb::handle crowd_wav, nb::handle win_sec,
                           nb::handle hop_sec, nb::handle cancel_token) {
    nb::list crowd = windowed_rms_db(self, crowd_wav, win_sec, hop_sec, cancel_token);
    if (nb::len(crowd) == 0) return nb::make_tuple(crowd, nb::none());
    nb::object primary = nb::none();
    if (!primary_wav.is_none()) {
        nb::list levels = windowed_rms_db(self, primary_wav, win_sec, hop_sec, cancel_token);
        // A primary file that yields no level is reported as None, the same as no primary at all,
        // and not as an empty list.
        if (nb::len(levels) > 0) primary = levels;
    }
    return nb::make_tuple(crowd, primary);
}

// ---- crowd windows from levels ---------------------------------------------------------------

// The typical level of a non-empty series: the median of the levels above the silent
// floor, or of all levels when every one is silent.
double reference_median(nb::handle self, std::span<const double> values) {
    const double floor_db = pykit::as_double(G(self, "_RMS_FLOOR_DB"));
    std::vector<double> real;
    // The comparison is strict, so blocks sitting exactly on the floor are left out, as is a NaN.
    // Without this, long silences would drag the reference down: for -180, -180, -40, -30 and -20
    // the median of all is -40, while that of the audible three is -30.
    for (double v : values)
        if (v > floor_db) real.push_back(v);
    return pykit::statistics_median(real.empty() ? values : std::span<const double>(real));
}

// Turns a missing value into None, so that it can't be mistaken for a level of 0 dB.
nb::object rounded(const std::optional<double>& v, int digits) {
    return v ? nb::object(nb::float_(pykit::round_ndigits(*v, digits))) : nb::none();
}

// Copies all Python input into C++ vectors, takes the reference medians, and leaves the search to
// core::find_windows. The medians are computed here because the silent floor is a module constant,
// which the core has no access to.
nb::tuple windows_from_levels(nb::handle self, nb::handle crowd_db, nb::handle primary_db, nb::handle grid_beats,
                              nb::handle min_sec, nb::handle win_sec, nb::handle hop_sec,
                              nb::handle primary_quiet_margin_db) {
    const std::vector<double> crowd = pykit::as_doubles(crowd_db);
    std::optional<std::vector<double>> primary;
    if (!primary_db.is_none()) primary = pykit::as_doubles(primary_db);
    std::optional<double> crowd_median, primary_median;
    if (!crowd.empty()) crowd_median = reference_median(self, crowd);
    // An empty primary list still counts as a given primary, but it has no median; only None makes
    // the series absent for the core.
    if (primary && !primary->empty()) primary_median = reference_median(self, *primary);
    std::vector<double> beats;
    // The core finds beats by binary search, which needs ascending order. sorted() makes a new
    // list, so callers may pass beats in any order and their list stays as it was. None and an
    // empty list both mean no grid.
    if (!grid_beats.is_none() && pykit::truthy(grid_beats)) beats = pykit::as_doubles(state().sorted(grid_beats));
    // The values are matched to the fields by position, and all five are doubles, so a swapped
    // pair would compile unnoticed. The loud margin is no parameter of the Python function; it is
    // read from the module constant at each call.
    const core::WindowParams params{pykit::as_double(min_sec), pykit::as_double(win_sec), pykit::as_double(hop_sec),
                                    pykit::as_double(primary_quiet_margin_db),
                                    pykit::as_double(G(self, "CROWD_LOUD_MARGIN_DB"))};
    core::WindowFinding finding;
    {
        nb::gil_scoped_release nogil;
        // A view into `primary`, as the other spans are into their vectors. The vectors live until
        // the function returns, so the views hold for the whole search.
        std::optional<std::span<const double>> primary_span;
        if (primary) primary_span = std::span<const double>(*primary);
        finding = core::find_windows(crowd, primary_span, beats, crowd_median, primary_median, params);
    }
    nb::list windows;
    for (const core::CrowdWindow& w : finding.windows) {
        nb::dict record;
        record["start_sec"] = nb::float_(pykit::round_ndigits(w.start_sec, 3));
        record["end_sec"] = nb::float_(pykit::round_ndigits(w.end_sec, 3));
        record["crowd_rms_db"] = nb::float_(pykit::round_ndigits(w.crowd_db, 2));
        record["primary_rms_db"] = rounded(w.primary_db, 2);
        windows.append(record);
    }
    // The statistics describe the whole series, not just the windows found, so they are filled
    // even when no window is. An empty crowd series gives None for its median and maximum.
    nb::dict stats;
    stats["crowd_median_db"] = rounded(crowd_median, 2);
    stats["loud_threshold_db"] = rounded(finding.loud_threshold, 2);
    stats["crowd_max_db"] = rounded(crowd.empty() ? std::nullopt : std::optional(pykit::py_max(crowd)), 2);
    stats["loud_windows"] = nb::int_(finding.loud_windows);
    stats["loud_in_music_gaps"] = nb::int_(finding.loud_in_music_gaps);
    return nb::make_tuple(windows, stats);
}

// Compares the Python objects themselves instead of converting them to doubles as core::has_beat
// expects. The beats must already be ascending, for nothing here sorts them.
bool has_beat_in_window(nb::handle beats, nb::handle t0, nb::handle t1) {
    if (beats.is_none() || !pykit::truthy(beats)) return false;
    // The first beat not below t0 is the only one to test. For beats 1.0, 2.0, 3.0 the range [2.0,
    // 2.5) gives index 1, and 2.0 < 2.5 is a hit; [2.5, 3.0) gives index 2, and 3.0 < 3.0 is none.
    nb::object i = state().bisect_left(beats, t0);
    // An index equal to the length means that every beat lies before t0, and there is no element
    // to read.
    if (!pykit::holds(i, nb::int_(nb::len(beats)), Py_LT)) return false;
    return pykit::holds(beats[i], t1, Py_LT);
}

// ---- the module ------------------------------------------------------------------------------

void bind_constants(nb::module_& m) {
    // The first four constants also become default arguments in bind_functions, which takes their
    // values at load. Assigning a new one to the module later leaves those defaults unchanged,
    // unlike the loud margin and the two floors, which are looked up at each call.
    m.attr("WIN_SEC") = nb::float_(1.0);
    m.attr("HOP_SEC") = nb::float_(0.5);
    m.attr("MIN_SEC") = nb::float_(2.0);
    m.attr("PRIMARY_QUIET_MARGIN_DB") = nb::float_(12.0);
    m.attr("CROWD_LOUD_MARGIN_DB") = nb::float_(6.0);
    // Belongs together with _RMS_FLOOR_DB: the first floors the levels, the second tells silent
    // ones from the rest. Raising only the linear floor would put silent blocks above the dB floor
    // and let them count in the reference median.
    m.attr("_RMS_FLOOR") = nb::float_(1e-9);
    m.attr("_RMS_FLOOR_DB") = nb::float_(20.0 * std::log10(1e-9));
    // The level scan does not use this rate; it takes the one in each file's header.
    m.attr("SAMPLE_RATE") = nb::int_(48000);
    m.attr("CHANNELS") = nb::int_(2);
}

void bind_functions(nb::module_& m) {
    // A handle owns no reference. The lambdas below copy it, so they rely on the module object
    // staying alive for as long as its functions are called.
    nb::handle self = m;
    const std::string path = "str | os.PathLike[str]", token = "threading.Event | None",
                      series = "vontra_ko.modules.audio.sound_classes.SoundClassSeries",
                      window = "dict[str, float | None]";
    // nb::sig keeps only the pointer to the text. The joined strings are temporaries that live
    // until the end of the statement they stand in, so this has to be called inside the m.def call
    // and its result not stored for later.
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    // With .none(), None reaches the function body instead of being turned away by the argument
    // check. A strictness of None thus ends in the same ValueError as any other unknown value.
    m.def("find_crowd_moments", &find_crowd_moments, "amb"_a.none(), "ctrl"_a.none(), nb::kw_only(),
          "strictness"_a.none(),
          sig("def find_crowd_moments(amb: " + series + ", ctrl: " + series +
              " | None, *, strictness: str) -> list[dict[str, float | str]]"),
          "The stretches where the audience cheers, sings or applauds, in time order.\n\n"
          "They come from the ambience series' class scores at strictness \"normal\" or \"strict\",\n"
          "minus the windows that the control series scores as high: moment records (start_sec,\n"
          "end_sec, kind, confidence).");
    m.def(
        "_windowed_rms_db",
        [self](nb::handle p, nb::handle win_sec, nb::handle hop_sec, nb::handle cancel_token) {
            return windowed_rms_db(self, p, win_sec, hop_sec, cancel_token);
        },
        "path"_a.none(), "win_sec"_a.none(), "hop_sec"_a.none(), "cancel_token"_a.none() = nb::none(),
        sig("def _windowed_rms_db(path: " + path + ", win_sec: float, hop_sec: float, cancel_token: " + token +
            " = None) -> list[float]"),
        "The level series of one audio file: the dB level of the channel mean in each window of win_sec, "
        "every hop_sec, floored at -180 dB; polls the token once per block.");
    m.def(
        "_reference_median_db",
        [self](nb::handle values) { return reference_median(self, pykit::as_doubles(values)); }, "values"_a.none(),
        sig("def _reference_median_db(values: list[float]) -> float"),
        "The typical level of a series: the median of its levels above -180 dB, or of all of them when "
        "every one is silent.");
    m.def("_has_beat_in_window", &has_beat_in_window, "beats"_a.none(), "t0"_a.none(), "t1"_a.none(),
          sig("def _has_beat_in_window(beats: list[float] | None, t0: float, t1: float) -> bool"),
          "Whether a beat of the ascending list lies in [t0, t1).");
    // Runs the two steps bound below, windowed_levels and windows_from_levels, one after the other
    // and returns the windows without the statistics. A cancellation can only take effect in the
    // first step, since the second takes no token.
    m.def(
        "find_crowd_windows",
        [self](nb::handle primary_wav, nb::handle crowd_wav, nb::handle grid_beats, nb::handle min_sec,
               nb::handle win_sec, nb::handle hop_sec, nb::handle margin,
               nb::handle cancel_token) -> nb::object {
            nb::object levels = windowed_levels(self, primary_wav, crowd_wav, win_sec, hop_sec, cancel_token);
            nb::tuple found = windows_from_levels(self, levels[0], levels[1], grid_beats, min_sec, win_sec,
                                                  hop_sec, margin);
            return found[0];
        },
        "primary_wav"_a.none(), "crowd_wav"_a.none(), "grid_beats"_a.none(),
        "min_sec"_a.none() = m.attr("MIN_SEC"), "win_sec"_a.none() = m.attr("WIN_SEC"),
        "hop_sec"_a.none() = m.attr("HOP_SEC"),
        "primary_quiet_margin_db"_a.none() = m.attr("PRIMARY_QUIET_MARGIN_DB"),
        "cancel_token"_a.none() = nb::none(),
        sig("def find_crowd_windows(primary_wav: " + path + " | None, crowd_wav: " + path +
            ", grid_beats: list[float] | None, min_sec: float = 2.0, win_sec: float = 1.0, hop_sec: float = "
            "0.5, primary_quiet_margin_db: float = 12.0, cancel_token: " +
            token + " = None) -> list[" + window + "]"),
        "The crowd windows of a crowd recording.\n\n"
        "Its levels and the primary's, then the windows where the crowd is loud in a music\n"
        "gap or over a quiet primary.");
    // The costly half by itself. A caller who wants to try several margins can scan the files once
    // and pass the same lists to windows_from_levels each time.
    m.def(
        "windowed_levels",
        [self](nb::handle primary_wav, nb::handle crowd_wav, nb::handle win_sec, nb::handle hop_sec,
               nb::handle cancel_token) {
            return windowed_levels(self, primary_wav, crowd_wav, win_sec, hop_sec, cancel_token);
        },
        "primary_wav"_a.none(), "crowd_wav"_a.none(), "win_sec"_a.none() = m.attr("WIN_SEC"),
        "hop_sec"_a.none() = m.attr("HOP_SEC"), "cancel_token"_a.none() = nb::none(),
        sig("def windowed_levels(primary_wav: " + path + " | None, crowd_wav: " + path +
            ", win_sec: float = 1.0, hop_sec: float = 0.5, cancel_token: " + token +
            " = None) -> tuple[list[float], list[float] | None]"),
        "The level series of the crowd file and of the primary file.\n\n"
        "None without one, or when the crowd file yields no level: the primary is then not\n"
        "read.");
    // The lists carry levels but no times, so win_sec and hop_sec must be the values the series
    // were scanned with; others would shift the windows found.
    m.def(
        "windows_from_levels",
        [self](nb::handle crowd_db, nb::handle primary_db, nb::handle grid_beats, nb::handle min_sec,
               nb::handle win_sec, nb::handle hop_sec, nb::handle margin) {
            return windows_from_levels(self, crowd_db, primary_db, grid_beats, min_sec, win_sec, hop_sec, margin);
        },
        "crowd_db"_a.none(), "primary_db"_a.none(), "grid_beats"_a.none(),
        "min_sec"_a.none() = m.attr("MIN_SEC"), "win_sec"_a.none() = m.attr("WIN_SEC"),
        "hop_sec"_a.none() = m.attr("HOP_SEC"),
        "primary_quiet_margin_db"_a.none() = m.attr("PRIMARY_QUIET_MARGIN_DB"),
        sig("def windows_from_levels(crowd_db: list[float], primary_db: list[float] | None, grid_beats: "
            "list[float] | None, min_sec: float = 2.0, win_sec: float = 1.0, hop_sec: float = 0.5, "
            "primary_quiet_margin_db: float = 12.0) -> tuple[list[" +
            window + "], dict[str, float | int | None]]"),
        "The crowd windows of two level series, and the statistics that explain them.\n\n"
        "The statistics are the crowd's median, loud threshold and maximum, the loud windows\n"
        "and those in music gaps.");
    bind_clip_functions(m);
    bind_sample_functions(m);
}

}  // namespace harvest

// The order of the steps matters. The state must exist before the exception class is stored in it,
// and the constants before bind_functions reads them as defaults.
NB_MODULE(harvest, m) {
    m.doc() =
        "Crowd harvest.\n\n"
        "Finds where the audience can be heard, from sound-class scores or from the levels of\n"
        "a crowd recording against the primary channel and the beat grid.";
    harvest::make_state();
    harvest::bind_constants(m);
    pykit::bind_names(m, "vontra_ko.exec", {"get_ffmpeg_path"});
    m.attr("logger") = pykit::get_logger(m);
    // The class is kept in the state as well as made under its module name, so that the level scan
    // can raise it without a lookup. Its base is Exception, so a handler for ValueError or
    // RuntimeError does not catch a cancellation.
    pykit::state<harvest::State>().cancelled =
        pykit::make_exception(m, "HarvestCancelled", PyExc_Exception, "A level scan stopped by its cancellation token.");
    harvest::bind_functions(m);
}
