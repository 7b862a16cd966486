// vontra_ko.modules.corvane.crudepolish: raw refinement on decoded audio.
//
// Each clip the run accepted or left for review is re-aligned on decoded audio: its head
// is searched for inside a short stretch of the longest placed recording that covers it,
// and the clip moves when the best match lies within a bounded window of its present
// start, is not a negligible move, correlates well enough and, for a clip already on a
// good match, beats its present position by a margin. Proposals are measured on a worker
// pool against the positions as they stood when the pass began; the records are changed
// on the calling thread once every proposal is in, and only then.
//
// Audio holding a sample that is not a finite number gives no proposal, and neither does
// a match whose lag or correlation is not finite: no peak of such a correlation can be
// trusted. At load the module binds the placed statuses, the coarse rate and the six
// thresholds (the defaults), seatcheck's reference choice and preprocess's decoder;
// sync_io's parallel map is imported at each call.
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "polish.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/pools.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/record_names.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace core = vontra::crudepolish;
using pykit::checked;
using pykit::get_attr;
using pykit::truthy;

struct State : pykit::RecordNames {
    nb::object round, Path, str;
};

State& state() {
    return pykit::state<State>();
}

// A 1-D float32 view of whatever numpy makes of `obj`.
pykit::ArrayView<float> samples(nb::handle obj) {
    pykit::ArrayView<float> a = pykit::as_array<float>(obj);
    // span_of takes the length from shape(0) alone, so anything but one dimension has to be
    // refused here.
    if (a.ndim() != 1) pykit::raise(PyExc_ValueError, "audio samples must be one-dimensional");
    return a;
}

std::span<const float> span_of(const pykit::ArrayView<float>& a) {
    return {a.data(), a.shape(0)};
}

// ---- The numeric helpers -----------------------------------------------------------------

double ncc_at(nb::handle clip, nb::handle ref, nb::handle idx) {
    // The views are made before the GIL is released, since the conversion needs Python; the cosine
    // then runs on plain spans.
    const pykit::ArrayView<float> c = samples(clip), r = samples(ref);
    const std::int64_t i = pykit::index_clamped(idx);
    nb::gil_scoped_release unlocked;
    return core::ncc_at(span_of(c), span_of(r), i);
}

struct Lag {
    double seconds = 0.0;
    double ncc = 0.0;
};

// (lag in seconds from the stretch's start, NCC) of the head's best match, or nothing.
std::optional<Lag> lag_of(nb::handle clip_head, nb::handle ref_slice, nb::handle sr) {
    const pykit::ArrayView<float> head = samples(clip_head), ref = samples(ref_slice);
    std::optional<core::Match> m;
    {
        // The unlocked block ends before the division by sr, because that is a Python operation
        // and needs the GIL again.
        nb::gil_scoped_release unlocked;
        m = core::best_match(span_of(head), span_of(ref));
    }
    if (!m) return std::nullopt;
    // refined / sr, with Python's division (a zero rate raises ZeroDivisionError).
    const double seconds =
        pykit::as_double(checked(PyNumber_TrueDivide(nb::float_(m->refined).ptr(), sr.ptr())));
    return Lag{seconds, m->ncc};
}

nb::object refine_lag(nb::handle clip_head, nb::handle ref_slice, nb::handle sr) {
    const std::optional<Lag> got = lag_of(clip_head, ref_slice, sr);
    if (!got) return nb::none();
    return nb::make_tuple(nb::float_(got->seconds), nb::float_(got->ncc));
}

// ---- One proposal -------------------------------------------------------------------------

struct Thresholds {
    // Takes a reference of its own to each value, so copies can be carried by the worker closure.
    // The values stay Python objects and are turned into doubles where they are compared.
    Thresholds(nb::handle sr_, nb::handle window, nb::handle head, nb::handle floor, nb::handle min_delta,
               nb::handle settled, nb::handle margin)
        : sr(nb::borrow(sr_)),
          window_sec(nb::borrow(window)),
          head_sec(nb::borrow(head)),
          ncc_floor(nb::borrow(floor)),
          min_delta_sec(nb::borrow(min_delta)),
          settled_ncc(nb::borrow(settled)),
          min_peak_margin(nb::borrow(margin)) {}
    nb::object sr, window_sec, head_sec, ncc_floor, min_delta_sec, settled_ncc, min_peak_margin;
};

