/*
 * Keeps the GIL held while the exception is raised, releasing it during unwinding.
 */
#include "raise_gil.h"

#include "pykit/errors.h"

namespace pykit::detail {

void raise_with_gil(PyObject* exc_type, const char* message) {
    nb::gil_scoped_acquire gil;
    raise(exc_type, message);
}

}  // namespace pykit::detail
