// One sample window through ffmpeg and the sound classifier, and the bass dynamics of a
// file's cached low-band envelope.
#include <vector>

#include <nanobind/nanobind.h>

#include "common.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/npstats.h"
#include "pykit/process.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace deckline {

namespace {

// A temporary folder removed with its content when the scope ends, on every path. Removal
// is best effort: it never replaces an error in flight.
class TempFolder {
public:
    // If mkdtemp fails, the constructor throws and the destructor does not run, so there is no
    // folder to remove.
    TempFolder() : path_(state().mkdtemp(nb::arg("prefix") = "quarn-deckline-")) {}
    // A destructor is noexcept by default, so an exception leaving it would end the process. The
    // catch-all covers failures of the call itself, which ignore_errors does not.
    ~TempFolder() {
        try {
            state().rmtree(path_, nb::arg("ignore_errors") = true);
        } catch (...) {
        }
    }
    // A copy would hold the same path, and the first of the two to go out of scope would remove
    // the folder under the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const nb::object& path() const { return path_; }

private:
    nb::object path_;
};

// The value becomes a double before it is written out, so an int 30 and a float 30.0 give ffmpeg
// the same text.
nb::str decimal_seconds(nb::handle value) {
    return nb::str(pykit::float_repr(pykit::as_double(value)).c_str());
}

}  // namespace

// Resolves the input, has ffmpeg write the window to a temporary WAV file, runs the classifier on
// that file and averages its series. The result is the pair (music, crowd).
nb::object classify_window(nb::handle self, nb::handle path, nb::handle start, nb::handle length,
                           nb::handle cancel, nb::handle cache_dir) {
    nb::object classify_file = pykit::import_attr("vontra_ko.modules.audio.sound_classes", "classify_file");
    nb::object resolve = pykit::import_attr("vontra_ko.modules.ingest.audio_input", "resolve_audio_input");
    nb::object selection = resolve(path);
    // Tested before a folder or a process exists, so a cancelled call leaves nothing to clean up.
    // The same event is handed to the classifier further down.
    if (!cancel.is_none() && pykit::truthy(cancel.attr("is_set")())) raise_cancelled();

    // Lives to the end of the function, because the classifier still reads the sample after ffmpeg
    // has finished. A failure in between removes it as well.
    TempFolder folder;
    nb::object sample = pykit::checked(PyUnicode_Concat(folder.path().ptr(), nb::str("/sample.wav").ptr()));

    nb::list argv;
    argv.append(G(self, "get_ffmpeg_path")());
    // The place of each option matters to ffmpeg: -ss before -i seeks in the input, while the map
    // arguments and -t after it apply to the output. A start of 120 and a length of 60 give "-ss
    // 120.0 -i file", the map arguments, then "-t 60.0".
    for (const char* a : {"-hide_banner", "-loglevel", "error", "-ss"}) argv.append(a);
    argv.append(decimal_seconds(start));
    argv.append("-i");
    // A relative path that ffmpeg would read as an option or a protocol gets "file:".
    argv.append(pykit::media_path_arg(nb::str(selection.attr("path"))));
    for (nb::handle a : selection.attr("map_args")) argv.append(a);
    argv.append("-t");
    argv.append(decimal_seconds(length));
    // -vn drops any video stream, such as cover art, and -y keeps ffmpeg from asking before it
    // overwrites a file.
    for (const char* a : {"-vn", "-ac", "1", "-ar", "16000", "-y"}) argv.append(a);
    argv.append(sample);

    nb::object proc = pykit::call_kw(G(self, "run_process"), nb::make_tuple(argv),
                                     {{"capture_output", true}, {"timeout", 120}});
    if (pykit::compare(proc.attr("returncode"), nb::int_(0), Py_NE)) {
        // Undecodable bytes are replaced, so odd ffmpeg output cannot hide the real failure behind
        // a decoding error. The cut to 200 comes after decoding and therefore counts characters,
        // not bytes.
        nb::object err = proc.attr("stderr").attr("decode")("utf-8", "replace");
        nb::object head = err[nb::slice(nb::none(), nb::int_(200), nb::none())];
        nb::str message = nb::str("ffmpeg could not sample {}: {}").format(pykit::posix_name(path), head);
        pykit::raise(pykit::new_error(PyExc_RuntimeError, message));
    }

    nb::object series =
        pykit::call_kw(classify_file, nb::make_tuple(sample),
                       {{"cancel", nb::borrow(cancel)}, {"cache_dir", nb::borrow(cache_dir)}});
    // Without windows there is nothing to average, so this raises instead of passing on a
    // meaningless mean as evidence.
    if (nb::len(nb::object(series.attr("times"))) == 0)
        pykit::raise(PyExc_ValueError, "sound classifier returned no windows");
    nb::object music = series.attr("get")("music").attr("mean")();
    // The crowd classes are merged into one series first and averaged afterwards; averaging each
    // class and then merging could give another number.
    nb::object crowd = series.attr("max_of")(G(self, "_CROWD_CLASSES")).attr("mean")();
    return nb::make_tuple(nb::float_(pykit::as_double(music)), nb::float_(pykit::as_double(crowd)));
}

// Reads only the cached grid and never computes one. An envelope with mean 2 and deviation 1 gives
// 1 / (3 + 1e-9), about 0.333.
double bass_dynamics(nb::handle self, nb::handle config, nb::handle source, nb::handle path) {
    try {
        // The key is taken from the file on each call and passed as expected_key along with the
        // lookup.
        nb::object key = G(self, "source_key")(path);
        nb::object project = config.attr("project_path");
        nb::object device = source.attr("device_id");
        nb::list sources;
        sources.append(path);
        nb::object grid = pykit::call_kw(G(self, "load_cached_beatgrid"),
                                         nb::make_tuple(project, device, pykit::posix_name(path)),
                                         {{"expected_key", key}, {"sources", sources}});
        if (grid.is_none()) return 0.0;
        nb::object low = grid.attr("bands")["low"];
        // A single value cannot swing around its mean, and an empty envelope has no mean.
        if (nb::len(low) < 2) return 0.0;
        std::vector<double> values;
        for (nb::handle v : low) values.push_back(pykit::to_double(v));
        const double mean = pykit::np_mean<double>(values);
        const double deviation = pykit::np_std<double>(values);
        return vontra::deckline::bass_ratio(mean, deviation);
    } catch (nb::python_error& e) {
        // An unreadable file or a malformed grid counts like a missing one, so it costs the source
        // its bass share but does not stop the examination. Other Python errors, a KeyError for
        // instance, go on to the caller.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return 0.0;
        throw;
    }
}

}  // namespace deckline
