// vontra_ko.modules.audio.mix.beds: crowd beds under the mix. Tiles of library samples are
// levelled and crossfaded, a bed's gain swells to its drop, holds and falls (as points and
// as an ffmpeg volume expression), chains of samples fill a bed's length, and neighbouring
// beds are kept from overlapping. Every time, gain and slope handed out is rounded to six
// decimals; the mix preview repeats these rules and must agree.
//
// Numbers are taken as Python floats (ints count as the equal float, text raises
// TypeError); sample ids and the records stay the caller's Python objects, compared and
// sorted as Python does.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <vector>

#include "core.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::as_double;

namespace {

// PyFloat_FromDouble returns a new reference, so the object takes it over with steal; borrow would
// leak one count per call.
nb::object py_float(double x) { return nb::steal(PyFloat_FromDouble(x)); }

// Runs a core computation, raising its failures as Python's errors.
template <typename Fn>
auto checked(Fn&& fn) {
    // fn has to run inside this try, since only the two beds errors are translated here. Other
    // exceptions, such as a Python error from a conversion, pass through unchanged.
    try {
        return fn();
    } catch (const beds::ValueError& e) {
        pykit::raise(PyExc_ValueError, e.what());
    } catch (const beds::OverflowError& e) {
        pykit::raise(PyExc_OverflowError, e.what());
    }
}

beds::EnvelopeArgs envelope_args(nb::handle pre_sec, nb::handle post_sec, nb::handle peak_gain_db,
                                 nb::handle buildup_gamma, nb::handle sustain_sec, nb::handle decay_shape) {
    // A braced list is evaluated left to right, so when several arguments are bad, the first in
    // signature order is the one that raises. decay_shape is compared as a Python object: a value
    // that does not equal "natural" gives the straight fall instead of an error.
    beds::EnvelopeArgs a{as_double(pre_sec), as_double(post_sec), as_double(peak_gain_db)};
    a.buildup_gamma = as_double(buildup_gamma);
    a.sustain_sec = as_double(sustain_sec);
    a.natural = pykit::holds(decay_shape, nb::str("natural"), Py_EQ);
    return a;
}

// The two envelope forms share their six arguments, defaults and checks.
template <typename Build>
void def_envelope(nb::module_& m, const char* name, const char* result, const char* doc, Build build) {
    // The defaults 2.0 and 2.5 in this text are only what the signature shows. The values used
    // come from the module attributes below, so a change to kBuildupGammaDefault or kRoarSec has
    // to be repeated here.
    const std::string sig = std::string("def ") + name +
                            "(pre_sec: float, post_sec: float, peak_gain_db: float, buildup_gamma: float = 2.0, "
                            "sustain_sec: float = 2.5, decay_shape: str = 'linear') -> " + result;
    // build is captured by value because the bound function lives on after def_envelope has
    // returned. The arguments are converted before checked runs, so only the envelope computation
    // itself goes through the error translation.
    m.def(
        name,
        [build](nb::handle pre_sec, nb::handle post_sec, nb::handle peak_gain_db, nb::handle buildup_gamma,
                nb::handle sustain_sec, nb::handle decay_shape) {
            const beds::EnvelopeArgs a =
                envelope_args(pre_sec, post_sec, peak_gain_db, buildup_gamma, sustain_sec, decay_shape);
            return checked([&] { return build(a); });
        },
        "pre_sec"_a.none(), "post_sec"_a.none(), "peak_gain_db"_a.none(),
        "buildup_gamma"_a.none() = m.attr("BUILDUP_GAMMA_DEFAULT"), "sustain_sec"_a.none() = m.attr("ROAR_SEC"),
        "decay_shape"_a.none() = "linear", nb::sig(sig.c_str()), doc);
}

// Strips the prefix with Python's own startswith and slicing, so the length counts characters, not
// bytes. Only one leading prefix is removed, and an id without it comes back as the same object.
// The prefix is asked for through self on each call.
nb::object bare_sample_id(nb::handle self, nb::handle sample_id) {
    nb::object prefix = pykit::module_global(self, "USER_SAMPLE_PREFIX");
    if (!nb::cast<bool>(sample_id.attr("startswith")(prefix))) return nb::borrow(sample_id);
    nb::object len = nb::steal(PyLong_FromSsize_t(nb::len(prefix)));
    return sample_id[nb::slice(len, nb::none(), nb::none())];
}

// Fills total_sec by cycling through a pool of samples. The lead is found by its bare id, the ids
// are sorted and rotated to begin at the lead, tiles that are too short are left out, and those
// matching the lead's kind and size go ahead of the rest. Tiles are then appended until their
// durations, less the crossfades, reach the total.
nb::list plan_bed_chain(nb::handle self, nb::handle lead_id, nb::handle samples, nb::handle total_sec,
                        nb::handle xfade_sec) {
    nb::object lead = bare_sample_id(self, lead_id);
    nb::dict by_id;
    // A later sample with the same id replaces the earlier record. The ids are taken as the
    // samples give them; only lead_id goes through bare_sample_id.
    for (nb::handle s : nb::iter(samples)) by_id[s.attr("id")] = s;
    nb::list chain;
    // The lookup returns null both for a missing key and for a failed hash or comparison, so
    // PyErr_Occurred has to tell the two apart. The reference is borrowed: by_id keeps lead_sample
    // alive and must outlive it.
    PyObject* found = PyDict_GetItemWithError(by_id.ptr(), lead.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return chain;
    }
    nb::handle lead_sample(found);
    nb::object lead_kind;
    nb::object lead_size;
    const double lead_dur = as_double(lead_sample.attr("duration_sec"));
    if (lead_dur <= 0) return chain;
    // total_sec is converted only from here on, so an unknown or zero-length lead gives an empty
    // chain even when total_sec is not a number. A lead that covers the bed alone is returned
    // without looking at xfade_sec.
    if (lead_dur >= as_double(total_sec)) {
        chain.append(lead);
        return chain;
    }
    const double total = as_double(total_sec);

    // Iterating a dict yields its keys, so this sorts the ids, and the chain no longer depends on
    // the order in which distinct samples were passed. index finds the lead because the lookup
    // above succeeded.
    nb::list order = nb::borrow<nb::list>(nb::module_::import_("builtins").attr("sorted")(by_id));
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(order));
    const Py_ssize_t start = nb::cast<Py_ssize_t>(order.attr("index")(lead));
    // xfade_sec serves only as the lower limit on tile length; the crossfades themselves come from
    // pair_xfade_sec.
    const double min_len = as_double(xfade_sec);
    lead_kind = lead_sample.attr("kind");
    lead_size = lead_sample.attr("size");

