// vontra_ko.modules.audio.mix.throngmaker: renders a crowd clip, one stereo 48 kHz 16-bit
// WAV of the asked length, from the project's crowd samples laid end to end as levelled,
// crossfaded tiles, trimmed, passed through the caller's EQ and faded at both edges, all in
// one ffmpeg run with one filter graph.
//
// The chain, tile gains, crossfades and curve come from beds; where a sample's audio lies
// from the crowd library; the program from vontra_ko.exec. All are module globals bound at
// load and looked up at each call. The clip's name is reserved by creating the file
// exclusively, so calls running side by side never share a name, and a run that fails in
// any way leaves no file of its own behind.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

#include "core.h"
#include "dsp/audio_file.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/process.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::module_global;

namespace {

constexpr double kTimeoutSec = 300.0;
constexpr int kStderrTail = 400;
constexpr int kMaxNameTries = 1000;

nb::object builtin(const char* name) { return pykit::import_attr("builtins", name); }

std::string utf8(nb::handle text) { return nb::cast<std::string>(nb::str(text)); }

nb::object crowd_clips_dir(nb::handle project_path) {
    nb::object path = pykit::import_attr("pathlib", "Path")(project_path);
    return path.attr("__truediv__")("audio-mix").attr("__truediv__")("crowd-clips");
}

nb::str next_clip_name(nb::handle self, nb::handle directory, nb::handle duration_sec) {
    nb::set taken;
    nb::object dir = pykit::import_attr("pathlib", "Path")(directory);
    if (nb::cast<bool>(dir.attr("is_dir")())) {
        nb::object pattern = module_global(self, "_CLIP_NAME");
        for (nb::handle entry : dir.attr("glob")("crowd-*.wav")) {
            nb::object m = pattern.attr("match")(entry.attr("name"));
            if (m.is_none()) continue;
            taken.add(nb::make_tuple(builtin("int")(m.attr("group")(1)), builtin("int")(m.attr("group")(2))));
        }
    }
    nb::object seconds = builtin("round")(duration_sec);
    long long n = 1;
    while (taken.contains(nb::make_tuple(seconds, n))) ++n;
    nb::str index = nb::str("{:02d}").format(n);
    return nb::str("crowd-{}s-{}.wav").format(seconds, index);
}

nb::list generator_pool(nb::handle samples) {
    nb::list bedable;
    nb::str applause("applause"), whistle("whistle");
    for (nb::handle s : nb::iter(samples))
        if (pykit::holds(s.attr("kind"), applause, Py_NE)) bedable.append(s);
    nb::list ordered = nb::borrow<nb::list>(
        builtin("sorted")(bedable, "key"_a = pykit::import_attr("operator", "attrgetter")("id")));
    nb::list non_whistle;
    for (nb::handle s : ordered)
        if (pykit::holds(s.attr("kind"), whistle, Py_NE)) non_whistle.append(s);
    return nb::len(non_whistle) > 0 ? non_whistle : ordered;
}

// The clip's file, created empty (and never over anything) so that no other call takes its
// name; the rendered clip then replaces only this placeholder.
nb::object reserve_clip(nb::handle self, nb::handle out_dir, nb::handle duration_sec) {
    nb::module_ os = nb::module_::import_("os");
    VONTRA_HOUSE_EXCEPTION("an empty file made exclusively, never over anything; the clip replaces only it, "
                           "through the writer",
                           const int flags = O_CREAT | O_EXCL | O_WRONLY;)
    nb::object previous = nb::none();
    for (int tries = 0;; ++tries) {
        nb::str name = next_clip_name(self, out_dir, duration_sec);
        nb::object out = out_dir.attr("__truediv__")(name);
        try {
            os.attr("close")(os.attr("open")(out, flags, 0644));
            return out;
        } catch (nb::python_error& e) {
            // Another call took the name meanwhile: the listing now shows it. A name the
            // listing cannot show (a negative duration's) fails instead of repeating.
            if (!e.matches(PyExc_FileExistsError) || tries + 1 >= kMaxNameTries || pykit::equal(name, previous))
                throw;
        }
        previous = name;
    }
}

void remove_clip(nb::handle out) { out.attr("unlink")("missing_ok"_a = true); }

// Whether the clip holds audio: a readable WAV with at least one frame.
bool has_audio(nb::handle out) {
    const std::string path = pykit::fs_encoded(out);
    nb::gil_scoped_release released;
    return dsp::has_audio_frames(path);
}

nb::object warn(nb::handle self, const char* message, nb::handle a, nb::handle b) {
    module_global(self, "logger").attr("warning")(message, a, b);
    return nb::none();
}

// Runs ffmpeg rendering the clip into `out`; none when ffmpeg cannot run or gives no audio.
nb::object render_into(nb::handle self, nb::handle out, const nb::list& tile_paths, const std::string& graph) {
    nb::list argv;
    argv.append(module_global(self, "get_ffmpeg_path")());
    for (const char* a : {"-y", "-loglevel", "error"}) argv.append(a);
    for (nb::handle p : tile_paths) {
        argv.append("-i");
        argv.append(pykit::media_path_arg(nb::str(p)));
    }
    argv.append("-filter_complex");
    argv.append(nb::str(graph.c_str(), graph.size()));
    // A WAV whatever the name: the writer's temporary name tells ffmpeg no format.
    for (const char* a : {"-map", "[out]", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2", "-f", "wav"}) argv.append(a);
    argv.append(pykit::media_path_arg(nb::str(out)));

    nb::object done;
    try {
        done = pykit::run_child(argv, nb::float_(kTimeoutSec));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(pykit::import_attr("subprocess", "SubprocessError"))) throw;
        // A run that timed out was killed and reaped; its partial clip goes with the writer's
        // temporary file.
        module_global(self, "logger").attr("warning")("throngmaker: ffmpeg failed", "exc_info"_a = e.value());
        return nb::none();
    }
    nb::object rc = done.attr("returncode");
    nb::object file = pykit::import_attr("pathlib", "Path")(out);
    // ffmpeg may end with status 0 after a write it could not finish.
    const bool failed = nb::cast<long long>(rc) != 0 ||
                        !pykit::import_attr("vontra_ko.userfile", "child_failure")(rc, done.attr("stderr")).is_none() ||
                        !nb::cast<bool>(file.attr("exists")()) ||
                        nb::cast<long long>(file.attr("stat")().attr("st_size")) == 0 || !has_audio(file);
    if (!failed) return nb::borrow(out);
    nb::object err = done.attr("stderr").attr("decode")("utf-8", "replace");
    nb::object tail = err[nb::slice(nb::int_(-kStderrTail), nb::none(), nb::none())];
    return warn(self, "throngmaker: ffmpeg rc=%s: %s", rc, tail);
}

// Renders the clip into the reserved `out`; none when ffmpeg cannot run or gives no audio. ffmpeg
// writes the one writer's temporary file beside it (vontra_ko.userfile), which replaces the
// reserved, empty file only once it holds the clip.
nb::object render(nb::handle self, nb::handle out, const nb::list& tile_paths, const std::string& graph) {
    nb::object output = pykit::import_attr("vontra_ko.userfile", "Output")(out);
    try {
        nb::object made = render_into(self, output.attr("child_path"), tile_paths, graph);
        if (made.is_none()) {
            output.attr("discard")();
            remove_clip(out);
            return made;
        }
        output.attr("publish")();
        return nb::borrow(out);
    } catch (...) {
        output.attr("discard")();
        throw;
    }
}

nb::object generate_crowd_clip(nb::handle self, nb::handle project_path, nb::handle samples, nb::handle eq_chain,
                               nb::handle duration_sec, nb::handle attempt) {
    std::string eq;
    if (!eq_chain.is_none() && pykit::truthy(eq_chain)) {
        eq = utf8(eq_chain);
        if (!throngmaker::eq_chain_allowed(eq)) {
            module_global(self, "logger").attr("warning")("throngmaker: eq chain refused: %s", eq_chain);
            return nb::none();
        }
    }
    nb::list pool = generator_pool(samples);
    if (nb::len(pool) == 0) return nb::none();
    nb::object size = nb::int_(nb::len(pool));
    nb::object index = nb::steal(PyNumber_Remainder(attempt.ptr(), size.ptr()));  // floor modulo
    if (!index.is_valid()) throw nb::python_error();
    nb::object lead = nb::steal(PyObject_GetItem(pool.ptr(), index.ptr()));
    if (!lead.is_valid()) throw nb::python_error();
    const double duration = pykit::as_double(duration_sec);
    nb::object lead_id = nb::str("user/") + nb::str(lead.attr("id"));
    nb::object chain = module_global(self, "plan_bed_chain")(lead_id, samples, nb::float_(duration));
    if (!pykit::truthy(chain)) return nb::none();

    nb::dict by_id;
    for (nb::handle s : nb::iter(samples)) by_id[s.attr("id")] = s;
    nb::list tile_paths;
    nb::list gains;
    std::vector<double> durations;
    for (nb::handle sid : nb::iter(chain)) {
        nb::object p = module_global(self, "sample_path")(sid);
        if (p.is_none()) {
            module_global(self, "logger").attr("warning")("throngmaker: tile %s vanished, skipping it", sid);
            continue;
        }
        tile_paths.append(p);
        nb::object s = by_id.attr("get")(sid);
        gains.append(module_global(self, "tile_gain_db")(s.is_none() ? nb::none() : s.attr("loudness_db")));
        durations.push_back(s.is_none() ? 0.0 : pykit::as_double(s.attr("duration_sec")));
    }
    if (nb::len(tile_paths) == 0) return nb::none();

    nb::object out_dir = crowd_clips_dir(project_path);
    out_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::object out = reserve_clip(self, out_dir, duration_sec);
    try {
        throngmaker::GraphText g;
        for (nb::handle gain : gains) g.gains_db.push_back(pykit::float_repr(pykit::as_double(gain)));
        for (std::size_t i = 1; i < durations.size(); ++i)
            g.xfades.push_back(pykit::float_repr(pykit::as_double(
                module_global(self, "pair_xfade_sec")(nb::float_(durations[i - 1]), nb::float_(durations[i])))));
        g.trim_end = pykit::float_repr(duration);
        const double fade_out = duration - throngmaker::kEdgeFadeSec;
        g.fade_out_start = fade_out > 0.0 ? pykit::float_repr(fade_out) : "0.0";
        g.edge_fade = pykit::float_repr(throngmaker::kEdgeFadeSec);
        g.curve = utf8(module_global(self, "XFADE_CURVE"));
        g.eq_chain = eq;
        return render(self, out, tile_paths, throngmaker::filter_graph(g));
    } catch (...) {
        remove_clip(out);  // nothing half-made stays behind a failure that reaches the caller
        throw;
    }
}

}  // namespace

NB_MODULE(throngmaker, m) {
    m.doc() =
        "Renders crowd clips.\n\n"
        "The project's crowd samples chained as levelled, crossfaded tiles, trimmed, EQ'd and\n"
        "faded in one ffmpeg run.";
    m.attr("EDGE_FADE_SEC") = throngmaker::kEdgeFadeSec;
    m.attr("_CLIP_NAME") = pykit::import_attr("re", "compile")(R"(^crowd-(\d+)s-(\d+)\.wav$)");
    pykit::bind_names(m, "vontra_ko.modules.audio.mix.beds",
                      {"XFADE_CURVE", "pair_xfade_sec", "plan_bed_chain", "tile_gain_db"});
    pykit::bind_names(m, "vontra_ko.exec", {"get_ffmpeg_path"});
    pykit::bind_names(m, "vontra_ko.modules.audio.mix.crowd_library", {"sample_path"});
    m.attr("logger") = pykit::get_logger(m);
    nb::handle self = m;

    m.def("crowd_clips_dir", &crowd_clips_dir, "project_path"_a.none(),
          nb::sig("def crowd_clips_dir(project_path: str | os.PathLike[str]) -> pathlib.Path"),
          "The project's crowd clips folder, project_path / \"audio-mix\" / \"crowd-clips\". Creates nothing.");
    m.def(
        "_next_clip_name",
        [self](nb::handle directory, nb::handle duration_sec) { return next_clip_name(self, directory, duration_sec); },
        "directory"_a.none(), "duration_sec"_a.none(),
        nb::sig("def _next_clip_name(directory: str | os.PathLike[str], duration_sec: float) -> str"),
        "The lowest free clip name crowd-<seconds>s-<NN>.wav in directory for this duration.");
    m.def("_generator_pool", &generator_pool, "samples"_a.none(),
          nb::sig("def _generator_pool(samples: collections.abc.Iterable["
                  "vontra_ko.modules.audio.mix.crowd_library.CrowdSample]) -> "
                  "list[vontra_ko.modules.audio.mix.crowd_library.CrowdSample]"),
          "The samples that may lead a clip, by id: never applause, whistles only when nothing else is left.");
    m.def(
        "generate_crowd_clip",
        [self](nb::handle project_path, nb::handle samples, nb::handle eq_chain, nb::handle duration_sec,
               nb::handle attempt) {
            return generate_crowd_clip(self, project_path, samples, eq_chain, duration_sec, attempt);
        },
        "project_path"_a.none(), "samples"_a.none(), "eq_chain"_a.none(), "duration_sec"_a.none() = 30.0,
        "attempt"_a.none() = 0,
        nb::sig("def generate_crowd_clip(project_path: str | os.PathLike[str], "
                "samples: collections.abc.Sequence[vontra_ko.modules.audio.mix.crowd_library.CrowdSample], "
                "eq_chain: str | None, duration_sec: float = 30.0, attempt: int = 0) -> pathlib.Path | None"),
        "Renders a new crowd clip of duration_sec into the project's crowd clips folder.\n\n"
        "Returns its path, or None when no clip was made. attempt rotates the lead sample;\n"
        "eq_chain is a chain of EQ and level filters, or empty.");
}
