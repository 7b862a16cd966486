/*
 * Wraps two C++ callbacks as a Python iterator that behaves much like a generator.
 * make_lazy_iterator stores them in a State owned by the Python object; iter_next calls next until
 * it returns an invalid object or throws, and then finish runs the clean-up. close and
 * deallocation go through the same finish, whose done flag keeps the clean-up to one run.
 */
#include "pykit/iterator.h"

#include <atomic>

#include "pykit/capi.h"

namespace pykit {

namespace {

struct State {
    std::function<nb::object()> next;
    std::function<void()> cleanup;
    bool done = false;
    bool running = false;
};

// tp_alloc zeroes memory but runs no C++ constructor, so the std::function members live in a
// separately allocated State.
struct LazyIterator {
    PyObject_HEAD State* state;
};

// Runs the clean-up once; a Python error from it is thrown as nb::python_error.
void finish(State& s) {
    if (s.done) return;
    // Set before the clean-up runs, so that a clean-up that throws or closes the iterator again is
    // not run twice.
    s.done = true;
    if (s.cleanup) {
        auto cleanup = std::move(s.cleanup);
        s.cleanup = nullptr;
        cleanup();
    }
    s.next = nullptr;
}

// Turns any C++ exception into the Python error indicator; returns nullptr.
PyObject* set_error_from_current() {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a lazy iterator");
    }
    return nullptr;
}

PyObject* iter_next(PyObject* self) {
    State& s = *reinterpret_cast<LazyIterator*>(self)->state;
    // Null without an error set tells Python that the iteration is over.
    if (s.done) return nullptr;
    if (s.running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // next may call Python code that comes back to this iterator; until the flag is cleared, such
    // a call gets a ValueError.
    s.running = true;
    try {
        nb::object value = s.next();
        s.running = false;
        if (value.is_valid()) return value.release().ptr();
        // An error thrown here lands in the catch below, where the second finish returns at once
        // because done is set.
        finish(s);
        return nullptr;
    } catch (...) {
        s.running = false;
        std::exception_ptr original = std::current_exception();
        try {
            finish(s);
        } catch (nb::python_error& cleanup_error) {
            // The clean-up's error replaces the original, which becomes its context.
            try {
                std::rethrow_exception(original);
            } catch (nb::python_error& e) {
                if (cleanup_error.value().ptr() != e.value().ptr())
                    PyException_SetContext(cleanup_error.value().ptr(), Py_NewRef(e.value().ptr()));
            } catch (...) {
            }
            cleanup_error.restore();
            return nullptr;
        } catch (...) {
            return set_error_from_current();
        }
        // The clean-up went well, so the original exception is put back in flight for
        // set_error_from_current, which rethrows it.
        try {
            std::rethrow_exception(original);
        } catch (...) {
            return set_error_from_current();
        }
    }
}

PyObject* iter_close(PyObject* self, PyObject*) {
    State& s = *reinterpret_cast<LazyIterator*>(self)->state;
    if (s.running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    try {
        finish(s);
    } catch (...) {
        return set_error_from_current();
    }
    Py_RETURN_NONE;
}

void iter_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<LazyIterator*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (it->state) {
        PyObject *et, *ev, *tb;
        // Deallocation can happen while an exception is pending; it is set aside so that the
        // clean-up starts without one, and put back afterwards.
        PyErr_Fetch(&et, &ev, &tb);
        try {
            finish(*it->state);
        } catch (...) {
            set_error_from_current();
            // A deallocator cannot pass an error to a caller, so it is only reported.
            PyErr_WriteUnraisable(self);
        }
        delete it->state;
        it->state = nullptr;
        PyErr_Restore(et, ev, tb);
    }
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type, dropped only after tp_free has been
    // used.
    Py_DECREF(type);
}

PyMethodDef iter_methods[] = {
    {"close", iter_close, METH_NOARGS, "Stop the sequence and run its clean-up now."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_methods, iter_methods},
    {0, nullptr},
};

PyType_Spec iter_spec = {
    "pykit.lazy_iterator",
    sizeof(LazyIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    iter_slots,
};

PyTypeObject* iterator_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return type_once(slot, &iter_spec);
}

}  // namespace

nb::object make_lazy_iterator(std::function<nb::object()> next, std::function<void()> cleanup) {
    PyTypeObject* type = iterator_type();
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw nb::python_error();
    auto* it = reinterpret_cast<LazyIterator*>(obj);
    it->state = new State{std::move(next), std::move(cleanup)};
    return nb::steal(obj);
}

}  // namespace pykit