    std::vector<nb::object> preferred, others;
    std::vector<double> preferred_dur, others_dur;
    // Walks the sorted ids once, starting at the lead and wrapping round: with a, b, c, d and lead
    // c the order is c, d, a, b.
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::object id = order[(start + k) % n];
        nb::object s = by_id[id];
        const double dur = as_double(s.attr("duration_sec"));
        // The negated test also drops a NaN duration. A tile exactly as long as the limit is
        // dropped too, and the lead gets no exception.
        if (!(dur > min_len)) continue;
        const bool same = pykit::holds(s.attr("kind"), lead_kind, Py_EQ) && pykit::holds(s.attr("size"), lead_size, Py_EQ);
        (same ? preferred : others).push_back(id);
        (same ? preferred_dur : others_dur).push_back(dur);
    }
    // pool and dur are parallel: index k names the same sample in both, so whatever is added to or
    // moved in one must be done in the other.
    std::vector<nb::object> pool = std::move(preferred);
    std::vector<double> dur = std::move(preferred_dur);
    pool.insert(pool.end(), others.begin(), others.end());
    dur.insert(dur.end(), others_dur.begin(), others_dur.end());
    // No tile passed the length test, the lead included, so the chain is the lead alone. This
    // return also keeps the modulo and pool[0] below from meeting an empty pool.
    if (pool.empty()) {
        chain.append(lead);
        return chain;
    }

    // The lead, when usable, stands first in the pool.
    chain.append(pykit::equal(pool[0], lead) ? lead : pool[0]);
    // From here last is the pool index of the newest tile, and covered - xfade_total is the length
    // the chain plays for, since each crossfade overlaps two tiles.
    std::size_t last = 0;
    double covered = dur[0];
    double xfade_total = 0.0;
    std::size_t index = 1;
    // With a single 5 s tile and a total of 12, each crossfade is 2 s, so the length grows 5, 8,
    // 11, 14 and four tiles are used. The pool repeats as often as needed, and kMaxChainTiles
    // bounds the loop when the total is out of reach.
    while (covered - xfade_total < total && nb::len(chain) < static_cast<std::size_t>(beds::kMaxChainTiles)) {
        const std::size_t next = index % pool.size();
        ++index;
        xfade_total += beds::pair_xfade_sec(dur[last], dur[next]);
        chain.append(pool[next]);
        covered += dur[next];
        last = next;
    }
    return chain;
}

