// vontra_ko.modules.corvane.deckline: which audio source of a project carries the DJ
// mixer's board feed.
//
// Every source is judged by three sample windows of its longest file (music and crowd
// confidences of the sound classifier), the words of its name and device id, and how much
// its low band moves; the best score wins, and the choice is called safe only when the
// winner sounds like music, not like a crowd, scores well and leads the runner-up clearly.
//
// At load the module binds the service-layer functions it calls on every run; functions
// read them, and the module's constants, from the module's own dict at call time. The
// classifier and the audio-input services are imported by the call that uses them.
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/text.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = vontra::deckline;

namespace deckline {

// Fetches the Python library functions that the other methods call through state(). The two record
// types are not set here: bind_records stores them in the same State later, so this has to run
// before it.
void make_state() {
    State& st = pykit::make_state<State>();
    nb::module_ os = nb::module_::import_("os");
    st.os_stat = os.attr("stat");
    st.realpath = nb::module_::import_("os.path").attr("realpath");
    st.makedirs = os.attr("makedirs");
    nb::module_ tempfile = nb::module_::import_("tempfile");
    st.mkdtemp = tempfile.attr("mkdtemp");
    st.rmtree = nb::module_::import_("shutil").attr("rmtree");
    st.json_loads = nb::module_::import_("json").attr("loads");
    st.path_type = nb::module_::import_("pathlib").attr("Path");
    st.io_open = nb::module_::import_("io").attr("open");
}

// Read-only view of the module's State; make_state must have created it first.
const State& state() {
    return pykit::state<State>();
}

// The arguments are positional, in the order in which bind_records declares the fields: device_id,
// safe, score, margin, scores. Each call builds a new dict, so two empty results do not share a
// mutable scores mapping. Works only after bind_records has stored choice_type.
nb::object empty_choice() {
    return state().choice_type(nb::none(), false, 0.0, 0.0, nb::dict());
}

// InterruptedError is a subclass of OSError, so a caller that handles OSError also catches a
// cancellation unless it tests for this type first.
void raise_cancelled() {
    pykit::raise(PyExc_InterruptedError, "DJ feed recognition cancelled");
}

namespace {

// The words of a lower-cased text: the non-empty runs between underscores, hyphens and
// white space (Unicode white space, as the `\s` of a text pattern).
std::vector<nb::object> words_of(nb::handle text) {
    // Splits by hand instead of with a pattern: "dj_mix-2" gives "dj", "mix" and "2". A digit or a
    // dot does not separate, so "mixer1" stays one word and does not match the token "mixer".
    std::vector<nb::object> words;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t begin = 0;
    // The loop runs one step past the last character, so that the end of the text closes the final
    // word through the same code as a separator does.
    for (Py_ssize_t i = 0; i <= n; ++i) {
        const bool end = i == n;
        if (!end) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
            if (c != '_' && c != '-' && !pykit::is_space(c)) continue;
        }
        // With two separators in a row, as in "a__b", i equals begin at the second one and no
        // empty word is added.
        if (i > begin) words.push_back(pykit::checked(PyUnicode_Substring(text.ptr(), begin, i)));
        begin = i + 1;
    }
    return words;
}

// -1.0 when a word of the name or device id marks an ambience source, else the largest
// mixer weight among the words, else 0.0.
double name_hint(nb::handle self, nb::handle name, nb::handle device_id) {
    // The space keeps the last word of the name apart from the first word of the device id;
    // without it "main" and "rec" would join into "mainrec" and match no token. Both arguments
    // must be str, since PyUnicode_Concat accepts nothing else.
    nb::object text = pykit::checked(PyUnicode_Concat(name.ptr(), nb::str(" ").ptr()));
    text = pykit::checked(PyUnicode_Concat(text.ptr(), device_id.ptr()));
    // The tokens are stored in lower case, so the text is lowered before it is split and looked
    // up.
    const std::vector<nb::object> words = words_of(text.attr("lower")());
    nb::object ambience = G(self, "_AMBIENCE_TOKENS");
    // The ambience test comes first and ends the search, so it overrides whatever mixer words are
    // present: "Mixer Room" gives -1.0, although "mixer" alone would give 0.95.
    for (const nb::object& w : words)
        if (pykit::contains(ambience, w)) return -1.0;
    nb::object mixer = G(self, "_MIXER_TOKENS");
    // Stays a null object until the first mixer word is found, which is how the return line tells
    // no match from a match. For "DJ Main Mix" the weights 0.65, 1.0 and 0.75 leave 1.0; weights
    // are not added up.
    nb::object best;
    for (const nb::object& w : words) {
        if (!pykit::contains(mixer, w)) continue;
        nb::object weight = mixer[w];
        if (!best.is_valid() || pykit::compare(weight, best, Py_GT)) best = weight;
    }
    return best.is_valid() ? pykit::as_double(best) : 0.0;
}

// Copies the id into code points so that the core can order ids without touching Python objects.
// The type test has to come first, because PyUnicode_GET_LENGTH does not check its argument.
std::u32string code_points(nb::handle id) {
    if (!PyUnicode_Check(id.ptr())) pykit::raise(PyExc_TypeError, "device ids must be text");
    std::u32string out;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(id.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyUnicode_READ_CHAR(id.ptr(), i));
    return out;
}

// Scores each source in the mapping's own order, ranks them with the core's top_two and applies
// the safety tests to the winner alone. An unsafe winner is still returned with its id and score;
// only the safe flag tells the difference.
nb::object choose_deckline(nb::handle self, nb::handle evidence) {
    struct Entry {
        nb::object id;
        double music, crowd;
    };
    // Entries and scored are filled in step, one element per source, so an index from top_two is
    // valid in both.
    std::vector<Entry> entries;
    std::vector<core::Scored> scored;
    nb::dict scores;
    for (nb::handle item : evidence.attr("items")()) {
        auto [id, ev] = pykit::unpack<2>(item);
        const double music = pykit::as_double(ev.attr("music"));
        const double crowd = pykit::as_double(ev.attr("crowd"));
        const double hint = pykit::as_double(ev.attr("name_hint"));
        const double bass = pykit::as_double(ev.attr("bass_dynamics"));
        // Rounding happens before the ranking, so two sources whose raw scores differ only beyond
        // the fourth decimal count as tied and are separated by device id. A raw
        // 0.8270000000000001 becomes 0.827, and this rounded value is also the one reported in
        // scores.
        const double score = pykit::round_ndigits(core::raw_score(music, crowd, hint, bass), 4);
        scores[id] = nb::float_(score);
        scored.push_back({score, code_points(id)});
        entries.push_back({id, music, crowd});
    }
    // Must precede the ranking, whose first index is used below without a check.
    if (scored.empty()) return empty_choice();

    // The second index is empty when there is only one source. margin_of then gives the score
    // itself, so a lone source with 0.7 has a margin of 0.7 and passes the margin test.
    const auto [first, second] = core::top_two(scored);
    const double score = scored[first].score;
    const double margin =
        core::margin_of(score, second ? std::optional(scored[*second].score) : std::nullopt);
    // The four tests below are inclusive and must all hold. With music 0.6, crowd 0.1, a score of
    // 0.827 and a lead of 0.227 the first three pass, but 0.227 is below 0.25 and the choice is
    // not safe. A NaN in a tested value fails its comparison, so it also gives an unsafe choice.
    const Entry& winner = entries[first];
    // Tested in order: a threshold is read only when the tests before it passed.
    const bool safe = winner.music >= 0.52 && winner.crowd <= 0.4 &&
                      score >= pykit::as_double(G(self, "DECKLINE_MIN_SCORE")) &&
                      margin >= pykit::as_double(G(self, "DECKLINE_MARGIN"));
    // The margin is rounded only for the result; the test above used the unrounded value.
    return state().choice_type(winner.id, safe, score, pykit::round_ndigits(margin, 4), scores);
}

// Turns the core's windows into Python tuples. A duration of 300 gives (30.0, 60.0), (120.0, 60.0)
// and (210.0, 60.0); a file of 12.5 seconds gives the window (0.0, 12.5) three times.
nb::list window_starts(nb::handle duration) {
    nb::list out;
    for (const core::Window& w : core::window_starts(pykit::as_double(duration)))
        out.append(nb::make_tuple(nb::float_(w.start), nb::float_(w.length)));
    return out;
}

// These are plain module attributes that the functions look up by name on each call, so a value
// replaced on the module takes effect at the next call. Renaming one here means renaming it in the
// lookups too.
void bind_constants(nb::module_& m) {
    m.attr("DECKLINE_MARGIN") = nb::float_(0.25);
    m.attr("DECKLINE_MIN_SCORE") = nb::float_(0.65);
    m.attr("_CACHE_VERSION") = nb::int_(1);
    nb::list crowd;
    for (const char* c : {"crowd", "cheering", "screaming", "shout", "yell", "applause", "clapping"})
        crowd.append(c);
    m.attr("_CROWD_CLASSES") = crowd;
    // Keys must be lower case and free of spaces, underscores and hyphens, because name_hint
    // compares them with single split words.
    nb::dict mixer;
    mixer["main"] = 1.0;
    mixer["mixer"] = 0.95;
    mixer["master"] = 0.9;
    mixer["mix"] = 0.75;
    mixer["dj"] = 0.65;
    mixer["desk"] = 0.65;
    mixer["board"] = 0.6;
    mixer["line"] = 0.45;
    mixer["stereo"] = 0.35;
    m.attr("_MIXER_TOKENS") = mixer;
    // A word listed both here and among the mixer tokens would count as ambience, since name_hint
    // tests this set first.
    nb::set ambience;
    for (const char* w : {"ambience", "amb", "room", "crowd", "audience", "cam", "mic"}) ambience.add(w);
    m.attr("_AMBIENCE_TOKENS") = ambience;
}

// Creates the two record types and stores them in State, where the code that builds results finds
// them. The field order is part of the contract: choice_type is called with positional arguments,
// so moving a field here would silently shift values.
void bind_records(nb::module_& m) {
    pykit::Record evidence(m, "DecklineEvidence",
                           "What was measured for one audio source.\n\n"
                           "Mean music and crowd confidences of its sample windows, its name hint and its bass "
                           "dynamics.");
    evidence.field("music", "float")
        .field("crowd", "float")
        .field("name_hint", "float", {.default_value = nb::float_(0.0)})
        .field("bass_dynamics", "float", {.default_value = nb::float_(0.0)});
    State& st = pykit::state<State>();
    st.evidence_type = evidence.make({.frozen = true});

    pykit::Record choice(
        m, "DecklineChoice",
        "The DJ feed chosen among the sources with evidence.\n\n"
        "Its device id (None without evidence), whether the choice is safe, its score, its lead and every\n"
        "source's score.");
    choice.field("device_id", "str | None")
        .field("safe", "bool")
        .field("score", "float")
        .field("margin", "float")
        .field("scores", "dict[str, float]");
    st.choice_type = choice.make({.frozen = true});
}

// Binds the Python-facing functions. Those that read module attributes are wrapped in lambdas that
// add the module as their first argument.
void bind_functions(nb::module_& m) {
    // A handle owns no reference. Capturing an owning object instead would make a cycle between
    // the module and the functions it holds.
    nb::handle self = m;
    const std::string cfg = "vontra_ko.config.ProjectConfig", src = "vontra_ko.config.AudioSource",
                      path = "str | os.PathLike[str]", event = "threading.Event | None";
    // nb::sig keeps only the pointer. The joined text is a temporary that lives until the end of
    // the enclosing m.def statement, so sig must be called inside that statement and its result
    // not stored for later.
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    // The none() marks let a None argument pass nanobind's own check, so the function body decides
    // how it fails.
    m.def(
        "name_hint",
        [self](nb::handle name, nb::handle device_id) { return name_hint(self, name, device_id); },
        "name"_a.none(), "device_id"_a.none(), sig("def name_hint(name: str, device_id: str) -> float"),
        "The hint that a source's name and device id give.\n\n"
        "-1.0 for an ambience word, else the largest mixer-word weight, else 0.0.");
    m.def(
        "choose_deckline", [self](nb::handle evidence) { return choose_deckline(self, evidence); },
        "evidence"_a.none(),
        sig("def choose_deckline(evidence: collections.abc.Mapping[str, DecklineEvidence]) -> "
            "DecklineChoice"),
        "Scores every source's evidence and picks the best.\n\n"
        "Ties go to the smaller device id; the result says whether the choice passes the\n"
        "music, crowd, score and margin tests.");
    // Bound directly, without a lambda, because it reads no module attribute.
    m.def("_window_starts", &window_starts, "duration"_a.none(),
          sig("def _window_starts(duration: float) -> list[tuple[float, float]]"),
          "The three (start, length) sample windows of a file of that duration, around 20, 50 and 80 per "
          "cent of it.");
    m.def(
        "_classify_window",
        [self](nb::handle path, nb::handle start, nb::handle length, nb::handle cancel,
               nb::handle cache_dir) {
            return classify_window(self, path, start, length, cancel, cache_dir);
        },
        "path"_a.none(), "start"_a.none(), "length"_a.none(), "cancel"_a.none() = nb::none(),
        "cache_dir"_a.none() = nb::none(),
        sig("def _classify_window(path: " + path + ", start: float, length: float, cancel: " + event +
            " = None, cache_dir: " + path + " | None = None) -> tuple[float, float]"),
        "Cuts one window of the file to 16 kHz mono with ffmpeg and gives the classifier's mean music and "
        "mean crowd confidence over it.");
    m.def(
        "_bass_dynamics",
        [self](nb::handle config, nb::handle source, nb::handle p) {
            return bass_dynamics(self, config, source, p);
        },
        "config"_a.none(), "source"_a.none(), "path"_a.none(),
        sig("def _bass_dynamics(config: " + cfg + ", source: " + src + ", path: " + path + ") -> float"),
        "How widely the cached beat grid's low-band envelope of the file swings around its mean, 0 to 1; "
        "0.0 when no grid is cached.");
    m.def(
        "_source_evidence",
        [self](nb::handle config, nb::handle source, nb::handle cancel) {
            return source_evidence(self, config, source, cancel);
        },
        "config"_a.none(), "source"_a.none(), "cancel"_a.none() = nb::none(),
        sig("def _source_evidence(config: " + cfg + ", source: " + src + ", cancel: " + event +
            " = None) -> DecklineEvidence | None"),
        "The evidence of one source from its longest probed file, its window measurements reused from the "
        "feed evidence cache when current; None when no file can be probed.");
    m.def(
        "recognize_deckline",
        [self](nb::handle config, nb::handle cancel) { return recognize_deckline(self, config, cancel); },
        "config"_a.none(), "cancel"_a.none() = nb::none(),
        sig("def recognize_deckline(config: " + cfg + ", cancel: " + event + " = None) -> DecklineChoice"),
        "Examines the project's audio sources in order and chooses the DJ feed.\n\n"
        "The choice is empty as soon as one source cannot be examined.");
}

}  // namespace
}  // namespace deckline

NB_MODULE(deckline, m) {
    m.doc() =
        "The DJ feed choice.\n\n"
        "Which audio source of a project carries the mixer's board feed, from sound-class evidence of\n"
        "sample windows, name hints and bass dynamics, with a cache of the measurements.";
    // The state comes first because bind_records below writes the record types into it.
    deckline::make_state();
    deckline::bind_constants(m);
    // The names in these lists are the ones the functions look up on the module at call time, such
    // as get_ffmpeg_path and run_process in classify_window, so each spelling has to match its
    // lookup.
    pykit::bind_names(m, "vontra_ko.exec", {"get_ffmpeg_path"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.run_control", {"run_process"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.beatgrid", {"load_cached_beatgrid", "source_key"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.session_source", {"probe_audio_file"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.source_scanner", {"list_audio_files"});
    pykit::bind_names(m, "vontra_ko.project.cache", {"cache_dir_for_path"});
    m.attr("logger") = pykit::get_logger(m);
    deckline::bind_records(m);
    deckline::bind_functions(m);
}
