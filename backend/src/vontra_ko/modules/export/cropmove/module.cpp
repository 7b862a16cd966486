// vontra_ko.modules.export.cropmove: the physical motion of a reframed camera picture.
//
// A reframe request for one clip becomes, for the start and the end of its zoom, the affine map
// that carries the stored camera picture (before the quarter turn it carries) onto the editing
// sequence in pixels, with the picture centre's position and the pixel scale, plus the total
// clockwise rotation. The request is solved and mapped by reframe's `solve` and
// `frame_to_source`, bound at load and read from this module's dict at call time; the pixel
// arithmetic is the Python-free cropmove_core; this file checks the arguments with Python's
// type rules and builds the records.
#include <nanobind/nanobind.h>

#include <array>
#include <cmath>

#include "motion.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Record classes and attribute names shared by the calls below. NB_MODULE creates it and fills the
// names, then add_records stores the two classes; endpoint and physical_cropmove only read it
// afterwards.
struct State {
    nb::object endpoint_cls, cropmove_cls;
    nb::object raw_to_sequence, scale_px_per_px, image_center_px;  // interned field names
    nb::object start, end, rotation_cw, source_anchor_px;
    // Attribute names read from the solved request: endpoint takes x, y and scale at both ends,
    // while physical_cropmove takes rotation once, since the turn does not change with the zoom.
    nb::object x, y, scale, rotation;
};

State& state() {
    return pykit::state<State>();
}

// Raises ValueError with str(name) followed by the text, so "raw_size" and kSizeText give
// "raw_size must contain two positive integer pixel dimensions". It does not return, which lets
// the checks below carry on without an else branch.
[[noreturn]] void refuse(nb::handle name, const char* text) {
    nb::object message = pykit::checked(PyUnicode_FromFormat("%S%s", name.ptr(), text));
    pykit::raise(pykit::new_error(PyExc_ValueError, message));
}

constexpr const char* kSizeText = " must contain two positive integer pixel dimensions";
constexpr const char* kPositiveText = " must be finite and positive";
constexpr const char* kQuarterText = " must be an integer clockwise quarter turn";

// The exact type test keeps out True, which is an int subclass. An int too large for long long
// sets overflow to 1 and still counts as positive, so 2**70 passes; a hugely negative one sets -1
// and fails.
bool positive_int(nb::handle v) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow > 0 || (overflow == 0 && x > 0);
}

// A tuple or list of exactly two ints (of type int exactly) above 0, as a new pair of the same
// objects.
nb::tuple size_pair(nb::handle value, nb::handle name) {
    if (!PyTuple_Check(value.ptr()) && !PyList_Check(value.ptr())) refuse(name, kSizeText);
    // A tuple or list subclass may define its own length, so the call can fail with a Python
    // error, which is passed on before n is compared with 2.
    const Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0) throw nb::python_error();
    if (n != 2) refuse(name, kSizeText);
    nb::object w = pykit::checked(PySequence_GetItem(value.ptr(), 0));
    nb::object h = pykit::checked(PySequence_GetItem(value.ptr(), 1));
    if (!positive_int(w) || !positive_int(h)) refuse(name, kSizeText);
    // The fresh tuple cuts the result off from a caller's list: changing that list later cannot
    // alter the checked sizes.
    return nb::make_tuple(w, h);
}

// An int or float (booleans refused), finite and above 0, as a float; an int beyond float
// range is refused too, without the conversion's error as its context.
double positive(nb::handle value, nb::handle name) {
    // bool is tested first because PyLong_Check accepts True and False as ints.
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
        refuse(name, kPositiveText);
    double v = 0.0;
    try {
        v = pykit::as_double(value);
    } catch (nb::python_error& e) {
        // An int such as 10**400 has no float value and ends as the ordinary ValueError naming the
        // argument; an error of another type goes on unchanged.
        if (!e.matches(PyExc_OverflowError)) throw;
        nb::object message = pykit::checked(PyUnicode_FromFormat("%S%s", name.ptr(), kPositiveText));
        pykit::raise_from_none(pykit::new_error(PyExc_ValueError, message), e);
    }
    // Written as a negated conjunction so that nan, which fails the comparison with 0, is refused
    // along with infinities, zero and negative numbers.
    if (!(std::isfinite(v) && v > 0)) refuse(name, kPositiveText);
    return v;
}