// Sorts the beds by drop time, copies their times into parallel arrays and shortens neighbours
// that overlap. Cuts are made in the arrays only; the bed objects go back unmodified beside their
// new lengths. The sort is stable, so beds with equal drops keep the caller's order.
nb::list clamp_overlapping_beds(nb::handle beds_arg) {
    nb::object by_drop = nb::module_::import_("operator").attr("attrgetter")("t_drop_sec");
    nb::list ordered = nb::borrow<nb::list>(nb::module_::import_("builtins").attr("sorted")(beds_arg, "key"_a = by_drop));
    const std::size_t n = nb::len(ordered);
    std::vector<double> drop(n), pre(n), post(n);
    for (std::size_t k = 0; k < n; ++k) {
        nb::handle bed = ordered[k];
        drop[k] = as_double(bed.attr("t_drop_sec"));
        // A drop at 3 s with a lead-in of 5 gets 3, so the bed starts at time 0 and not before it.
        const double want = as_double(bed.attr("pre_sec"));
        pre[k] = want < drop[k] ? want : drop[k];  // min keeps the first unless the other is smaller
        post[k] = as_double(bed.attr("post_sec"));
    }
    // One pass is enough: a pair changes only the left bed's tail and the right bed's lead-in,
    // which no other pair reads. Writing i + 1 < n keeps an empty list from wrapping the unsigned
    // count.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double tail_end = drop[i] + post[i];
        const double head_start = drop[i + 1] - pre[i + 1];
        if (!(tail_end > head_start)) continue;
        // Drops at 10 and 14 with a tail of 5 and a lead-in of 3 overlap from 11 to 15; half the
        // gap is 2, so both are cut to 2 and meet at 12. A side already shorter than half keeps
        // its length, and equal drops leave 0 for both.
        const double gap = (drop[i + 1] - drop[i]) * 0.5;
        const double half = gap > 0.0 ? gap : 0.0;
        post[i] = half < post[i] ? half : post[i];
        pre[i + 1] = half < pre[i + 1] ? half : pre[i + 1];
    }
    nb::list out;
    // Rounding waits until here, so the overlap tests above work on the unrounded times.
    for (std::size_t k = 0; k < n; ++k)
        out.append(nb::make_tuple(ordered[k], py_float(beds::r6(pre[k])), py_float(beds::r6(post[k]))));
    return out;
}

}  // namespace

