// vontra_ko.modules.audio.mix.tonefit: the corrective EQ fitted from a room signature.
//
// A room signature (any object with `centers_hz`, `curve_db` and optionally `n_blocks` and
// `spread_db`) is read and judged usable, its level curve smoothed and summarised, and at
// most three bands of the mix document (a low-mid peaking band, a high shelf, a low shelf)
// are fitted in 0.5 dB steps, with the curve that remains after them. `band_response_db`
// evaluates one band's cookbook biquad. The numbers are computed by the Python-free core.
//
// At load the module binds the band records and MAX_EQ_BANDS from the mix document and
// SHELF_SLOPE from the mix filters; the band constructors, SHELF_SLOPE and MAX_TONEFIT_BANDS
// are read from the module's own dict at call time.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace core = vontra::tonefit;
using core::Level;
using pykit::checked;

// Python objects shared by the calls: attribute names, the three kind strings a band's type is
// compared with, and two ready-made numbers. make_state must fill them before the constants and
// the default arguments are taken from them.
struct State {
    nb::object type, freq, q, gain_db, centers_hz, curve_db, n_blocks, spread_db;
    nb::object peaking, lowshelf, highshelf;
    // Kept as a Python int because a signature's block count is compared with it in Python,
    // whatever integer type it has and however large it is.
    nb::object min_blocks;
    // One float serves as the exported constant, the default sr of band_response_db and the rate
    // at which the fit evaluates its own bands.
    nb::object default_sr;
};

State& state() {
    return pykit::state<State>();
}

// Sets the Python error that an arithmetic fault of the core stands for.
void raise_fault(core::Fault f) {
    struct Error {
        core::Fault fault;
        PyObject* type;
        const char* message;
    };
    // pow_overflow has no row because its exception carries an errno instead of a fixed message;
    // it is handled before the search.
    const Error errors[] = {
        {core::Fault::float_zero_division, PyExc_ZeroDivisionError, "float division by zero"},
        {core::Fault::complex_zero_division, PyExc_ZeroDivisionError, "complex division by zero"},
        {core::Fault::math_domain, PyExc_ValueError, "math domain error"},
        {core::Fault::math_range, PyExc_OverflowError, "math range error"},
        {core::Fault::abs_overflow, PyExc_OverflowError, "absolute value too large"},
        {core::Fault::fsum_overflow, PyExc_OverflowError, "intermediate overflow in fsum"},
        {core::Fault::fsum_inf_minus_inf, PyExc_ValueError, "-inf + inf in fsum"},
        {core::Fault::int_of_infinity, PyExc_OverflowError, "cannot convert float infinity to integer"},
        {core::Fault::int_of_nan, PyExc_ValueError, "cannot convert float NaN to integer"},
    };
    if (f == core::Fault::pow_overflow) {
        // float ** float reports a range error with its errno.
        errno = ERANGE;
        // Builds the error from errno, so its arguments are the error number and the system's text
        // for it, as Python's own float power gives.
        PyErr_SetFromErrno(PyExc_OverflowError);
        return;
    }
    for (const Error& e : errors)
        if (e.fault == f) return PyErr_SetString(e.type, e.message);
    // Reached by a Fault value that has no row above. Setting some error matters, since returning
    // without one would leave the caller with a failure and no Python exception.
    PyErr_SetString(PyExc_SystemError, "tonefit: unknown arithmetic fault");
}

// ---- Reading Python values ------------------------------------------------------------

// A measured number as a double: a real number other than a boolean, and finite.
double finite_number(nb::handle v) {
    PyObject* p = v.ptr();
    double x;
    // An exact float needs no type test or conversion, so the common case goes straight to the
    // finiteness check.
    if (PyFloat_CheckExact(p)) {
        x = PyFloat_AS_DOUBLE(p);
    } else {
        // Floats of any subclass (numpy.float64 among them) and ints are real numbers.
        if (PyBool_Check(p) || !(PyFloat_Check(p) || PyLong_CheckExact(p) || pykit::is_real(v)))
            pykit::raise(PyExc_ValueError, "La misura deve essere un numero reale");
        // The temporary float lives until the end of this statement, long enough for its value to
        // be copied out. An int beyond the range of a double fails here with OverflowError, not
        // with the ValueError of the other refusals.
        x = PyFloat_AS_DOUBLE(checked(PyNumber_Float(p)).ptr());
    }
    // NaN and both infinities stop here, so the range comparisons made later on these numbers need
    // no NaN case.
    if (!std::isfinite(x)) pykit::raise(PyExc_ValueError, "La misura deve essere finita");
    return x;
}

