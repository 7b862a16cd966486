/*
 * Builds Python exceptions and throws them as nb::python_error, with the chaining that the
 * matching Python raise statement would give. The raising functions first turn their argument into
 * an instance. Plain raise lets PyErr_SetObject add the context, while the other variants set the
 * chaining attributes themselves and end in restore_and_throw, which leaves them alone.
 * as_python_error goes the other way and turns a caught C++ exception into a Python one.
 */
#include "pykit/errors.h"

#include <new>

#include "pykit/module.h"
#include "pykit/records.h"

namespace pykit {

nb::object new_error(nb::handle exc_type, const char* message) {
    return exc_type(nb::str(message));
}

nb::object new_error(nb::handle exc_type, nb::handle arg) {
    return exc_type(arg);
}

namespace {

// Sets the error indicator to `exc` (an instance, or a type to instantiate) without
// touching its chaining attributes, then throws. PyErr_SetObject would replace
// __context__ with whatever exception the calling Python frame is handling.
[[noreturn]] void restore_and_throw(nb::handle exc) {
    nb::object value = PyExceptionClass_Check(exc.ptr()) ? exc() : nb::borrow(exc);
    if (!PyExceptionInstance_Check(value.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw nb::python_error();
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    // PyErr_Restore steals its references, hence the new reference to the type and the release of
    // the value.
    PyErr_Restore(type, value.release().ptr(), nullptr);
    throw nb::python_error();
}

// Calls a class without arguments and passes everything else through unchecked, so callers test
// for an exception instance before they touch chaining attributes.
nb::object instance(nb::handle exc) {
    return PyExceptionClass_Check(exc.ptr()) ? exc() : nb::borrow(exc);
}

}  // namespace

void raise(nb::handle exc) {
    nb::object value = instance(exc);
    if (PyExceptionInstance_Check(value.ptr())) {
        // A plain raise chains to the exception being handled by the caller's frame.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
        throw nb::python_error();
    }
    // Reached only for a value that is no exception; restore_and_throw reports it as a TypeError.
    restore_and_throw(value);
}

void raise(nb::handle exc_type, const char* message) {
    raise(new_error(exc_type, message));
}

void raise_in_handler(nb::handle exc, const nb::python_error& handled) {
    nb::object value = instance(exc);
    // When the handled exception itself is raised again, it must not become its own context.
    if (PyExceptionInstance_Check(value.ptr()) && value.ptr() != handled.value().ptr())
        PyException_SetContext(value.ptr(), Py_NewRef(handled.value().ptr()));
    restore_and_throw(value);
}

void raise_from(nb::handle exc, const nb::python_error& cause) {
    nb::object value = instance(exc);
    if (PyExceptionInstance_Check(value.ptr())) {
        PyException_SetContext(value.ptr(), Py_NewRef(cause.value().ptr()));
        PyException_SetCause(value.ptr(), Py_NewRef(cause.value().ptr()));  // suppresses context
    }
    restore_and_throw(value);
}

void raise_from_none(nb::handle exc, const nb::python_error& handled) {
    nb::object value = instance(exc);
    if (PyExceptionInstance_Check(value.ptr())) {
        PyException_SetContext(value.ptr(), Py_NewRef(handled.value().ptr()));
        // Drops a cause the instance may already carry; the handled exception stays readable as
        // __context__ but is not shown in the traceback.
        PyException_SetCause(value.ptr(), nullptr);
        reinterpret_cast<PyBaseExceptionObject*>(value.ptr())->suppress_context = 1;
    }
    restore_and_throw(value);
}

nb::python_error as_python_error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (nb::python_error& e) {
        return e;
    } catch (...) {
    }
    // A bound function that rethrows: nanobind translates the exception on its way out,
    // through the translators that modules registered and its own.
    static PyObject* rethrow = nb::cpp_function([](nb::capsule holder) {
                                   std::rethrow_exception(*static_cast<std::exception_ptr*>(holder.data()));
                               })
                                   .release()
                                   .ptr();
    // The capsule holds only the address of the local failure, which is enough because the call
    // ends before this function returns.
    nb::capsule holder(static_cast<void*>(&failure));
    PyObject* r = PyObject_CallOneArg(rethrow, holder.ptr());
    Py_XDECREF(r);
    // nb::python_error takes over the current error indicator, so one has to be set by now.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a C++ exception could not be translated");
    return nb::python_error();
}

// False for KeyboardInterrupt and SystemExit, for example, which derive from BaseException but not
// from Exception.
bool is_ordinary(std::exception_ptr failure) {
    return as_python_error(failure).matches(PyExc_Exception);
}

nb::object make_exception(nb::handle module, const char* name, nb::handle base, const char* doc) {
    nb::str full = nb::str("{}.{}").format(module_name(module), name);
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
    if (!cls) throw nb::python_error();
    nb::object result = nb::steal(cls);
    module.attr(name) = result;
    return result;
}

nb::object make_code_exception(nb::handle module, const char* name, nb::handle base, const char* doc) {
    ClassBuilder cls(module, name);
    // Looked up once, when the class is made, and kept alive by the lambda that serves as the new
    // class's __init__.
    nb::object base_init = nb::borrow(base).attr("__init__");
    cls.method(
        "__init__",
        [base_init](nb::handle self, nb::handle code) {
            base_init(self, code);
            self.attr("code") = code;
        },
        nb::arg("code"));
    if (doc) cls.attr("__doc__", nb::str(doc));
    return cls.make_class(nb::make_tuple(base));
}

nb::object error_from_cpp(const std::exception& e, nb::handle kind) {
    // Running out of memory becomes MemoryError whatever kind the caller asked for.
    if (dynamic_cast<const std::bad_alloc*>(&e)) return nb::handle(PyExc_MemoryError)();
    return kind(nb::str(e.what()));
}

void raise_from_cpp(const std::exception& e, nb::handle kind) {
    raise(error_from_cpp(e, kind));
}

}  // namespace pykit
