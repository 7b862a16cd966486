// vontra_ko.modules.cuts.reframe: the geometry of reframing a camera picture.
//
// A request (`Ask`) to enlarge, move and tilt a picture inside the output frame is solved into
// the framing the system grants (`Solved`), which always covers the frame; the framing becomes
// a map from normalised frame to normalised source coordinates (`Map6`), which can be
// restricted to a window or applied backwards. The arithmetic is the Python-free reframe_core;
// this file reads numbers as float() does, reads the request's fields by name and raises the
// core's failures as Python's ZeroDivisionError and ValueError.
#include <nanobind/nanobind.h>

#include <array>
#include <cmath>

#include "geometry.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// What the functions need from Python for as long as the module lives: the class whose instances
// solve returns, and the attribute names used to read and fill records.
struct State {
    nb::object solved_cls;
    nb::object scale, need, x, y, rotation;  // interned field names
};

// Valid only after the module's initialisation has called make_state.
State& state() {
    return pykit::state<State>();
}

// Wraps the core calls that can divide by zero or meet an infinite angle. The handlers yield no
// value, so they rely on pykit::raise leaving by an exception.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const reframe::ZeroDivision& e) {
        pykit::raise(PyExc_ZeroDivisionError, e.what());
    } catch (const reframe::DomainError& e) {
        pykit::raise(PyExc_ValueError, e.what());
    }
}

double number(nb::handle x) {
    return pykit::as_double(x);
}

// Looks the attribute up by name with no check of the object's class, so any object that has the
// attributes can serve as a framing. The new reference is held by a temporary until the number has
// been read from it.
double field(nb::handle obj, const nb::object& name) {
    return number(pykit::checked(PyObject_GetAttr(obj.ptr(), name.ptr())));
}

nb::object map_tuple(const reframe::Map6& m) {
    return pykit::float_tuple({m[0], m[1], m[2], m[3], m[4], m[5]});
}

// `a, b, tx, c2, d2, ty = m`, then each item as a number.
reframe::Map6 map6(nb::handle m) {
    // The whole map is unpacked before the first item is converted, so a wrong length is reported
    // ahead of an item that is not a number.
    const auto items = pykit::unpack<6>(m);
    reframe::Map6 out;
    for (std::size_t i = 0; i < 6; ++i) out[i] = number(items[i]);
    return out;
}

// The four framing fields of an Ask or a Solved (need is not read).
reframe::Framing framing_of(nb::handle f) {
    // The fields are read in the order scale, x, y, rotation, which decides which error appears
    // when several are unusable.
    const State& st = state();
    reframe::Framing out;
    out.scale = field(f, st.scale);
    out.x = field(f, st.x);
    out.y = field(f, st.y);
    out.rotation = field(f, st.rotation);
    return out;
}

nb::object solve(nb::handle ask, nb::handle src_aspect, nb::handle frame_aspect) {
    const State& st = state();
    // The request's fields are read before the aspects, so an unusable field is reported first.
    const reframe::Framing req = framing_of(ask);
    const double sa = number(src_aspect), fa = number(frame_aspect);
    const reframe::Solved s = guarded([&] { return reframe::solve(req, sa, fa); });
    // The array owns the five floats while the record is being filled. Its order must stay that of
    // the field names in the next call, or values would land under the wrong names.
    nb::object v[5] = {nb::float_(s.scale), nb::float_(s.need), nb::float_(s.x), nb::float_(s.y),
                       nb::float_(s.rotation)};
    return pykit::fill_record(st.solved_cls, {st.scale, st.need, st.x, st.y, st.rotation},
                              {v[0], v[1], v[2], v[3], v[4]});
}

// Unlike solve, this reads the aspects before the framing, and the zoom last. The framing's values
// are used as given: an Ask that has not been through solve is neither bounded nor made to cover
// the frame.
nb::object frame_to_source(nb::handle solved, nb::handle src_aspect, nb::handle frame_aspect, nb::handle zoom) {
    const double sa = number(src_aspect), fa = number(frame_aspect);
    const reframe::Framing f = framing_of(solved);
    const double z = number(zoom);
    return map_tuple(guarded([&] { return reframe::frame_to_source(f, sa, fa, z); }));
}

