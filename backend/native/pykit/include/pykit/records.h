#pragma once
// Records and classes made at module init: real dataclasses (dataclasses.make_dataclass)
// and plain Python classes over built-ins (a list with an extra attribute), with methods,
// properties and __post_init__ written in C++.
//
//   pykit::Record rec(m, "OffsetResult", "Where a clip lies in the master.");
//   rec.field("offset_sec", "float")
//      .field("peaks", "list[int]", {.default_factory = nb::borrow(&PyList_Type)})
//      .field("key", "str", {.init = false, .repr = false})
//      .post_init([](nb::handle self) { pykit::set_field(self, "key", ...); })
//      .method("includes", [](nb::handle self, double t) { ... }, nb::arg("t"));
//   nb::object OffsetResult = rec.make({.frozen = true});   // also m.OffsetResult
//
// From C++, build records by calling the class (with nb::arg("x") = v keywords, or
// pykit::call_kw) and read fields with nb::getattr.
#include <nanobind/nanobind.h>

#include <vector>

namespace pykit {

namespace nb = nanobind;

// Namespace of a class under construction: methods, properties and plain attributes.
class ClassBuilder {
public:
    // `doc` becomes the class's docstring (every public class has one).
    ClassBuilder(nb::handle module, const char* name, const char* doc = nullptr);

    // An instance method written in C++; its first parameter receives self
    // (nb::handle or nb::object). Extra nanobind annotations name the other arguments.
    template <typename Fn, typename... Extra>
    ClassBuilder& method(const char* name, Fn&& fn, const Extra&... extra) {
        attr(name, nb::cpp_function(std::forward<Fn>(fn), nb::is_method(), nb::name(name), extra...));
        return *this;
    }
    // A read-only property computed by fget(self). Extra nanobind annotations give its
    // signature and docstring for the stub: nb::sig("def name(self) -> T"), "doc".
    template <typename Fn, typename... Extra>
    ClassBuilder& property(const char* name, Fn&& fget, const Extra&... extra) {
        return property_from(
            name, nb::cpp_function(std::forward<Fn>(fget), nb::is_method(), nb::name(name), extra...));
    }
    // A static method (no self).
    template <typename Fn, typename... Extra>
    ClassBuilder& static_method(const char* name, Fn&& fn, const Extra&... extra) {
        return staticmethod_from(name, nb::cpp_function(std::forward<Fn>(fn), nb::name(name), extra...));
    }
    // Any other class attribute (a constant, a classmethod object, ...).
    ClassBuilder& attr(const char* name, nb::handle value);
    // An attribute that every instance gets (set in __init__), declared with its type as
    // text in the class's __annotations__, as a Python class body declares it; the stub
    // shows it. Annotations follow the rule of Record::field.
    ClassBuilder& instance_attr(const char* name, const char* annotation);

    // `type(name, bases, namespace)`, bound as a module attribute. Use for subclasses of
    // built-ins (list, dict) and of exceptions; nanobind classes cannot subclass them.
    nb::object make_class(nb::handle bases);

protected:
    ClassBuilder& property_from(const char* name, nb::object fget);
    ClassBuilder& staticmethod_from(const char* name, nb::object fn);

    nb::handle module_;
    nb::str name_;
    nb::dict ns_;
};

// Options of one dataclass field (dataclasses.field). Leave default_value and
// default_factory unset for a required field.
struct FieldOpts {
    nb::object default_value{};
    nb::object default_factory{};
    bool init = true;
    bool repr = true;
    bool compare = true;
    bool kw_only = false;
};

// Options of dataclasses.dataclass.
struct RecordOpts {
    bool frozen = false;
    bool slots = false;
    bool eq = true;
    bool order = false;
    bool unsafe_hash = false;
};

class Record : public ClassBuilder {
public:
    using ClassBuilder::ClassBuilder;

    // One field, in declaration order; `annotation` is the field's type as text.
    Record& field(const char* name, const char* annotation, const FieldOpts& opts = {});

    // __post_init__(self) in C++: validation, normalisation, init=False fields.
    template <typename Fn>
    Record& post_init(Fn&& fn) {
        method("__post_init__", std::forward<Fn>(fn));
        return *this;
    }

    // dataclasses.make_dataclass(...), with __module__ set to the module's name;
    // the class is bound as a module attribute and returned. Its `__nb_signature__` is the
    // class statement with its decorator ("@dataclasses.dataclass(frozen=True)\nclass X"),
    // which the stub generator writes; the build adds the fields (cmake/stub_patterns.py),
    // so annotations must name what a stub can import: builtins, names of this module, or
    // dotted names of importable modules ("pathlib.Path", "datetime.datetime").
    nb::object make(const RecordOpts& opts = {});

private:
    nb::list fields_;
};

// A new instance of a record class made by Record::make with the given field values, set in
// order as its generated __init__ sets them (object.__setattr__), without the Python frame of
// that __init__: for hot paths. Only for records without __post_init__ and without
// init=False fields, with every field given; `names` are the field names (interned once).
nb::object fill_record(nb::handle cls, std::initializer_list<nb::handle> names,
                       std::initializer_list<nb::handle> values);
// The same with the field names kept in a module's state.
nb::object fill_record(nb::handle cls, const std::vector<nb::object>& names,
                       std::initializer_list<nb::handle> values);

// Sets an attribute the way object.__setattr__ does: how __post_init__ of a frozen
// record stores normalised or computed fields.
void set_field(nb::handle self, const char* name, nb::handle value);

// typing.Literal[values...], e.g. a Status vocabulary; bound as a module attribute.
nb::object make_literal(nb::handle module, const char* name, std::initializer_list<const char*> values);

}  // namespace pykit
