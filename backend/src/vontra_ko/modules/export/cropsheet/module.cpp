// vontra_ko.modules.export.cropsheet: reframe motions written as the editor's Basic Motion effect.
//
// A physical reframe motion (cropmove's `Cropmove`) becomes the Basic Motion values of one clip
// for the "premiere" or "resolve" target, refused unless the effect shows it exactly; those
// values become the effect's filter fragment of NLE XML, an lxml element tree built through
// lxml's own element API. `Cropmove`, `Framebox` and `etree` are bound at load and read from
// this module's dict at call time; the arithmetic is the Python-free cropsheet_values.
#include <nanobind/nanobind.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/signature.h"
#include "values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Refusal texts, grouped by kind and not one per check: kAnchorText covers the motion's type, the
// sequence size, the 16:9 shape and the anchor, while kRangeText serves both the computed values
// and a non-finite number found by motion_filter.
constexpr const char* kTargetText = "Reframe XML requires a supported target and original profile";
constexpr const char* kAnchorText = "Reframe XML requires a central raw anchor and explicit geometry";
constexpr const char* kRangeText = "Reframe XML motion is not representable by this profile";
constexpr const char* kSimilarText = "Reframe affine cannot be represented by this similarity profile";
constexpr const char* kBoundsText = "Reframe XML requires valid exclusive media frame bounds";

// lxml's element API as its C functions (the capsules of lxml.etree.__pyx_capi__): an element, or
// a child appended to its parent, made with its text and attributes in one call. Each returns
// a new reference to the element, or nullptr with the Python error set.
using MakeElement = PyObject* (*)(PyObject* tag, PyObject* doc, PyObject* parser, PyObject* text, PyObject* tail,
                                  PyObject* attrib, PyObject* nsmap);
using MakeSubElement = PyObject* (*)(PyObject* parent, PyObject* tag, PyObject* text, PyObject* tail,
                                     PyObject* attrib, PyObject* nsmap);

// Filled once by load_lxml. The addresses point into lxml.etree's compiled code, so they are
// usable while that module stays loaded, and rebinding the etree name in this module does not
// change them.
struct Lxml {
    MakeElement make_element = nullptr;
    MakeSubElement make_sub_element = nullptr;
};

// Shared by the calls below and filled during NB_MODULE. The signature is optional because it has
// no value until emplace builds it there, before motion_filter is defined.
struct State {
    nb::object motion_cls;
    nb::object scale, center, rotation;  // interned field names
    nb::object premiere, resolve;
    std::optional<pykit::Signature> filter_signature;  // CPython's binding and texts for motion_filter
    Lxml lxml;
    nb::object tag_filter, tag_parameter, tag_parameterid, tag_name, tag_value, tag_horiz, tag_vert, tag_keyframe,
        tag_when;
    nb::object authoring;  // {"authoringApp": "PremierePro"}, copied into each parameter
};

State& state() {
    return pykit::state<State>();
}

nb::object attr(nb::handle obj, const char* name) {
    return pykit::checked(PyObject_GetAttrString(obj.ptr(), name));
}

double number(nb::handle x) {
    return pykit::as_double(x);
}

// A tuple of exactly two ints (of type int exactly) above 0.
bool positive_int_pair(nb::handle size) {
    // The type test comes first because the tuple macros do no checking of their own. A list is
    // refused here, though cropmove's size_pair accepts one.
    if (!PyTuple_Check(size.ptr()) || PyTuple_GET_SIZE(size.ptr()) != 2) return false;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        nb::handle v = PyTuple_GET_ITEM(size.ptr(), i);
        // The comparison is made on Python objects, so an int of any size is handled; the exact
        // type test keeps out True.
        if (!PyLong_CheckExact(v.ptr()) || !pykit::holds(v, nb::int_(0), Py_GT)) return false;
    }
    return true;
}

// Copies one end of the motion into plain doubles for the Python-free arithmetic. Fields are read
// by name, and a failed read or conversion leaves as the Python error it raised.
cropsheet::End end_of(nb::handle endpoint) {
    cropsheet::End e;
    const auto map = pykit::unpack<6>(attr(endpoint, "raw_to_sequence"));
    for (std::size_t i = 0; i < 6; ++i) e.raw_to_sequence[i] = number(map[i]);
    e.scale_px_per_px = number(attr(endpoint, "scale_px_per_px"));
    nb::object center = attr(endpoint, "image_center_px");
    for (long i = 0; i < 2; ++i) e.image_center_px[i] = number(pykit::checked(PySequence_GetItem(center.ptr(), i)));
    return e;
}

