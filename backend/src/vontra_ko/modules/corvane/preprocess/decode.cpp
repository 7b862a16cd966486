// Decoding media to a mono analysis signal: the conformed PCM, the sync proxy or the
// file's own audio, through ffmpeg, with in-process reading (libsndfile + libsoxr) when
// the decoder is missing or fails.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "common.h"
#include "dsp/audio_file.h"
#include "dsp/channels.h"
#include "dsp/resample.h"
#include "pykit/arrays.h"
#include "pykit/errors.h"
#include "pykit/process.h"
#include "pykit/pyops.h"
#include "pykit/threads.h"

namespace preprocess {

namespace {

using namespace nb::literals;

constexpr long kChunkBytes = 1048576;

// An error is one that a generic fallback may absorb: an ordinary Exception, but never
// the run's cancellation, which must reach the caller.
bool absorbable(nb::handle self, const nb::python_error& e) {
    return pykit::is_ordinary(e) && !e.matches(G(self, "SyncCancelled"));
}

// A Python binary stream served to libsndfile. Each callback takes the GIL; the first
// Python error is kept and re-raised once libsndfile returns.
class PyStream final : public dsp::ByteStream {
public:
    explicit PyStream(nb::handle file) : file_(file) {}

    std::int64_t size() override {
        return guarded<std::int64_t>(-1, [&] {
            nb::object here = file_.attr("tell")();
            file_.attr("seek")(0, SEEK_END);
            const auto end = nb::cast<std::int64_t>(file_.attr("tell")());
            file_.attr("seek")(here, SEEK_SET);
            return end;
        });
    }
    std::int64_t seek(std::int64_t offset, int whence) override {
        return guarded<std::int64_t>(-1, [&] {
            file_.attr("seek")(offset, whence);
            return nb::cast<std::int64_t>(file_.attr("tell")());
        });
    }
    std::int64_t read(void* dst, std::int64_t count) override {
        return guarded<std::int64_t>(0, [&] {
            nb::object data = file_.attr("read")(count);
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
            const std::int64_t n = view.len <= count ? view.len : count;
            std::memcpy(dst, view.buf, static_cast<std::size_t>(n));
            PyBuffer_Release(&view);
            return n;
        });
    }
    std::int64_t tell() override {
        return guarded<std::int64_t>(-1, [&] { return nb::cast<std::int64_t>(file_.attr("tell")()); });
    }

    // Re-raises the first error a callback met (GIL held).
    void rethrow() {
        if (error_) {
            nb::python_error e = std::move(*error_);
            error_.reset();
            throw e;
        }
    }

private:
    template <class T, class Fn>
    T guarded(T failed, Fn&& fn) {
        nb::gil_scoped_acquire gil;
        if (error_) return failed;
        try {
            return fn();
        } catch (nb::python_error& e) {
            error_.emplace(std::move(e));
        } catch (const nb::cast_error&) {
            try {
                pykit::raise(PyExc_TypeError, "a binary stream must return integer positions");
            } catch (nb::python_error& e) {
                error_.emplace(std::move(e));
            }
        }
        return failed;
    }

