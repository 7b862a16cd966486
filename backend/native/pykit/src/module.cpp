/*
 * Does for native modules what global lookups and import statements do in Python code, and throws
 * nb::python_error where Python would raise. import_attr carries the import logic; bind_names and
 * bind_name_as store what it returns as module attributes.
 */
#include "pykit/module.h"

namespace pykit {

// Looks in the module's dict at each call, so a global replaced at run time takes effect. Builtins
// are not searched.
nb::object module_global(nb::handle module, const char* name) {
    PyObject* dict = PyModule_GetDict(module.ptr());     // borrowed
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

nb::str module_name(nb::handle module) {
    return nb::borrow<nb::str>(module.attr("__name__"));
}

nb::object import_attr(const char* dotted, const char* name) {
    nb::module_ mod = nb::module_::import_(dotted);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute leads on to the submodule; another error from the lookup goes to
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // As `from pkg import sub` does, a submodule of that name serves too.
    nb::str full = nb::str("{}.{}").format(dotted, name);
    // PyImport_Import returns the submodule itself, not the top package as a plain __import__
    // does.
    PyObject* sub = PyImport_Import(full.ptr());
    if (sub) return nb::steal(sub);
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw nb::python_error();
    PyErr_Clear();
    nb::object file = nb::getattr(mod, "__file__", nb::none());
    nb::str message =
        file.is_none() ? nb::str("cannot import name {!r} from {!r} (unknown location)").format(name, dotted)
                       : nb::str("cannot import name {!r} from {!r} ({})").format(name, dotted, file);
    nb::object err = nb::handle(PyExc_ImportError)(message, nb::arg("name") = dotted, nb::arg("path") = file);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw nb::python_error();
}

void bind_names(nb::handle module, const char* dotted, std::initializer_list<const char*> names) {
    for (const char* name : names) module.attr(name) = import_attr(dotted, name);
}

void bind_name_as(nb::handle module, const char* dotted, const char* name, const char* as_name) {
    module.attr(as_name) = import_attr(dotted, name);
}

// A field name given twice keeps its last value.
nb::object call_kw(nb::handle fn, nb::handle args, std::initializer_list<Kw> fields) {
    nb::dict kwargs;
    for (const Kw& kw : fields) kwargs[kw.name] = kw.value;
    PyObject* result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace pykit