// The constants have to be set before the functions are bound, because def_envelope and
// plan_bed_chain read their default arguments back through m.attr.
NB_MODULE(beds, m) {
    m.doc() =
        "Crowd beds under the mix.\n\n"
        "Tile gains and crossfades, bed envelopes as points and as ffmpeg expressions, bed\n"
        "chains and overlap clamping.";
    // These fractions, and the decay ones below, are written out a second time. The envelope uses
    // the arrays in core.h, so both places must change together.
    m.attr("BUILDUP_FRACTIONS_T") = nb::make_tuple(0.4, 0.7, 0.9);
    m.attr("BUILDUP_GAMMA_DEFAULT") = beds::kBuildupGammaDefault;
    m.attr("ROAR_SEC") = beds::kRoarSec;
    m.attr("DECAY_FRACTIONS_T") = nb::make_tuple(0.35, 0.65, 0.85);
    m.attr("CROWD_TILE_TARGET_RMS_DB") = beds::kTileTargetRmsDb;
    m.attr("TILE_GAIN_CLAMP_DB") = beds::kTileGainClampDb;
    m.attr("XFADE_SEC") = beds::kXfadeSec;
    m.attr("XFADE_MAX_SEC") = beds::kXfadeMaxSec;
    m.attr("XFADE_FRACTION") = beds::kXfadeFraction;
    m.attr("XFADE_CURVE") = beds::kXfadeCurve;
    m.attr("MAX_CHAIN_TILES") = beds::kMaxChainTiles;
    pykit::bind_names(m, "vontra_ko.modules.audio.mix.document", {"USER_SAMPLE_PREFIX"});
    // A handle holds no reference count, so the lambdas that capture self do not keep the module
    // alive through its own functions.
    nb::handle self = m;

    // none() lets None reach the lambda, where a missing loudness means no gain change instead of
    // a conversion error.
    m.def(
        "tile_gain_db",
        [](nb::handle loudness_db) {
            return loudness_db.is_none() ? 0.0 : beds::tile_gain_db(as_double(loudness_db));
        },
        "loudness_db"_a.none(), nb::sig("def tile_gain_db(loudness_db: float | None) -> float"),
        "The gain in dB that brings a tile of this loudness to CROWD_TILE_TARGET_RMS_DB.\n\n"
        "The gain stays within plus or minus TILE_GAIN_CLAMP_DB; 0.0 for a tile without a\n"
        "loudness.");
    m.def(
        "pair_xfade_sec",
        [](nb::handle dur_a, nb::handle dur_b) {
            return beds::pair_xfade_sec(as_double(dur_a), as_double(dur_b));
        },
        "dur_a"_a.none(), "dur_b"_a.none(),
        nb::sig("def pair_xfade_sec(dur_a: float, dur_b: float) -> float"),
        "The crossfade in seconds between neighbouring tiles.\n\n"
        "XFADE_FRACTION of the shorter one, between XFADE_SEC and XFADE_MAX_SEC, rounded to\n"
        "six decimals.");
    m.def(
        "_r", [](nb::handle value) { return beds::r6(as_double(value)); }, "value"_a.none(),
        nb::sig("def _r(value: float) -> float"), "The value rounded to six decimals, as round(value, 6).");
    m.def(
        "_num", [](nb::handle value) { return beds::num_text(as_double(value)); }, "value"_a.none(),
        nb::sig("def _num(value: float) -> str"),
        "The shortest fixed-point text of the value at six decimals, as written into bed expressions.");
    m.def(
        "bare_sample_id", [self](nb::handle sample_id) { return bare_sample_id(self, sample_id); },
        "sample_id"_a.none(), nb::sig("def bare_sample_id(sample_id: str) -> str"),
        "The sample id without a leading USER_SAMPLE_PREFIX.");
    // The conversion runs inside checked as well, but a TypeError from it is not one of the beds
    // errors and passes straight through.
    m.def(
        "peak_gain_linear",
        [](nb::handle peak_gain_db) { return checked([&] { return beds::peak_gain_linear(as_double(peak_gain_db)); }); },
        "peak_gain_db"_a.none(), nb::sig("def peak_gain_linear(peak_gain_db: float) -> float"),
        "The linear amplitude factor of a gain in dB, rounded to six decimals. A gain that is not "
        "finite raises ValueError.");
    // Both build callbacks return nb::object, and each calls the core function with the same
    // arguments, so points and expression agree for equal input.
    def_envelope(m, "bed_envelope_points", "list[tuple[float, float]]",
                 "A crowd bed's gain over time as (time, gain) points from the bed's start.\n\n"
                 "The build-up over pre_sec, the peak at the drop held for sustain_sec, then the fall\n"
                 "(straight, or curved for \"natural\") to silence at pre_sec + post_sec.",
                 [](const beds::EnvelopeArgs& a) {
                     nb::list out;
                     for (const beds::Point& p : beds::envelope_points(a))
                         out.append(nb::make_tuple(py_float(p.first), py_float(p.second)));
                     return nb::object(out);
                 });
    def_envelope(
        m, "bed_envelope_expr", "str",
        "The bed envelope of bed_envelope_points as a gain expression in t, in ffmpeg's expression "
        "syntax.\n\n"
        "The expression is piecewise linear: nested if(lt(t,...)) segments, 0 after the last\n"
        "point.",
        [](const beds::EnvelopeArgs& a) { return nb::object(nb::str(beds::envelope_expr(a).c_str())); });
    // The 0.8 in the signature text is for display; the default in force is XFADE_SEC as read at
    // import, so the two must be kept equal.
    m.def(
        "plan_bed_chain",
        [self](nb::handle lead_id, nb::handle samples, nb::handle total_sec, nb::handle xfade_sec) {
            return plan_bed_chain(self, lead_id, samples, total_sec, xfade_sec);
        },
        "lead_id"_a.none(), "samples"_a.none(), "total_sec"_a.none(),
        "xfade_sec"_a.none() = m.attr("XFADE_SEC"),
        nb::sig("def plan_bed_chain(lead_id: str, "
                "samples: collections.abc.Sequence[vontra_ko.modules.audio.mix.crowd_library.CrowdSample], "
                "total_sec: float, xfade_sec: float = 0.8) -> list[str]"),
        "The bare sample ids, in playing order, whose tiles chained with crossfades cover total_sec.\n\n"
        "The chain starts from the lead: samples of the lead's kind and size first, at most\n"
        "MAX_CHAIN_TILES. Empty when the lead is unknown or has no length.");
    m.def("clamp_overlapping_beds", &clamp_overlapping_beds, "beds"_a.none(),
          nb::sig("def clamp_overlapping_beds("
                  "beds: collections.abc.Sequence[vontra_ko.modules.audio.mix.document.CrowdBed]) "
                  "-> list[tuple[vontra_ko.modules.audio.mix.document.CrowdBed, float, float]]"),
          "The beds in drop-time order, each with the lead-in and tail it may use.\n\n"
          "The lead-in is capped at the drop time, and two overlapping neighbours are cut back\n"
          "to the midpoint of their drops.");
}