nb::object premiere_motion(nb::handle self, nb::handle physical, nb::handle geometry, nb::handle sequence_size,
                           nb::handle target) {
    const State& st = state();
    // Python equality decides the target, so a value of an unrelated type such as None compares
    // unequal to both names and ends in the kTargetText error.
    const bool resolve = pykit::holds(target, st.resolve, Py_EQ);
    if ((!resolve && !pykit::holds(target, st.premiere, Py_EQ)) ||
        !nb::isinstance(geometry, pykit::module_global(self, "Framebox")))
        pykit::raise(PyExc_ValueError, kTargetText);
    // Called before raw_size is read and before the motion is looked at, so an unsupported
    // geometry is reported first, with its own exception.
    attr(geometry, "validate_profile")();
    const auto [W, H] = pykit::unpack<2>(attr(geometry, "raw_size"));

    // The pair check must pass before the two items are borrowed from the tuple below.
    if (!nb::isinstance(physical, pykit::module_global(self, "Cropmove")) || !positive_int_pair(sequence_size))
        pykit::raise(PyExc_ValueError, kAnchorText);
    nb::handle sw = PyTuple_GET_ITEM(sequence_size.ptr(), 0), sh = PyTuple_GET_ITEM(sequence_size.ptr(), 1);
    // Cross-multiplied ints test for 16:9 without rounding: 1920 * 9 and 1080 * 16 are both 17280,
    // while 1366x768 gives 12294 against 12288 and is refused.
    const bool widescreen = pykit::holds(pykit::mul(sw, nb::int_(9)), pykit::mul(sh, nb::int_(16)), Py_EQ);
    const nb::object two = nb::int_(2);
    // The geometry's raw centre, (960.0, 540.0) for 1920x1080. It must equal the motion's anchor
    // exactly, which also refuses a motion made for a picture of another raw size.
    const nb::object centre = pykit::float_tuple({pykit::true_divide(W, two), pykit::true_divide(H, two)});
    if (!widescreen || !pykit::holds(attr(physical, "source_anchor_px"), centre, Py_EQ))
        pykit::raise(PyExc_ValueError, kAnchorText);

    cropsheet::Input in;
    in.start = end_of(attr(physical, "start"));
    in.end = end_of(attr(physical, "end"));
    // The object itself is kept for the record, while the arithmetic gets its value as a double;
    // the rotation therefore passes through unchanged.
    nb::object rotation = attr(physical, "rotation_cw");
    in.rotation_cw = number(rotation);
    in.raw_w = number(W), in.raw_h = number(H), in.seq_w = number(sw), in.seq_h = number(sh);
    in.resolve = resolve;
    const cropsheet::Values v = cropsheet::motion_values(in);
    // Both refusals are tested before the values are read, so a record is built just for a motion
    // the effect can show.
    if (v.refusal == cropsheet::Refusal::not_representable) pykit::raise(PyExc_ValueError, kRangeText);
    if (v.refusal == cropsheet::Refusal::not_similarity) pykit::raise(PyExc_ValueError, kSimilarText);
    nb::object scale = pykit::float_tuple({v.scale[0], v.scale[1]});
    // Two (x, y) pairs, the start first and then the end. motion_filter relies on this order when
    // it assigns them to the in and out frames.
    nb::object center = nb::make_tuple(pykit::float_tuple({v.center[0][0], v.center[0][1]}),
                                       pykit::float_tuple({v.center[1][0], v.center[1][1]}));
    return pykit::fill_record(st.motion_cls, {st.scale, st.center, st.rotation}, {scale, center, rotation});
}

// ---- the filter fragment ----------------------------------------------------------------------

// The text of a number in the fragment: format(value, ".15g"), ints as the equal float.
nb::object number_text(nb::handle value) {
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        // Fifteen significant digits hide the last bits of binary rounding: 0.1 + 0.2 is written
        // as "0.3" and 100 / 3 as "33.3333333333333". The int 100 gives "100", the same as 100.0.
        const std::string text = pykit::format_general(number(value), 15);
        return nb::str(text.c_str(), text.size());
    }
    // Other types format themselves. One without support for this format, such as a plain tuple,
    // raises TypeError here.
    return pykit::checked(PyObject_Format(value.ptr(), nb::str(".15g").ptr()));
}