// Works out where target would start if its head sat at the best match inside ref. Each refusal
// returns None, and no record is changed here, so proposals can run side by side against the same
// positions. Example with a window of 1: target at 100 and ref at 90 give rel = 10 and lo = 9; a
// match 1.2 s into the slice gives new_rel = 10.2, a delta of 0.2 and a new offset of 100.2.
nb::object propose(nb::handle target, nb::handle ref, nb::handle clip_path, nb::handle ref_path,
                   nb::handle decode, const Thresholds& t) {
    const State& s = state();
    nb::object dur_obj = get_attr(target, s.duration_seconds);
    // A missing or zero duration counts as 0, which makes head 0 and fails the length test below.
    const double dur = truthy(dur_obj) ? pykit::as_double(dur_obj) : 0.0;
    const double head_sec = pykit::as_double(t.head_sec);
    // The head is the shorter of head_sec and the clip. It must span at least two samples: at a
    // rate of 1000 that is 0.002 s.
    const double head = head_sec < dur ? head_sec : dur;
    // 2.0 / sr, with Python's division.
    if (head < pykit::as_double(checked(PyNumber_TrueDivide(nb::float_(2.0).ptr(), t.sr.ptr()))))
        return nb::none();

    nb::object ref_offset = get_attr(ref, s.offset_seconds);
    const double rel = pykit::as_double(get_attr(target, s.offset_seconds)) - pykit::as_double(ref_offset);
    const double window = pykit::as_double(t.window_sec);
    // Near the reference's start the slice cannot begin a whole window earlier: with rel = 0.4 and
    // a window of 1, lo is 0 rather than -0.6. The sums further down add or subtract lo itself, so
    // they hold in both cases.
    const double lo = std::max(0.0, rel - window);
    nb::object clip_head, ref_slice;
    try {
        clip_head = decode(clip_path, t.sr, nb::float_(0.0), nb::float_(head));
        // A slice of the head plus two windows holds each start from lo to lo + 2 * window, which
        // covers a move of one window either way.
        ref_slice = decode(ref_path, t.sr, nb::float_(lo), nb::float_(head + 2.0 * window));
    } catch (nb::python_error& e) {
        // An ordinary decoding error costs this one clip its proposal and lets the rest of the
        // pass go on; errors that is_ordinary turns down are passed on.
        if (!pykit::is_ordinary(e)) throw;
        return nb::none();
    }

    const std::optional<Lag> got = lag_of(clip_head, ref_slice, t.sr);
    // Must stand before the comparisons below, since each of them is false for NaN and would let
    // it through.
    if (!got || !std::isfinite(got->seconds) || !std::isfinite(got->ncc)) return nb::none();
    const double new_rel = lo + got->seconds;
    const double delta = new_rel - rel;
    // When lo was cut to 0 the slice reaches further past rel than one window, so a match can
    // still be out of range: with rel = 0.4 and a window of 1, a match at 1.9 s is a move of 1.5.
    if (std::fabs(delta) > window) return nb::none();
    if (std::fabs(delta) < pykit::as_double(t.min_delta_sec)) return nb::none();
    if (got->ncc < pykit::as_double(t.ncc_floor)) return nb::none();

    const double sr = pykit::as_double(t.sr);
    // The sample in the slice where the clip starts now: with rel - lo = 1 and a rate of 1000 it
    // is 1000. The correlation there is what a new position is weighed against.
    nb::object cur_idx = pykit::py_round((rel - lo) * sr);
    const double cur_ncc = ncc_at(clip_head, ref_slice, cur_idx);
    // The margin is asked only of a clip already at settled_ncc. With a settled level of 0.8 and a
    // margin of 0.1, a clip at 0.85 stays for a match of 0.90 and moves for 0.97, while a clip at
    // 0.5 needs no margin.
    if (cur_ncc >= pykit::as_double(t.settled_ncc) &&
        got->ncc - cur_ncc < pykit::as_double(t.min_peak_margin))
        return nb::none();
    // new_rel counts from the reference's start, so the reference's offset is added back to return
    // to the common timeline.
    return pykit::add(ref_offset, nb::float_(new_rel));
}

// ---- The pass -------------------------------------------------------------------------------

nb::list placed_intervals(nb::handle self, nb::handle results) {
    const State& s = state();
    nb::object placed = pykit::module_global(self, "_PLACED");
    nb::list out;
    for (nb::handle r : results)
        if (pykit::contains(placed, get_attr(r, s.status)) && truthy(get_attr(r, s.duration_seconds)))
            out.append(r);
    return out;
}