// A level curve entry: None, or float(v).
Level level(nb::handle v) {
    if (v.is_none()) return std::nullopt;
    return pykit::as_double(v);
}

// Serves the exported statistics helpers. The fit reads its curve in read_signature instead, where
// each present level must also pass finite_number.
std::vector<Level> levels(nb::handle curve) {
    std::vector<Level> out;
    pykit::for_each(curve, [&](nb::handle v) { out.push_back(level(v)); });
    return out;
}

std::vector<double> doubles(nb::handle values) {
    std::vector<double> out;
    pykit::for_each(values, [&](nb::handle v) { out.push_back(pykit::as_double(v)); });
    return out;
}

nb::object optional_float(const std::optional<double>& v) {
    return v ? nb::object(nb::float_(*v)) : nb::none();
}

// Missing entries become None in place, so the list keeps the length and the band positions of the
// curve.
nb::list level_list(std::span<const Level> curve) {
    nb::list out;
    for (const Level& v : curve) out.append(optional_float(v));
    return out;
}

// ---- Band response --------------------------------------------------------------------

// The part of a band read before its evaluation frequencies: the kind, then sr, freq and
// gain_db through the number check.
struct BandHead {
    core::Kind kind;
    double sr, freq, gain;
};

// The order of the reads decides which error is reported when several values are bad: first the
// kind, then the sample rate, the frequency and the gain. q is left to band_response, which needs
// it only for a peaking band with a nonzero gain.
BandHead read_band_head(nb::handle band, nb::handle sr) {
    const State& s = state();
    nb::object kind = pykit::get_attr(band, s.type);
    BandHead h{};
    // The kind is matched by equality, not identity, so a value that compares equal to the string
    // is accepted too.
    if (pykit::equal(kind, s.peaking))
        h.kind = core::Kind::peaking;
    else if (pykit::equal(kind, s.lowshelf))
        h.kind = core::Kind::lowshelf;
    else if (pykit::equal(kind, s.highshelf))
        h.kind = core::Kind::highshelf;
    else
        pykit::raise(PyExc_ValueError, "È richiesta una banda peaking, lowshelf o highshelf");
    h.sr = finite_number(sr);
    h.freq = finite_number(pykit::get_attr(band, s.freq));
    h.gain = finite_number(pykit::get_attr(band, s.gain_db));
    return h;
}

// The response in dB of the band at each of the validated frequencies.
std::vector<double> band_response(nb::handle self, nb::handle band, const BandHead& h,
                                  std::span<const double> freqs) {
    const double nyquist = h.sr / 2;
    const char* outside = "Le frequenze devono essere entro la Nyquist";
    if (h.sr <= 0) pykit::raise(PyExc_ValueError, outside);
    // The band's own frequency must lie strictly inside the range, as core::coefficients requires.
    // At 48000 Hz a band at 24000 is refused, while 0 and 24000 are both valid evaluation
    // frequencies below.
    if (!(0 < h.freq && h.freq < nyquist)) pykit::raise(PyExc_ValueError, outside);
    // All frequencies are checked before anything is computed, so one outside the range raises
    // even when the band has zero gain.
    for (double f : freqs)
        if (!(0 <= f && f <= nyquist)) pykit::raise(PyExc_ValueError, outside);
    std::vector<double> out(freqs.size(), 0.0);
    // A band without gain is flat, and core::coefficients expects a nonzero gain. Leaving here
    // also means that q and SHELF_SLOPE are not read, so a zero-gain peaking band with an invalid
    // q still gives zeros.
    if (h.gain == 0) return out;
    // Only the one that belongs to the kind is filled; the other stays 0 and is not read by the
    // core.
    double q = 0.0, slope = 0.0;
    if (h.kind == core::Kind::peaking) {
        q = finite_number(pykit::get_attr(band, state().q));
        if (q <= 0) pykit::raise(PyExc_ValueError, "Q deve essere positivo");
    } else {
        // Looked up on each call, so a value rebound in the module takes effect at once. It is not
        // range-checked here: a slope of 0 surfaces as a division by zero fault from the core.
        slope = pykit::as_double(pykit::module_global(self, "SHELF_SLOPE"));
    }
    // The coefficients do not depend on the evaluation frequency, so one set serves the whole
    // loop.
    const core::Biquad c = core::coefficients(h.kind, h.freq, h.gain, q, slope, h.sr);
    for (std::size_t i = 0; i < freqs.size(); ++i) out[i] = core::response_db(c, freqs[i], h.sr);
    return out;
}