void* lxml_function(nb::handle capi, const char* name, const char* signature) {
    nb::object capsule = pykit::checked(PyObject_GetItem(capi.ptr(), nb::str(name).ptr()));
    const char* declared = PyCapsule_GetName(capsule.ptr());
    // The capsule's name is the C signature of the function it holds. Comparing it before the cast
    // matters because a call through a pointer of the wrong type would be undefined behaviour; a
    // mismatch stops the import instead.
    if (!declared || std::string(declared) != signature)
        pykit::raise(PyExc_ImportError, "lxml.etree's element API has another signature than this module expects");
    // The lookup demands the capsule's own name, and declared is that very string, already
    // compared with the expected one.
    void* function = PyCapsule_GetPointer(capsule.ptr(), declared);
    if (!function) throw nb::python_error();
    return function;
}

Lxml load_lxml(nb::handle etree) {
    nb::object capi = etree.attr("__pyx_capi__");
    Lxml out;
    // The text must match the capsule's name character for character, spaces included, and must
    // describe the same argument order as MakeElement. The struct pointers in it are passed as
    // PyObject pointers.
    out.make_element = reinterpret_cast<MakeElement>(lxml_function(
        capi, "makeElement",
        "struct LxmlElement *(PyObject *, struct LxmlDocument *, PyObject *, PyObject *, PyObject *, PyObject *, "
        "PyObject *)"));
    out.make_sub_element = reinterpret_cast<MakeSubElement>(lxml_function(
        capi, "makeSubElement",
        "struct LxmlElement *(struct LxmlElement *, PyObject *, PyObject *, PyObject *, PyObject *, PyObject *)"));
    return out;
}

nb::object new_element(nb::handle tag) {
    // Apart from the tag every argument is None: no document, parser, text, tail, attributes or
    // namespaces. The result is a root without a parent.
    return pykit::checked(state().lxml.make_element(tag.ptr(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_None));
}

// A child appended to parent, with its text (None for none) and attributes (None for none).
nb::object child(nb::handle parent, nb::handle tag, nb::handle text = nb::none(), nb::handle attrib = nb::none()) {
    return pykit::checked(
        state().lxml.make_sub_element(parent.ptr(), tag.ptr(), text.ptr(), Py_None, attrib.ptr(), Py_None));
}

nb::object text_child(nb::handle parent, nb::handle tag, nb::handle value) {
    // A str is used as it is and another value through str(), so a frame number keeps all its
    // digits; number_text would round one longer than 15 digits. Borrowing gives both branches the
    // same owning type.
    return child(parent, tag, PyUnicode_Check(value.ptr()) ? nb::borrow(value) : pykit::checked(PyObject_Str(value.ptr())));
}

void value_child(nb::handle parent, nb::handle value) {
    const State& st = state();
    // A pair becomes a value element with horiz and then vert inside; anything else becomes the
    // text of a single value element. Scale and rotation take the second form, centre and anchor
    // offset the first.
    if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
        nb::object node = child(parent, st.tag_value);
        child(node, st.tag_horiz, number_text(PyTuple_GET_ITEM(value.ptr(), 0)));
        child(node, st.tag_vert, number_text(PyTuple_GET_ITEM(value.ptr(), 1)));
    } else {
        child(parent, st.tag_value, number_text(value));
    }
}

// Int subclasses are allowed but booleans are not, so True cannot stand for frame 1.
bool frame_bound(nb::handle v) {
    return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
}

// Every number the fragment writes is finite: "nan" or "inf" is no value an editor reads.
void check_finite(nb::handle value) {
    if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
        check_finite(PyTuple_GET_ITEM(value.ptr(), 0));
        // Pairs are checked item by item, which covers the two centre positions. An int needs no
        // test, as it has no nan or infinity.
        check_finite(PyTuple_GET_ITEM(value.ptr(), 1));
    } else if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) {
        pykit::raise(PyExc_ValueError, kRangeText);
    }
}

