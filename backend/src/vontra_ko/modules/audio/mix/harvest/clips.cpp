// From a harvested window to the media that holds it: recorders and comparable primaries,
// the clip under a session time and its media time, source names, how many 48 kHz frames
// an audition may span, which audio stream a cut reads, the audio plan of several clips,
// and how many seconds of audio a clip's file offers.
//
// The service layer is imported by the call that uses it; the module's own functions that
// others call are read from the module dict, so a replaced one is the one called.
#include <optional>
#include <string>

#include "binding.h"
#include "dsp/audio_file.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/process.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace harvest {

namespace {

using namespace nb::literals;
using pykit::checked;
using pykit::holds;

// These names are resolved by `import_attr` when a helper runs, so a wrong module path still
// compiles and fails only at the call that needs it.
constexpr const char* kTimeline = "vontra_ko.modules.engine.timeline";
constexpr const char* kPlacement = "vontra_ko.modules.corvane.placement";
constexpr const char* kRender = "vontra_ko.modules.audio.mix.render";
constexpr const char* kAudioInput = "vontra_ko.modules.ingest.audio_input";

// Names, stems, file sizes and root comparisons below all go through this value, so text and path
// objects are handled alike.
nb::object path_of(nb::handle p) {
    return state().path_type(p);
}

// The source's `path` member, or the source itself, as a path value.
nb::object source_path(nb::handle source) {
    return path_of(pykit::get_attr_or(source, nb::str("path"), source));
}

// Python's `//`, which rounds towards minus infinity; frames_of depends on that to round half up
// for negative values as well.
nb::object floordiv(nb::handle a, nb::handle b) {
    return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
// Python's `/`: two ints give their true ratio, so a byte count over a byte rate keeps its
// fraction.
nb::object truediv(nb::handle a, nb::handle b) {
    return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
// Python's `int()`: it parses text such as "48000" from decoder options or ffprobe output, and
// truncates a decimal towards zero, which frames_of uses to get whole microseconds.
nb::object to_int(nb::handle x) {
    return checked(PyNumber_Long(x.ptr()));
}
nb::object item(nb::handle container, nb::handle key) {
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}
nb::object item(nb::handle container, const char* key) {
    return item(container, nb::str(key));
}
// mapping.get(key, fallback)
nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    // The fallback stands in for an absent key only; a key that is present with None gives None.
    return mapping.attr("get")(key, fallback);
}
// The largest of `values` (Python's max: the first of equal ones); ValueError when empty.
nb::object largest(const nb::list& values) {
    if (nb::len(values) == 0) pykit::raise(PyExc_ValueError, "max() arg is an empty sequence");
    // The result is the very object held in the list, not a copy; selected_audio_duration finds
    // the winner's position by identity.
    nb::object best = values[0];
    for (nb::handle v : values)
        if (holds(v, best, Py_GT)) best = nb::borrow(v);
    return best;
}

// ---- devices and clips -----------------------------------------------------------------------

nb::object recorder_of(nb::handle device_id) {
    // At most one split is made, and a split always yields a first part, so index 0 exists even
    // without a separator: "a__b__c" gives "a" and "abc" gives "abc".
    nb::object parts = device_id.attr("split")("__", 1);
    return item(parts, nb::int_(0));
}

// The tests run from cheap to costly and each can only refuse. The order matters for None: it is
// refused before recorder_of would try to split it.
bool is_comparable_primary(nb::handle self, nb::handle crowd_device, nb::handle primary_device, nb::handle crowd_root,
                           nb::handle primary_root) {
    if (primary_device.is_none()) return false;
    if (holds(primary_device, crowd_device, Py_EQ)) return false;
    nb::object recorder = G(self, "recorder_of");
    if (holds(recorder(primary_device), recorder(crowd_device), Py_EQ)) return false;
    // Roots decide only when both are present; with one missing, a different recorder is enough.
    // They are compared as path values, not as raw text.
    if (!crowd_root.is_none() && !primary_root.is_none())
        return holds(path_of(crowd_root), path_of(primary_root), Py_NE);
    return true;
}

// None and an empty list both end here, before the timeline module is imported, so `_window_clip`
// is called only with at least one clip.
nb::object resolve_window_clip(nb::handle clips, nb::handle start_sec) {
    if (!pykit::truthy(clips)) return nb::none();
    return pykit::import_attr(kTimeline, "_window_clip")(clips, start_sec);
}

// Takes the same session time that resolve_window_clip takes and gives the position inside the
// media; the arithmetic belongs to the timeline module.
nb::object clip_local_time(nb::handle clip, nb::handle start_sec) {
    return pykit::import_attr(kTimeline, "_clip_local_time")(clip, start_sec);
}

// Resolves the device first, then picks one of its clips through resolve_window_clip. The duration
// probe of the render module is handed to the resolver as `duration_of`, so that is the function
// it has for measuring clips.
nb::tuple resolve_audition_clip(nb::handle self, nb::handle config, nb::handle device_id, nb::handle start_sec) {
    nb::object resolve_device = pykit::import_attr(kPlacement, "resolve_device");
    nb::object clip_placement = pykit::import_attr(kRender, "ClipPlacement");
    nb::object probe = pykit::import_attr(kRender, "_probe_duration_seconds");
    nb::object device = pykit::call_kw(resolve_device, nb::make_tuple(config, device_id), {{"duration_of", probe}});
    nb::object selected = G(self, "resolve_window_clip")(device.attr("clips"), start_sec);
    const bool video = holds(device.attr("kind"), nb::str("video"), Py_EQ);
    // The video flag is still meaningful without a clip, so callers must test the first element of
    // the pair rather than expect None for the whole result.
    if (selected.is_none()) return nb::make_tuple(nb::none(), video);
    // Only these three values are passed on. Anything else the selected clip carries, such as a
    // source name or stream mapping, is not handed to the new record.
    nb::object clip = pykit::call_kw(clip_placement, nb::tuple(),
                                     {{"path", selected.attr("path")},
                                      {"offset_sec", selected.attr("offset_sec")},
                                      {"duration_sec", selected.attr("duration_sec")}});
    return nb::make_tuple(clip, video);
}

// An empty source name counts as missing, so it also falls back to the file name; a clip without
// the attribute at all is accepted too.
nb::object clip_source_name(nb::handle clip) {
    nb::object name = pykit::get_attr_or(clip, nb::str("source_name"), nb::none());
    if (pykit::truthy(name)) return name;
    return path_of(clip.attr("path")).attr("name");
}

// Two full passes, so a source name match on a later clip beats a file name match on an earlier
// one. With clip A (file x.wav, source name "y") and clip B (file z.wav, source name "x.wav"), a
// search for "x.wav" returns B. The collection is walked twice and must therefore be re-iterable,
// as a list is.
nb::object find_clip_by_source_name(nb::handle self, nb::handle clips, nb::handle source_name) {
    nb::object name_of = G(self, "clip_source_name");
    for (nb::handle clip : clips)
        if (holds(name_of(clip), source_name, Py_EQ)) return nb::borrow(clip);
    // The file name is read from the path here, not through clip_source_name, which would give the
    // source name again for clips that have one.
    for (nb::handle clip : clips)
        if (holds(path_of(clip.attr("path")).attr("name"), source_name, Py_EQ)) return nb::borrow(clip);
    return nb::none();
}

// Works backwards: it builds the ".wav" name that each clip of the device would have and compares
// it, instead of taking the given name apart, so underscores in the device id or the stem cause no
// ambiguity. For device "cam1" and clip take.mov, "cam1_take.wav" gives "take.mov".
nb::object peaks_clip_name(nb::handle config, nb::handle device_id, nb::handle source_name) {
    nb::object placement = pykit::import_attr(kPlacement, "resolve_device")(config, device_id);
    if (holds(placement.attr("kind"), nb::str("video"), Py_NE)) return nb::borrow(source_name);
    for (nb::handle clip : placement.attr("clips")) {
        nb::object path = path_of(clip.attr("path"));
        nb::object text = pykit::add(pykit::add(pykit::add(device_id, nb::str("_")), path.attr("stem")), nb::str(".wav"));
        if (holds(text, source_name, Py_EQ)) return path.attr("name");
    }
    // No clip produced this name, so it is handed back unchanged rather than reported as an error.
    return nb::borrow(source_name);
}

// ---- audition frames and selections ----------------------------------------------------------

// Sample frames at SAMPLE_RATE of a decimal text of seconds: truncated to whole
// microseconds, then rounded half up to frames, in integers.
nb::object frames_of(nb::handle self, nb::handle text) {
    // Works on text because the shortest decimal form of a float is what the caller meant: 0.29
    // gives 290000 microseconds, while its binary value 0.28999... would truncate to 289999.
    const State& st = state();
    nb::object product = st.decimal_context.attr("multiply")(st.decimal(text), nb::int_(1000000));
    nb::object micro = to_int(product);
    // Adding half of the divisor before the floor division rounds half up. At 48000 Hz, 10
    // microseconds give (480000 + 500000) // 1000000 = 0 frames and 11 give (528000 + 500000) //
    // 1000000 = 1.
    nb::object scaled = pykit::add(pykit::mul(micro, G(self, "SAMPLE_RATE")), nb::int_(500000));
    return floordiv(scaled, nb::int_(1000000));
}

// The smaller of the requested length and what is left after the start, all in frames. At 48000
// Hz, a start of 8.5, a length of 3 and a source of 10 seconds give 480000 - 408000 = 72000
// available against 144000 requested, so 72000.
nb::object audition_frame_count(nb::handle self, nb::handle local_start_sec, nb::handle duration_sec,
                                nb::handle source_duration_sec) {
    nb::object requested = frames_of(self, nb::str(duration_sec));
    // The start is rounded to three decimals before conversion, unlike the two lengths, which keep
    // their own digits down to the microsecond.
    nb::object start = checked(PyObject_Format(local_start_sec.ptr(), nb::str(".3f").ptr()));
    nb::object available = pykit::sub(frames_of(self, nb::str(source_duration_sec)), frames_of(self, start));
    nb::object count = holds(available, requested, Py_LT) ? available : requested;
    // A start beyond the end of the source makes `available` negative; the caller then gets 0
    // frames, not an error.
    return holds(count, nb::int_(0), Py_LE) ? nb::object(nb::int_(0)) : count;
}

// Accepts a plain path or an object with `path` and, optionally, `input_args`. Non-empty
// `input_args` mark a raw source; missing or empty ones send the path to the ingest service, the
// only branch that uses the cancel token.
nb::object cut_audio_selection(nb::handle source, nb::handle cancel_token) {
    nb::object audio_input = pykit::import_attr(kAudioInput, "AudioInput");
    nb::object version = pykit::import_attr(kAudioInput, "AUDIO_SELECTION_VERSION");
    nb::object resolve = pykit::import_attr(kAudioInput, "resolve_audio_input_checked");
    nb::object path = source_path(source);
    nb::object given = pykit::get_attr_or(source, nb::str("input_args"), nb::none());
    nb::tuple options = pykit::truthy(given) ? nb::tuple(given) : nb::tuple();
    if (nb::len(options) == 0) return pykit::call_kw(resolve, nb::make_tuple(path), {{"cancel_token", cancel_token}});
    // A raw source: the stream description comes from its decoder options.
    nb::object ac = options.attr("index")("-ac");
    nb::object channels = to_int(item(options, pykit::add(ac, nb::int_(1))));
    nb::object ar = options.attr("index")("-ar");
    nb::object rate = item(options, pykit::add(ar, nb::int_(1)));
    // Raw audio has no header to probe, so the description is put together here: stream 0 of 1.
    // The channel count becomes an int, while the rate is passed on just as the options hold it.
    nb::dict stream;
    stream["codec_type"] = "audio";
    stream["channels"] = channels;
    stream["sample_rate"] = rate;
    return pykit::call_kw(audio_input, nb::make_tuple(path, 0, stream),
                          {{"policy_version", version}, {"stream_count", 1}});
}

// The sources, selections and generations are three parallel tuples in clip order; entry i of each
// one belongs to clip i.
nb::object clip_audio_plan(nb::handle self, nb::handle clips, nb::handle cancel_token) {
    nb::object plan_type = pykit::import_attr(kAudioInput, "AudioConcatPlan");
    nb::object generation_of = pykit::import_attr(kAudioInput, "source_generation_record");
    // One traversal of the caller's collection, so that a one-shot iterable gives a whole plan.
    nb::list items = pykit::as_list(clips);
    nb::list sources, generations, selected;
    for (nb::handle clip : items) sources.append(source_path(clip));
    // The generations are recorded before the streams are selected. The check at the end can then
    // cover the time the selections took; recording them afterwards would leave a file changed in
    // between unnoticed.
    for (nb::handle source : sources) generations.append(generation_of(source));
    nb::object cut = G(self, "cut_audio_selection");
    for (nb::handle clip : items)
        selected.append(pykit::call_kw(cut, nb::make_tuple(clip), {{"cancel_token", cancel_token}}));
    nb::object plan = plan_type(nb::tuple(sources), nb::tuple(selected), nb::tuple(generations));
    // Must stay between building and returning, since a plan handed out earlier would not have
    // been compared with the files.
    plan.attr("check_generation")();
    return plan;
}

// ---- audition source duration ----------------------------------------------------------------

std::optional<double> reader_duration(nb::handle path_text) {
    // The name is copied into a C++ string while the GIL is still held, because Python objects
    // must not be touched inside the block below that releases it.
    nb::bytes encoded = nb::borrow<nb::bytes>(state().fsencode(path_text));
    const std::string file(encoded.c_str(), encoded.size());
    std::optional<dsp::AudioHeader> header;
    {
        nb::gil_scoped_release nogil;
        header = dsp::AudioReader::probe_file(file);
    }
    // No header or no usable rate gives no value, and audition_source_duration then moves on to
    // ffprobe. Otherwise 96000 frames at 48000 Hz give 2.0 seconds.
    if (!header || header->sample_rate <= 0) return std::nullopt;
    return static_cast<double>(header->frames) / header->sample_rate;
}

// Tries the cheapest source of truth first: arithmetic on the file size, then the header, then
// ffprobe. Each step is reached only when the one before it does not apply.
nb::object audition_source_duration(nb::handle self, nb::handle clip) {
    nb::list items = pykit::as_list(clip.attr("input_args"));
    nb::dict args;
    // Reads the options as key and value pairs. A trailing option without a value is ignored, and
    // of a repeated option the last value wins.
    for (std::size_t i = 0; i + 1 < nb::len(items); i += 2) args[items[i]] = items[i + 1];
    nb::object format = get(args, "-f", nb::none());
    if (pykit::equal(format, nb::str("s24le")) || pykit::equal(format, nb::str("f32le"))) {
        nb::object rate = to_int(item(args, "-ar"));
        nb::object channels = to_int(item(args, "-ac"));
        nb::object bytes_per_sample = item(pykit::import_attr("vontra_ko.modules.engine.conform", "BYTES_PER_SAMPLE"),
                                           format);
        nb::object size = path_of(clip.attr("path")).attr("stat")().attr("st_size");
        // Size over rate times channels times sample width. For s24le, stereo at 48000 Hz with 3
        // bytes per sample, 576000 bytes over 288000 bytes per second are 2.0 seconds.
        return truediv(size, pykit::mul(pykit::mul(rate, channels), bytes_per_sample));
    }
    if (std::optional<double> seconds = reader_duration(nb::str(clip.attr("path")))) return nb::float_(*seconds);
    return G(self, "_selected_audio_duration")(clip);
}

// ffprobe with these options on the clip's file: the parsed JSON of its output.
nb::object probe_json(nb::handle clip, std::initializer_list<nb::object> options) {
    // The options go before the file argument. They must ask for JSON output, since the child's
    // stdout is parsed as it comes.
    nb::list argv;
    argv.append(pykit::import_attr("vontra_ko.exec", "get_ffprobe_path")());
    for (const nb::object& o : options) argv.append(o);
    argv.append(pykit::media_path_arg(nb::str(clip.attr("path"))));
    nb::object done = pykit::run_child(argv, nb::int_(15), false, true);
    return state().json_loads(done.attr("stdout"));
}

// Two ffprobe runs at most: the first lists the streams and gives a declared length, the second
// measures where the last frames really end. Times stay exact fractions until the result, so no
// rounding error can tip the final round-up.
nb::object selected_audio_duration(nb::handle self, nb::handle clip) {
    const State& st = state();
    auto text = [](const char* s) { return nb::object(nb::str(s)); };
    nb::object data = probe_json(clip, {text("-v"), text("error"), text("-select_streams"), text("a"),
                                        text("-show_streams"), text("-of"), text("json")});
    nb::object streams = item(data, "streams");
    nb::object mapping = pykit::get_attr_or(clip, nb::str("map_args"), nb::none());
    if (!pykit::truthy(mapping)) mapping = nb::tuple();

    nb::object ordinal;
    if (pykit::contains(mapping, nb::str("-map"))) {
        nb::object at = pykit::add(mapping.attr("index")("-map"), nb::int_(1));
        // The number after the last colon is taken as the position among the audio streams,
        // because the probe listed only those: "0:a:1" gives 1. The mapping must end in such a
        // number.
        nb::object parts = item(mapping, at).attr("rsplit")(":", 1);
        ordinal = to_int(item(parts, nb::int_(1)));
    } else {
        // Among the streams with the highest default flag, the one with most channels, then the first.
        nb::list keys;
        nb::dict empty;
        const std::size_t n = nb::len(streams);
        for (std::size_t i = 0; i < n; ++i) {
            nb::object s = item(streams, nb::int_(i));
            // Tuples compare from left to right, and the negated index makes the earlier stream
            // win a tie. Keys (0, 6, 0), (1, 2, -1) and (1, 2, -2) select stream 1: the default
            // flag outweighs the six channels. A file without audio streams leaves the list empty,
            // and `largest` raises ValueError.
            keys.append(nb::make_tuple(get(get(s, "disposition", empty), "default", nb::int_(0)),
                                       get(s, "channels", nb::int_(0)), -static_cast<long long>(i)));
        }
        nb::object best = largest(keys);
        ordinal = nb::int_(0);
        for (std::size_t i = 0; i < n; ++i)
            if (keys[i].is(best)) ordinal = nb::int_(i);
    }
    nb::object stream = item(streams, ordinal);
    nb::object time_base = st.fraction(item(stream, "time_base"));
    // Timestamps count ticks of the time base, and a stream need not begin at 0. The start is kept
    // so that it can be added for seeking and taken off the final length.
    nb::object start = pykit::mul(to_int(get(stream, "start_pts", nb::int_(0))), time_base);

    nb::object declared;
    nb::object duration_ts = get(stream, "duration_ts", nb::none());
    nb::object duration = get(stream, "duration", nb::none());
    if (!duration_ts.is_none()) {
        // Whole ticks come first because they are exact; the duration text is next, and a DURATION
        // tag is the last resort.
        declared = pykit::mul(to_int(duration_ts), time_base);
    } else if (!duration.is_none() && !holds(duration, nb::str("N/A"), Py_EQ)) {
        declared = st.fraction(duration);
    } else {
        // The tag must have exactly three parts, hours, minutes and seconds: "00:01:02.5" gives 0
        // + 60 + 62.5 - 60 = 62.5 seconds.
        auto [h, m, s] = pykit::unpack<3>(item(item(stream, "tags"), "DURATION").attr("split")(":"));
        declared = pykit::add(pykit::add(pykit::mul(to_int(h), nb::int_(3600)), pykit::mul(to_int(m), nb::int_(60))),
                              st.fraction(s));
    }
    // Only PCM streams are taken at their declared length; other codecs go on to be measured by
    // their frames.
    if (pykit::truthy(item(stream, "codec_name").attr("startswith")("pcm_")))
        return nb::float_(pykit::as_double(declared));

    // Reading starts 2 seconds before the declared end, or at the stream's start for shorter ones,
    // so only the tail is read and not the whole file.
    nb::object tail = pykit::sub(declared, nb::int_(2));
    if (!holds(tail, nb::int_(0), Py_GT)) tail = nb::int_(0);
    nb::object from = nb::float_(pykit::as_double(pykit::add(start, tail)));
    // ffprobe's interval form is a start, "%" and "+" with a length. A start of 0 and a declared
    // length of 10 give "8.000000%+3", which spans 8 to 11 seconds and so also reaches frames
    // lying past the declared end.
    nb::object interval = pykit::add(checked(PyObject_Format(from.ptr(), nb::str(".6f").ptr())), nb::str("%+3"));
    nb::object frames_data =
        probe_json(clip, {text("-v"), text("error"), text("-select_streams"), pykit::add(text("a:"), nb::str(ordinal)),
                          text("-read_intervals"), interval, text("-show_frames"), text("-show_entries"),
                          text("frame=best_effort_timestamp,nb_samples"), text("-of"), text("json")});
    nb::object rate = to_int(item(stream, "sample_rate"));
    nb::list ends;
    for (nb::handle frame : item(frames_data, "frames")) {
        nb::object at = pykit::mul(st.fraction(item(frame, "best_effort_timestamp")), time_base);
        // A frame ends at its timestamp plus its sample count over the stream's own rate. The
        // largest end is used, so the order of the frames does not matter; if none are returned,
        // `largest` raises ValueError.
        ends.append(pykit::add(at, st.fraction(item(frame, "nb_samples"), rate)));
    }
    nb::object endpoint = largest(ends);
    nb::object sr = G(self, "SAMPLE_RATE");
    // With a start of 0, a last frame at sample 440320 of 44100 Hz holding 1024 samples ends at
    // 441344 / 44100 seconds. That is 480374.42 samples at 48000 Hz, so 480375 / 48000 =
    // 10.0078125 is returned.
    return truediv(st.ceil(pykit::mul(pykit::sub(endpoint, start), sr)), sr);
}

}  // namespace

// The names registered here are also the keys that the helpers above look up through `G`:
// recorder_of, resolve_window_clip, clip_source_name, cut_audio_selection and
// _selected_audio_duration. Renaming one means changing its lookup too. The module must also hold
// SAMPLE_RATE.
void bind_clip_functions(nb::module_& m) {
    // A borrowed handle: the lambdas that capture it do not keep the module alive and rely on it
    // existing whenever they run.
    nb::handle self = m;
    const std::string clip = "vontra_ko.modules.audio.mix.render.ClipPlacement", path = "str | os.PathLike[str]",
                      token = "threading.Event | None";
    // `nb::sig` keeps just the pointer to the text. A temporary string lives until the end of the
    // full expression, so `sig(...)` has to be written inside the `m.def` call and not stored
    // beforehand.
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    // nanobind refuses None for an annotated argument unless it is marked `.none()`; with the
    // mark, None reaches the function body, which then answers or raises as Python code would.
    m.def("recorder_of", &recorder_of, "device_id"_a.none(), sig("def recorder_of(device_id: str) -> str"),
          "The recorder key of a device id: the text before its first \"__\", or the whole id.");
    m.def(
        "is_comparable_primary",
        [self](nb::handle crowd_device, nb::handle primary_device, nb::handle crowd_root,
               nb::handle primary_root) {
            return is_comparable_primary(self, crowd_device, primary_device, crowd_root, primary_root);
        },
        "crowd_device"_a.none(), "primary_device"_a.none(), "crowd_root"_a.none() = nb::none(),
        "primary_root"_a.none() = nb::none(),
        sig("def is_comparable_primary(crowd_device: str, primary_device: str | None, crowd_root: " + path +
            " | None = None, primary_root: " + path + " | None = None) -> bool"),
        "Whether the primary device may serve as the comparison for the crowd device.\n\n"
        "It must be another device of another recorder, and under another root folder when\n"
        "both roots are given.");
    m.def("resolve_window_clip", &resolve_window_clip, "clips"_a.none(), "start_sec"_a.none(),
          sig("def resolve_window_clip(clips: list[" + clip + "] | None, start_sec: float) -> " + clip + " | None"),
          "The clip that the session timeline places at a session time; None without clips.");
    m.def("clip_local_time", &clip_local_time, "clip"_a.none(), "start_sec"_a.none(),
          sig("def clip_local_time(clip: " + clip + ", start_sec: float) -> float"),
          "The time inside the clip's media, in seconds, of a session time.");
    m.def(
        "resolve_audition_clip",
        [self](nb::handle config, nb::handle device_id, nb::handle start_sec) {
            return resolve_audition_clip(self, config, device_id, start_sec);
        },
        "config"_a.none(), "device_id"_a.none(), "start_sec"_a.none(),
        sig("def resolve_audition_clip(config: object, device_id: str, start_sec: float) -> tuple[" + clip +
            " | None, bool]"),
        "The clip of a device that holds a session time, as a new record.\n\n"
        "The record holds its path, offset and duration, and whether the device is a video\n"
        "device.");
    m.def("clip_source_name", &clip_source_name, "clip"_a.none(),
          sig("def clip_source_name(clip: " + clip + ") -> str"),
          "The clip's source name, or its file name when it has none.");
    m.def(
        "find_clip_by_source_name",
        [self](nb::handle clips, nb::handle source_name) { return find_clip_by_source_name(self, clips, source_name); },
        "clips"_a.none(), "source_name"_a.none(),
        sig("def find_clip_by_source_name(clips: list[" + clip + "], source_name: str) -> " + clip + " | None"),
        "The first clip whose source name is the given one, else the first whose file name is; None when neither "
        "is found.");
    m.def("peaks_clip_name", &peaks_clip_name, "config"_a.none(), "device_id"_a.none(),
          "source_name"_a.none(),
          sig("def peaks_clip_name(config: object, device_id: str, source_name: str) -> str"),
          "The clip file name that a source name stands for.\n\n"
          "A source name \"<device>_<stem>.wav\" of a video device stands for a clip file; the\n"
          "source name itself otherwise.");
    m.def(
        "audition_frame_count",
        [self](nb::handle local_start_sec, nb::handle duration_sec, nb::handle source_duration_sec) {
            return audition_frame_count(self, local_start_sec, duration_sec, source_duration_sec);
        },
        "local_start_sec"_a.none(), "duration_sec"_a.none(), "source_duration_sec"_a.none(),
        sig("def audition_frame_count(local_start_sec: float, duration_sec: float, source_duration_sec: "
            "float) -> "
            "int"),
        "How many 48 kHz frames an audition cut of that length from that start may span.\n\n"
        "The cut does not pass the end of the media: the start to the millisecond, the\n"
        "lengths to the microsecond, never below 0.");
    // The token is keyword-only, here and in clip_audio_plan, which passes it on by keyword
    // through the module's own entry.
    m.def("cut_audio_selection", &cut_audio_selection, "source"_a.none(), nb::kw_only(),
          "cancel_token"_a.none() = nb::none(),
          sig("def cut_audio_selection(source: object, *, cancel_token: " + token +
              " = None) -> vontra_ko.modules.ingest.audio_input.AudioInput"),
          "The audio stream a cut of the source reads.\n\n"
          "Built from a raw source's decoder options without opening the file, otherwise chosen\n"
          "by the ingest service.");
    m.def(
        "clip_audio_plan",
        [self](nb::handle clips, nb::handle cancel_token) {
            return clip_audio_plan(self, clips, cancel_token);
        },
        "clips"_a.none(), nb::kw_only(), "cancel_token"_a.none() = nb::none(),
        sig("def clip_audio_plan(clips: collections.abc.Iterable[object], *, cancel_token: " + token +
            " = None) -> vontra_ko.modules.ingest.audio_input.AudioConcatPlan"),
        "The audio plan of the clips in their order.\n\n"
        "Their files, the files' generations and their audio selections, checked against the\n"
        "files before it is returned.");
    m.def(
        "audition_source_duration", [self](nb::handle c) { return audition_source_duration(self, c); },
        "clip"_a.none(), sig("def audition_source_duration(clip: " + clip + ") -> float"),
        "How many seconds of audio the clip's file offers.\n\n"
        "A raw file's size over its byte rate, else the audio-file reader's duration, else\n"
        "ffprobe's measurement of the selected stream.");
    m.def(
        "_selected_audio_duration", [self](nb::handle c) { return selected_audio_duration(self, c); },
        "clip"_a.none(), sig("def _selected_audio_duration(clip: " + clip + ") -> float"),
        "The length of the clip's selected audio stream by ffprobe: a PCM stream's declared length, else the end "
        "of its last frame near the declared end, rounded up to whole 48 kHz samples.");
}

}  // namespace harvest
