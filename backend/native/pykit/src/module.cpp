#include "pykit/module.h"

namespace pykit {

nb::object module_global(nb::handle module, const char* name) {
    PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

}  // namespace pykit
