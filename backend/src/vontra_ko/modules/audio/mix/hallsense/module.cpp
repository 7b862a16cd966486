// vontra_ko.modules.audio.mix.hallsense: how the room colours the sound between the board
// feed and a room microphone.
//
// The Python face of the room probe: argument checks in their stated order, the two records
// and the room features mapping. The numbers come from hallsense_core, run with the GIL
// released. Nothing here keeps state between calls or logs.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/npstats.h"
#include "pykit/pyfloat.h"
#include "pykit/records.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Python objects built once while the module loads and read by later calls through state(). The
// module body fills centers and numpy_integer, add_records fills the two record types, and both
// must have run before a signature or transfer record can be built.
struct State {
    nb::object centers;  // THIRD_OCTAVE_CENTERS_HZ, handed out as the very object
    nb::object spectral_signature_type;
    nb::object transfer_estimate_type;
    // numpy.integer, held here so that segment_length can accept NumPy integers beside Python ints
    // without importing numpy on each call.
    nb::object numpy_integer;
};
const State& state() {
    return pykit::state<State>();
}

constexpr const char* kFloatArray = "numpy.typing.NDArray[numpy.float64]";

// Needs the GIL, since it sets a Python error, so checks made in a released scope hand back a bool
// and raise after the scope ends. Callers rely on it not returning: the code after a check takes
// the check as passed.
[[noreturn]] void value_error(const char* message) {
    pykit::raise(PyExc_ValueError, message);
}