nb::list band_response_db(nb::handle self, nb::handle band, nb::handle freqs_hz, nb::handle sr) {
    // The band and the sample rate are read before the frequencies, so a bad band is reported even
    // when the frequencies are bad as well.
    const BandHead h = read_band_head(band, sr);
    std::vector<double> freqs;
    if (std::optional<std::vector<double>> direct = pykit::float64_buffer(freqs_hz)) {
        // A float64 array: its entries are the floats iteration would give, checked in order.
        for (double f : *direct)
            if (!std::isfinite(f)) pykit::raise(PyExc_ValueError, "La misura deve essere finita");
        freqs = std::move(*direct);
    } else {
        // Any other iterable is walked once, which lets a generator be passed, and each item goes
        // through the full number check.
        pykit::for_each(freqs_hz, [&](nb::handle f) { freqs.push_back(finite_number(f)); });
    }
    nb::list out;
    for (double db : band_response(self, band, h, freqs)) out.append(nb::float_(db));
    return out;
}

// ---- Signature ------------------------------------------------------------------------

struct Parsed {
    // A signature that passed the checks: centers and curve have the same nonzero length and the
    // centres rise strictly. spread holds only the values that were present, so its positions do
    // not correspond to bands; it is empty when none were given.
    std::vector<double> centers;
    std::vector<Level> curve;
    std::vector<double> spread;
};

// Refuses in two ways: a signature that is well formed but unusable gives nullopt, while a value
// of the wrong type or a non-finite number raises. fit_tonefit turns both into None, but the
// exported _read_signature lets the error through.
std::optional<Parsed> read_signature(nb::handle signature) {
    const State& s = state();
    Parsed p;
    pykit::for_each(pykit::get_attr(signature, s.centers_hz),
                  [&](nb::handle c) { p.centers.push_back(finite_number(c)); });
    pykit::for_each(pykit::get_attr(signature, s.curve_db), [&](nb::handle v) {
        p.curve.push_back(v.is_none() ? Level{} : Level{finite_number(v)});
    });
    const std::size_t n = p.centers.size();
    // The empty case has to be settled before front() and back() are used, which are undefined on
    // an empty vector.
    if (n == 0 || p.curve.size() != n) return std::nullopt;
    // Together with the rising order checked next, the two end values bound every centre. The fit
    // relies on this: evaluating its bands at these centres cannot leave the 0 to 24000 Hz range.
    if (p.centers.front() <= 0 || p.centers.back() > core::kDefaultSampleRateHz / 2) return std::nullopt;
    // Equal neighbours are refused as well, so no centre can occur twice.
    for (std::size_t i = 1; i < n; ++i)
        if (p.centers[i] <= p.centers[i - 1]) return std::nullopt;

    // The block count is optional: None sets no minimum. When it is given, 60 is enough and 59 is
    // not.
    nb::object blocks = pykit::get_attr_or(signature, s.n_blocks, nb::none());
    if (!blocks.is_none()) {
        // A bool is a Python int and would pass the integer test, so it is excluded first. A count
        // of the wrong type makes the signature unusable but raises nothing.
        if (pykit::is_bool(blocks) || !(PyLong_Check(blocks.ptr()) || pykit::is_integral(blocks)))
            return std::nullopt;
        if (pykit::compare(blocks, s.min_blocks, Py_LT)) return std::nullopt;
    }

    // Only centres from 100 to 6300 Hz count towards completeness; gaps outside that range never
    // disqualify a curve.
    std::size_t reliable = 0, missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(core::kReliableLowHz <= p.centers[i] && p.centers[i] <= core::kReliableHighHz)) continue;
        ++reliable;
        if (!p.curve[i]) ++missing;
    }
    if (reliable == 0) return std::nullopt;
    // Exactly half missing is still accepted. With 19 centres in the range the limit is 9.5, so 9
    // gaps pass and 10 do not.
    if (static_cast<double>(missing) > static_cast<double>(reliable) * core::kMaxMissingFraction)
        return std::nullopt;

    nb::object raw = pykit::get_attr_or(signature, s.spread_db, nb::none());
    if (!raw.is_none()) {
        nb::list items = pykit::as_list(raw);
        // The length is compared with the None entries still in the list; they are dropped only
        // afterwards.
        if (items.size() != n) return std::nullopt;
        for (nb::handle v : items)
            if (!v.is_none()) p.spread.push_back(finite_number(v));
        // A single negative spread rejects the whole signature, not just that entry.
        for (double v : p.spread)
            if (v < 0) return std::nullopt;
    }
    return p;
}

