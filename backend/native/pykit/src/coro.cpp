/*
 * Runs C++ coroutine bodies as Python coroutine objects that an event loop can await, send to,
 * throw into and close. A Driver per object holds the frames and the iterator being waited on;
 * drive forwards values to that iterator and resumes the innermost frame when it ends. Results and
 * errors leave through finish, which destroys the frames before reporting. The same file carries
 * out the `async with` protocol, and builds on it a timeout wrapper and a phase object that enters
 * a section of an optional profiler.
 */
#include "pykit/coro.h"

#include <atomic>
#include <functional>

#include <structmember.h>

#include "pykit/capi.h"

namespace pykit {

namespace coro_detail {

// The state of one Python coroutine object: its body, the frame that waits, the
// iterator it waits on and what is delivered to that frame when it resumes.
class Driver {
public:
    // Owns the frames; null once finish, close or clear has destroyed them.
    std::unique_ptr<RootBase> root;
    std::coroutine_handle<> innermost;  // the frame that resumes next
    // Invalid while the body is not waiting. It is emptied before a frame resumes, so a valid
    // value after the resume means a new wait.
    nb::object delegate;                // the iterator the body waits on
    nb::object in_value, in_error;      // delivered at the frame's await
    // running refuses re-entry from Python code called by the body; done stays set once the
    // coroutine has ended.
    bool started = false, running = false, done = false;
};

// Just records the wait. Control returns to drive, which finds the delegate and starts sending to
// it.
void suspend_on(Driver* driver, std::coroutine_handle<> frame, nb::object iterator) {
    driver->innermost = frame;
    driver->delegate = std::move(iterator);
}

namespace {

// Sets the error indicator to the exception instance `error` (with its traceback).
void restore_error(nb::object error) {
    PyObject* tb = PyException_GetTraceback(error.ptr());  // new reference or null
    // PyErr_Restore takes over all three references, so the type needs one of its own and the
    // instance is released.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    PyErr_Restore(type, error.release().ptr(), tb);
}

// The pending error as a normalised exception instance, cleared from the indicator.
nb::object fetch_error() {
    // The constructor takes the pending error out of the indicator, so one must be set on entry.
    nb::python_error e;
    return nb::borrow(e.value());
}

}  // namespace

nb::object take_delivery(Driver* driver) {
    // An error goes before a value. Both are moved out, so a delivery reaches one await and leaves
    // nothing for the next.
    if (driver->in_error.is_valid()) {
        restore_error(std::move(driver->in_error));
        throw nb::python_error();
    }
    nb::object value = std::move(driver->in_value);
    return value.is_valid() ? value : nb::none();
}

namespace {

bool is_iterable_coroutine(PyObject* o) {
    // Generators marked by types.coroutine: they may be awaited although their type has no
    // am_await.
    return PyGen_CheckExact(o) &&
           (reinterpret_cast<PyGenObject*>(o)->gi_code->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

bool has_await_slot(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    return PyCoro_CheckExact(o) || is_iterable_coroutine(o) || (t->tp_as_async && t->tp_as_async->am_await);
}

// type(obj).<name> bound to obj, as the interpreter looks up special methods; invalid
// when the type has no such attribute.
nb::object lookup_special(nb::handle obj, const char* name) {
    nb::str key(name);
    // Looks at the type and its bases, not at the instance, so an __aenter__ set on the object
    // itself is ignored.
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    // Without tp_descr_get there is nothing to bind: a function becomes a bound method below, a
    // plain callable object is returned as it is.
    if (!get) return nb::borrow(found);
    return checked(get(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
}

}  // namespace

nb::object await_iterator(nb::handle awaitable) {
    PyObject* o = awaitable.ptr();
    // Native coroutines and marked generators are their own iterator; PyIter_Send drives them
    // directly.
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return nb::borrow(awaitable);
    PyTypeObject* t = Py_TYPE(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        throw nb::python_error();
    }
    nb::object it = checked(getter(o));
    // An __await__ must give an ordinary iterator; awaiting a coroutine through it is refused as
    // in Python.
    if (PyCoro_CheckExact(it.ptr()) || is_iterable_coroutine(it.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw nb::python_error();
    }
    if (!PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it.ptr())->tp_name);
        throw nb::python_error();
    }
    return it;
}

// The check of `async with` on what __aenter__ or __aexit__ returned.
nb::object with_awaitable(nb::object awaitable, const char* which) {
    if (!has_await_slot(awaitable.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "'async with' received an object from %s that does not implement __await__: %.100s",
                     which, Py_TYPE(awaitable.ptr())->tp_name);
        throw nb::python_error();
    }
    return awaitable;
}

std::pair<nb::object, nb::object> async_enter(nb::handle cm) {
    nb::object enter = lookup_special(cm, "__aenter__");
    if (!enter.is_valid()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw nb::python_error();
    }
    // Looked up before __aenter__ is called, so a manager without __aexit__ is refused while
    // nothing has been entered yet.
    nb::object exit = lookup_special(cm, "__aexit__");
    if (!exit.is_valid()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(cm.ptr())->tp_name);
        throw nb::python_error();
    }
    // The call yields an awaitable; the caller still has to await it, and keeps the bound
    // __aexit__ for later.
    nb::object awaitable = with_awaitable(checked(PyObject_CallNoArgs(enter.ptr())), "__aenter__");
    return {std::move(awaitable), std::move(exit)};
}

// Calls exit with three Nones after a normal end, or with type, value and traceback when `error`
// is valid. The caller awaits the result.
nb::object async_exit(nb::handle exit, nb::handle error) {
    nb::object awaitable;
    if (!error.is_valid()) {
        awaitable = exit(nb::none(), nb::none(), nb::none());
    } else {
        // An exception that was never raised has no traceback; null is then passed as None.
        nb::object tb = nb::steal(PyException_GetTraceback(error.ptr()));
        awaitable = exit(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), error,
                         tb.is_valid() ? tb : nb::none());
    }
    return with_awaitable(std::move(awaitable), "__aexit__");
}

void chain_context(nb::handle error, nb::handle context) {
    // An error must not become its own context.
    if (error.ptr() == context.ptr()) return;
    // No cycle: `context` must not already lead back to `error`.
    for (PyObject* c = context.ptr(); c;) {
        PyObject* next = PyException_GetContext(c);  // new reference
        // The reference can go at once: c still holds next through its context.
        Py_XDECREF(next);
        // If B already has A as context, setting B as A's context would close a loop, so the chain
        // stays as it is.
        if (next == error.ptr()) return;
        c = next;
    }
    // SetContext takes over the reference, hence the new one.
    PyException_SetContext(error.ptr(), Py_NewRef(context.ptr()));
}

// ---- the Python coroutine object --------------------------------------------------------

namespace {

// The Python object itself. It owns the Driver through a plain pointer that coro_dealloc deletes;
// name and qualname are owned references, null after a clear.
struct CoroObject {
    PyObject_HEAD Driver* d;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
};

CoroObject* as_coro(PyObject* self) {
    return reinterpret_cast<CoroObject*>(self);
}

// Ends the object after its body finished: the value or the error, frames destroyed.
PySendResult finish(Driver& d, PyObject** out) {
    // Set before the frames are destroyed, because dropping their references can run Python code
    // that calls back into this object.
    d.done = true;
    nb::object value;
    std::exception_ptr failure;
    try {
        // Throws if the body failed. The error is held back until the frames are gone and is
        // converted afterwards.
        value = d.root->take_result();
    } catch (...) {
        failure = std::current_exception();
    }
    // Taken out of the Driver first, so re-entrant code finds no root while the frames are being
    // destroyed.
    std::unique_ptr<RootBase> root = std::move(d.root);
    d.innermost = {};
    d.delegate.reset();
    d.in_value.reset();
    d.in_error.reset();
    root.reset();  // destroys every frame now: its references drop at once
    if (!failure) {
        *out = value.release().ptr();
        return PYGEN_RETURN;
    }
    nb::python_error error = as_python_error(failure);
    // A StopIteration leaving a coroutine would look like a normal return to the awaiting code, so
    // it becomes a RuntimeError with the original as its cause.
    if (error.matches(PyExc_StopIteration)) {
        nb::object cause = nb::borrow(error.value());
        nb::object replaced =
            nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration"));
        if (!replaced.is_valid()) return PYGEN_ERROR;
        // Each setter takes over one reference, so the cause is counted twice.
        PyException_SetCause(replaced.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(replaced.ptr(), Py_NewRef(cause.ptr()));
        restore_error(std::move(replaced));
        return PYGEN_ERROR;
    }
    error.restore();
    return PYGEN_ERROR;
}

// Runs the body until it waits on an iterator that yields, or ends. With `to_delegate`
// the value goes to the iterator the body waits on; otherwise the frame resumes with
// `value` or the error `error` at its await (or starts).
PySendResult drive(Driver& d, bool to_delegate, nb::object value, nb::object error, PyObject** out) {
    // Set for the whole run: the iterator and the body may run Python code that tries to resume
    // this coroutine, which can_send and throw_value then refuse.
    d.running = true;
    // Clears the flag on each way out, exceptions included.
    struct Running {
        Driver& d;
        ~Running() { d.running = false; }
    } running{d};
    for (;;) {
        if (to_delegate) {
            PyObject* result = nullptr;
            // Gives the three outcomes directly, without a StopIteration for the return value
            // where the iterator has am_send.
            const PySendResult s = PyIter_Send(d.delegate.ptr(), value.ptr(), &result);
            // The yielded object goes out to the caller and the delegate stays, ready for the next
            // send.
            if (s == PYGEN_NEXT) {
                *out = result;
                return PYGEN_NEXT;
            }
            // The wait is over. Were the delegate kept, the test after resume would take it for a
            // new wait.
            d.delegate.reset();
            if (s == PYGEN_RETURN) {
                // The iterator's return value becomes the value of the await expression.
                value = nb::steal(result);
                error.reset();
            } else {
                value.reset();
                // An error of the iterator is raised inside the body at the await, where the body
                // may catch it.
                error = fetch_error();
            }
        }
        d.in_value = std::move(value);
        d.in_error = std::move(error);
        d.started = true;
        // Returns when the body waits again or ends. The frame resumed may be a nested one, so
        // completion is tested on the root.
        d.innermost.resume();
        if (d.root->handle().done()) return finish(d, out);
        // A suspension that set no delegate leaves nothing to send to.
        if (!d.delegate.is_valid()) {
            PyErr_SetString(PyExc_SystemError, "a coroutine body suspended outside py_await");
            return PYGEN_ERROR;
        }
        to_delegate = true;
        // A new iterator must first receive None, as from next(). Waits that end without yielding
        // are thus handled in this loop, with no return to the event loop.
        value = nb::none();
        error.reset();
    }
}

// The checks of CPython's send on a coroutine; false with the error set.
bool can_send(Driver& d, PyObject* arg) {
    // The body has no await yet that could receive a value. A coroutine closed before its start is
    // done and gets the reuse error below instead.
    if (!d.started && !d.done && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return false;
    }
    if (d.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (d.done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

// Converts any C++ exception escaping the machinery into the error indicator.
PySendResult error_from_current() {
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block.
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        as_python_error(std::current_exception()).restore();
    }
    return PYGEN_ERROR;
}

// Shared by send, next and am_send; they differ just in how they report the outcome. C++
// exceptions stop here, since they must not pass into the interpreter.
PySendResult send_value(PyObject* self, PyObject* arg, PyObject** out) {
    Driver& d = *as_coro(self)->d;
    if (!can_send(d, arg)) return PYGEN_ERROR;
    try {
        // can_send has ensured that arg is None here, so it is dropped and the body starts from
        // its beginning.
        if (!d.started) return drive(d, false, nb::object(), nb::object(), out);
        return drive(d, true, nb::borrow(arg), nb::object(), out);
    } catch (...) {
        return error_from_current();
    }
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return send_value(self, arg, out);
}

// StopIteration(value) built explicitly, so that a tuple is not unpacked.
PyObject* return_as_stop_iteration(PyObject* value) {
    // Takes over the reference to value. None gives a bare StopIteration, whose value attribute is
    // None.
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // Given (1, 2) directly, the interpreter would build StopIteration(1, 2), whose value is 1;
    // the explicit call keeps the tuple whole.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

// Turns the three-way outcome into the convention of Python methods: an object, or null with an
// error set. The reference in out passes on to the caller.
PyObject* result_of(PySendResult s, PyObject* out) {
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) return return_as_stop_iteration(out);
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    const PySendResult s = send_value(self, arg, &out);
    return result_of(s, out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* out = nullptr;
    const PySendResult s = send_value(self, Py_None, &out);
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) {
        if (out != Py_None) return return_as_stop_iteration(out);
        // Null with no error set is how tp_iternext says that iteration ended, which spares making
        // an exception for a None result.
        Py_DECREF(out);  // plain end of iteration
    }
    return nullptr;
}

// Closes the iterator the body waits on, as CPython closes a delegate: -1 with the
// error set when its close() failed.
int close_iterator(nb::handle it) {
    PyObject* close = nullptr;
    // A missing close leaves the pointer null and counts as success. A failing lookup is reported
    // as unraisable and closing goes on without it.
    if (_PyObject_LookupAttr(it.ptr(), nb::str("close").ptr(), &close) < 0) PyErr_WriteUnraisable(it.ptr());
    if (!close) return 0;
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The exception instance that throw(typ, val, tb) raises in the body; invalid with the
// error set when the arguments are not an exception.
nb::object thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    // An explicit None counts as no traceback given.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nb::object();
    }
    if (PyExceptionClass_Check(typ)) {
        // Normalising may replace all three references, so it works on owned ones and leaves the
        // caller's arguments alone.
        PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        if (PyErr_Occurred()) {
            Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(b);
            return nb::object();
        }
        nb::object exc = nb::steal(v);
        Py_XDECREF(t);
        // A class can return something else from __new__, so the instance is checked again.
        if (!PyExceptionInstance_Check(exc.ptr())) {
            Py_XDECREF(b);
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc.ptr())->tp_name);
            return nb::object();
        }
        if (b) {
            PyException_SetTraceback(exc.ptr(), b);
            Py_DECREF(b);
        }
        return exc;
    }
    if (PyExceptionInstance_Check(typ)) {
        // throw(ValueError("x"), "y") is ambiguous and refused; a None value is accepted.
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nb::object();
        }
        // A given traceback replaces the one on the instance; without it the instance keeps its
        // own.
        if (tb) PyException_SetTraceback(typ, tb);
        return nb::borrow(typ);
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nb::object();
}

// Raises the exception in the body at its await (or at its start).
PySendResult throw_here(Driver& d, PyObject* typ, PyObject* val, PyObject* tb, PyObject** out) {
    nb::object exc = thrown_exception(typ, val, tb);
    if (!exc.is_valid()) return PYGEN_ERROR;
    // Checked after the arguments, so a bad argument gives a TypeError even on a finished
    // coroutine.
    if (d.done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    // The wait is abandoned: the frame is to resume with the exception, not with the iterator's
    // result.
    d.delegate.reset();
    if (!d.started) {
        // The body never runs: the error leaves the coroutine at once.
        d.started = true;
        restore_error(std::move(exc));
        // The constructor picks up the error just restored. It is stored as the body's failure, so
        // that finish ends the object along the usual path.
        d.root->promise().failure = std::make_exception_ptr(nb::python_error());
        return finish(d, out);
    }
    return drive(d, false, nb::object(), std::move(exc), out);
}

// Offers the exception to the iterator the body waits on, and raises it in the body if there is
// none or it has no throw. GeneratorExit closes the iterator first and is then raised in the body.
PySendResult throw_value(PyObject* self, PyObject* typ, PyObject* val, PyObject* tb, PyObject** out) {
    Driver& d = *as_coro(self)->d;
    if (d.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    try {
        // Nothing is being waited on, as before the start or after the end; throw_here sorts out
        // those cases.
        if (!d.delegate.is_valid()) return throw_here(d, typ, val, tb, out);
        // An own reference keeps the iterator alive while its close or throw runs.
        nb::object delegate = d.delegate;
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            // Closing runs foreign code outside drive, so the re-entry flag is set by hand.
            d.running = true;
            const int err = close_iterator(delegate);
            d.running = false;
            if (err < 0) {
                // A failing close takes the place of GeneratorExit: its error is what the body
                // sees at the await.
                d.delegate.reset();
                return drive(d, false, nb::object(), fetch_error(), out);
            }
            return throw_here(d, typ, val, tb, out);
        }
        PyObject* method = nullptr;
        if (_PyObject_LookupAttr(delegate.ptr(), nb::str("throw").ptr(), &method) < 0) return PYGEN_ERROR;
        if (!method) return throw_here(d, typ, val, tb, out);
        d.running = true;
        // Null ends the argument list, so a missing val or tb shortens the call to what the caller
        // passed.
        PyObject* r = PyObject_CallFunctionObjArgs(method, typ, val, tb, nullptr);
        d.running = false;
        Py_DECREF(method);
        // The iterator handled the exception and yielded again, so the body keeps waiting on it.
        if (r) {
            *out = r;
            return PYGEN_NEXT;
        }
        d.delegate.reset();
        PyObject* value = nullptr;
        // Zero means the iterator ended with StopIteration: it absorbed the exception, and the
        // value becomes the await's result. Other errors are raised in the body.
        if (_PyGen_FetchStopIterationValue(&value) == 0)
            return drive(d, false, nb::steal(value), nb::object(), out);
        return drive(d, false, nb::object(), fetch_error(), out);
    } catch (...) {
        // An exception may have left between setting and clearing the flag by hand; left set, it
        // would block the coroutine for good.
        d.running = false;
        return error_from_current();
    }
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* out = nullptr;
    // Absent arguments are passed as null, which differs from an explicit None in what is handed
    // to the iterator's throw.
    const PySendResult s =
        throw_value(self, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr, &out);
    return result_of(s, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    Driver& d = *as_coro(self)->d;
    if (d.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // Closing a finished coroutine does nothing, so close may be repeated.
    if (d.done) Py_RETURN_NONE;
    if (!d.started) {
        d.done = true;
        // Destroying an unstarted frame needs no GeneratorExit, as there is no await at which to
        // raise it.
        d.root.reset();  // nothing of the body ever runs
        Py_RETURN_NONE;
    }
    PyObject* out = nullptr;
    PySendResult s;
    try {
        nb::object error;
        if (d.delegate.is_valid()) {
            // Moved out, so the Driver has no delegate when drive resumes the frame with the
            // error.
            nb::object delegate = std::move(d.delegate);
            d.running = true;
            const int err = close_iterator(delegate);
            d.running = false;
            if (err < 0) error = fetch_error();
        }
        // An error from closing the iterator is delivered in place of GeneratorExit.
        if (!error.is_valid()) error = checked(PyObject_CallNoArgs(PyExc_GeneratorExit));
        s = drive(d, false, nb::object(), std::move(error), &out);
    } catch (...) {
        d.running = false;
        s = error_from_current();
    }
    // The body caught the exception and waited on something that yielded. The yielded object is
    // dropped, since close has no one to hand it to.
    if (s == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    // A body that catches GeneratorExit and returns is closed normally; its value is discarded.
    if (s == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // GeneratorExit passing through is the expected end. Any other error stays set and reaches the
    // caller of close.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// The object is its own iterator, so `await` drives it through am_send or tp_iternext.
PyObject* coro_await(PyObject* self) {
    return Py_NewRef(self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_coro(self)->name);
}

PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_coro(self)->qualname);
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
    // value is null for `del coro.__name__`, which is refused like a non-string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // Stores the new string before releasing the old one, so code run by the release sees a valid
    // slot.
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&as_coro(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_coro(self)->qualname, value, "__qualname__");
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->d->running);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = as_coro(self);
    // Instances of heap types own a reference to their type, and the collector must count it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    // tp_alloc already tracks the object, so a collection can come before make_coroutine has set
    // d. Py_VISIT itself skips null.
    if (c->d) {
        Py_VISIT(c->d->delegate.ptr());
        Py_VISIT(c->d->in_value.ptr());
        Py_VISIT(c->d->in_error.ptr());
    }
    return 0;
}

int coro_clear(PyObject* self) {
    CoroObject* c = as_coro(self);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    if (c->d) {
        Driver& d = *c->d;
        d.delegate.reset();
        d.in_value.reset();
        d.in_error.reset();
        // Frames that are executing must not be destroyed. Otherwise done is set first, so later
        // calls find an ended coroutine.
        if (d.root && !d.running) {
            d.done = true;
            std::unique_ptr<RootBase> root = std::move(d.root);
            root.reset();
        }
    }
    return 0;
}

// A suspended coroutine that is collected is closed first, so that its clean-ups run.
void coro_finalize(PyObject* self) {
    Driver* d = as_coro(self)->d;
    // Before the start there is no clean-up code to run, and after the end the frames are gone.
    if (!d || !d->started || d->done || !d->root) return;
    PyObject *type, *value, *tb;
    // Collection can happen while another error is pending. It is put aside, because close both
    // sets and tests the indicator, and is restored at the end.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = coro_close(self, nullptr);
    if (!r)
        PyErr_WriteUnraisable(self);
    else
        Py_DECREF(r);
    PyErr_Restore(type, value, tb);
}

void coro_dealloc(PyObject* self) {
    CoroObject* c = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    // The finalizer runs Python code and may resurrect the object, which then has to be tracked by
    // the collector; it is untracked again just for the teardown.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    // Destroys the frames while the Driver still exists, since the root's promise points to it.
    coro_clear(self);
    delete c->d;
    c->d = nullptr;
    // Read before the memory is freed; the instance's reference to the type is given up last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

// coro_throw has the METH_FASTCALL signature with an argument array and count, so it needs the
// cast through a generic function pointer; the flag tells the interpreter how to call it.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
     "value or "
     "raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, "name of the coroutine", nullptr},
    {"__qualname__", get_qualname, set_qualname, "qualified name of the coroutine", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The member name through which a type made from a spec announces where its weak reference list
// lies.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// am_send lets PyIter_Send pass results without StopIteration; tp_iter and tp_iternext serve
// callers that know just the iterator protocol.
PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {0, nullptr},
};

// Direct instantiation from Python is barred, because the methods rely on the Driver and names
// that make_coroutine fills in.
PyType_Spec coro_spec = {
    "pykit.coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// One type per extension module, made on first use and registered as a
// collections.abc.Coroutine (a meaning-free cache).
PyTypeObject* coroutine_type() {
    // Two slots, because making and registering can fail separately: registered is set after the
    // import and registration succeeded, so a failure there is retried with the type already made.
    static std::atomic<PyObject*> registered{nullptr}, made{nullptr};
    if (PyObject* t = registered.load()) return reinterpret_cast<PyTypeObject*>(t);
    PyTypeObject* type = type_once(made, &coro_spec);
    nb::module_::import_("collections.abc")
        .attr("Coroutine")
        .attr("register")(nb::handle(type));  // idempotent
    registered.store(reinterpret_cast<PyObject*>(type));
    return type;
}

}  // namespace

nb::object make_coroutine(std::unique_ptr<RootBase> root, const char* name, const char* qualname) {
    PyTypeObject* type = coroutine_type();
    // Made before the allocation, so a failure here leaves no half-filled object behind.
    nb::str name_obj(name), qualname_obj(qualname);
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw nb::python_error();
    CoroObject* c = as_coro(obj);
    c->name = name_obj.release().ptr();
    c->qualname = qualname_obj.release().ptr();
    c->d = new Driver();
    // The first resume thus starts the root body. Handle and promise are read before root is moved
    // away below.
    c->d->innermost = root->handle();
    root->promise().driver = c->d;
    c->d->root = std::move(root);
    return nb::steal(obj);
}

}  // namespace coro_detail

// ---- the written-out finally -------------------------------------------------------------------

void Failure::replace() {
    // Reads the exception being handled, so this must be called from a catch block.
    std::exception_ptr now = std::current_exception();
    // If the body raised A and the clean-up then raises B, B is kept with A as its __context__, as
    // a Python finally does. Without an earlier failure B is kept unchanged.
    if (kept_) {
        nb::python_error replacing = as_python_error(now);
        nb::python_error previous = as_python_error(kept_);
        coro_detail::chain_context(replacing.value(), previous.value());
        now = std::make_exception_ptr(replacing);
    }
    kept_ = now;
}

// ---- with_timeout and the phase object ------------------------------------------------------

namespace {

// The body run inside the timeout; it has no use for what __aenter__ returned.
Coro<nb::object> await_value(nb::object awaitable, nb::object /*entered*/) {
    nb::object value = co_await py_await(std::move(awaitable));
    co_return value;
}

}  // namespace

Coro<nb::object> with_timeout(nb::object seconds, nb::object awaitable) {
    nb::object cm = nb::module_::import_("asyncio").attr("timeout")(seconds);
    // bind_front fixes the awaitable as the first argument and leaves the second, the entered
    // value, to async_with.
    auto inner = async_with(std::move(cm), std::bind_front(await_value, awaitable));
    std::optional<nb::object> value = co_await std::move(inner);
    co_return std::move(*value);  // asyncio.timeout never suppresses an error
}

namespace {

// An async context manager around profiler.phase(name, **meta). The exit field carries the state
// from __aenter__ to __aexit__.
struct PhaseObject {
    PyObject_HEAD PyObject* profiler;
    PyObject* name;
    PyObject* meta;  // dict or null
    PyObject* exit;  // the entered section's bound __aexit__, or null
};

PhaseObject* as_phase(PyObject* self) {
    return reinterpret_cast<PhaseObject*>(self);
}

// Taking self by value keeps the object alive in the frame across the await, so p stays valid.
Coro<nb::object> phase_enter(nb::object self) {
    PhaseObject* p = as_phase(self.ptr());
    // Without a profiler nothing is entered and exit stays null, which makes phase_exit do nothing
    // as well.
    if (p->profiler == Py_None) co_return nb::none();
    nb::object method = nb::handle(p->profiler).attr("phase");
    // meta supplies the keyword arguments; null means none.
    nb::object cm = checked(PyObject_Call(method.ptr(), nb::make_tuple(nb::handle(p->name)).ptr(), p->meta));
    auto entry = coro_detail::async_enter(cm);
    // Stored before the await and releasing an earlier one. Should the await fail, `async with`
    // does not call __aexit__, and the reference waits for the next enter or the clear.
    Py_XSETREF(p->exit, entry.second.release().ptr());
    nb::object entered = co_await py_await(std::move(entry.first));
    co_return entered;
}

Coro<nb::object> phase_exit(nb::object self, nb::object type, nb::object value, nb::object tb) {
    PhaseObject* p = as_phase(self.ptr());
    // False tells `async with` not to suppress an error.
    if (!p->exit) co_return nb::bool_(false);
    // Taken out of the object before the call, so a second __aexit__ finds null and the section is
    // left once per enter.
    nb::object exit = nb::steal(p->exit);
    p->exit = nullptr;
    nb::object awaitable = coro_detail::with_awaitable(exit(type, value, tb), "__aexit__");
    nb::object result = co_await py_await(std::move(awaitable));
    // The section's answer is passed on as a bool: a true result suppresses the error of the
    // stage.
    co_return nb::bool_(truthy(result));
}

PyObject* phase_aenter(PyObject* self, PyObject*) {
    try {
        // The body holds its own reference to self. Errors in making the object are reported here;
        // those of the body come up when it is awaited.
        return coroutine("__aenter__", phase_enter(nb::borrow(self)), "phase.__aenter__").release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* phase_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__aexit__ expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    try {
        return coroutine("__aexit__",
                         phase_exit(nb::borrow(self), nb::borrow(args[0]), nb::borrow(args[1]),
                                    nb::borrow(args[2])),
                         "phase.__aexit__")
            .release()
            .ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

int phase_traverse(PyObject* self, visitproc visit, void* arg) {
    PhaseObject* p = as_phase(self);
    Py_VISIT(Py_TYPE(self));
    // The profiler or the bound exit may refer back to this object, so the collector needs to see
    // them to break such a cycle.
    Py_VISIT(p->profiler);
    Py_VISIT(p->name);
    Py_VISIT(p->meta);
    Py_VISIT(p->exit);
    return 0;
}

// Serves both the collector and phase_dealloc. Py_CLEAR nulls a field before releasing it, so a
// second run is harmless.
int phase_clear(PyObject* self) {
    PhaseObject* p = as_phase(self);
    Py_CLEAR(p->profiler);
    Py_CLEAR(p->name);
    Py_CLEAR(p->meta);
    Py_CLEAR(p->exit);
    return 0;
}

void phase_dealloc(PyObject* self) {
    // Untracked first, so a collection set off by releasing a field does not visit a partly
    // cleared object.
    PyObject_GC_UnTrack(self);
    phase_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef phase_methods[] = {
    {"__aenter__", phase_aenter, METH_NOARGS, "Enter the profiler's phase (nothing without a profiler)."},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(phase_aexit)), METH_FASTCALL,
     "Leave the profiler's phase with the stage's error, if any."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot phase_slots[] = {
    {Py_tp_methods, phase_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(phase_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(phase_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(phase_dealloc)},
    {0, nullptr},
};

PyType_Spec phase_spec = {
    "pykit.phase",
    sizeof(PhaseObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    phase_slots,
};

PyTypeObject* phase_type() {
    // The slot keeps the type between calls, so the phase objects share one.
    static std::atomic<PyObject*> slot{nullptr};
    return type_once(slot, &phase_spec);
}

}  // namespace

nb::object make_phase(nb::handle profiler, nb::handle name, nb::handle meta) {
    PyTypeObject* type = phase_type();
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw nb::python_error();
    PhaseObject* p = as_phase(obj);
    // Without a profiler None must be passed, not null; phase_enter tests for it.
    p->profiler = Py_NewRef(profiler.ptr());
    p->name = Py_NewRef(name.ptr());
    // None is stored as null, because PyObject_Call takes a dict or null for its keywords.
    p->meta = meta.is_valid() && !meta.is_none() ? Py_NewRef(meta.ptr()) : nullptr;
    return nb::steal(obj);
}

}  // namespace pykit
