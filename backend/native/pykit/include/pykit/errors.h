#pragma once
// Exceptions with exact types, messages and causes.
//
// Raise documented errors as Python exceptions (never std::invalid_argument and the like,
// which nanobind would map on its own). Each raise_* builds the error indicator and
// throws nb::python_error, which nanobind hands back to the interpreter unchanged.
//
//   catch (nb::python_error& e) {
//       if (!pykit::is_ordinary(e)) throw;           // KeyboardInterrupt, SystemExit pass
//       pykit::raise_from(pykit::new_error(PyExc_ValueError, "bad"), e);  // raise ... from e
//   }
#include <nanobind/nanobind.h>

#include <exception>

namespace pykit {

namespace nb = nanobind;

// An exception instance: exc_type(message) or exc_type(arg).
nb::object new_error(nb::handle exc_type, const char* message);
nb::object new_error(nb::handle exc_type, nb::handle arg);

// `raise exc` (exc may also be a type with a UTF-8 message).
[[noreturn]] void raise(nb::handle exc);
[[noreturn]] void raise(nb::handle exc_type, const char* message);

// `raise exc` inside `except ... as handled:`: __context__ is the handled error.
[[noreturn]] void raise_in_handler(nb::handle exc, const nb::python_error& handled);
// `raise exc from cause`: __cause__ and __context__ are the cause, context suppressed.
[[noreturn]] void raise_from(nb::handle exc, const nb::python_error& cause);
// `raise exc from None` inside `except ... as handled:`: no cause, context suppressed.
[[noreturn]] void raise_from_none(nb::handle exc, const nb::python_error& handled);

// An "ordinary error" in the Python sense: an Exception subclass. KeyboardInterrupt,
// SystemExit, GeneratorExit and asyncio.CancelledError are not, and always pass.
inline bool is_ordinary(const nb::python_error& e) {
    return e.matches(PyExc_Exception);
}

// The Python exception for a C++ exception: MemoryError for std::bad_alloc (out of
// memory inside a kernel is never a ValueError or RuntimeError), otherwise `kind` with
// the exception's what() as its message. The GIL must be held.
nb::object error_from_cpp(const std::exception& e, nb::handle kind);
// raise error_from_cpp(e, kind)
[[noreturn]] void raise_from_cpp(const std::exception& e, nb::handle kind);

// The Python error of any exception: a nb::python_error as it is, any other C++
// exception translated as nanobind translates it for a bound function.
nb::python_error as_python_error(std::exception_ptr failure);

// is_ordinary of any exception, after translating a C++ exception.
bool is_ordinary(std::exception_ptr failure);

// A module exception class `<module>.<name>(base)` bound as a module attribute.
nb::object make_exception(nb::handle module, const char* name, nb::handle base, const char* doc = nullptr);

// An exception class whose constructor takes one code: `E(code)` has `.code == code`,
// `args == (code,)` and `str(e) == code` (for a text code), e.g. CreepchartError(ValueError).
nb::object make_code_exception(nb::handle module, const char* name, nb::handle base,
                               const char* doc = nullptr);

}  // namespace pykit