// ---- Fit ------------------------------------------------------------------------------

// Appends band(freq=..., [q=...,] gain_db=...) built by the module's constructor `name`.
void append_band(nb::handle self, nb::list& bands, const char* name, double freq, std::optional<double> q,
                 double gain) {
    // The constructor is fetched by name at each call, so rebinding it in the module changes what
    // the fit builds.
    nb::object ctor = pykit::module_global(self, name);
    // The q keyword is passed only when there is one; shelves are built from frequency and gain
    // alone.
    nb::object band = q ? pykit::call_kw(ctor, nb::tuple(), {{"freq", freq}, {"q", *q}, {"gain_db", gain}})
                        : pykit::call_kw(ctor, nb::tuple(), {{"freq", freq}, {"gain_db", gain}});
    bands.append(band);
}

nb::object fit(nb::handle self, nb::handle signature, double strength, double max_cut, double max_boost) {
    // The three arguments are already finite, so the minimum is meaningful. Zero is allowed and
    // negative values end the fit before the signature is read.
    if (std::min({strength, max_cut, max_boost}) < 0) return nb::none();
    std::optional<Parsed> parsed = read_signature(signature);
    if (!parsed) return nb::none();
    const std::vector<double>& centers = parsed->centers;

    // The emptiness test must come first because the median needs at least one value. No spread at
    // all counts as weak; spreads of 2, 4 and 9 have the median 4 and still count as good.
    const bool good = !parsed->spread.empty() && core::median(parsed->spread) <= core::kConfidenceSpreadDb;
    // A weak measurement is corrected half as strongly. With the default 0.7, an excess of 4 dB
    // gives 2.8 and a gain of -3.0 when good, but 1.4 and a gain of -1.5 when weak.
    if (!good) strength = strength * core::kWeakStrengthFactor;
    // The region means and the centroid below use the smoothed curve, so levels just outside a
    // region also influence the bands at its edges.
    const std::vector<Level> smoothed = core::smooth(parsed->curve);
    const std::optional<double> low_mid =
        core::region_mean(centers, smoothed, core::kLowMidLowHz, core::kLowMidHighHz);
    const std::optional<double> high = core::region_mean(centers, smoothed, core::kHighLowHz, core::kHighHighHz);
    const std::optional<double> deep = core::region_mean(centers, smoothed, core::kDeepLowHz, core::kDeepHighHz);

    nb::list bands;
    // An excess and a dip are both corrected, from 1.5 dB on either side. The mean is absent when
    // no measured centre lies in the region.
    if (low_mid && std::fabs(*low_mid) >= core::kCorrectionThresholdDb) {
        const double gain = core::correction_gain(*low_mid, strength, max_cut, max_boost);
        // A small excess or strength can round to no step at all, and then no band is added. The
        // centroid cannot divide by zero here: a mean of at least 1.5 dB over 125-315 Hz means
        // that some centre within 100-400 Hz lies on the side of the excess and has weight.
        if (gain != 0)
            append_band(self, bands, "PeakingBand", core::centroid(centers, smoothed, *low_mid), core::kLowMidQ, gain);
    }
    // Same rule as for the low-mids, but the frequency is fixed, so only the gain depends on the
    // curve.
    if (high && std::fabs(*high) >= core::kCorrectionThresholdDb) {
        const double gain = core::correction_gain(*high, strength, max_cut, max_boost);
        if (gain != 0) append_band(self, bands, "HighshelfBand", core::kHighShelfFreqHz, std::nullopt, gain);
    }
    // Tested without the absolute value: this shelf only ever cuts. A dip in the deep region is
    // left alone, and the threshold is 3 dB where the others use 1.5.
    if (deep && *deep >= core::kDeepCutThresholdDb) {
        const double gain = core::correction_gain(*deep, strength, max_cut, max_boost);
        if (gain != 0) append_band(self, bands, "LowshelfBand", core::kLowShelfFreqHz, std::nullopt, gain);
    }

    // bands[:MAX_TONEFIT_BANDS], with Python's slice rules for whatever the limit holds.
    nb::object limit = checked(PySlice_New(nullptr, pykit::module_global(self, "MAX_TONEFIT_BANDS").ptr(), nullptr));
    nb::tuple fitted = nb::tuple(checked(PyObject_GetItem(bands.ptr(), limit.ptr())));

    std::vector<std::vector<double>> responses;
    // Each response is computed from the finished band object, read back like any caller's band,
    // so the residual describes the bands that are returned and leaves out those cut by the slice.
    for (nb::handle band : fitted)
        responses.push_back(band_response(self, band, read_band_head(band, state().default_sr), centers));
    nb::list residual;
    std::vector<double> at(responses.size());
    // smoothed, centers and each response have the same length, so one index addresses the same
    // band in all of them and the residual lines up with the signature's centres.
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
        if (!smoothed[i]) {
            residual.append(nb::none());
            continue;
        }
        for (std::size_t k = 0; k < responses.size(); ++k) at[k] = responses[k][i];
        // Responses are added to the smoothed level, not the raw one. A level of 4.0 with
        // responses of -3.0 and -0.25 leaves 0.75. Summing the responses exactly first makes the
        // result independent of the order of the bands.
        residual.append(nb::float_(*smoothed[i] + core::exact_sum(at)));
    }
    // The two excess values are the region means themselves, reported even when they were too
    // small to lead to a band.
    return pykit::call_kw(pykit::module_global(self, "Tonefit"), nb::tuple(),
                          {{"bands", fitted},
                           {"low_mid_excess_db", optional_float(low_mid)},
                           {"high_excess_db", optional_float(high)},
                           {"residual_db", nb::tuple(residual)},
                           {"confidence", good ? "good" : "weak"}});
}