nb::object compose_window(nb::handle m, nb::handle center, nb::handle window, nb::handle zoom) {
    const reframe::Map6 map = map6(m);
    const double z = number(zoom);
    // Uses Python indexing, so any object that answers to [0] and [1] will do, and further items
    // are ignored.
    auto item = [](nb::handle seq, long k) { return number(pykit::checked(PyObject_GetItem(seq.ptr(), nb::int_(k).ptr()))); };
    // The window is read before the centre although the parameters come the other way round; the
    // order shows only in which error is raised first.
    const double w = item(window, 0), h = item(window, 1);
    const double cx = item(center, 0), cy = item(center, 1);
    // Needs no guard: the core divides here only by 2 and by a zoom held to at least 1, and throws
    // nothing of its own.
    return map_tuple(reframe::compose_window(map, cx, cy, w, h, z));
}

nb::object source_to_frame_point(nb::handle m, nb::handle u, nb::handle v) {
    const reframe::Map6 map = map6(m);
    const double uu = number(u), vv = number(v);
    // The guard is for the determinant, which is zero when the map squeezes the frame onto a line
    // or a point and so has no inverse.
    const auto p = guarded([&] { return reframe::source_to_frame_point(map, uu, vv); });
    return pykit::float_tuple({p[0], p[1]});
}

// Needs no guard, since the test only multiplies, adds and compares.
bool covers(nb::handle m, nb::handle eps) {
    const reframe::Map6 map = map6(m);
    return reframe::covers(map, number(eps));
}

double min_scale(nb::handle rotation, nb::handle src_aspect, nb::handle frame_aspect) {
    const double r = number(rotation), sa = number(src_aspect), fa = number(frame_aspect);
    // The result is a percentage like Solved.need, taken before any cap at SCALE_MAX.
    return guarded([&] { return reframe::min_scale(r, sa, fa); });
}

// Only heights enter: the source rows over the rows the cover height spans in the output.
// src_w / src_h is Python's true division (exact for ints of any size, or its error).
double sharp_limit(nb::handle src_w, nb::handle src_h, nb::handle out_w, nb::handle out_h, nb::handle frame_aspect) {
    (void)out_w;
    // A src_h of 0 fails here, in Python's own division. A src_w of 0 gives an aspect of 0, which
    // passes this line and is refused when base_size divides by it.
    const double src_aspect = pykit::true_divide(src_w, src_h);
    const double fa = number(frame_aspect);
    const double h0 = guarded([&] { return reframe::base_size(src_aspect, fa)[1]; });
    // The product is formed in Python before the conversion, so an int height is multiplied
    // exactly and rounded to a double at most once.
    const double rows100 = number(pykit::checked(PyNumber_Multiply(nb::int_(100).ptr(), src_h.ptr())));
    const double oh = number(out_h);
    // For 3840 by 2160 shown on 1080 rows at equal aspects, h0 is 1 and the limit is 216000 / 1080
    // = 200. A 1440 by 1080 source in a 16:9 frame has h0 = 1.333 and gives 75: it is already
    // enlarged at the cover size. The result is not held to SCALE_MIN.
    return guarded([&] { return reframe::sharp_scale(rows100, h0, oh); });
}

// Creates the two record classes and the Map6 alias. The module state must exist by now, because
// the Solved class is stored in it.
void add_records(nb::module_& m) {
    pykit::Record ask(m, "Ask", "A reframe request.\n\n"
                                "Scale in percent of the cover size, shift in percent of the frame's width and\n"
                                "height, tilt in degrees clockwise; held as given, bounded only by solve.");
    // The defaults match those of the core's Framing, so Ask() asks for the plain centred,
    // untilted cover.
    ask.field("scale", "float", {.default_value = nb::float_(100.0)})
        .field("x", "float", {.default_value = nb::float_(0.0)})
        .field("y", "float", {.default_value = nb::float_(0.0)})
        .field("rotation", "float", {.default_value = nb::float_(0.0)});
    // The class is not kept on the C++ side, since requests are only read by attribute and never
    // created here.
    ask.make({.frozen = true});

    pykit::Record solved(m, "Solved", "The framing granted for a request.\n\n"
                                      "Drawn scale, the least scale that covers the frame, shift and tilt, all\n"
                                      "within their bounds.");
    // No field has a default: a Solved must be given all five values.
    solved.field("scale", "float").field("need", "float").field("x", "float").field("y", "float").field(
        "rotation", "float");
    // Kept because solve builds its results from this class.
    state().solved_cls = solved.make({.frozen = true});

    // Evaluates tuple[float, float, float, float, float, float], the alias that the signatures
    // below refer to. It serves annotations only; the maps returned are ordinary tuples.
    nb::object f = nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
    nb::handle tuple = reinterpret_cast<PyObject*>(&PyTuple_Type);
    m.attr("Map6") = pykit::checked(PyObject_GetItem(tuple.ptr(), nb::make_tuple(f, f, f, f, f, f).ptr()));
}

}  // namespace

