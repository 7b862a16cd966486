/*
 * Builds Python classes and dataclasses at run time from C++. The builders are chained: calls fill
 * a namespace or a field list, and a final call creates the class and binds it to the module under
 * its name. Record instances can then be filled directly, without __init__ or the class's own
 * __setattr__, which is what makes frozen ones writable from C++.
 */
#include "pykit/records.h"

#include <string>
#include <utility>

#include <nanobind/stl/string.h>

#include "pykit/capi.h"
#include "pykit/module.h"

namespace pykit {

ClassBuilder::ClassBuilder(nb::handle module, const char* name, const char* doc)
    : module_(module), name_(name) {
    ns_["__module__"] = module_name(module);
    ns_["__qualname__"] = name_;
    if (doc) ns_["__doc__"] = nb::str(doc);
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

ClassBuilder& ClassBuilder::instance_attr(const char* name, const char* annotation) {
    // The dict is created on first use, and borrowing it yields the same object, so additions land
    // in the namespace.
    if (!ns_.contains("__annotations__")) ns_["__annotations__"] = nb::dict();
    nb::dict annotations = nb::borrow<nb::dict>(ns_["__annotations__"]);
    annotations[name] = nb::str(annotation);
    return *this;
}

ClassBuilder& ClassBuilder::property_from(const char* name, nb::object fget) {
    // Only a getter is passed, so the property is read-only.
    PyObject* prop = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr());
    if (!prop) throw nb::python_error();
    ns_[name] = nb::steal(prop);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod_from(const char* name, nb::object fn) {
    // Wrapping stops an access through an instance from passing that instance as first argument.
    PyObject* sm = PyStaticMethod_New(fn.ptr());
    if (!sm) throw nb::python_error();
    ns_[name] = nb::steal(sm);
    return *this;
}

nb::object ClassBuilder::make_class(nb::handle bases) {
    // This is the three-argument form of type, so bases must be a tuple.
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(name_, bases, ns_);
    module_.attr(name_) = cls;
    return cls;
}

Record& Record::field(const char* name, const char* annotation, const FieldOpts& opts) {
    nb::object make_field = import_attr("dataclasses", "field");
    nb::dict kw;
    // Absent defaults are left out, not passed as None, since dataclasses would take None as a
    // real default; it also refuses a field given both kinds.
    if (opts.default_value.is_valid()) kw["default"] = opts.default_value;
    if (opts.default_factory.is_valid()) kw["default_factory"] = opts.default_factory;
    kw["init"] = nb::bool_(opts.init);
    kw["repr"] = nb::bool_(opts.repr);
    kw["compare"] = nb::bool_(opts.compare);
    kw["kw_only"] = nb::bool_(opts.kw_only);
    fields_.append(nb::make_tuple(nb::str(name), nb::str(annotation), make_field(**kw)));
    return *this;
}

nb::object Record::make(const RecordOpts& opts) {
    nb::object make_dataclass = import_attr("dataclasses", "make_dataclass");
    nb::object cls =
        make_dataclass(name_, fields_, nb::arg("namespace") = ns_, nb::arg("frozen") = opts.frozen,
                       nb::arg("slots") = opts.slots, nb::arg("eq") = opts.eq, nb::arg("order") = opts.order,
                       nb::arg("unsafe_hash") = opts.unsafe_hash);
    // Only options that differ from the dataclass defaults are spelled out: frozen and slots give
    // "(frozen=True, slots=True)", none gives an empty string. nanobind's stub generator reads the
    // resulting __nb_signature__.
    std::string decorator;
    for (const auto& [on, text] : {std::pair{opts.frozen, "frozen=True"},
                                   {opts.slots, "slots=True"},
                                   {!opts.eq, "eq=False"},
                                   {opts.order, "order=True"},
                                   {opts.unsafe_hash, "unsafe_hash=True"}})
        if (on) decorator += std::string(decorator.empty() ? "" : ", ") + text;
    if (!decorator.empty()) decorator = "(" + decorator + ")";
    cls.attr("__nb_signature__") =
        nb::str(("@dataclasses.dataclass" + decorator + "\nclass " + nb::cast<std::string>(name_)).c_str());
    module_.attr(name_) = cls;
    return cls;
}

namespace {

template <class Names>
nb::object fill(nb::handle cls, const Names& names, std::initializer_list<nb::handle> values) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::object empty = nb::steal(PyTuple_New(0));
    // Calls tp_new alone, with no arguments, so neither __init__ nor __post_init__ runs.
    nb::object obj = checked(type->tp_new(type, empty.ptr(), nullptr));
    const nb::handle* value = values.begin();
    // Names and values pair up by position, so values must be at least as long as names.
    for (nb::handle name : names) {
        // The generic setter bypasses the __setattr__ that frozen dataclasses define to refuse
        // writes.
        if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), (value++)->ptr()) != 0) throw nb::python_error();
    }
    return obj;
}

}  // namespace

nb::object fill_record(nb::handle cls, std::initializer_list<nb::handle> names,
                       std::initializer_list<nb::handle> values) {
    return fill(cls, names, values);
}

nb::object fill_record(nb::handle cls, const std::vector<nb::object>& names,
                       std::initializer_list<nb::handle> values) {
    return fill(cls, names, values);
}

void set_field(nb::handle self, const char* name, nb::handle value) {
    nb::str key(name);
    if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object make_literal(nb::handle module, const char* name, std::initializer_list<const char*> values) {
    nb::list items;
    for (const char* v : values) items.append(nb::str(v));
    // Indexing with a tuple is what Literal["a", "b"] does in Python.
    nb::object literal = import_attr("typing", "Literal")[nb::tuple(items)];
    module.attr(name) = literal;
    return literal;
}

}  // namespace pykit