// The fit's guard: wrong types, invalid values, missing fields and arithmetic errors end the
// fit with None; any other error reaches the caller.
nb::object fit_tonefit(nb::handle self, nb::handle signature, nb::handle strength, nb::handle max_cut,
                       nb::handle max_boost) {
    try {
        // The arguments are converted inside the try block, so a strength that is not a number
        // also ends in None and not in an error.
        const double s = finite_number(strength);
        const double cut = finite_number(max_cut);
        const double boost = finite_number(max_boost);
        return fit(self, signature, s, cut, boost);
    } catch (nb::python_error& e) {
        // ArithmeticError is the base of OverflowError and ZeroDivisionError, so both are covered
        // by the one test.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError) ||
            e.matches(PyExc_ArithmeticError))
            return nb::none();
        // Errors such as KeyboardInterrupt or MemoryError say nothing about the signature and must
        // not pass for an unusable one.
        throw;
    } catch (const core::ArithmeticFault&) {
        // Faults thrown by the core arrive here as C++ exceptions, before the translator
        // registered at load could turn them into Python errors, so they need a handler of their
        // own.
        return nb::none();
    }
}

void make_state() {
    State& s = pykit::make_state<State>();
    s.type = pykit::interned("type");
    s.freq = pykit::interned("freq");
    s.q = pykit::interned("q");
    s.gain_db = pykit::interned("gain_db");
    s.centers_hz = pykit::interned("centers_hz");
    s.curve_db = pykit::interned("curve_db");
    s.n_blocks = pykit::interned("n_blocks");
    s.spread_db = pykit::interned("spread_db");
    s.peaking = pykit::interned("peaking");
    s.lowshelf = pykit::interned("lowshelf");
    s.highshelf = pykit::interned("highshelf");
    // read_signature compares against this object and not against the module attribute, so
    // rebinding MIN_BLOCKS in Python does not change the fit.
    s.min_blocks = nb::int_(core::kMinBlocks);
    s.default_sr = nb::float_(core::kDefaultSampleRateHz);
}