// float(x), with Python's errors.
double to_float(nb::handle x) {
    const double v = PyFloat_AsDouble(x.ptr());
    // -1.0 is both the error mark and a valid result, so the error flag decides: float(-1) passes
    // through, while a failed conversion is rethrown with Python's own exception.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// numpy.asarray(x, dtype=float64), read in place.
struct Samples {
    nb::object array;
    pykit::ArrayView<double> view;
    std::size_t ndim() const { return view.ndim(); }
    // One flat span over the whole array whatever its dimensions: a 3 x 21 matrix gives 63 values.
    // Code that depends on a shape has to check ndim first. The span does not own the data, so the
    // array must outlive it.
    std::span<const double> values() const { return {view.data(), view.size()}; }
};
Samples samples(nb::handle obj) {
    nb::object arr = pykit::asarray(obj, "float64");
    auto view = nb::cast<pykit::ArrayView<double>>(arr);
    return {std::move(arr), std::move(view)};
}

bool all_finite(std::span<const double> x) {
    // The scan reads plain doubles and touches no Python object, which is what allows it to run
    // without the GIL. It stops at the first NaN or infinity, and an empty input counts as finite.
    nb::gil_scoped_release release;
    for (double v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

// ---- the input pair ---------------------------------------------------------------------------

double checked_rate(nb::handle sr) {
    const double rate = to_float(sr);
    // The finite test is needed beside the sign test, because NaN <= 0 is false and NaN would
    // otherwise pass as a rate.
    if (!std::isfinite(rate) || rate <= 0) value_error("La frequenza di campionamento deve essere positiva");
    return rate;
}

// The two recordings as float64 arrays cut to their common length (views of the converted
// inputs), after the checks of the pair in their order.
struct Pair {
    // These keep alive the memory that r and m point into, so the spans may be used only while the
    // Pair exists.
    nb::object ref, mic;
    std::span<const double> r, m;
    double sr = 0;
};
Pair audio_pair(nb::handle ref, nb::handle mic, nb::handle sr, nb::handle min_samples) {
    Pair p;
    // The rate is checked before the recordings are even converted, so with several bad arguments
    // the rate's error is the one raised. The shape test must also precede the sample scan and the
    // length test, as callers see the first failure.
    p.sr = checked_rate(sr);
    Samples a = samples(ref), b = samples(mic);
    if (a.ndim() != 1 || b.ndim() != 1) value_error("Sono richiesti due array mono");
    if (!all_finite(a.values()) || !all_finite(b.values()))
        value_error("Gli array devono contenere solo campioni finiti");
    // The longer recording loses its tail: 48000 and 47000 samples are both cut to 47000, with
    // sample 0 of the two kept aligned.
    const std::size_t n = std::min(a.values().size(), b.values().size());
    // Compared as Python objects because min_samples can come straight from Python through
    // _audio_pair; it is not squeezed into a C++ integer first. A minimum of 0 lets an empty pair
    // through.
    if (pykit::compare(nb::int_(n), min_samples, Py_LT)) {
        const std::string message =
            "Servono almeno " + nb::cast<std::string>(nb::str(min_samples)) + " campioni comuni";
        value_error(message.c_str());
    }
    const nb::slice head{nb::none(), nb::int_(n), nb::none()};
    // A slice [:n] is a NumPy view that holds on to its base array. That keeps the buffers alive
    // once a and b go out of scope here, so the spans set below stay valid in the returned Pair.
    p.ref = a.array[head];
    p.mic = b.array[head];
    p.r = a.values().first(n);
    p.m = b.values().first(n);
    return p;
}

nb::object to_array(std::vector<double>&& v) {
    return pykit::to_numpy(std::move(v));
}

// A finite double as a Python float, anything else as None.
nb::object float_or_none(double v) {
    return std::isfinite(v) ? nb::object(nb::float_(v)) : nb::none();
}
// An absent value and a present but non-finite one both become None, so Python callers have a
// single case to test for.
nb::object float_or_none(const std::optional<double>& v) {
    return v ? float_or_none(*v) : nb::none();
}

// Bands keep their places: a NaN becomes None instead of being dropped, so entry i still belongs
// to centre i. signature_band_mean depends on this when it walks the two tuples in step.
nb::object curve_tuple(const hallsense::Curve& c) {
    nb::list items;
    for (double v : c) items.append(float_or_none(v));
    return nb::tuple(items);
}

// ---- signature --------------------------------------------------------------------------------

nb::object block_band_energies(nb::handle audio, nb::handle block_size, nb::handle sr) {
    Samples a = samples(audio);
    // Index conversion takes ints and objects with __index__ and raises TypeError for a float such
    // as 4096.0. The zero and sign tests then work on the Python int, before the cast to an
    // unsigned size that could not hold a negative.
    nb::object size_obj = pykit::checked(PyNumber_Index(block_size.ptr()));
    // Zero is told apart from negative sizes: it raises the error that Python's own integer
    // division by zero gives, while a negative size is a ValueError.
    if (pykit::compare(size_obj, nb::int_(0), Py_EQ))
        pykit::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (pykit::compare(size_obj, nb::int_(0), Py_LT)) value_error("block_size deve essere positivo");
    const double rate = to_float(sr);
    const std::size_t size = nb::cast<std::size_t>(size_obj);
    hallsense::BlockEnergies e;
    {
        // Inside this scope only spans and C++ values may be used. The result is declared outside
        // it so that the arrays can be built after the GIL is held again.
        nb::gil_scoped_release release;
        e = hallsense::block_band_energies(a.values(), size, rate);
    }
    // Moving the energies out leaves e.blocks intact, so it can still give the shape. Audio
    // shorter than one block has 0 blocks and yields an empty 0 x 21 matrix, not an error.
    nb::object energies = to_array(std::move(e.energies)).attr("reshape")(e.blocks, hallsense::kBands);
    return nb::make_tuple(energies, to_array(std::move(e.totals)));
}

nb::object signature_curve(nb::handle ref_energy, nb::handle mic_energy) {
    Samples r = samples(ref_energy), m = samples(mic_energy);
    auto rows_of = [](const Samples& s) -> std::optional<std::size_t> {
        // ndim is tested first because shape(1) exists only for an array of two or more
        // dimensions.
        if (s.ndim() != 2 || s.view.shape(1) != hallsense::kBands) return std::nullopt;
        return s.view.shape(0);
    };
    const auto rows = rows_of(r);
    // One comparison covers two failures: once rows holds a count, a badly shaped mic matrix gives
    // an empty optional, which differs from it just as another row count does.
    if (!rows || rows != rows_of(m))
        value_error("Servono due matrici di energie con le stesse righe e 21 bande");
    // The core averages over a list of chosen rows; here the list is 0, 1, 2 and so on, so that
    // every row takes part.
    std::vector<std::size_t> all(*rows);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const hallsense::Curve c = hallsense::signature_curve(r.values(), m.values(), all);
    return to_array(std::vector<double>(c.begin(), c.end()));
}

nb::object make_signature(const hallsense::Signature& s) {
    // Arguments go by position and must stay in the order in which add_records declares the
    // fields: centres, curve, spread, n_blocks, n_total.
    return state().spectral_signature_type(state().centers, curve_tuple(s.curve), curve_tuple(s.spread),
                                           nb::int_(s.n_blocks), nb::int_(s.n_total));
}

// The signature of a validated pair, after its own argument checks.
nb::object signature_of(const Pair& p, nb::handle block_sec, nb::handle loud_percentile) {
    const double seconds = to_float(block_sec);
    if (!std::isfinite(seconds) || seconds <= 0) value_error("La durata del blocco deve essere positiva");
    const double percentile = to_float(loud_percentile);
    if (!std::isfinite(percentile) || percentile < 0 || percentile > 100)
        value_error("Il percentile deve essere fra 0 e 100");
    const double product = seconds * p.sr;
    // Two finite factors can still overflow, as 1e300 s at 48000 Hz does. This must be caught
    // before rounding and casting, and it raises what Python's int() raises for infinity.
    if (std::isinf(product)) pykit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    const double rounded = pykit::round_half_even(product);
    // The limit applies to the rounded length: 0.00003 s at 48000 Hz is 1.44 samples, rounds to 1
    // and is refused.
    if (rounded < 2) value_error("Servono almeno due campioni per blocco");
    hallsense::Signature s;
    // Compared as doubles, so a huge length takes this branch and the cast below sees only values
    // up to the pair's length. A 48000-sample block against a 20000-sample pair ends here, as does
    // an empty pair.
    if (rounded > static_cast<double>(p.r.size())) {
        // A default-made Signature has its counts at 0 but leaves both curves uninitialised, so
        // they must be filled. The NaNs reach Python as None.
        s.curve.fill(NAN);
        s.spread.fill(NAN);
    } else {
        nb::gil_scoped_release release;
        s = hallsense::spectral_signature(p.r, p.m, static_cast<std::size_t>(rounded), p.sr, percentile);
    }
    return make_signature(s);
}

// ---- transfer ---------------------------------------------------------------------------------

nb::object make_transfer(hallsense::Transfer&& t) {
    // Passed by position, so the order has to match the fields in add_records: frequencies,
    // magnitude, coherence.
    return state().transfer_estimate_type(to_array(std::move(t.freqs_hz)), to_array(std::move(t.mag_db)),
                                          to_array(std::move(t.coherence)));
}

hallsense::Transfer transfer_of(const Pair& p, std::size_t segment_length) {
    nb::gil_scoped_release release;
    return hallsense::estimate_transfer(p.r, p.m, p.sr, segment_length);
}

// Gives the Welch segment length for a pair, between 8 and n for the pairs of at least 32 samples
// that estimate_transfer admits. Without nperseg, 40000 samples at 48000 Hz give min(24000, 10000)
// = 10000.
std::size_t segment_length(const Pair& p, nb::handle nperseg) {
    const std::size_t n = p.r.size();
    if (nperseg.is_none()) return std::min(hallsense::default_segment_length(p.sr, n), n);
    const bool integer =
        PyLong_Check(nperseg.ptr()) || PyObject_IsInstance(nperseg.ptr(), state().numpy_integer.ptr()) == 1;
    // An instance check that raises returns -1, which the test above reads as "not an integer".
    // The pending error has to be passed on here, before the ValueError below could replace it.
    if (PyErr_Occurred()) throw nb::python_error();
    if (!integer) value_error("nperseg deve essere un intero di almeno 8 campioni");
    nb::object value = pykit::checked(PyNumber_Index(nperseg.ptr()));
    // Python's bool is a subclass of int and gets past the type test, but True and False count as
    // 1 and 0 and are refused here.
    if (pykit::compare(value, nb::int_(8), Py_LT))
        value_error("nperseg deve essere un intero di almeno 8 campioni");
    // A value of n or more is cut to n while still a Python int, so even one too large for size_t
    // does not reach the cast.
    if (pykit::compare(value, nb::int_(n), Py_GE)) return n;
    return nb::cast<std::size_t>(value);
}

// ---- smoothing --------------------------------------------------------------------------------

nb::object smooth(nb::handle freqs_hz, nb::handle values, nb::handle fraction) {
    Samples f = samples(freqs_hz), v = samples(values);
    // The order matters: shape(0) is read only once both arrays are known to have one dimension.
    // The grid test below reuses the flag, so an unsorted grid and a length mismatch raise the
    // same message.
    bool same_shape = f.ndim() == 1 && v.ndim() == 1 && f.view.shape(0) == v.view.shape(0);
    if (same_shape) {
        nb::gil_scoped_release release;
        same_shape = hallsense::rising_grid(f.values());
    }
    if (!same_shape) value_error("Frequenze ordinate e valori devono avere la stessa forma mono");
    // A larger fraction narrows the window: 3 reaches a factor of 2^(1/6) to each side, about 891
    // to 1122 Hz around 1000 Hz.
    const double octaves = to_float(fraction);
    if (!std::isfinite(octaves) || octaves <= 0) value_error("La frazione d'ottava deve essere positiva");
    std::vector<double> out;
    {
        nb::gil_scoped_release release;
        out = hallsense::smooth_fractional_octave(f.values(), v.values(), octaves);
    }
    return to_array(std::move(out));
}

// ---- room features ----------------------------------------------------------------------------

// A transfer record's arrays, read back by name (any object with these fields serves).
hallsense::Transfer read_transfer(nb::handle transfer) {
    auto field = [&](const char* name) {
        Samples s = samples(transfer.attr(name));
        if (s.ndim() != 1) value_error("Il transfer deve avere campi mono");
        // Copied, because the converted array may be freed when s goes out of scope, while the
        // Transfer has to own its data.
        return std::vector<double>(s.values().begin(), s.values().end());
    };
    hallsense::Transfer t;
    t.freqs_hz = field("freqs_hz");
    t.mag_db = field("mag_db");
    t.coherence = field("coherence");
    // The core walks the three vectors by a shared bin index, so unequal lengths must be stopped
    // here, before a Transfer leaves this function.
    if (t.mag_db.size() != t.freqs_hz.size() || t.coherence.size() != t.freqs_hz.size())
        value_error("Il transfer deve avere un valore per banda di frequenza in ogni campo");
    return t;
}

nb::object band_mean(nb::handle transfer, nb::handle lo, nb::handle hi, nb::handle values) {
    const hallsense::Transfer t = read_transfer(transfer);
    const double low = to_float(lo), high = to_float(hi);
    Samples v = samples(values);
    // The values are matched to the transfer's bins by position, so there must be exactly one per
    // frequency.
    if (v.ndim() != 1 || v.values().size() != t.freqs_hz.size())
        value_error("I valori devono avere un valore per banda di frequenza");
    return float_or_none(hallsense::band_mean(t, v.values(), low, high));
}

// Averages the dB levels themselves, not their powers, over the centres within the limits. Both
// limits count: 125 to 315 Hz takes the centres 125, 160, 200, 250 and 315.
nb::object signature_band_mean(nb::handle signature, nb::handle lo, nb::handle hi) {
    const double low = to_float(lo), high = to_float(hi);
    nb::object centers = signature.attr("centers_hz"), curve = signature.attr("curve_db");
    nb::iterator c = nb::iter(centers), v = nb::iter(curve);
    double total = 0;
    std::size_t count = 0;
    // Both sequences advance together and the walk ends with the shorter one. The two handles are
    // borrowed from the iterators, so they must be used before the increments at the foot of the
    // loop.
    while (c != nb::iterator::sentinel() && v != nb::iterator::sentinel()) {
        nb::handle centre = *c, value = *v;
        const double f = to_float(centre);
        if (low <= f && f <= high && !value.is_none()) {
            total += to_float(value);
            ++count;
        }
        ++c;
        ++v;
    }
    // With no measured centre in range the mean would be 0 / 0; None is returned instead.
    if (count == 0) return nb::none();
    return nb::float_(total / static_cast<double>(count));
}

// The transfer must be the estimate of this same pair, since its coherence gates the result. Only
// the time is passed on: the gate that refused a decay is dropped, and Python sees None.
nb::object decay_of(const Pair& p, const hallsense::Transfer& t) {
    std::optional<double> seconds;
    {
        nb::gil_scoped_release release;
        seconds = hallsense::estimate_decay(p.r, p.m, p.sr, t).seconds;
    }
    return seconds ? nb::object(nb::float_(*seconds)) : nb::none();
}

// Measures the pair once and derives the features from two sources: one Welch transfer, used for
// the levels, the coherence and the decay gate, and one signature for the last three entries.
nb::object room_features(nb::handle ref, nb::handle mic, nb::handle sr) {
    // The decay estimate needs at least 32 samples, and with them a quarter of the pair is at
    // least 8, so the default segment length used next fits inside the pair.
    const Pair p = audio_pair(ref, mic, sr, nb::int_(32));
    const hallsense::Transfer t = transfer_of(p, hallsense::default_segment_length(p.sr, p.r.size()));
    // The mid-band level is the reference for the two tilts below; when it is unreliable,
    // low_buildup_db and hf_tilt_db are None as well.
    const auto level = hallsense::band_mean(t, t.mag_db, 500, 2000);
    const auto low = hallsense::band_mean(t, t.mag_db, 100, 300);
    const auto high = hallsense::band_mean(t, t.mag_db, 4000, 10000);
    // Blocks of 1 s at the 50th percentile, the same as spectral_signature's defaults. A pair
    // shorter than one block gets the empty signature, so the three features read from it are None
    // while those from the transfer may still have values.
    nb::object signature = signature_of(p, nb::float_(1.0), nb::float_(50.0));
    std::vector<double> spread;
    for (nb::handle v : signature.attr("spread_db"))
        if (!v.is_none()) spread.push_back(to_float(v));

    nb::dict out;
    // A difference in dB is a ratio of levels, so the overall microphone gain cancels out: a low
    // band at -3 dB against a mid band at -9 dB gives +6.
    out["low_buildup_db"] = low && level ? nb::object(nb::float_(*low - *level)) : nb::none();
    out["hf_tilt_db"] = high && level ? nb::object(nb::float_(*high - *level)) : nb::none();
    // The decay's coherence gate reads the same whole-pair estimate computed above.
    out["decay_sec"] = decay_of(p, t);
    out["coherence_mean"] = float_or_none(hallsense::band_mean(t, t.coherence, 500, 2000));
    out["level_db"] = level ? nb::object(nb::float_(*level)) : nb::none();
    out["low_mid_bump_db"] = signature_band_mean(signature, nb::float_(125.0), nb::float_(315.0));
    out["hf_rolloff_db"] = signature_band_mean(signature, nb::float_(2500.0), nb::float_(6300.0));
    // Unmeasured bands were left out above, so the list can be empty; that case is caught before a
    // median is asked for.
    out["signature_spread_db"] =
        spread.empty() ? nb::none()
                       : nb::object(nb::float_(pykit::np_median(std::span<const double>(spread))));
    return out;
}

void add_records(nb::module_& m) {
    pykit::Record signature(
        m, "SpectralSignature",
        "The room signature, with the kept and whole block counts.\n\n"
        "Per third-octave centre, the microphone's level against the board feed over the loud\n"
        "blocks (0 dB on average from 500 Hz to 2 kHz) and its spread between the thirds of\n"
        "those blocks, None where unmeasured.");
    // The field order is also the order of the constructor's arguments; make_signature fills them
    // by position, so the two must change together.
    signature.field("centers_hz", "tuple[float, ...]")
        .field("curve_db", "tuple[float | None, ...]")
        .field("spread_db", "tuple[float | None, ...]")
        .field("n_blocks", "int")
        .field("n_total", "int");
    pykit::Record transfer(m, "TransferEstimate",
                           "The transfer from board feed to room microphone per frequency bin.\n\n"
                           "The bin frequencies, the magnitude in dB (NaN without feed power) and the\n"
                           "magnitude-squared coherence.");
    transfer.field("freqs_hz", kFloatArray).field("mag_db", kFloatArray).field("coherence", kFloatArray);
    State& s = pykit::state<State>();
    s.spectral_signature_type = signature.make({.frozen = true});
    s.transfer_estimate_type = transfer.make({.frozen = true});
}

}  // namespace

NB_MODULE(hallsense, m) {
    m.doc() =
        "Room measurement between the board feed and a room microphone.\n\n"
        "Third-octave spectral signature over the loud blocks, the transfer estimate with its\n"
        "coherence, fractional-octave smoothing, the decay time and the room features\n"
        "mapping.";
    // The state must exist before add_records runs, because that function fetches it to store the
    // two record types.
    State& s = pykit::make_state<State>();
    nb::list centers;
    for (double c : hallsense::kCentersHz) centers.append(nb::float_(c));
    s.centers = nb::tuple(centers);
    s.numpy_integer = nb::module_::import_("numpy").attr("integer");
    // The module attribute and the centers_hz of the signatures made here are the same tuple
    // object; being a tuple, it cannot be altered through either.
    m.attr("THIRD_OCTAVE_CENTERS_HZ") = s.centers;
    // This and the next three are copies for callers to read. Rebinding them in Python does not
    // change the compile-time constants that the C++ code uses.
    m.attr("COHERENCE_THRESHOLD") = hallsense::kCoherenceThreshold;
    m.attr("DECONV_REGULARIZATION") = hallsense::kDeconvRegularization;
    m.attr("MIN_RELIABLE_BINS") = nb::int_(hallsense::kMinReliableBins);
    m.attr("MIN_RELIABLE_BAND_FRACTION") = hallsense::kMinReliableBandFraction;
    add_records(m);

    // The arrays handed back are views, so for inputs that are already float64 arrays they share
    // the caller's memory. none() on the arguments lets None reach the checks above, which then
    // raise their own errors.
    m.def(
        "_audio_pair",
        [](nb::handle ref, nb::handle mic, nb::handle sr, nb::handle min_samples) {
            const Pair p = audio_pair(ref, mic, sr, min_samples);
            return nb::make_tuple(p.ref, p.mic);
        },
        "ref"_a.none(), "mic"_a.none(), "sr"_a.none(), nb::kw_only(), "min_samples"_a.none() = 32,
        nb::sig("def _audio_pair(ref: numpy.typing.ArrayLike, mic: numpy.typing.ArrayLike, sr: float, *, "
                "min_samples: int = 32) -> tuple[numpy.typing.NDArray[numpy.float64], "
                "numpy.typing.NDArray[numpy.float64]]"),
        "The two recordings as float64 arrays cut to their common length.\n\n"
        "Checks the rate, the shapes, the samples and the common length, in that order.");
    m.def("_block_band_energies", &block_band_energies, "audio"_a.none(), "block_size"_a.none(),
          "sr"_a.none(),
          nb::sig("def _block_band_energies(audio: numpy.typing.NDArray[numpy.float64], block_size: int, sr: "
                  "float) "
                  "-> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
          "Per whole block, the power of the Hann-windowed spectrum in each third-octave band and in all "
          "bins.\n\n"
          "Returns (energies, totals): blocks x 21 band powers and one total per block.");
    m.def("_signature_curve", &signature_curve, "ref_energy"_a.none(), "mic_energy"_a.none(),
          nb::sig("def _signature_curve(ref_energy: numpy.typing.NDArray[numpy.float64], "
                  "mic_energy: numpy.typing.NDArray[numpy.float64]) -> numpy.typing.NDArray[numpy.float64]"),
          "The microphone's level against the feed per band over all rows, in dB.\n\n"
          "Normalised to its mean from 500 Hz to 2 kHz; NaN where undefined.");
    // A minimum of 0 samples means that a short or empty pair is not an error here: it goes on to
    // signature_of, which answers with the empty signature.
    m.def(
        "spectral_signature",
        [](nb::handle ref, nb::handle mic, nb::handle sr, nb::handle block_sec, nb::handle loud_percentile) {
            const Pair p = audio_pair(ref, mic, sr, nb::int_(0));
            return signature_of(p, block_sec, loud_percentile);
        },
        "ref"_a.none(), "mic"_a.none(), "sr"_a.none(), nb::kw_only(), "block_sec"_a.none() = 1.0,
        "loud_percentile"_a.none() = 50.0,
        nb::sig(
            "def spectral_signature(ref: numpy.typing.ArrayLike, mic: numpy.typing.ArrayLike, sr: float, *, "
            "block_sec: float = 1.0, loud_percentile: float = 50.0) -> SpectralSignature"),
        "The room signature of the microphone against the board feed over the blocks where the feed is "
        "loud.\n\n"
        "Short, silent or unmeasurable material gives the empty signature.");
    m.def(
        "estimate_transfer",
        [](nb::handle ref, nb::handle mic, nb::handle sr, nb::handle nperseg) {
            const Pair p = audio_pair(ref, mic, sr, nb::int_(32));
            return make_transfer(transfer_of(p, segment_length(p, nperseg)));
        },
        "ref"_a.none(), "mic"_a.none(), "sr"_a.none(), nb::kw_only(), "nperseg"_a.none() = nb::none(),
        nb::sig(
            "def estimate_transfer(ref: numpy.typing.ArrayLike, mic: numpy.typing.ArrayLike, sr: float, *, "
            "nperseg: int | None = None) -> TransferEstimate"),
        "The transfer magnitude from feed to microphone and their coherence, by Welch averaging.\n\n"
        "Hann-windowed segments of nperseg samples (default half a second, at most a quarter\n"
        "of the pair) overlapping by half.");
    m.def(
        "smooth_fractional_octave", &smooth, "freqs_hz"_a.none(), "values"_a.none(), "fraction"_a.none() = 3,
        nb::sig(
            "def smooth_fractional_octave(freqs_hz: numpy.typing.ArrayLike, values: numpy.typing.ArrayLike, "
            "fraction: float = 3) -> numpy.typing.NDArray[numpy.float64]"),
        "A dB curve smoothed over 1/fraction of an octave around each bin, averaged as power.\n\n"
        "NaN and +inf levels count as missing; a band without a valid level gives NaN.");
    // Takes the same steps as the decay_sec entry of room_features, with the same minimum and
    // default segment length, so both give the same time for the same pair.
    m.def(
        "estimate_decay_sec",
        [](nb::handle ref, nb::handle mic, nb::handle sr) {
            const Pair p = audio_pair(ref, mic, sr, nb::int_(32));
            const hallsense::Transfer t = transfer_of(p, hallsense::default_segment_length(p.sr, p.r.size()));
            return decay_of(p, t);
        },
        "ref"_a.none(), "mic"_a.none(), "sr"_a.none(),
        nb::sig("def estimate_decay_sec(ref: numpy.typing.ArrayLike, mic: numpy.typing.ArrayLike, sr: float) "
                "-> float | None"),
        "The room's decay time for a 60 dB fall from the deconvolved impulse response, or None.\n\n"
        "None when the measurement cannot be trusted: incoherent signals, too much noise, a\n"
        "response that does not die away, too short or too crooked a decay.");
    m.def(
        "room_features", &room_features, "ref"_a.none(), "mic"_a.none(), "sr"_a.none(),
        nb::sig(
            "def room_features(ref: numpy.typing.ArrayLike, mic: numpy.typing.ArrayLike, sr: float) -> dict"),
        "Eight named room features, each a float or None when unreliable.\n\n"
        "Band levels of the transfer, the decay time, the mid-band coherence and the\n"
        "signature's low-mid bump, high roll-off and median spread.");
    m.def("_band_mean", &band_mean, "transfer"_a.none(), "lo"_a.none(), "hi"_a.none(), "values"_a.none(),
          nb::sig("def _band_mean(transfer: TransferEstimate, lo: float, hi: float, "
                  "values: numpy.typing.ArrayLike) -> float | None"),
          "The mean of values over the reliable bins of [lo, hi] Hz, or None.\n\n"
          "A bin is reliable with a coherence above 0.5 and a finite magnitude; at least 3 bins and half the "
          "band "
          "must be.");
    m.def("_signature_band_mean", &signature_band_mean, "signature"_a.none(), "lo"_a.none(), "hi"_a.none(),
          nb::sig(
              "def _signature_band_mean(signature: SpectralSignature, lo: float, hi: float) -> float | None"),
          "The mean of the signature's measured levels at the centres within [lo, hi] Hz, or None.");
}
