/*
 * Carries the submitter's Python context into other scopes and runs a parallel loop with the GIL
 * released. The body therefore has to take the GIL itself before it touches Python objects.
 */
#include "pykit/threads.h"

#include <exception>

#include "pykit/parallel.h"

namespace pykit {

SubmitterContext::SubmitterContext() {
    PyObject* ctx = PyContext_CopyCurrent();
    if (!ctx) throw nb::python_error();
    context_ = nb::steal(ctx);
}

SubmitterContext::Entered::Entered(const nb::object& context) {
    // A context object cannot be entered again while it is already entered, so each Entered works
    // on its own copy.
    PyObject* c = PyContext_Copy(context.ptr());
    if (!c) throw nb::python_error();
    copy = nb::steal(c);
    if (PyContext_Enter(copy.ptr()) < 0) throw nb::python_error();
}

SubmitterContext::Entered::~Entered() {
    // A destructor must not throw, so a failed exit is reported as unraisable.
    if (PyContext_Exit(copy.ptr()) < 0) PyErr_WriteUnraisable(copy.ptr());
}

void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body) {
    // Declared outside the block so that the exception outlives the released GIL scope.
    std::exception_ptr failure;
    {
        nb::gil_scoped_release released;
        try {
            run_parallel(count, threads, body);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Rethrown with the GIL held again: a Python error is restored on this thread.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace pykit