// An int (of type int exactly) that is a multiple of 90, as value % 360.
long quarter(nb::handle value, nb::handle name) {
    // The remainders are taken on Python ints, so the size of the value does not matter and the
    // result takes the divisor's sign: -90 leaves 0 for 90 and 270 for 360, and 450 becomes 90.
    // Both remainders are below 360 and fit a long.
    if (!PyLong_CheckExact(value.ptr())) refuse(name, kQuarterText);
    nb::object ninety = nb::int_(90), full = nb::int_(360);
    nb::object rest = pykit::checked(PyNumber_Remainder(value.ptr(), ninety.ptr()));
    if (PyLong_AsLong(rest.ptr()) != 0) refuse(name, kQuarterText);
    return PyLong_AsLong(pykit::checked(PyNumber_Remainder(value.ptr(), full.ptr())).ptr());
}

double attr_number(nb::handle obj, const nb::object& name) {
    return pykit::as_double(pykit::checked(PyObject_GetAttr(obj.ptr(), name.ptr())));
}

// Stored picture width and height, then sequence width and height, as floats. The picture sizes
// are those before the quarter turn; swapping them here would apply the turn twice, since the
// core's matrix already accounts for it.
struct Pixels {
    double rw, rh, sw, sh;
};

// One end of the motion: frame_to_source (the module's name, at call time) gives the linear
// part of the framing's map at zoom z; the core turns it into pixels.
nb::object endpoint(nb::handle self, nb::handle solved, nb::handle aspect, nb::handle frame_aspect,
                    const Pixels& px, nb::handle theta, double cover_scale, double zoom) {
    const State& st = state();
    // A zoom below 1 counts as 1, so 0.5 and 1.0 give the same placement. The comparison also
    // sends nan, which can arrive through _endpoint, to 1.
    const double z = zoom > 1.0 ? zoom : 1.0;
    nb::object m = pykit::module_global(self, "frame_to_source")(solved, aspect, frame_aspect, z);
    const auto items = pykit::unpack<6>(m);
    cropmove::EndpointInput in;
    // Items 2 and 5 of the map, its translation, are left out: the core works out the position
    // from the solved x and y and the zoom, and needs just the linear part here.
    in.linear = {pykit::as_double(items[0]), pykit::as_double(items[1]), pykit::as_double(items[3]),
                 pykit::as_double(items[4])};
    const std::array<double, 4>* turn = nullptr;
    if (PyLong_Check(theta.ptr()) || PyFloat_Check(theta.ptr())) {
        const double t = pykit::as_double(theta);
        // Whole floats such as 90.0 are accepted as well as ints. The bound of 270 is tested
        // before the cast so that a huge or infinite value does not reach the conversion to long;
        // -90 passes it but quarter_turn then returns nullptr.
        if (t == std::trunc(t) && std::fabs(t) <= 270) turn = cropmove::quarter_turn(static_cast<long>(t));
    }
    // False equals 0 and would find the identity turn, so booleans are refused separately. The
    // KeyError carries theta itself, and it is raised before turn is dereferenced and before the
    // solved fields are read.
    if (!turn || PyBool_Check(theta.ptr())) pykit::raise(pykit::new_error(PyExc_KeyError, theta));
    in.quarter = *turn;
    in.solved_x = attr_number(solved, st.x);
    in.solved_y = attr_number(solved, st.y);
    in.solved_scale = attr_number(solved, st.scale);
    in.raw_w = px.rw, in.raw_h = px.rh, in.seq_w = px.sw, in.seq_h = px.sh;
    in.cover_scale = cover_scale;
    in.z = z;
    cropmove::Endpoint e;
    // The core knows nothing of Python, so its exception is translated here. It arises when the
    // linear part has determinant 0 or when a raw size is 0, the latter possible through
    // _endpoint.
    try {
        e = cropmove::endpoint(in);
    } catch (const cropmove::ZeroDivision& err) {
        pykit::raise(PyExc_ZeroDivisionError, err.what());
    }
    const auto& r = e.raw_to_sequence;
    nb::object map = pykit::float_tuple({r[0], r[1], r[2], r[3], r[4], r[5]});
    nb::object scale = nb::float_(e.scale_px_per_px);
    nb::object center = pykit::float_tuple({e.image_center_px[0], e.image_center_px[1]});
    // Names and values pair up by position, so the two lists must keep the same order. The map
    // tuple runs row by row: la, lb, tx, then lc, ld, ty.
    return pykit::fill_record(st.endpoint_cls, {st.raw_to_sequence, st.scale_px_per_px, st.image_center_px},
                              {map, scale, center});
}