// Builds the fragment in two stages: type, bounds and numbers are checked first, then the elements
// are appended in document order, since a child lands at the end of its parent.
nb::object motion_filter(nb::handle self, nb::handle motion, nb::handle in_frame, nb::handle out_frame) {
    const State& st = state();
    // Needs 0 <= in_frame < out_frame, so the clip spans at least one frame: 0 and 48 pass, while
    // 10 and 10 are refused. The comparisons come after the type tests and so run on ints.
    if (!nb::isinstance(motion, pykit::module_global(self, "PremiereMotion")) || !frame_bound(in_frame) ||
        !frame_bound(out_frame) || !pykit::holds(in_frame, nb::int_(0), Py_GE) ||
        !pykit::holds(in_frame, out_frame, Py_LT))
        pykit::raise(PyExc_ValueError, kBoundsText);
    const auto scale = pykit::unpack<2>(pykit::checked(PyObject_GetAttr(motion.ptr(), st.scale.ptr())));
    const auto center = pykit::unpack<2>(pykit::checked(PyObject_GetAttr(motion.ptr(), st.center.ptr())));
    nb::object rotation = pykit::checked(PyObject_GetAttr(motion.ptr(), st.rotation.ptr()));
    // Runs before the first element is made, so a refused number leaves no partial tree behind.
    for (nb::handle v : std::initializer_list<nb::handle>{scale[0], scale[1], center[0], center[1], rotation})
        check_finite(v);
    // One flag serves both parameters. When just the centre moves, the scale also gets two
    // keyframes with equal values, and a motion that stands still gets none.
    const bool animated = pykit::holds(scale[0], scale[1], Py_NE) || pykit::holds(center[0], center[1], Py_NE);

    nb::object root = new_element(st.tag_filter);
    nb::object effect = child(root, nb::str("effect"));
    static constexpr const char* kHead[][2] = {{"name", "Basic Motion"}, {"effectid", "basic"},
                                               {"effectcategory", "motion"}, {"effecttype", "motion"},
                                               {"mediatype", "video"}, {"pproBypass", "false"}};
    for (const auto& [tag, text] : kHead) child(effect, nb::str(tag), nb::str(text));
    // Starts a parameter with its id and name, in that order, and returns it so that the caller
    // can append the value and keyframes after them. The element is already attached to effect at
    // that point.
    auto parameter = [&](const char* id, const char* name) {
        nb::object p = child(effect, st.tag_parameter, nb::none(), st.authoring);
        child(p, st.tag_parameterid, nb::str(id));
        child(p, st.tag_name, nb::str(name));
        return p;
    };
    // Row 0 is the scale, row 1 the centre. They share the layout of value and keyframes, and the
    // scale alone carries a minimum and maximum, written ahead of its value.
    for (int row = 0; row < 2; ++row) {
        const auto& member = row == 0 ? scale : center;
        nb::object p = row == 0 ? parameter("scale", "Scale") : parameter("center", "Center");
        if (row == 0) {
            child(p, nb::str("valuemin"), nb::str("0"));
            child(p, nb::str("valuemax"), nb::str("1000"));
        }
        // The plain value is the one at the start, written with or without keyframes. A scale of
        // (50.0, 100.0) over frames 0 to 48 gives value 50, then a keyframe at 0 with 50 and one
        // at 48 with 100.
        value_child(p, member[0]);
        if (!animated) continue;
        for (int k = 0; k < 2; ++k) {
            nb::object key = child(p, st.tag_keyframe);
            text_child(key, st.tag_when, k == 0 ? in_frame : out_frame);
            value_child(key, member[static_cast<std::size_t>(k)]);
        }
    }
    // The record holds one rotation for both ends, so there is nothing to keyframe.
    value_child(parameter("rotation", "Rotation"), rotation);
    const nb::object zero = nb::float_(0.0);
    // The zero offset goes out as a horiz and vert pair, matching the motion's condition that the
    // picture turns about its own centre.
    value_child(parameter("centerOffset", "Anchor Point"), nb::make_tuple(zero, zero));
    static constexpr const char* kNeutral[][2] = {{"antiflicker", "Anti-flicker Filter"}, {"leftcrop", "Left"},
                                                  {"topcrop", "Top"}, {"rightcrop", "Right"},
                                                  {"bottomcrop", "Bottom"}};
    // The remaining parameters are written out at 0, so the fragment states no crop and no flicker
    // filter explicitly.
    for (const auto& [id, name] : kNeutral) value_child(parameter(id, name), zero);
    return root;
}

// Defines the record that premiere_motion fills and motion_filter reads. Its field names must
// equal the interned scale, center and rotation, as both functions go through those.
void add_record(nb::module_& m) {
    pykit::Record motion(m, "PremiereMotion", "The Basic Motion values of one clip.\n\n"
                                              "Scale in percent and centre offset at its start and end, and one\n"
                                              "clockwise rotation in degrees.");
    motion.field("scale", "tuple[float, float]")
        .field("center", "tuple[tuple[float, float], tuple[float, float]]")
        .field("rotation", "float");
    state().motion_cls = motion.make({.frozen = true});
}

}  // namespace