nb::tuple range(double lo, double hi) {
    return nb::make_tuple(lo, hi);
}

// Most of these attributes only publish the core's values: the fit uses the C++ constants, and
// rebinding the Python names does not reach it. The exceptions are the names fetched through
// module_global: SHELF_SLOPE, MAX_TONEFIT_BANDS and the band constructors.
void add_constants(nb::module_& m) {
    m.attr("DEFAULT_SAMPLE_RATE_HZ") = state().default_sr;
    m.attr("MIN_BLOCKS") = state().min_blocks;
    m.attr("RELIABLE_RANGE_HZ") = range(core::kReliableLowHz, core::kReliableHighHz);
    m.attr("MAX_MISSING_FRACTION") = core::kMaxMissingFraction;
    m.attr("SMOOTHING_BANDS") = core::kSmoothingBands;
    m.attr("LOW_MID_CENTROID_RANGE_HZ") = range(core::kCentroidLowHz, core::kCentroidHighHz);
    m.attr("LOW_MID_CENTER_LIMITS_HZ") = range(core::kCenterLowHz, core::kCenterHighHz);
    m.attr("GAIN_STEP_DB") = core::kGainStepDb;
    m.attr("DEFAULT_STRENGTH") = core::kDefaultStrength;
    m.attr("DEFAULT_MAX_CUT_DB") = core::kDefaultMaxCutDb;
    m.attr("DEFAULT_MAX_BOOST_DB") = core::kDefaultMaxBoostDb;
    m.attr("CONFIDENCE_SPREAD_DB") = core::kConfidenceSpreadDb;
    m.attr("WEAK_STRENGTH_FACTOR") = core::kWeakStrengthFactor;
    m.attr("CORRECTION_THRESHOLD_DB") = core::kCorrectionThresholdDb;
    m.attr("LOW_MID_MEAN_RANGE_HZ") = range(core::kLowMidLowHz, core::kLowMidHighHz);
    m.attr("HIGH_MEAN_RANGE_HZ") = range(core::kHighLowHz, core::kHighHighHz);
    m.attr("DEEP_MEAN_RANGE_HZ") = range(core::kDeepLowHz, core::kDeepHighHz);
    m.attr("DEEP_CUT_THRESHOLD_DB") = core::kDeepCutThresholdDb;
    m.attr("LOW_MID_Q") = core::kLowMidQ;
    m.attr("HIGH_SHELF_FREQ_HZ") = core::kHighShelfFreqHz;
    m.attr("LOW_SHELF_FREQ_HZ") = core::kLowShelfFreqHz;

    // These names must be bound before the two statements below that read the band classes and
    // MAX_EQ_BANDS back from the module.
    pykit::bind_names(m, "vontra_ko.modules.audio.mix.document",
                      {"MAX_EQ_BANDS", "PeakingBand", "LowshelfBand", "HighshelfBand"});
    pykit::bind_names(m, "vontra_ko.modules.audio.mix.filters", {"SHELF_SLOPE"});
    m.attr("MeasuredBand") = nb::module_::import_("typing").attr("Union")[nb::make_tuple(
        m.attr("PeakingBand"), m.attr("LowshelfBand"), m.attr("HighshelfBand"))];
    // The fit never builds more than three bands, and the mix document may allow fewer: a
    // MAX_EQ_BANDS of 2 gives 2, one of 10 gives 3.
    m.attr("MAX_TONEFIT_BANDS") = nb::module_::import_("builtins").attr("min")(3, m.attr("MAX_EQ_BANDS"));
}