NB_MODULE(reframe, m) {
    m.doc() =
        "Reframing a camera picture inside the output frame.\n\n"
        "Requests solved into framings that always cover the frame, and the affine maps between\n"
        "normalised frame and source coordinates.";
    // Must come before add_records and before any call of the functions, as both reach this object
    // through state().
    State& st = pykit::make_state<State>();
    st.scale = pykit::interned("scale");
    st.need = pykit::interned("need");
    st.x = pykit::interned("x");
    st.y = pykit::interned("y");
    st.rotation = pykit::interned("rotation");

    // These attributes are copies for Python readers. Assigning to SCALE_MAX or another of them
    // later does not change the bounds that solve applies, which are compiled into the core.
    m.attr("FRAME_ASPECT") = reframe::kFrameAspect;
    m.attr("SCALE_MIN") = reframe::kScaleMin;
    m.attr("SCALE_MAX") = reframe::kScaleMax;
    m.attr("POS_MAX") = reframe::kPosMax;
    m.attr("ROT_MAX") = reframe::kRotMax;
    m.attr("STEP") = reframe::kStep;
    add_records(m);
    // One Python float serves as the default of every function with an optional frame_aspect. It
    // is fixed at import, so a later change of FRAME_ASPECT does not reach it.
    nb::object frame_aspect = m.attr("FRAME_ASPECT");

    // Arguments here and below are marked none() so that None gets as far as the number conversion
    // instead of being turned away during nanobind's argument matching.
    m.def(
        "_clamp",
        [](nb::handle value, nb::handle lower, nb::handle upper) {
            return reframe::clamp(number(value), number(lower), number(upper));
        },
        "value"_a.none(), "lower"_a.none(), "upper"_a.none(),
        nb::sig("def _clamp(value: float, lower: float, upper: float) -> float"),
        "value held within [lower, upper].\n\nNaN gives lower; crossed bounds give upper.");
    m.def(
        "_bounded",
        [](nb::handle value, nb::handle lower, nb::handle upper, nb::handle rest) {
            const double v = number(value), lo = number(lower), hi = number(upper);
            // rest is converted only when it is needed, so an unusable rest passes unnoticed
            // beside a finite value. Calling the core's bounded would force the conversion every
            // time.
            return std::isfinite(v) ? reframe::clamp(v, lo, hi) : reframe::clamp(number(rest), lo, hi);
        },
        "value"_a.none(), "lower"_a.none(), "upper"_a.none(), "rest"_a.none(),
        nb::sig("def _bounded(value: float, lower: float, upper: float, rest: float) -> float"),
        "value held within [lower, upper], or rest for a value that is not finite.\n\n"
        "rest is held within the bounds too. TypeError for a value that is not a number.");
    m.def(
        "_base_size",
        [](nb::handle src_aspect, nb::handle frame_aspect) {
            const double sa = number(src_aspect), fa = number(frame_aspect);
            // The guard is for a src_aspect of 0, the divisor of the height.
            const auto wh = guarded([&] { return reframe::base_size(sa, fa); });
            return pykit::float_tuple({wh[0], wh[1]});
        },
        "src_aspect"_a.none(), "frame_aspect"_a.none(),
        nb::sig("def _base_size(src_aspect: float, frame_aspect: float) -> tuple[float, float]"),
        "The cover size (w0, h0) in frame-height units.\n\n"
        "The size of the centred, untilted source that just covers the frame. ZeroDivisionError for a\n"
        "src_aspect of 0.");
    m.def("solve", &solve, "ask"_a.none(), "src_aspect"_a.none(), "frame_aspect"_a.none() = frame_aspect,
          nb::sig("def solve(ask: Ask, src_aspect: float, frame_aspect: float = FRAME_ASPECT) -> Solved"),
          "The framing granted for a request.\n\n"
          "Every field bounded (NaN and infinities take their fallbacks), the shift pulled in where even\n"
          "the largest scale cannot cover it, and the scale raised to the least one that covers the\n"
          "frame. ZeroDivisionError for an aspect of 0; TypeError for a field that is not a number.");
    // The default zoom of 1.0 leaves the framing as solved. Larger values show a smaller part of
    // the source around the same centre point.
    m.def("frame_to_source", &frame_to_source, "solved"_a.none(), "src_aspect"_a.none(),
          "frame_aspect"_a.none() = frame_aspect, "zoom"_a.none() = 1.0,
          nb::sig("def frame_to_source(solved: Solved | Ask, src_aspect: float, frame_aspect: float = FRAME_ASPECT, "
                  "zoom: float = 1.0) -> Map6"),
          "The map from normalised frame coordinates to the source coordinates shown there.\n\n"
          "For a framing magnified by zoom about the frame centre (a zoom of 1 or less, or NaN, counts\n"
          "as 1). ZeroDivisionError for a scale or src_aspect of 0; ValueError for an infinite rotation.");
    m.def("compose_window", &compose_window, "m"_a.none(), "center"_a.none(), "window"_a.none(), "zoom"_a.none(),
          nb::sig("def compose_window(m: Map6, center: tuple[float, float], window: tuple[float, float], "
                  "zoom: float) -> Map6"),
          "The map restricted to a window of its input.\n\n"
          "The window is given by its centre and size and shrunk by zoom about its middle; window-local\n"
          "coordinates (0, 0) to (1, 1) go where m takes the window's points. ValueError for a map\n"
          "that is not six numbers.");
    // Undoes what frame_to_source or compose_window produced. The result may lie outside 0 to 1,
    // which means that the source point is not visible in the frame or window.
    m.def("source_to_frame_point", &source_to_frame_point, "m"_a.none(), "u"_a.none(), "v"_a.none(),
          nb::sig("def source_to_frame_point(m: Map6, u: float, v: float) -> tuple[float, float]"),
          "The frame point at which the map shows the source point (u, v).\n\n"
          "The map applied backwards, without tolerance. ZeroDivisionError for a determinant of exactly\n"
          "0; ValueError for a map that is not six numbers.");
    // The default eps is in normalised source units, a millionth of the picture's width or height.
    // It is needed because solve often grants a scale that only just covers the frame, where a
    // corner falls on the picture's edge and rounding can put it slightly outside.
    m.def("covers", &covers, "m"_a.none(), "eps"_a.none() = 1e-06,
          nb::sig("def covers(m: Map6, eps: float = 1e-06) -> bool"),
          "Whether the whole frame lies on the source picture under the map.\n\n"
          "The four corners are tested, edges inclusive within eps; a NaN fails.");
    m.def("min_scale", &min_scale, "rotation"_a.none(), "src_aspect"_a.none(),
          "frame_aspect"_a.none() = frame_aspect,
          nb::sig("def min_scale(rotation: float, src_aspect: float, frame_aspect: float = FRAME_ASPECT) -> float"),
          "The least scale in percent that covers the frame with the picture centred and tilted.\n\n"
          "The rotation is bounded as solve bounds it.");
    // out_w may be any object, None included, as it is accepted without being converted.
    m.def("sharp_limit", &sharp_limit, "src_w"_a.none(), "src_h"_a.none(), "out_w"_a.none(), "out_h"_a.none(),
          "frame_aspect"_a.none() = frame_aspect,
          nb::sig("def sharp_limit(src_w: int, src_h: int, out_w: int, out_h: int, "
                  "frame_aspect: float = FRAME_ASPECT) -> float"),
          "The largest scale in percent at which the source is not enlarged past its resolution.\n\n"
          "out_w is not read. ZeroDivisionError for a src_w, src_h or out_h of 0.");
}
