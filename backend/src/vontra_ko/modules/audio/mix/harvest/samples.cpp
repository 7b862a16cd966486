// From a window of a clip to a WAV file: the sample-exact ffmpeg cut at 48 kHz, the audition
// cache of stamped cuts, and the crowd sample cleaned of the show's music against the
// control device's recording of the same span.
//
// ffmpeg runs as a child process from an argument list, with a time limit; a cut is written
// through the one writer (vontra_ko.userfile): ffmpeg fills its temporary file beside the
// output, which takes the output's name only once the cut holds its audio, so that a failure
// leaves the output as it was. Its errors are the usual OSErrors.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "binding.h"
#include "dsp/audio_file.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/process.h"
#include "pykit/pyops.h"
#include "pykit/signature.h"
#include "pykit/threads.h"
#include "pykit/types.h"

namespace harvest {

namespace {

using namespace nb::literals;
using pykit::checked;
using pykit::holds;

constexpr const char* kAudioInput = "vontra_ko.modules.ingest.audio_input";
constexpr const char* kWriter = "vontra_ko.userfile";
constexpr int kCutTimeoutSec = 120;
constexpr Py_ssize_t kStderrChars = 500;
constexpr const char* kSourceChanged = "audio source changed during selection";

nb::object path_of(nb::handle p) {
    return state().path_type(p);
}

nb::object format3(nb::handle x) {
    return checked(PyObject_Format(x.ptr(), nb::str(".3f").ptr()));
}

// Python's max(a, b): a unless b is greater.
nb::object larger(nb::handle a, nb::handle b) {
    return nb::borrow(holds(b, a, Py_GT) ? b : a);
}

// ---- the cut ---------------------------------------------------------------------------------

// The source's items of a sequence attribute; empty when it is absent, None or empty.
nb::list items_of(nb::handle source, const char* name) {
    nb::object given = pykit::get_attr_or(source, nb::str(name), nb::none());
    if (given.is_none() || !pykit::truthy(given)) return nb::list();
    return pykit::as_list(given);
}

bool has_audio_frames(nb::handle path) {
    const std::string file = pykit::fs_encoded(path);
    nb::gil_scoped_release nogil;
    return dsp::has_audio_frames(file);
}

// Where ffmpeg's account of a failure begins in its standard error: the first line that is
// neither part of its version banner ("ffmpeg version ..." and the indented build lines under
// it) nor of what it reports on its way (the listings of inputs, outputs and stream mapping,
// channel layout guesses, progress lines, and the indented detail lines of all these), nor
// blank. 0 when every line is, so that the text is taken from its start.
Py_ssize_t failure_start(const nb::object& err) {
    const nb::object on_the_way =
        nb::make_tuple(" ", "\t", "ffmpeg version ", "Input #", "Output #", "Stream mapping:", "Press [q]",
                       "Guessed Channel Layout", "size=");
    Py_ssize_t at = 0;
    for (nb::handle line : err.attr("splitlines")(true)) {
        if (pykit::truthy(line.attr("strip")()) && !pykit::truthy(line.attr("startswith")(on_the_way))) return at;
        at += static_cast<Py_ssize_t>(nb::len(line));
    }
    return 0;
}

// Runs the cut's ffmpeg into the writer's output `out`, whose file (unless it is a device or a
// FIFO, written in place) must then hold audio.
void cut_into(nb::handle self, nb::handle out, nb::handle source_path, nb::handle seek,
              nb::handle read_duration, nb::handle duration_sec, const nb::list& input_args,
              const nb::list& map_args, const nb::list& output_args, bool mp4_preview) {
    nb::object zero = nb::float_(0.0);
    nb::list cmd;
    cmd.append(G(self, "get_ffmpeg_path")());
    cmd.append("-y");
    for (nb::handle a : input_args) cmd.append(a);
    if (!(mp4_preview && pykit::as_double(seek) == 0.0)) {
        cmd.append("-ss");
        cmd.append(format3(seek));
    }
    cmd.append("-t");
    cmd.append(nb::str(read_duration));
    cmd.append("-i");
    cmd.append(pykit::media_path_arg(nb::str(source_path)));
    for (nb::handle a : map_args) cmd.append(a);
    for (nb::handle a : output_args) cmd.append(a);
    for (const char* a : {"-vn", "-acodec", "pcm_s16le", "-ar"}) cmd.append(a);
    cmd.append(nb::str(G(self, "SAMPLE_RATE")));
    cmd.append("-ac");
    cmd.append(nb::str(G(self, "CHANNELS")));
    // A WAV whatever the names: the writer's temporary name tells ffmpeg no format.
    cmd.append("-f");
    cmd.append("wav");
    nb::object written = out.attr("child_path");
    cmd.append(pykit::media_path_arg(written));

    nb::object done = pykit::run_child(cmd, nb::int_(kCutTimeoutSec));
    nb::object returncode = done.attr("returncode");
    // A child a signal ended says nothing of why: the signal does (a file-size limit, "File too
    // large"); and ffmpeg may end with status 0 after a write it could not finish.
    nb::object cause = pykit::import_attr(kWriter, "child_failure")(returncode, done.attr("stderr"));
    bool ok = cause.is_none() && pykit::equal(returncode, nb::int_(0));
    if (ok && !pykit::equal(out.attr("target").attr("kind"), nb::str("stream"))) {
        nb::object file = path_of(written);
        ok = pykit::truthy(file.attr("is_file")()) && holds(file.attr("stat")().attr("st_size"), nb::int_(0), Py_GT);
        // A window asked for with a length must hold at least one frame: ffmpeg writes a bare
        // header, and succeeds, when it starts past the end of the media.
        if (ok && holds(duration_sec, zero, Py_GT)) ok = has_audio_frames(file);
    }
    if (ok) return;
    // Otherwise the banner alone fills the first 500 characters of what it said: the 500 are
    // taken from the cause on.
    if (cause.is_none()) {
        nb::object err = done.attr("stderr").attr("decode")("utf-8", "replace");
        const Py_ssize_t from = failure_start(err);
        cause = err[nb::slice(nb::int_(from), nb::int_(from + kStderrChars), nb::none())];
    }
    nb::object message = nb::str("ffmpeg failed cutting crowd sample from {} to {}: {}")
                             .format(nb::repr(source_path), nb::repr(nb::str(out.attr("path"))), cause);
    pykit::raise(pykit::new_error(PyExc_RuntimeError, message));
}

void cut_sample_wav(nb::handle self, nb::handle source, nb::handle local_start_sec, nb::handle duration_sec,
                    nb::handle out_path, nb::handle selection_arg) {
    nb::object selection = nb::borrow(selection_arg);
    if (selection.is_none()) selection = G(self, "cut_audio_selection")(source);
    nb::object source_path = selection.attr("path");
    nb::list input_args = items_of(source, "input_args");
    nb::list map_args = pykit::as_list(selection.attr("map_args"));
    nb::object frames = pykit::get_attr_or(source, nb::str("audition_frames"), nb::none());

    nb::object zero = nb::float_(0.0);
    nb::object seek = larger(local_start_sec, zero);
    nb::object read_duration = larger(duration_sec, zero);
    std::string trim;
    bool mp4_preview = false;
    if (!frames.is_none()) {
        nb::object suffix = path_of(source_path).attr("suffix").attr("lower")();
        for (const char* ext : {".mp4", ".mov", ".m4a"})
            if (pykit::equal(suffix, nb::str(ext))) mp4_preview = true;
    }
    if (mp4_preview) {
        // Seek up to a second early and trim the surplus after resampling: the window then
        // starts on its exact sample, whatever the container's seek points.
        const double requested_start = pykit::as_double(nb::float_(format3(seek)));
        const double early = requested_start - 1.0;
        seek = nb::float_(early > 0.0 ? early : 0.0);
        const double lead = requested_start - pykit::as_double(seek);
        const long long skipped = nb::cast<long long>(state().round_half_even(nb::float_(lead * 48000.0)));
        trim = "atrim=start_sample=" + std::to_string(skipped) + ",asetpts=PTS-STARTPTS,";
        read_duration = pykit::add(read_duration, nb::float_(lead));
    }
    nb::list output_args;
    if (!frames.is_none()) {
        const std::string n = nb::cast<std::string>(nb::str(frames));
        output_args.append("-af");
        output_args.append(nb::str(("aresample=48000," + trim + "apad=whole_len=" + n + ",atrim=end_sample=" + n).c_str()));
    }
    // The folders the output needs are made with it, and removed again when the cut fails.
    nb::object out = pykit::call_kw(pykit::import_attr(kWriter, "Output"), nb::make_tuple(out_path),
                                    {{"folders", nb::bool_(true)}});
    try {
        cut_into(self, out, source_path, seek, read_duration, duration_sec, input_args, map_args,
                 output_args, mp4_preview);
        out.attr("publish")();
    } catch (...) {
        out.attr("discard")();
        throw;
    }
}

// ---- the audition cache ----------------------------------------------------------------------

void check_unchanged(nb::handle generation_of, nb::handle path, nb::handle observed) {
    if (holds(generation_of(path), observed, Py_NE))
        pykit::raise(pykit::new_error(pykit::import_attr(kAudioInput, "AudioInputUnknown"), kSourceChanged));
}

nb::object cached_sample_wav(nb::handle self, nb::handle source, nb::handle local_start_sec,
                             nb::handle duration_sec, nb::handle out_path) {
    nb::object generation_of = pykit::import_attr(kAudioInput, "source_generation_record");
    nb::object is_current = pykit::import_attr(kAudioInput, "audio_derivative_is_current");
    nb::object stamp = pykit::import_attr(kAudioInput, "stamp_audio_derivative");
    nb::object path = path_of(pykit::get_attr_or(source, nb::str("path"), source));
    nb::object observed = generation_of(path);
    nb::object selection = G(self, "cut_audio_selection")(source);
    auto stamp_it = [&] {
        pykit::call_kw(stamp, nb::make_tuple(out_path, selection), {{"source", path}, {"source_generation", observed}});
    };
    if (pykit::truthy(out_path.attr("is_file")()) &&
        holds(out_path.attr("stat")().attr("st_size"), nb::int_(0), Py_GT) &&
        pykit::truthy(pykit::call_kw(is_current, nb::make_tuple(out_path, selection), {{"source", path}}))) {
        check_unchanged(generation_of, path, observed);
        stamp_it();
        return nb::borrow(out_path);
    }
    nb::object folder = out_path.attr("parent");
    folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // The cut goes to the writer's temporary file, which takes the entry's name only when the
    // source is still the one cut.
    nb::object out = pykit::import_attr(kWriter, "Output")(out_path);
    try {
        pykit::call_kw(G(self, "cut_sample_wav"),
                       nb::make_tuple(source, local_start_sec, duration_sec, out.attr("child_path")),
                       {{"selection", selection}});
        check_unchanged(generation_of, path, observed);
        out.attr("publish")();
    } catch (...) {
        out.attr("discard")();
        throw;
    }
    stamp_it();
    return nb::borrow(out_path);
}

// The folder is made by the platform's `own_cache_dir`, for this user alone, as the engine's
// cache folder above it: made by the cuts' own mkdir it would follow the umask, and a folder
// the group can write is refused as another user's on the next call. One that another user
// owns or can write is refused: it could hold WAVs planted there.
nb::object audition_cache_dir(nb::handle /*project_path*/) {
    nb::object paths = pykit::import_attr("vontra_ko.platform", "paths");
    nb::object root = paths.attr("corvane_cache_dir")();
    return paths.attr("own_cache_dir")(checked(PyNumber_TrueDivide(root.ptr(), nb::str("harvest-audition").ptr())));
}

// ---- the cleaned crowd sample ----------------------------------------------------------------

// The frames of a WAV cut as a float32 array of frames x channels, and its sample rate.
std::pair<nb::object, int> read_cut(nb::handle path) {
    const std::string file = pykit::fs_encoded(path);
    const std::string name = nb::cast<std::string>(nb::str(path));
    dsp::AudioData data;
    pykit::without_gil(PyExc_RuntimeError, [&] { data = dsp::read_audio_file(file, name); });
    const int channels = data.channels;
    nb::object flat = pykit::to_numpy(std::move(data.samples));
    nb::object frames = flat.attr("reshape")(nb::int_(data.frames), nb::int_(channels));
    return {frames, data.sample_rate};
}

// Writes frames [first, first + count) of `audio` (frames x channels, or one channel) to a
// 16-bit WAV at `sr`, fewer when the audio ends sooner.
void write_window(nb::handle audio, long long first, long long count, int sr, nb::handle clean_path) {
    const State& st = state();
    nb::object arr = st.np_asarray(audio, "dtype"_a = "float32");
    const long long ndim = nb::cast<long long>(arr.attr("ndim"));
    if (ndim == 1) arr = arr.attr("reshape")(-1, 1);
    nb::object part = arr[nb::slice(nb::int_(first), nb::int_(first + count), nb::none())];
    part = st.np_ascontiguousarray(part);
    auto view = nb::cast<nb::ndarray<const float, nb::ndim<2>, nb::c_contig>>(part);
    const std::string file = pykit::fs_encoded(clean_path);
    const std::string name = nb::cast<std::string>(nb::str(clean_path));
    pykit::without_gil(PyExc_OSError, [&] {
        dsp::write_wav_pcm16(file, name, view.data(), view.shape(0), static_cast<int>(view.shape(1)), sr);
    });
}

// A result's reason when it is a non-empty text, else `fallback`.
nb::object reason_or(nb::handle result, const char* fallback) {
    nb::object reason = result.attr("reason");
    if (PyUnicode_Check(reason.ptr()) && PyUnicode_GET_LENGTH(reason.ptr()) > 0) return reason;
    return nb::str(fallback);
}

nb::object clean_sample_window(nb::handle self, nb::handle config, nb::handle crowd_clip, nb::handle start_sec,
                               nb::handle end_sec, nb::handle control_device) {
    nb::object audiscrub = nb::module_::import_("vontra_ko.modules.audio.mix.audiscrub");
    nb::object render = nb::module_::import_("vontra_ko.modules.audio.mix.render");
    nb::object unknown = pykit::import_attr(kAudioInput, "AudioInputUnknown");
    auto refused = [](const char* why) { return nb::make_tuple(nb::none(), why); };
    if (control_device.is_none()) return refused("no_reference");

    const State& st = state();
    nb::object clean_path = nb::none();
    nb::object work = nb::none();
    // Steps that end in a result; their errors are sorted below, after the work folder is gone.
    auto run = [&]() -> nb::object {
        nb::object found = render.attr("resolve_channel_clips")(config, control_device);
        if (!PySequence_Check(found.ptr()) || nb::len(found) != 2)
            pykit::raise(PyExc_TypeError, "resolve_channel_clips must give a pair (clips, extra)");
        nb::object control_clips = found[0];
        nb::object control_clip = G(self, "resolve_window_clip")(control_clips, start_sec);

        auto starts_late = [&](nb::handle clip) { return holds(clip.attr("offset_sec"), start_sec, Py_GT); };
        auto ends_early = [&](nb::handle clip) {
            return holds(end_sec, pykit::add(clip.attr("offset_sec"), clip.attr("duration_sec")), Py_GT);
        };
        if (control_clip.is_none() || starts_late(control_clip) || ends_early(control_clip) ||
            starts_late(crowd_clip) || ends_early(crowd_clip))
            return refused("no_reference");

        nb::object warm_start = st.builtin_max(nb::float_(0.0), pykit::sub(start_sec, nb::float_(60.0)),
                                               crowd_clip.attr("offset_sec"), control_clip.attr("offset_sec"));
        nb::object warmup = pykit::sub(start_sec, warm_start);
        nb::object full_duration = pykit::sub(end_sec, warm_start);

        work = st.mkdtemp();
        nb::object mic_wav = checked(PyNumber_TrueDivide(path_of(work).ptr(), nb::str("mic.wav").ptr()));
        nb::object ref_wav = checked(PyNumber_TrueDivide(path_of(work).ptr(), nb::str("ref.wav").ptr()));
        nb::object local_time = G(self, "clip_local_time");
        G(self, "cut_sample_wav")(crowd_clip, local_time(crowd_clip, warm_start), full_duration, mic_wav);
        G(self, "cut_sample_wav")(control_clip, local_time(control_clip, warm_start), full_duration, ref_wav);

        auto [mic, sr] = read_cut(mic_wav);
        auto [ref, ref_sr] = read_cut(ref_wav);
        const long long mic_frames = nb::cast<long long>(mic.attr("shape")[0]);
        const long long ref_frames = nb::cast<long long>(ref.attr("shape")[0]);
        if (sr != ref_sr || std::llabs(mic_frames - ref_frames) > 1) return refused("no_reference");
        nb::slice head(nb::none(), nb::int_(std::min(mic_frames, ref_frames)), nb::none());
        nb::object result = pykit::call_kw(audiscrub.attr("clean_crowd"), nb::make_tuple(mic[head], ref[head], sr),
                                           {{"warmup_s", warmup}});
        if (!pykit::truthy(result.attr("ok"))) return nb::make_tuple(nb::none(), reason_or(result, "clean_failed"));

        auto [fd, made] = pykit::unpack<2>(st.mkstemp("suffix"_a = ".wav"));
        clean_path = made;
        st.os_close(fd);
        nb::object rate = nb::int_(sr);
        const long long first = nb::cast<long long>(st.round_half_even(pykit::mul(warmup, rate)));
        const long long frames =
            nb::cast<long long>(st.round_half_even(pykit::mul(pykit::sub(end_sec, start_sec), rate)));
        write_window(result.attr("audio"), first, frames, sr, clean_path);
        return nb::make_tuple(clean_path, reason_or(result, "cleaned"));
    };
    std::exception_ptr failure;
    nb::object outcome;
    try {
        outcome = run();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!work.is_none()) st.rmtree(work, "ignore_errors"_a = true);
    if (!failure) return outcome;
    nb::python_error error = pykit::as_python_error(failure);
    if (error.matches(unknown) || !error.matches(PyExc_Exception)) throw error;
    G(self, "logger").attr("warning")("crowd music removal failed", "exc_info"_a = error.value());
    if (!clean_path.is_none()) path_of(clean_path).attr("unlink")("missing_ok"_a = true);
    return refused("clean_failed");
}

}  // namespace

void bind_sample_functions(nb::module_& m) {
    nb::handle self = m;
    const std::string clip = "vontra_ko.modules.audio.mix.render.ClipPlacement", path = "str | os.PathLike[str]";
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    m.def(
        "cut_sample_wav",
        [self](nb::handle source, nb::handle local_start_sec, nb::handle duration_sec, nb::handle out_path,
               nb::handle selection) {
            cut_sample_wav(self, source, local_start_sec, duration_sec, out_path, selection);
        },
        "source"_a.none(), "local_start_sec"_a.none(), "duration_sec"_a.none(), "out_path"_a.none(),
        nb::kw_only(), "selection"_a.none() = nb::none(),
        sig("def cut_sample_wav(source: object, local_start_sec: float, duration_sec: float, out_path: " +
            path + ", *, selection: vontra_ko.modules.ingest.audio_input.AudioInput | None = None) -> None"),
        "Cuts a window of the source's selected audio stream into a 16-bit WAV at 48 kHz, 2 channels, in one "
        "ffmpeg run.\n\n"
        "A source with audition_frames gives exactly that many frames (padded with silence,\n"
        "then trimmed); an MP4, MOV or M4A source then seeks up to a second early and trims\n"
        "the surplus samples, so the window starts on its exact sample. The WAV is written\n"
        "whole or not at all, by the one rule of vontra_ko.userfile. Raises RuntimeError naming\n"
        "the source and the output, with ffmpeg's account of the cause (or the signal that\n"
        "ended it), when the run fails or leaves no audio.");
    m.def(
        "cached_sample_wav",
        [self](nb::handle source, nb::handle local_start_sec, nb::handle duration_sec, nb::handle out_path) {
            return cached_sample_wav(self, source, local_start_sec, duration_sec, out_path);
        },
        "source"_a.none(), "local_start_sec"_a.none(), "duration_sec"_a.none(), "out_path"_a.none(),
        sig("def cached_sample_wav(source: object, local_start_sec: float, duration_sec: float, out_path: "
            "pathlib.Path) -> pathlib.Path"),
        "The cut of a window as a stamped derivative at out_path.\n\n"
        "It is reused when it is current for the source's audio selection, else cut into a\n"
        "temporary file beside it and moved into place. Either way the source's generation\n"
        "must not have changed since the call began (else AudioInputUnknown, and out_path keeps\n"
        "what it held), and the derivative is stamped with it. Returns out_path itself.");
    m.def("audition_cache_dir", &audition_cache_dir, "project_path"_a.none(),
          sig("def audition_cache_dir(project_path: object) -> pathlib.Path"),
          "The folder of the audition cuts.\n\n"
          "\"harvest-audition\" in the synchronisation engine's cache folder, the same for every\n"
          "project, made for this user alone (mode 0700) when missing. A folder that another user\n"
          "owns or can write is refused with ForeignCacheDir, a PermissionError.");
    m.def(
        "clean_sample_window",
        [self](nb::args args, nb::kwargs kwargs) {
            static const pykit::Signature signature(
                "clean_sample_window",
                {{"config"}, {"crowd_clip"}, {"start_sec"}, {"end_sec"}, {"control_device"}});
            auto [config, crowd_clip, start_sec, end_sec, control_device] = signature.bind<5>(args, kwargs);
            return clean_sample_window(self, config, crowd_clip, start_sec, end_sec, control_device);
        },
        sig("def clean_sample_window(config: object, crowd_clip: " + clip +
            ", start_sec: float, end_sec: float, control_device: str | None) -> tuple[str | None, str]"),
        "A crowd sample of a window with the show's music taken out.\n\n"
        "The result is (path of a new 16-bit WAV, \"cleaned\"), or (None, why not).\n"
        "Cuts the crowd clip and the control device's clip from up to 60 s before the window\n"
        "to its end, cleans the crowd cut against the control cut and writes the window's\n"
        "frames to a new file in the temporary folder, which the caller then owns. Refusals\n"
        "are \"no_reference\" and the cleaner's reasons; any error but AudioInputUnknown is\n"
        "logged and gives \"clean_failed\".");
}

}  // namespace harvest