nb::object default_decode(nb::handle self, nb::handle path, nb::handle sr, nb::handle start_sec,
                          nb::handle dur_sec) {
    // The decoder takes a Path and keyword arguments, while propose calls its decode with four
    // positional ones; this adapts between the two and keeps only the samples, the first item of
    // what comes back.
    nb::object decoded =
        pykit::call_kw(pykit::module_global(self, "decode_sync_to_mono"), nb::make_tuple(state().Path(path)),
                       {{"target_sr", nb::borrow(sr)},
                        {"start_sec", nb::borrow(start_sec)},
                        {"duration_sec", nb::borrow(dur_sec)}});
    return pykit::asarray(decoded[0], "float32");
}

// Jobs are gathered first, then measured, then applied. Since writing comes last, a clip's result
// does not depend on whether its reference is itself moved in the same pass.
nb::list apply_crudepolish(nb::handle self, nb::handle results, nb::handle clip_paths, nb::handle frame_rate,
                           Thresholds t, nb::handle decode, nb::handle max_workers) {
    const State& s = state();
    // The default is found through the module, so a replaced _default_decode is used by the next
    // pass.
    nb::object dec = decode.is_none() ? pykit::module_global(self, "_default_decode") : nb::borrow(decode);
    nb::list placed = placed_intervals(self, results);
    nb::object refinable = pykit::module_global(self, "_REFINABLE");
    nb::object select = pykit::module_global(self, "select_reference");

    nb::list jobs;
    for (nb::handle r : results) {
        // A clip drops out silently at each step of this loop: wrong status, no duration, no path
        // of its own, no reference, or no path for the reference.
        if (!pykit::contains(refinable, get_attr(r, s.status)) || !truthy(get_attr(r, s.duration_seconds)))
            continue;
        nb::object cpath = pykit::mapping_get(clip_paths, get_attr(r, s.clip_id));
        if (cpath.is_none()) continue;
        nb::object ref =
            pykit::call_kw(select, nb::make_tuple(r, placed), {{"audio_preferred", nb::bool_(true)}});
        if (ref.is_none()) continue;
        nb::object rpath = pykit::mapping_get(clip_paths, get_attr(ref, s.clip_id));
        if (rpath.is_none()) continue;
        // Paths are turned into str here, on the calling thread, so a bad path object fails before
        // a pool exists.
        jobs.append(nb::make_tuple(r, ref, s.str(cpath), s.str(rpath)));
    }
    nb::list moved;
    const std::size_t n = nb::len(jobs);
    // With nothing to do, no pool is made and sync_io is not imported.
    if (n == 0) return moved;

    // min(max_workers, max(1, len(jobs)))
    nb::object count = nb::int_(n);
    // Three jobs with max_workers 8 ask for three workers; twenty ask for eight.
    nb::object workers = pykit::compare(count, max_workers, Py_LT) ? count : nb::borrow(max_workers);
    nb::object module = pykit::module_name(self);
    nb::object run =
        pykit::closure(nb::cpp_function(
                           [dec, t](nb::handle job) -> nb::object {
                               auto [target, ref, cpath, rpath] = pykit::unpack<4>(job);
                               // The target travels with its proposal, so an outcome can be
                               // applied without looking its record up again.
                               return nb::make_tuple(target, propose(target, ref, cpath, rpath, dec, t));
                           },
                           nb::name("_run"), nb::arg("job").none()),
                       "_run", "apply_crudepolish.<locals>._run", module);
    nb::object path_cls = s.Path;
    nb::object key = pykit::closure(nb::cpp_function(
                                        [path_cls](nb::handle job) -> nb::object {
                                            // Item 2 of a job is the clip's own path, so the key
                                            // is that path and not the reference's.
                                            return path_cls(checked(PySequence_GetItem(job.ptr(), 2)));
                                        },
                                        nb::name("<lambda>"), nb::arg("j").none()),
                                    "<lambda>", "apply_crudepolish.<locals>.<lambda>", module);

    // Declared outside the block so the outcomes remain after the pool has been closed.
    nb::object outcomes;
    {
        pykit::PoolScope pool(pykit::make_pool(workers));
        nb::object map_media = pykit::import_attr("vontra_ko.modules.corvane.sync_io", "map_media");
        outcomes = map_media(run, jobs, key, workers, pool.pool());
        pool.close();
    }

    // Every frame count is worked out before the first record changes.
    std::vector<std::array<nb::object, 3>> moves;
    for (nb::handle outcome : outcomes) {
        auto [target, new_offset] = pykit::unpack<2>(outcome);
        if (new_offset.is_none()) continue;
        // An offset of 100.2 at 25 frames per second gives 2505 frames. An error in this
        // multiplication or rounding leaves each record as it was.
        moves.push_back({target, new_offset, s.round(pykit::mul(new_offset, frame_rate))});
    }
    for (const auto& [target, new_offset, frames] : moves) {
        // Seconds and frames describe the same position, so both are written together.
        pykit::set_attr(target, s.offset_seconds, new_offset);
        pykit::set_attr(target, s.offset_frames, frames);
        moved.append(target);
    }
    return moved;
}