// Entry for a direct Python call at one zoom. It unpacks and converts the arguments without
// size_pair, positive or quarter, so the range checks of physical_cropmove do not apply; theta is
// still checked in endpoint.
nb::object endpoint_py(nb::handle self, nb::handle solved, nb::handle aspect, nb::handle frame_aspect,
                       nb::handle raw_size, nb::handle sequence_size, nb::handle theta, nb::handle cover_scale,
                       nb::handle zoom) {
    const auto [rw, rh] = pykit::unpack<2>(raw_size);
    const auto [sw, sh] = pykit::unpack<2>(sequence_size);
    const Pixels px{pykit::as_double(rw), pykit::as_double(rh), pykit::as_double(sw), pykit::as_double(sh)};
    return endpoint(self, solved, aspect, frame_aspect, px, theta, pykit::as_double(cover_scale),
                    pykit::as_double(zoom));
}

nb::object physical_cropmove(nb::handle self, nb::handle ask, nb::handle raw_size, nb::handle sequence_size,
                             nb::handle intrinsic_cw, nb::handle delta_cw, nb::handle zoom_start,
                             nb::handle zoom_end, nb::handle frame_aspect) {
    const State& st = state();
    // The checks run in a fixed order (raw size, sequence size, frame aspect, zooms, turns), which
    // decides the argument named when several are bad. They finish before solve is called.
    const nb::tuple raw = size_pair(raw_size, nb::str("raw_size"));
    const nb::tuple seq = size_pair(sequence_size, nb::str("sequence_size"));
    const double fa = positive(frame_aspect, nb::str("frame_aspect"));
    const double z0 = positive(zoom_start, nb::str("zoom_start"));
    const double z1 = positive(zoom_end, nb::str("zoom_end"));
    const long intrinsic = quarter(intrinsic_cw, nb::str("intrinsic_cw"));
    const long delta = quarter(delta_cw, nb::str("delta_cw"));
    // These handles borrow their ints from raw and seq, so both tuples must live as long as the
    // handles are used.
    nb::handle rw = raw[0], rh = raw[1], sw = seq[0], sh = seq[1];
    // Two ratios of the same sizes, each a division or a few roundings from them: 1e-12 holds
    // thousands of u, and a sequence one pixel off is some 1e-4 away.
    if (!pykit::is_close(pykit::true_divide(sw, sh), fa, 1e-12))
        pykit::raise(PyExc_ValueError, "sequence aspect ratio does not match frame_aspect");

    // Both turns lie between 0 and 270, so the sum is at most 540 and one remainder brings it
    // back: 270 + 180 = 450 gives 90.
    const long theta = (intrinsic + delta) % 360;
    const bool sideways = theta == 90 || theta == 270;
    // Size of the picture once upright. A 1920x1080 picture turned by 90 becomes 1080x1920, and
    // its aspect is 0.5625 instead of 1.7778; solve and frame_to_source work with this upright
    // aspect.
    nb::handle ow = sideways ? rh : rw, oh = sideways ? rw : rh;
    nb::object aspect = nb::float_(pykit::true_divide(ow, oh));
    nb::object fa_obj = nb::float_(fa);
    // The request is solved once and the result serves both ends, so start and end can differ
    // through the zoom alone.
    nb::object solved = pykit::module_global(self, "solve")(ask, aspect, fa_obj);
    const double by_width = pykit::true_divide(sw, ow), by_height = pykit::true_divide(sh, oh);
    // The larger ratio makes the upright picture cover the sequence in both directions. For
    // 1080x1920 in 1920x1080 the ratios are 1.7778 by width and 0.5625 by height, so 1.7778 is
    // taken; the smaller one would leave the sides empty.
    const double cover_scale = by_height > by_width ? by_height : by_width;

    const Pixels px{pykit::as_double(rw), pykit::as_double(rh), pykit::as_double(sw), pykit::as_double(sh)};
    nb::object theta_obj = nb::int_(theta);
    nb::object start = endpoint(self, solved, aspect, fa_obj, px, theta_obj, cover_scale, z0);
    nb::object end = endpoint(self, solved, aspect, fa_obj, px, theta_obj, cover_scale, z1);
    // The quarter turns and the solved tilt are added without wrapping at 360, so a total outside
    // 0 to 360 is kept as it is.
    nb::object rotation = nb::float_(static_cast<double>(theta) + attr_number(solved, st.rotation));
    // Half the stored sizes, before the turn: (960.0, 540.0) for 1920x1080. cropsheet's
    // premiere_motion compares this pair for exact equality with the centre it computes by the
    // same division, so a change of formula here would make it refuse the motion.
    nb::object anchor = pykit::float_tuple({pykit::true_divide(rw, nb::int_(2)), pykit::true_divide(rh, nb::int_(2))});
    return pykit::fill_record(st.cropmove_cls, {st.start, st.end, st.rotation_cw, st.source_anchor_px},
                              {start, end, rotation, anchor});
}