NB_MODULE(cropsheet, m) {
    m.doc() =
        "Reframe motions exported as the editor's Basic Motion effect.\n\n"
        "The motion values for the \"premiere\" and \"resolve\" targets, refused unless the effect shows\n"
        "them exactly, and the effect's filter fragment of NLE XML.";
    // Must come first, because load_lxml's result, the names and the record class are all stored
    // in this state.
    State& st = pykit::make_state<State>();
    st.scale = pykit::interned("scale");
    st.center = pykit::interned("center");
    st.rotation = pykit::interned("rotation");
    st.premiere = pykit::interned("premiere");
    st.resolve = pykit::interned("resolve");
    // Binds the classes that premiere_motion tests its arguments against. They are looked up in
    // the module at call time, so a replacement bound later is the one used.
    pykit::bind_names(m, "vontra_ko.modules.export.cropmove", {"Cropmove"});
    pykit::bind_names(m, "vontra_ko.xml.framebox", {"Framebox"});
    m.attr("etree") = nb::module_::import_("lxml.etree");
    // Needs the etree import just above. A changed element signature makes loading this module
    // fail with ImportError, well before an element is built.
    st.lxml = load_lxml(m.attr("etree"));
    for (auto [slot, text] : {std::pair{&st.tag_filter, "filter"},
                              {&st.tag_parameter, "parameter"},
                              {&st.tag_parameterid, "parameterid"},
                              {&st.tag_name, "name"},
                              {&st.tag_value, "value"},
                              {&st.tag_horiz, "horiz"},
                              {&st.tag_vert, "vert"},
                              {&st.tag_keyframe, "keyframe"},
                              {&st.tag_when, "when"}})
        *slot = pykit::interned(text);
    // One dict serves all parameters of all fragments, so nothing may modify it after load.
    nb::dict authoring;
    authoring["authoringApp"] = "PremierePro";
    st.authoring = authoring;
    add_record(m);

    // A borrowed handle, so the capturing lambdas add no reference to the module that owns them.
    nb::handle self = m;
    m.def(
        "premiere_motion",
        [self](nb::handle physical, nb::handle geometry, nb::handle sequence_size, nb::handle target) {
            return premiere_motion(self, physical, geometry, sequence_size, target);
        },
        "physical"_a.none(), "geometry"_a.none(), "sequence_size"_a.none(), nb::kw_only(), "target"_a.none(),
        nb::sig("def premiere_motion(physical: vontra_ko.modules.export.cropmove.Cropmove, "
                "geometry: vontra_ko.xml.framebox.Framebox, sequence_size: tuple[int, int], *, "
                "target: str) -> PremiereMotion"),
        "The Basic Motion values of a reframed clip for the \"premiere\" or \"resolve\" target.\n\n"
        "ValueError unless the target is known, the sequence is 16:9, the motion turns the picture about\n"
        "its centre, its values fit the effect and each end is one uniform scale with one rotation; the\n"
        "geometry's GeometryUnsupported passes unchanged.");
    // The order of the parameters here is the order in which bind returns them, so it must agree
    // with the three names unpacked in motion_filter's lambda. Both frames can be given by keyword
    // only.
    st.filter_signature.emplace(
        "motion_filter",
        std::initializer_list<pykit::Param>{
            {"motion"}, {"in_frame", pykit::Param::keyword_only}, {"out_frame", pykit::Param::keyword_only}});
    // Takes raw args and kwargs because filter_signature does the binding and produces the
    // argument errors; the text in nb::sig just describes the call.
    m.def(
        "motion_filter",
        [self](nb::args args, nb::kwargs kwargs) {
            const auto [motion, in_frame, out_frame] = state().filter_signature->bind<3>(args, kwargs);
            return motion_filter(self, motion, in_frame, out_frame);
        },
        nb::sig("def motion_filter(motion: PremiereMotion, *, in_frame: int, out_frame: int) -> lxml.etree._Element"),
        "The Basic Motion filter fragment of NLE XML for one clip.\n\n"
        "A new parentless filter element; Scale and Center are keyframed at in_frame and out_frame when\n"
        "the motion moves. ValueError for bad bounds, another motion type or a number not finite.");
    m.def(
        "_text",
        [](nb::handle parent, nb::handle tag, nb::handle value) { return text_child(parent, tag, value); },
        "parent"_a.none(), "tag"_a.none(), "value"_a.none(),
        nb::sig("def _text(parent: lxml.etree._Element, tag: str, value: str | int) -> lxml.etree._Element"),
        "Appends a child with this tag and the value's text.\n\nReturns the child.");
    m.def(
        "_value", [](nb::handle parent, nb::handle value) { value_child(parent, value); },
        "parent"_a.none(), "value"_a.none(),
        nb::sig("def _value(parent: lxml.etree._Element, value: float | tuple[float, float]) -> None"),
        "Appends a value child.\n\nThe number's .15g text, or horiz and vert children for a pair.");
}