// Has to run before a bound function is called, as state() hands out what is stored here.
void make_state() {
    State& s = pykit::make_state<State>();
    pykit::intern_record_names(s);
    s.round = pykit::import_attr("builtins", "round");
    s.str = pykit::import_attr("builtins", "str");
    s.Path = pykit::import_attr("pathlib", "Path");
}

void bind_imports(nb::module_& m) {
    m.attr("_REFINABLE") = nb::make_tuple(pykit::words::auto_accepted, pykit::words::pending_review);
    pykit::bind_names(m, "vontra_ko.config", {"PLACED_STATUSES"});
    // A second name for the same object, under which placed_intervals looks it up; rebinding
    // PLACED_STATUSES later does not change it.
    m.attr("_PLACED") = m.attr("PLACED_STATUSES");
    pykit::bind_names(
        m, "vontra_ko.modules.corvane.config",
        {"FS_COARSE_HZ", "CRUDEPOLISH_WINDOW_SEC", "CRUDEPOLISH_HEAD_SEC", "CRUDEPOLISH_NCC_FLOOR",
         "CRUDEPOLISH_MIN_DELTA_SEC", "CRUDEPOLISH_SETTLED_NCC", "CRUDEPOLISH_MIN_PEAK_MARGIN"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.seatcheck", {"select_reference"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.preprocess", {"decode_sync_to_mono"});
    nb::object callable = pykit::import_attr("collections.abc", "Callable");
    nb::object ndarray = pykit::import_attr("numpy", "ndarray");
    nb::list params;
    for (const char* builtin : {"str", "int", "float", "float"})
        params.append(pykit::import_attr("builtins", builtin));
    // Equivalent to Callable[[str, int, float, float], ndarray], the shape of a decode argument:
    // path, rate, start and duration.
    m.attr("DecodeFn") = callable[nb::make_tuple(params, ndarray)];
}

}  // namespace