// Defines the two record types and keeps their classes in the state for fill_record. The field
// names must match the texts interned in NB_MODULE, because the records are filled through those
// names.
void add_records(nb::module_& m) {
    State& st = state();
    pykit::Record ep(m, "MotionEndpoint", "The placement of the stored picture in the sequence at one end of a zoom.\n\n"
                                          "The map from raw to sequence pixels, the pixel scale and the centre.");
    ep.field("raw_to_sequence", "Map6").field("scale_px_per_px", "float").field("image_center_px", "tuple[float, float]");
    st.endpoint_cls = ep.make({.frozen = true});

    pykit::Record cm(m, "Cropmove", "The physical motion of a reframed clip.\n\n"
                                    "Both ends of its zoom, the total clockwise rotation and the stored picture's\n"
                                    "centre in raw pixels.");
    cm.field("start", "MotionEndpoint")
        .field("end", "MotionEndpoint")
        .field("rotation_cw", "float")
        .field("source_anchor_px", "tuple[float, float]");
    st.cropmove_cls = cm.make({.frozen = true});
}

}  // namespace

NB_MODULE(cropmove, m) {
    m.doc() =
        "The physical motion of a reframed camera picture in the editing sequence.\n\n"
        "The affine map from the stored picture's pixels to sequence pixels, the picture centre and the\n"
        "pixel scale at both ends of the zoom.";
    // Comes before everything that calls state(), including add_records below.
    State& st = pykit::make_state<State>();
    // Each pair joins a slot of the state to its text. The first seven are fields of the records
    // defined here, the last four attributes read from the solved request.
    for (auto [slot, text] : {std::pair{&st.raw_to_sequence, "raw_to_sequence"},
                              {&st.scale_px_per_px, "scale_px_per_px"},
                              {&st.image_center_px, "image_center_px"},
                              {&st.start, "start"},
                              {&st.end, "end"},
                              {&st.rotation_cw, "rotation_cw"},
                              {&st.source_anchor_px, "source_anchor_px"},
                              {&st.x, "x"},
                              {&st.y, "y"},
                              {&st.scale, "scale"},
                              {&st.rotation, "rotation"}})
        *slot = pykit::interned(text);
    // Must precede the definition of physical_cropmove, whose default reads FRAME_ASPECT from the
    // module. The functions solve and frame_to_source are looked up again at each use, so
    // replacing them in the module takes effect.
    pykit::bind_names(m, "vontra_ko.modules.cuts.reframe",
                      {"Ask", "FRAME_ASPECT", "Map6", "Solved", "frame_to_source", "solve"});
    add_records(m);

    // A plain handle, so the lambdas that capture it hold no reference to the module and form no
    // reference cycle with it.
    nb::handle self = m;
    // Here and below, none() lets None through to the function's own checks, so a None size gives
    // the ValueError naming the argument instead of a failed call match.
    m.def(
        "_size", [](nb::handle value, nb::handle name) { return size_pair(value, name); }, "value"_a.none(),
        "name"_a.none(), nb::sig("def _size(value: tuple[int, int] | list[int], name: str) -> tuple[int, int]"),
        "The pixel size as a new pair.\n\nValueError naming the argument unless two positive ints.");
    m.def(
        "_positive", [](nb::handle value, nb::handle name) { return positive(value, name); }, "value"_a.none(),
        "name"_a.none(), nb::sig("def _positive(value: float, name: str) -> float"),
        "The number as a float.\n\nValueError naming the argument unless finite and positive.");
    m.def(
        "_quarter", [](nb::handle value, nb::handle name) { return quarter(value, name); }, "value"_a.none(),
        "name"_a.none(), nb::sig("def _quarter(value: int, name: str) -> int"),
        "The quarter turn as 0, 90, 180 or 270.\n\nValueError naming the argument unless an int multiple of 90.");
    m.def(
        "_endpoint",
        [self](nb::handle solved, nb::handle aspect, nb::handle frame_aspect, nb::handle raw_size,
               nb::handle sequence_size, nb::handle theta, nb::handle cover_scale, nb::handle zoom) {
            return endpoint_py(self, solved, aspect, frame_aspect, raw_size, sequence_size, theta, cover_scale, zoom);
        },
        "solved"_a.none(), "aspect"_a.none(), "frame_aspect"_a.none(), "raw_size"_a.none(), "sequence_size"_a.none(),
        "theta"_a.none(), "cover_scale"_a.none(), "zoom"_a.none(),
        nb::sig("def _endpoint(solved: vontra_ko.modules.cuts.reframe.Solved, aspect: float, frame_aspect: float, "
                "raw_size: tuple[int, int], sequence_size: tuple[int, int], theta: int, cover_scale: float, zoom: float) -> MotionEndpoint"),
        "The placement of the stored picture at one zoom value.\n\n"
        "KeyError for a theta that is no quarter turn; ZeroDivisionError for a singular map.");
    // The default for frame_aspect is the object FRAME_ASPECT refers to at load; rebinding that
    // name in the module later does not change it, unlike solve.
    m.def(
        "physical_cropmove",
        [self](nb::handle ask, nb::handle raw_size, nb::handle sequence_size, nb::handle intrinsic_cw,
               nb::handle delta_cw, nb::handle zoom_start, nb::handle zoom_end, nb::handle frame_aspect) {
            return physical_cropmove(self, ask, raw_size, sequence_size, intrinsic_cw, delta_cw, zoom_start,
                                     zoom_end, frame_aspect);
        },
        "ask"_a.none(), "raw_size"_a.none(), "sequence_size"_a.none(), nb::kw_only(), "intrinsic_cw"_a.none(),
        "delta_cw"_a.none(), "zoom_start"_a.none(), "zoom_end"_a.none(),
        "frame_aspect"_a.none() = m.attr("FRAME_ASPECT"),
        nb::sig("def physical_cropmove(ask: vontra_ko.modules.cuts.reframe.Ask, raw_size: tuple[int, int], "
                "sequence_size: tuple[int, int], *, "
                "intrinsic_cw: int, delta_cw: int, zoom_start: float, zoom_end: float, "
                "frame_aspect: float = FRAME_ASPECT) -> Cropmove"),
        "The physical motion of a reframed clip in the sequence.\n\n"
        "The request solved once, then the stored picture's placement at the start and the end of the\n"
        "zoom, with the picture's quarter turns applied. ValueError naming the first bad argument, or\n"
        "for a sequence whose aspect is not frame_aspect.");
}