    nb::handle file_;
    std::optional<nb::python_error> error_;
};

// The limits of one decode, read from the module's globals at call time:
// _MIN_SOURCE_RATE_HZ, the lowest source rate accepted (no audio device records below it,
// and a header claiming less would decode to hours of samples from a few kilobytes), and
// _DECODE_BUDGET_BYTES, the most float32 samples one call may hold, at the source rate
// (all channels) or at target_sr.
struct Limits {
    std::int64_t min_rate;
    std::size_t max_samples;
};

Limits limits(nb::handle self) {
    return Limits{nb::cast<std::int64_t>(G(self, "_MIN_SOURCE_RATE_HZ")),
                  nb::cast<std::size_t>(G(self, "_DECODE_BUDGET_BYTES")) / sizeof(float)};
}

// Refuses, before any sample is decoded, a header whose rate is below the floor or whose
// signal at target_sr (whole, or the requested duration) would exceed the budget.
void check_header(nb::handle self, const dsp::AudioHeader& h, nb::handle path, nb::handle target_sr,
                  nb::handle duration_sec) {
    const Limits lim = limits(self);
    if (h.sample_rate < lim.min_rate)
        pykit::raise(PyExc_ValueError,
                     nb::str("Frequenza di campionamento non plausibile per {}: {} Hz (minimo {} Hz)")
                         .format(path, h.sample_rate, lim.min_rate)
                         .c_str());
    double seconds = static_cast<double>(h.frames) / static_cast<double>(h.sample_rate);
    if (!duration_sec.is_none()) {
        const double d = pykit::as_double(duration_sec);
        if (d >= 0 && d < seconds) seconds = d;
    }
    const double samples = seconds * pykit::as_double(target_sr);
    if (samples > static_cast<double>(lim.max_samples))
        pykit::raise(PyExc_ValueError,
                     nb::str("Audio troppo lungo per una decodifica: {} ({:.0f} s a {} Hz, oltre {} byte)")
                         .format(path, seconds, target_sr, G(self, "_DECODE_BUDGET_BYTES"))
                         .c_str());
}

[[noreturn]] void raise_over_budget(nb::handle self, nb::handle path) {
    pykit::raise(PyExc_ValueError, nb::str("Audio troppo lungo per una decodifica: {} (oltre {} byte)")
                                       .format(path, G(self, "_DECODE_BUDGET_BYTES"))
                                       .c_str());
}

// Reads a source opened by `open` (run without the GIL): its header is checked first,
// then at most the budget's samples are read.
template <class Open>
dsp::AudioData read_source(nb::handle self, nb::handle path, nb::handle target_sr, nb::handle duration_sec,
                           Open&& open) {
    std::optional<dsp::AudioReader> reader;
    without_gil(PyExc_RuntimeError, [&] { reader.emplace(open()); });
    check_header(self, reader->header(), path, target_sr, duration_sec);
    const std::size_t max_samples = limits(self).max_samples;
    dsp::AudioData data;
    bool over = false;
    without_gil(PyExc_RuntimeError, [&] {
        try {
            data = reader->read_all(max_samples);
        } catch (const dsp::SampleBudgetExceeded&) {
            over = true;
        }
    });
    if (over) raise_over_budget(self, path);
    return data;
}

dsp::AudioData read_stream(nb::handle self, nb::handle stream, nb::handle path, nb::handle target_sr,
                           nb::handle duration_sec) {
    const std::string name = nb::cast<std::string>(nb::repr(stream));
    PyStream source(stream);
    dsp::AudioData data;
    try {
        data = read_source(self, path, target_sr, duration_sec,
                           [&] { return dsp::AudioReader::open_stream(source, name); });
    } catch (nb::python_error&) {
        source.rethrow();  // the stream's own error explains the failure best
        throw;
    }
    source.rethrow();
    return data;
}

// The path as the file system names it (os.fspath, encoded as the file system encodes).
std::string fs_path(nb::handle path) {
    nb::object fs = py().os_fspath(path);
    nb::object encoded = PyBytes_Check(fs.ptr()) ? fs : nb::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

dsp::AudioData read_path(nb::handle self, nb::handle path, nb::handle target_sr, nb::handle duration_sec) {
    const std::string file = fs_path(path);
    const std::string name = nb::cast<std::string>(nb::repr(path));
    return read_source(self, path, target_sr, duration_sec,
                       [&] { return dsp::AudioReader::open_file(file, name); });
}

// The in-process reader opens only regular files: a FIFO, a device or a directory could
// block it (with nothing able to cancel the wait) or feed it without end. A path that
// cannot be examined is left to the reader, which reports why.
void require_regular_file(nb::handle path) {
    nb::object st;
    try {
        st = py().os_stat(path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    if (!S_ISREG(nb::cast<long>(st.attr("st_mode"))))
        pykit::raise(PyExc_ValueError, nb::str("Non è un file regolare: {}").format(path).c_str());
}

// The header check for the decoder's input: a regular file whose header the audio-file
// reader understands is refused before the decoder runs, as the in-process reader would
// refuse it. Other inputs (containers it cannot read, whose codecs have fixed rates) pass.
void check_decoder_input(nb::handle self, nb::handle path, nb::handle target_sr, nb::handle duration_sec) {
    const std::string file = fs_path(nb::str(path));  // the text the decoder is given
    std::optional<dsp::AudioHeader> header;
    {
        nb::gil_scoped_release nogil;
        header = dsp::AudioReader::probe_file(file);
    }
    if (header) check_header(self, *header, path, target_sr, duration_sec);
}

// Non-finite samples become silence, so one bad sample costs nothing; the file is named
// in one warning with the count. A signal with samples and none finite cannot be
// measured at all and is refused. Returns how many samples were replaced.
std::size_t silence_non_finite(nb::handle self, float* samples, std::size_t n, nb::handle path) {
    std::size_t bad = 0;
    {
        nb::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(samples[i])) {
                samples[i] = 0.0f;
                ++bad;
            }
    }
    if (bad == 0) return 0;
    if (bad == n)
        pykit::raise(PyExc_ValueError,
                     nb::str("Nessun campione finito in {}: l'audio non è misurabile").format(path).c_str());
    G(self, "logger").attr("warning")("%d campioni non finiti in %s sostituiti con silenzio", bad, path);
    return bad;
}

// Counts the non-finite samples of a buffer without writing it.
std::size_t count_non_finite(const float* samples, std::size_t n) {
    nb::gil_scoped_release nogil;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad += !std::isfinite(samples[i]);
    return bad;
}

// int(v) of a Python number, clamped into [lo, hi]: NaN and infinities raise as int()
// does; huge values clamp like the unbounded ints that a slice would clamp.
std::int64_t python_int_clamped(nb::handle v, std::int64_t lo, std::int64_t hi) {
    nb::object as_int = nb::steal(PyNumber_Long(v.ptr()));
    if (!as_int.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (overflow > 0) return hi;
    if (overflow < 0) return lo;
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x < lo ? lo : x > hi ? hi : x;
}

// io_priority.bulk_scope([path], owner=io_scope.owner, cancel=io_scope.cancel).
nb::object bulk_scope(nb::handle self, nb::handle path, nb::handle io_scope) {
    nb::list paths;
    paths.append(path);
    return pykit::call_kw(G(self, "io_priority").attr("bulk_scope"), nb::make_tuple(paths),
                          {{"owner", io_scope.attr("owner")}, {"cancel", io_scope.attr("cancel")}});
}

bool greater_than_zero(nb::handle v) {
    const int r = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Media decode steps 4 to 9: read the file with libsndfile, average the channels,
// resample to target_sr, cut the window. A fresh, writable array.
nb::object read_in_process(nb::handle self, nb::handle path, nb::handle target_sr, nb::handle start_sec,
                           nb::handle duration_sec, nb::handle io_scope) {
    nb::object reads = G(self, "current_reads")();
    require_regular_file(path);
    // The whole file is read and resampled before a window is cut: the header is checked
    // for the whole signal.
    const nb::handle whole_file = nb::none();
    std::optional<dsp::AudioData> data;
    if (!io_scope.is_none()) {
        with_context(bulk_scope(self, path, io_scope), [&](nb::handle entered) {
            with_context(G(self, "io_priority").attr("callback_file")(path, entered), [&](nb::handle stream) {
                data = read_stream(self, stream, path, target_sr, whole_file);
            });
        });
    } else if (reads.is_none()) {
        data = read_path(self, path, target_sr, whole_file);
    } else {
        const bool whole = start_sec.is_none() && duration_sec.is_none();
        with_context(
            pykit::call_kw(reads.attr("file"), nb::make_tuple(path), {{"whole", whole}}),
            [&](nb::handle stream) { data = read_stream(self, stream, path, target_sr, whole_file); });
    }

    std::vector<float> samples = std::move(data->samples);
    silence_non_finite(self, samples.data(), samples.size(), path);
    const bool resample = pykit::compare(nb::int_(data->sample_rate), target_sr, Py_NE);
    if (static_cast<double>(data->frames) / data->sample_rate * pykit::as_double(target_sr) >
        static_cast<double>(limits(self).max_samples))
        raise_over_budget(self, path);
    const double target = resample ? nb::cast<double>(nb::float_(target_sr)) : 0.0;
    without_gil(PyExc_ValueError, [&] {
        if (data->channels > 1) {
            dsp::channel_mean(samples.data(), data->frames, static_cast<std::size_t>(data->channels),
                              samples.data());
            samples.resize(data->frames);
        }
        if (resample)
            samples = dsp::resample_soxr_hq(samples.data(), samples.size(), data->sample_rate, target);
    });

    if (!start_sec.is_none() || !duration_sec.is_none()) {
        // first = int(s * target_sr) with s the start when it is above 0, else 0;
        // end = first + int(duration * target_sr). A window that ends before it starts
        // (a negative duration) keeps nothing, as the decoder does for it.
        const auto n = static_cast<std::int64_t>(samples.size());
        nb::object s =
            (!start_sec.is_none() && greater_than_zero(start_sec)) ? nb::borrow(start_sec) : nb::int_(0);
        const std::int64_t first = python_int_clamped(s * target_sr, 0, n);
        std::int64_t end = n;
        if (!duration_sec.is_none()) {
            const std::int64_t length = python_int_clamped(duration_sec * target_sr, -n - 1, n);
            end = first + length < first ? first : (first + length > n ? n : first + length);
        }
        samples.erase(samples.begin() + end, samples.end());
        samples.erase(samples.begin(), samples.begin() + first);
    }
    return float32_array(std::move(samples));
}

// The decoder's output read in place as little-endian float32, read-only and without a
// copy; when it holds non-finite samples, a read-only copy in which they are silence.
nb::object decoded_samples(nb::handle self, nb::handle completed, nb::handle path) {
    nb::object samples = pykit::asarray(py().frombuffer(completed.attr("stdout"), "<f4"));
    std::size_t n = 0;
    std::size_t bad = 0;
    {
        const BufferView view(samples);
        n = view.bytes() / sizeof(float);
        bad = count_non_finite(view.data<const float>(), n);
    }
    if (bad == 0) return samples;
    nb::object copy = samples.attr("copy")();
    {
        const BufferView view(copy, true);
        silence_non_finite(self, view.data<float>(), n, path);
    }
    return pykit::make_readonly(copy);
}

nb::object decode_timeout_s(nb::handle self, nb::handle path) {
    nb::object size;
    try {
        size = py().os_stat(path).attr("st_size");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        size = nb::int_(0);
    }
    nb::object floor = G(self, "_FFMPEG_TIMEOUT_FLOOR_S");
    nb::object q = size.floor_div(G(self, "_FFMPEG_TIMEOUT_BYTES_PER_S"));
    return q > floor ? q : floor;
}

nb::object decode_process(nb::handle self, nb::handle cmd, nb::handle path, nb::handle io_scope) {
    nb::object limit = G(self, "_decode_timeout_s")(path);
    if (io_scope.is_none())
        return pykit::call_kw(G(self, "run_process"), nb::make_tuple(cmd),
                              {{"capture_output", true}, {"check", true}, {"timeout", limit}});
    nb::object stdout_bytes;
    with_context(bulk_scope(self, path, io_scope), [&](nb::handle entered) {
        nb::object chunks = G(self, "_pipe_chunks")(cmd, kChunkBytes, limit, entered);
        stdout_bytes = nb::bytes("").attr("join")(chunks);
    });
    return pykit::call_kw(py().CompletedProcess, nb::make_tuple(cmd, 0),
                          {{"stdout", stdout_bytes}, {"stderr", nb::bytes("")}});
}

nb::object shared_pcm(nb::handle self, nb::handle path) {
    // The conform engine may poll the predicate from its own threads: it runs in a copy
    // of this call's context, so it sees this run's cancellation state.
    pykit::SubmitterContext context;
    nb::object module = nb::borrow(self);
    nb::object should_stop = nb::cpp_function(
        [module, context]() -> bool {
            return context.call([&] {
                G(module, "check_cancelled")();
                return truthy(G(module, "PREWARM_STOP").attr("is_set")());
            });
        },
        nb::name("should_stop"));
    try {
        return pykit::call_kw(G(self, "shared_pcm"), nb::make_tuple(path), {{"should_stop", should_stop}});
    } catch (nb::python_error& e) {
        if (e.matches(G(self, "AudioInputUnknown")) || !absorbable(self, e)) throw;
        G(self, "logger")
            .attr("debug")("PCM del conform non consultabile per %s", path, "exc_info"_a = e.value());
        return nb::none();
    }
}

bool matches_any(const nb::python_error& e, std::initializer_list<nb::handle> types) {
    for (nb::handle t : types)
        if (e.matches(t)) return true;
    return false;
}

nb::object decode_shared(nb::handle self, nb::handle shared, nb::handle target_sr, nb::handle io_scope) {
    nb::object completed;
    try {
        nb::list cmd;
        cmd.append(G(self, "get_ffmpeg_path")());
        for (const char* a : {"-y", "-loglevel", "error"}) cmd.append(a);
        for (nb::handle a : shared.attr("input_args")()) cmd.append(a);
        for (const char* a : {"-map", "0:a:0", "-ac", "1", "-ar"}) cmd.append(a);
        cmd.append(nb::str(target_sr));
        for (const char* a : {"-f", "f32le", "-"}) cmd.append(a);
        completed = G(self, "_decode_process")(cmd, shared.attr("path"), io_scope);
    } catch (nb::python_error& e) {
        if (!matches_any(e, {PyExc_FileNotFoundError, G(self, "ToolNotFoundError"), py().CalledProcessError,
                             PyExc_OSError, PyExc_ValueError}))
            throw;
        G(self, "logger")
            .attr("warning")("decode dal PCM del conform fallito (%s): si rilegge la clip", e.value());
        return nb::none();
    }
    return decoded_samples(self, completed, shared.attr("path"));
}

nb::object decode_media(nb::handle self, nb::handle selection, nb::handle target_sr, nb::handle start_sec,
                        nb::handle duration_sec, nb::handle io_scope) {
    nb::object path = selection.attr("path");
    check_decoder_input(self, path, target_sr, duration_sec);
    nb::object completed;
    try {
        nb::list cmd;
        cmd.append(G(self, "get_ffmpeg_path")());
        for (const char* a : {"-y", "-loglevel", "error"}) cmd.append(a);
        if (!start_sec.is_none() && greater_than_zero(start_sec)) {
            cmd.append("-ss");
            cmd.append(nb::steal(PyObject_Format(start_sec.ptr(), nb::str(".3f").ptr())));
        }
        cmd.append("-i");
        cmd.append(pykit::media_path_arg(nb::str(path)));
        for (nb::handle a : selection.attr("map_args")) cmd.append(a);
        if (!duration_sec.is_none()) {
            cmd.append("-t");
            cmd.append(nb::steal(PyObject_Format(duration_sec.ptr(), nb::str(".3f").ptr())));
        }
        for (const char* a : {"-ac", "1", "-ar"}) cmd.append(a);
        cmd.append(nb::str(target_sr));
        for (const char* a : {"-f", "f32le", "-"}) cmd.append(a);
        completed = G(self, "_decode_process")(cmd, path, io_scope);
    } catch (nb::python_error& e) {
        if (!matches_any(e, {PyExc_FileNotFoundError, G(self, "ToolNotFoundError"), py().CalledProcessError}))
            throw;
        completed = nb::object();
    }
    if (!completed.is_valid())
        return nb::make_tuple(read_in_process(self, path, target_sr, start_sec, duration_sec, io_scope),
                              target_sr);
    return nb::make_tuple(decoded_samples(self, completed, path), target_sr);
}

nb::object decode_to_mono(nb::handle self, nb::handle path, nb::handle target_sr, nb::handle start_sec,
                          nb::handle duration_sec, nb::handle for_sync, nb::handle io_scope) {
    nb::object reads = G(self, "current_reads")();
    nb::object requested = py().Path(path);
    nb::object selection =
        pykit::call_kw(G(self, "resolve_audio_input"), nb::make_tuple(requested),
                       {{"project_path", reads.is_none() ? nb::none() : reads.attr("project_path")}});

    if (start_sec.is_none() && duration_sec.is_none()) {
        nb::object shared = G(self, "_shared_pcm")(requested);
        if (!shared.is_none()) {
            nb::object audio = pykit::call_kw(G(self, "_decode_shared"), nb::make_tuple(shared, target_sr),
                                              {{"io_scope", nb::borrow(io_scope)}});
            if (!audio.is_none()) return nb::make_tuple(audio, target_sr);
        }
    }

    nb::object source = nb::borrow(path);
    if (!reads.is_none() && truthy(for_sync))
        source = G(self, "select_sync_audio")(path, reads.attr("project_path"));
    if (!py().Path(source).equal(requested)) {
        const auto note = [&](const nb::python_error& e) {
            G(self, "logger")
                .attr("debug")("Proxy audio non più leggibile: %s", source, "exc_info"_a = e.value());
        };
        nb::object proxy;
        try {
            proxy = G(self, "resolve_audio_input")(source);
        } catch (nb::python_error& e) {
            if (!absorbable(self, e)) throw;
            note(e);
        }
        if (proxy.is_valid()) {
            try {
                return pykit::call_kw(G(self, "_decode_media"),
                                      nb::make_tuple(proxy, target_sr, start_sec, duration_sec),
                                      {{"io_scope", nb::borrow(io_scope)}});
            } catch (nb::python_error& e) {
                if (e.matches(G(self, "AudioInputUnknown")) || !absorbable(self, e)) throw;
                note(e);
            }
        }
    }
    return pykit::call_kw(G(self, "_decode_media"),
                          nb::make_tuple(selection, target_sr, start_sec, duration_sec),
                          {{"io_scope", nb::borrow(io_scope)}});
}

}  // namespace

void add_decode(nb::module_& m) {
    nb::handle self = m;
    m.attr("_FFMPEG_TIMEOUT_FLOOR_S") = 300;
    m.attr("_FFMPEG_TIMEOUT_BYTES_PER_S") = 20971520;
    // Limits of one decode (see Limits): sources below 4000 Hz are refused (telephony, the
    // lowest rate recorders use, is 8000 Hz; 5512 Hz and 7350 Hz stay readable), and one call
    // holds at most 4 GiB of float32 samples (about 18 h at 16000 Hz).
    m.attr("_MIN_SOURCE_RATE_HZ") = 4000;
    m.attr("_DECODE_BUDGET_BYTES") = nb::int_(std::int64_t{4} << 30);

    m.def(
        "_decode_timeout_s", [self](nb::handle path) { return decode_timeout_s(self, path); },
        "path"_a.none(), nb::sig("def _decode_timeout_s(path: str | os.PathLike[str]) -> int"),
        "The decoder's time limit for a file: at least _FFMPEG_TIMEOUT_FLOOR_S, more for a large file.");
    m.def(
        "_decode_process",
        [self](nb::handle cmd, nb::handle path, nb::handle io_scope) {
            return decode_process(self, cmd, path, io_scope);
        },
        "cmd"_a.none(), "path"_a.none(), "io_scope"_a.none(),
        nb::sig("def _decode_process(cmd: list[str], path: str | os.PathLike[str], io_scope: object | None) "
                "-> subprocess.CompletedProcess[bytes]"),
        "Run the decoder with the file's time limit; under an I/O scope its output is read in chunks "
        "at bulk priority.");
    m.def(
        "_shared_pcm", [self](nb::handle path) { return shared_pcm(self, path); }, "path"_a.none(),
        nb::sig("def _shared_pcm(path: str | os.PathLike[str]) -> object | None"),
        "The conform engine's PCM of the file, or None when it has none.");
    m.def(
        "_decode_shared",
        [self](nb::handle shared, nb::handle target_sr, nb::handle io_scope) {
            return decode_shared(self, shared, target_sr, io_scope);
        },
        "shared"_a.none(), "target_sr"_a.none(), nb::kw_only(), "io_scope"_a.none() = nb::none(),
        nb::sig("def _decode_shared(shared: object, target_sr: int, *, io_scope: object | None = None) "
                "-> numpy.typing.NDArray[numpy.float32] | None"),
        "The conformed PCM resampled to target_sr, or None when decoding it failed.");
    m.def(
        "_decode_media",
        [self](nb::handle selection, nb::handle target_sr, nb::handle start_sec, nb::handle duration_sec,
               nb::handle io_scope) {
            return decode_media(self, selection, target_sr, start_sec, duration_sec, io_scope);
        },
        "selection"_a.none(), "target_sr"_a.none(), "start_sec"_a.none() = nb::none(),
        "duration_sec"_a.none() = nb::none(), nb::kw_only(), "io_scope"_a.none() = nb::none(),
        nb::sig("def _decode_media(selection: object, target_sr: int, start_sec: float | None = None, "
                "duration_sec: float | None = None, *, io_scope: object | None = None) "
                "-> tuple[numpy.typing.NDArray[numpy.float32], int]"),
        "Decode a selected audio stream to mono at target_sr with ffmpeg (in process when ffmpeg is "
        "missing or fails).");
    m.def(
        "decode_to_mono",
        [self](nb::handle path, nb::handle target_sr, nb::handle start_sec, nb::handle duration_sec,
               nb::handle for_sync, nb::handle io_scope) {
            return decode_to_mono(self, path, target_sr, start_sec, duration_sec, for_sync, io_scope);
        },
        "path"_a.none(), "target_sr"_a.none(), "start_sec"_a.none() = nb::none(),
        "duration_sec"_a.none() = nb::none(), nb::kw_only(), "for_sync"_a.none() = false,
        "io_scope"_a.none() = nb::none(),
        nb::sig(
            "def decode_to_mono(path: str | os.PathLike[str], target_sr: int, start_sec: float | None = "
            "None, "
            "duration_sec: float | None = None, *, for_sync: bool = False, io_scope: object | None = None) "
            "-> tuple[numpy.typing.NDArray[numpy.float32], int]"),
        "Decode the audio of a media file to (mono float32 samples, target_sr).\n\n"
        "The samples come from the conformed PCM, the sync proxy (for_sync inside a run) or\n"
        "the file's own audio.");
    m.def(
        "decode_sync_to_mono",
        [self](nb::handle path, nb::handle target_sr, nb::handle start_sec, nb::handle duration_sec) {
            return decode_to_mono(self, path, target_sr, start_sec, duration_sec, Py_True, nb::none());
        },
        "path"_a.none(), "target_sr"_a.none(), "start_sec"_a.none() = nb::none(),
        "duration_sec"_a.none() = nb::none(),
        nb::sig("def decode_sync_to_mono(path: str | os.PathLike[str], target_sr: int, "
                "start_sec: float | None = None, duration_sec: float | None = None) "
                "-> tuple[numpy.typing.NDArray[numpy.float32], int]"),
        "decode_to_mono for synchronisation reads (served from the sync proxy inside a run).");
}

}  // namespace preprocess