NB_MODULE(crudepolish, m) {
    m.doc() =
        "Raw refinement on decoded audio: each accepted or reviewed clip's head re-aligned inside\n"
        "a stretch of a covering recording, and moved within a bounded window when the match is\n"
        "good and clearly better.";
    make_state();
    // Has to come before the definitions below, which read the constants it puts on the module as
    // default values.
    bind_imports(m);

    nb::handle self = m;
    const std::string Rec = "vontra_ko.config.CorvaneResult";
    const std::string Recs = "list[" + Rec + "]";
    const std::string Arr = "numpy.typing.ArrayLike";
    // nb::sig keeps only a pointer; the temporary string it points into lives until the end of the
    // m.def statement that uses it.
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };
    auto rep = [](nb::handle v) { return std::string(nb::repr(v).c_str()); };

    m.def("_ncc_at", &ncc_at, "clip"_a.none(), "ref"_a.none(), "idx"_a.none(),
          sig("def _ncc_at(clip: " + Arr + ", ref: " + Arr + ", idx: int) -> float"),
          "Cosine of the clip with the window of ref starting at idx; 0.0 when it does not fit or\n"
          "either is silent.");
    m.def("refine_lag", &refine_lag, "clip_head"_a.none(), "ref_slice"_a.none(), "sr"_a.none(),
          sig("def refine_lag(clip_head: " + Arr + ", ref_slice: " + Arr +
              ", sr: int) -> tuple[float, float] | None"),
          "Where the head aligns best inside the stretch (seconds from its start, sub-sample) and\n"
          "the NCC there; None when either is too short.");
    m.def(
        "_placed_intervals", [self](nb::handle results) { return placed_intervals(self, results); },
        "results"_a.none(), sig("def _placed_intervals(results: " + Recs + ") -> " + Recs),
        "The records of a placed status with a non-zero duration, in order.");
    m.def(
        "_default_decode",
        [self](nb::handle path, nb::handle sr, nb::handle start, nb::handle dur) {
            return default_decode(self, path, sr, start, dur);
        },
        "path"_a.none(), "sr"_a.none(), "start_sec"_a.none(), "dur_sec"_a.none(),
        sig("def _default_decode(path: str, sr: int, start_sec: float, dur_sec: float) -> "
            "numpy.typing.NDArray[numpy.float32]"),
        "The excerpt's mono samples at sr from the synchronisation decoder, as float32.");
    m.def(
        "_propose",
        [](nb::handle target, nb::handle ref, nb::handle clip_path, nb::handle ref_path, nb::handle decode,
           nb::handle sr, nb::handle window_sec, nb::handle head_sec, nb::handle ncc_floor,
           nb::handle min_delta_sec, nb::handle settled_ncc, nb::handle min_peak_margin) {
            const Thresholds t(sr, window_sec, head_sec, ncc_floor, min_delta_sec, settled_ncc,
                               min_peak_margin);
            return propose(target, ref, clip_path, ref_path, decode, t);
        },
        "target"_a.none(), "ref"_a.none(), "clip_path"_a.none(), "ref_path"_a.none(), "decode"_a.none(),
        "sr"_a.none(), "window_sec"_a.none(), "head_sec"_a.none(), "ncc_floor"_a.none(),
        "min_delta_sec"_a.none(), "settled_ncc"_a.none(), "min_peak_margin"_a.none(),
        sig("def _propose(target: " + Rec + ", ref: " + Rec +
            ", clip_path: str, ref_path: str, decode: DecodeFn, sr: int, window_sec: float, head_sec: float, "
            "ncc_floor: float, min_delta_sec: float, settled_ncc: float, min_peak_margin: float) -> float | "
            "None"),
        "The target's new offset from its head's match inside the reference, or None when the\n"
        "move is out of the window, negligible, weak, or not clearly better than staying.");

    // Read once at load, so the defaults and the signature text made from them with rep() stay as
    // they were even if the module attributes are rebound later.
    const nb::object sr = m.attr("FS_COARSE_HZ"), window = m.attr("CRUDEPOLISH_WINDOW_SEC"),
                     head = m.attr("CRUDEPOLISH_HEAD_SEC"), floor = m.attr("CRUDEPOLISH_NCC_FLOOR"),
                     min_delta = m.attr("CRUDEPOLISH_MIN_DELTA_SEC"),
                     settled = m.attr("CRUDEPOLISH_SETTLED_NCC"),
                     margin = m.attr("CRUDEPOLISH_MIN_PEAK_MARGIN");
    m.def(
        "apply_crudepolish",
        [self](nb::handle results, nb::handle clip_paths, nb::handle frame_rate, nb::handle sr,
               nb::handle window_sec, nb::handle head_sec, nb::handle ncc_floor, nb::handle min_delta_sec,
               nb::handle settled_ncc, nb::handle min_peak_margin, nb::handle decode,
               nb::handle max_workers) {
            const Thresholds t(sr, window_sec, head_sec, ncc_floor, min_delta_sec, settled_ncc,
                               min_peak_margin);
            return apply_crudepolish(self, results, clip_paths, frame_rate, t, decode, max_workers);
        },
        "results"_a.none(), "clip_paths"_a.none(), "frame_rate"_a.none() = nb::float_(25.0),
        "sr"_a.none() = sr, "window_sec"_a.none() = window, "head_sec"_a.none() = head,
        "ncc_floor"_a.none() = floor, "min_delta_sec"_a.none() = min_delta, "settled_ncc"_a.none() = settled,
        "min_peak_margin"_a.none() = margin, "decode"_a.none() = nb::none(), "max_workers"_a.none() = 8,
        sig("def apply_crudepolish(results: " + Recs +
            ", clip_paths: collections.abc.Mapping[str, object], frame_rate: float = 25.0, sr: int = " +
            rep(sr) + ", window_sec: float = " + rep(window) + ", head_sec: float = " + rep(head) +
            ", ncc_floor: float = " + rep(floor) + ", min_delta_sec: float = " + rep(min_delta) +
            ", settled_ncc: float = " + rep(settled) + ", min_peak_margin: float = " + rep(margin) +
            ", decode: DecodeFn | None = None, max_workers: int = 8) -> " + Recs),
        "Re-aligns each \"auto_accepted\" or \"pending_review\" clip on decoded audio and moves\n"
        "the ones whose match passes every test; returns the moved records.");
}