// Defines the result type that fit looks up by name and calls with keywords, so a field renamed
// here must be renamed in that call too.
void add_records(nb::module_& m) {
    pykit::Record tonefit(m, "Tonefit",
                          "A corrective EQ fitted from a room signature: its bands, the low-mid and high\n"
                          "excess it measured, the curve left after the bands and the grade of the measurement.");
    tonefit.field("bands", "tuple[MeasuredBand, ...]")
        .field("low_mid_excess_db", "float | None")
        .field("high_excess_db", "float | None")
        .field("residual_db", "tuple[float | None, ...]")
        .field("confidence", "str");
    tonefit.make({.frozen = true});
}

void add_functions(nb::module_& m) {
    // A plain handle takes no reference to the module. The lambdas copy it to reach the module's
    // attributes at call time.
    nb::handle self = m;
    // None is let through the argument check on purpose, so that finite_number refuses it with the
    // same ValueError as any other non-number.
    m.def("_finite_number", [](nb::handle value) { return finite_number(value); }, "value"_a.none(),
          nb::sig("def _finite_number(value: object) -> float"),
          "A measured number as a float: a real number other than a bool, and finite; ValueError\n"
          "otherwise.");
    // The default sr is taken from the state when the function is defined, so the state has to
    // exist by then.
    m.def(
        "band_response_db",
        [self](nb::handle band, nb::handle freqs_hz, nb::handle sr) {
            return band_response_db(self, band, freqs_hz, sr);
        },
        "band"_a.none(), "freqs_hz"_a.none(), "sr"_a.none() = state().default_sr,
        nb::sig("def band_response_db(band: MeasuredBand, freqs_hz: collections.abc.Iterable[float], "
                "sr: float = 48000.0) -> list[float]"),
        "The magnitude response in dB of one EQ band (its cookbook biquad at sample rate sr) at\n"
        "each frequency of freqs_hz, in order.");
    m.def(
        "_read_signature",
        [](nb::handle signature) -> nb::object {
            std::optional<Parsed> p = read_signature(signature);
            if (!p) return nb::none();
            nb::list centers, spread;
            for (double c : p->centers) centers.append(nb::float_(c));
            // This list can be shorter than the other two, because spreads given as None were
            // dropped while reading.
            for (double v : p->spread) spread.append(nb::float_(v));
            return nb::make_tuple(centers, level_list(p->curve), spread);
        },
        "signature"_a.none(),
        nb::sig("def _read_signature(signature: object) -> "
                "tuple[list[float], list[float | None], list[float]] | None"),
        "The centres, levels and present spreads of a usable room signature, or None when it\n"
        "cannot be used for a fit.");
    m.def(
        "_mean", [](nb::handle values) { return optional_float(core::mean(levels(values))); }, "values"_a.none(),
        nb::sig("def _mean(values: collections.abc.Iterable[float | None]) -> float | None"),
        "The exact mean of the values that are not None; None when there is none.");
    m.def(
        "_smooth", [](nb::handle curve) { return level_list(core::smooth(levels(curve))); }, "curve"_a.none(),
        nb::sig("def _smooth(curve: collections.abc.Sequence[float | None]) -> list[float | None]"),
        "Each level replaced by the mean of itself and its measured neighbours; None stays None.");
    m.def(
        "_region_mean",
        [](nb::handle centers, nb::handle curve, nb::handle limits) {
            // The limits come as one pair, the form in which the range constants of this module
            // are exported.
            auto [lo, hi] = pykit::unpack<2>(limits);
            return optional_float(core::region_mean(doubles(centers), levels(curve), pykit::as_double(lo),
                                                    pykit::as_double(hi)));
        },
        "centers"_a.none(), "curve"_a.none(), "limits"_a.none(),
        nb::sig("def _region_mean(centers: collections.abc.Sequence[float], "
                "curve: collections.abc.Sequence[float | None], limits: tuple[float, float]) -> float | None"),
        "The mean of the measured levels whose centre lies within limits (both ends included).");
    m.def(
        "_centroid",
        [](nb::handle centers, nb::handle curve, nb::handle excess) {
            // Two equal levels at 160 and 250 Hz give 200 Hz. When no centre has a level on the
            // side of the excess, the core's fault reaches Python as ZeroDivisionError.
            return core::centroid(doubles(centers), levels(curve), pykit::as_double(excess));
        },
        "centers"_a.none(), "curve"_a.none(), "excess"_a.none(),
        nb::sig("def _centroid(centers: collections.abc.Sequence[float], "
                "curve: collections.abc.Sequence[float | None], excess: float) -> float"),
        "The centre of a low-mid excess: the geometric mean of the 100-400 Hz centres weighted by\n"
        "their level on the side of the excess, clamped to 140-320 Hz.");
    m.def(
        "_correction_gain",
        [](nb::handle excess, nb::handle strength, nb::handle max_cut_db, nb::handle max_boost_db) {
            // At full strength an excess of 1.25 is 2.5 steps and goes to the even 2, a gain of
            // -1.0, while 1.75 is 3.5 steps and goes to 4, a gain of -2.0. A boost limit of 4.9
            // counts as 4.5.
            return core::correction_gain(pykit::as_double(excess), pykit::as_double(strength),
                                         pykit::as_double(max_cut_db), pykit::as_double(max_boost_db));
        },
        "excess"_a.none(), "strength"_a.none(), "max_cut_db"_a.none(), "max_boost_db"_a.none(),
        nb::sig("def _correction_gain(excess: float, strength: float, max_cut_db: float, "
                "max_boost_db: float) -> float"),
        "The gain of one correction band against excess, in whole 0.5 dB steps within the cut and\n"
        "boost limits.");
    // The defaults are read from the module's attributes once, at definition; assigning
    // DEFAULT_STRENGTH later does not change them.
    m.def(
        "fit_tonefit",
        [self](nb::handle signature, nb::handle strength, nb::handle max_cut_db, nb::handle max_boost_db) {
            return fit_tonefit(self, signature, strength, max_cut_db, max_boost_db);
        },
        "signature"_a.none(), nb::kw_only(), "strength"_a.none() = m.attr("DEFAULT_STRENGTH"),
        "max_cut_db"_a.none() = m.attr("DEFAULT_MAX_CUT_DB"), "max_boost_db"_a.none() = m.attr("DEFAULT_MAX_BOOST_DB"),
        nb::sig("def fit_tonefit(signature: object, *, strength: float = 0.7, max_cut_db: float = 6.0, "
                "max_boost_db: float = 4.0) -> Tonefit | None"),
        "Fits a corrective EQ of at most three bands to a room signature, graded \"good\" or\n"
        "\"weak\"; None when the signature or the arguments cannot give a fit.");
}

}  // namespace

NB_MODULE(tonefit, m) {
    m.doc() =
        "Corrective EQ fitted from a room signature: band magnitude responses, the reading of\n"
        "the signature, the statistics of its level curve and the fit of at most three bands.";
    // Lets the exported helpers throw core faults freely. Only ArithmeticFault is caught; any
    // other exception leaves the handler again and passes to the next translator.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const core::ArithmeticFault& f) {
            raise_fault(f.fault);
        }
    });
    // The order of these calls matters: the constants take two values from the state, and the
    // functions take their defaults from both the state and the constants.
    make_state();
    add_constants(m);
    add_records(m);
    add_functions(m);
}
