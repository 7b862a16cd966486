/*
 * Lets native code on any thread hold Python references, post to an asyncio loop and report
 * progress. A counter and the lock objects it hands out share one ProgressCore through shared_ptr
 * copies, so the mutex lives until the last of them is gone. Ticks and added totals change the
 * core under that mutex, and the event goes out after it is released, so a callback may take the
 * lock itself. ProgressTicker counts the same way from C++ and needs the GIL only to send.
 */
#include "pykit/loop.h"

#include <cstring>
#include <string>

#include <structmember.h>

#include "pykit/capi.h"
#include "pykit/module.h"

namespace pykit {

namespace {

// The GIL and the Python refcount of a reference from any thread.
template <typename Fn>
void with_gil(Fn&& fn) {
    // A thread that already has the GIL runs fn directly; the checks below concern only threads
    // that would have to acquire it.
    if (PyGILState_Check()) {
        fn();
        return;
    }
    // Asking for the GIL during finalization can hang or end the thread, so fn is skipped and the
    // object is left to leak.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;  // the interpreter is gone: leave it
    PyGILState_STATE state = PyGILState_Ensure();
    fn();
    PyGILState_Release(state);
}

// Locks `m`; a thread holding the GIL releases it while it waits, so that a thread
// that holds `m` (Python code holding a counter's lock) can go on.
void lock_releasing_gil(std::mutex& m) {
    if (m.try_lock()) return;
    if (PyGILState_Check()) {
        // The GIL is taken back while m is already held. That does not deadlock, because a GIL
        // holder that wants m gives up the GIL before it blocks.
        nb::gil_scoped_release released;
        m.lock();
    } else {
        m.lock();
    }
}

}  // namespace

// Takes its reference without with_gil, so the caller must hold the GIL here. A null handle makes
// an empty Held.
Held::Held(nb::handle h) : p_(Py_XNewRef(h.ptr())) {}

// Unlike construction from a handle, copying and destroying may happen on a thread without the
// GIL.
Held::Held(const Held& other) : p_(other.p_) {
    if (p_) with_gil([&] { Py_INCREF(p_); });
}

Held::~Held() {
    if (p_) with_gil([&] { Py_DECREF(p_); });
}

// Calls loop.call_soon_threadsafe(*args), where args is a tuple with the callback first. False
// means that the call raised RuntimeError and the loop reports itself closed; a RuntimeError from
// an open loop is thrown on like other errors.
bool post_unless_closed_impl(nb::handle loop, nb::handle args) {
    nb::object method = loop.attr("call_soon_threadsafe");
    PyObject* r = PyObject_Call(method.ptr(), args.ptr(), nullptr);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    // Takes over the pending Python error, so that is_closed() below runs with no exception set.
    nb::python_error error;
    if (error.matches(PyExc_RuntimeError)) {
        nb::object closed = loop.attr("is_closed")();
        if (PyObject_IsTrue(closed.ptr()) == 1) return false;
    }
    throw error;
}

// _get_running_loop returns None, where get_running_loop would raise, if this thread runs no loop.
// The static keeps a raw pointer that is never released, so no destructor touches Python at
// process exit.
bool thread_runs_loop() {
    static PyObject* get_running = import_attr("asyncio.events", "_get_running_loop").release().ptr();
    nb::object loop = checked(PyObject_CallNoArgs(get_running));
    return !loop.is_none();
}

// A functools.partial has an attribute dict of its own, so the names a Python closure would show
// can be set on it, while calls go straight through to fn.
nb::object closure(nb::object fn, const char* name, const char* qualname, nb::handle module) {
    static PyObject* partial = import_attr("functools", "partial").release().ptr();
    nb::object named = checked(PyObject_CallOneArg(partial, fn.ptr()));
    named.attr("__name__") = nb::str(name);
    named.attr("__qualname__") = nb::str(qualname);
    if (module.is_valid()) named.attr("__module__") = module;
    return named;
}

// An event raised on a thread that runs a loop reaches the callback at once, before the sink
// returns; from other threads it is queued on `loop` and the sink returns without waiting.
nb::object make_event_sink(nb::handle loop, nb::handle on_event) {
    nb::object post_call = loop.attr("call_soon_threadsafe"), callback = nb::borrow(on_event);
    nb::object safe = nb::cpp_function(
        [post_call, callback](nb::handle event, nb::handle data) {
            if (thread_runs_loop()) {
                callback(event, data);
            } else {
                post_call(callback, event, data);
            }
        },
        nb::name("_safe"), nb::arg("event"), nb::arg("data"));
    return closure(std::move(safe), "_safe", "_make_threadsafe_on_event.<locals>._safe");
}

// ---- progress counters ------------------------------------------------------------------------

namespace {

// tp_alloc gives zeroed memory and runs no C++ constructors, so the shared_ptr sits on the heap
// behind a plain pointer: counter_new creates it and counter_dealloc deletes it. on_event and
// phase are owned references.
struct CounterObject {
    PyObject_HEAD std::shared_ptr<ProgressCore>* core;
    PyObject* on_event;
    PyObject* phase;
};

// Holds its own copy of the counter's shared_ptr and no Python references, so the type needs no
// garbage collector support.
struct LockObject {
    PyObject_HEAD std::shared_ptr<ProgressCore>* core;
};

CounterObject* as_counter(PyObject* self) {
    return reinterpret_cast<CounterObject*>(self);
}

// on_event("phase_progress", {"phase": phase, "done": done, "total": total}).
void send_progress(nb::handle on_event, nb::handle phase, std::int64_t done, std::int64_t total) {
    // Interned once and kept for the life of the process, so an event does not build its strings
    // anew.
    static PyObject* const keys[] = {PyUnicode_InternFromString("phase"), PyUnicode_InternFromString("done"),
                                     PyUnicode_InternFromString("total"),
                                     PyUnicode_InternFromString("phase_progress")};
    nb::object data = checked(PyDict_New());
    nb::object done_obj = checked(PyLong_FromLongLong(done)), total_obj = checked(PyLong_FromLongLong(total));
    if (PyDict_SetItem(data.ptr(), keys[0], phase.ptr()) < 0 ||
        PyDict_SetItem(data.ptr(), keys[1], done_obj.ptr()) < 0 ||
        PyDict_SetItem(data.ptr(), keys[2], total_obj.ptr()) < 0)
        throw nb::python_error();
    PyObject* args[] = {keys[3], data.ptr()};
    checked(PyObject_Vectorcall(on_event.ptr(), args, 2, nullptr));
}

// Returns the value this very call produced, so concurrent ticks report different counts: from 4,
// two threads get 5 and 6. The mutex makes the load and store one step; the atomics let the
// getters read without it.
std::int64_t count_one(ProgressCore& core) {
    lock_releasing_gil(core.lock);
    const std::int64_t done = core.done.load() + 1;
    core.done.store(done);
    core.lock.unlock();
    return done;
}

// Sending happens outside the lock, so events from several threads may arrive out of order, 6
// before 5.
PyObject* counter_tick(PyObject* self, PyObject*) {
    CounterObject* c = as_counter(self);
    ProgressCore& core = **c->core;
    const std::int64_t done = count_one(core);
    // A C++ exception must not cross into the interpreter's C code, so it is turned back into a
    // pending Python error. The count stays raised even if the callback fails.
    try {
        send_progress(c->on_event, c->phase, done, core.total.load());
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* counter_add_total(PyObject* self, PyObject* arg) {
    CounterObject* c = as_counter(self);
    nb::object zero = nb::int_(0);
    // The sign is tested on the Python object before conversion, so a negative int too large for
    // 64 bits is ignored instead of raising OverflowError.
    const int positive = PyObject_RichCompareBool(arg, zero.ptr(), Py_GT);
    if (positive < 0) return nullptr;
    if (!positive) Py_RETURN_NONE;
    const long long n = PyLong_AsLongLong(arg);
    // A positive int of 2**63 or more raises OverflowError here, before the lock is taken.
    if (n == -1 && PyErr_Occurred()) return nullptr;
    ProgressCore& core = **c->core;
    lock_releasing_gil(core.lock);
    const std::int64_t total = core.total.load() + n;
    core.total.store(total);
    // Read under the same lock as the new total, so the pair that is sent belongs to one moment.
    const std::int64_t done = core.done.load();
    core.lock.unlock();
    try {
        send_progress(c->on_event, c->phase, done, total);
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"on_event", "phase", "total", nullptr};
    PyObject *on_event, *phase;
    long long total;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOL", const_cast<char**>(keywords), &on_event, &phase,
                                     &total))
        return nullptr;
    // The parsed arguments are borrowed, hence the new references below. tp_alloc also takes a
    // reference to the heap type, which counter_dealloc gives back.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    CounterObject* c = as_counter(obj);
    c->core = new std::shared_ptr<ProgressCore>(std::make_shared<ProgressCore>());
    (*c->core)->total.store(total);
    c->on_event = Py_NewRef(on_event);
    c->phase = Py_NewRef(phase);
    return obj;
}

// Reads without the lock, so Python code that holds _lock can still read _done; the mutex is not
// re-entrant and would block it.
PyObject* counter_get_done(PyObject* self, void*) {
    return PyLong_FromLongLong((*as_counter(self)->core)->done.load());
}

PyObject* counter_get_total(PyObject* self, void*) {
    return PyLong_FromLongLong((*as_counter(self)->core)->total.load());
}

PyTypeObject* lock_type();

// Each read of _lock makes a new object around the same mutex. Two reads exclude each other as
// locks but are not the same object.
PyObject* counter_get_lock(PyObject* self, void*) {
    PyTypeObject* type;
    try {
        type = lock_type();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    reinterpret_cast<LockObject*>(obj)->core = new std::shared_ptr<ProgressCore>(*as_counter(self)->core);
    return obj;
}

// An instance of a heap type owns a reference to its type, so the collector has to see that one
// too.
int counter_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_counter(self)->on_event);
    Py_VISIT(as_counter(self)->phase);
    return 0;
}

// Py_CLEAR empties the field before it drops the reference, so counter_dealloc can run this again
// after the collector has.
int counter_clear(PyObject* self) {
    Py_CLEAR(as_counter(self)->on_event);
    Py_CLEAR(as_counter(self)->phase);
    return 0;
}

// Untracking comes first, so the collector never visits a half-cleared object. The type is read
// before tp_free releases self, and its reference is dropped last because tp_free is reached
// through it.
void counter_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    counter_clear(self);
    delete as_counter(self)->core;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef counter_methods[] = {
    {"tick", counter_tick, METH_NOARGS, "One more unit is done: sends one \"phase_progress\" event."},
    {"add_total", counter_add_total, METH_O,
     "Expect n more units: sends one \"phase_progress\" event; nothing for n <= 0."},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT reads as None once counter_clear has emptied the field.
PyMemberDef counter_members[] = {
    {"_on_event", T_OBJECT, offsetof(CounterObject, on_event), READONLY,
     "where \"phase_progress\" events go"},
    {"_phase", T_OBJECT, offsetof(CounterObject, phase), READONLY, "the progress phase name"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef counter_getset[] = {
    {"_total", counter_get_total, nullptr, "expected number of units", nullptr},
    {"_done", counter_get_done, nullptr, "units finished so far", nullptr},
    {"_lock", counter_get_lock, nullptr, "the lock that guards _done and _total (not re-entrant)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot counter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(counter_new)},
    {Py_tp_methods, counter_methods},
    {Py_tp_members, counter_members},
    {Py_tp_getset, counter_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(counter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(counter_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(counter_dealloc)},
    {Py_tp_doc, const_cast<char*>("A per-phase progress counter that any thread may tick.")},
    {0, nullptr},
};

// ---- the counter's lock, seen from Python -------------------------------------------------------

PyObject* lock_acquire(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"blocking", nullptr};
    // As with threading.Lock, the call blocks by default, and a non-blocking call returns whether
    // it got the lock.
    int blocking = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p", const_cast<char**>(keywords), &blocking))
        return nullptr;
    std::mutex& m = (*reinterpret_cast<LockObject*>(self)->core)->lock;
    if (!blocking) return PyBool_FromLong(m.try_lock());
    lock_releasing_gil(m);
    Py_RETURN_TRUE;
}

// Unlike with threading.Lock, the thread that took the lock must release it, because std::mutex
// requires its owner to unlock.
PyObject* lock_release(PyObject* self, PyObject*) {
    (*reinterpret_cast<LockObject*>(self)->core)->lock.unlock();
    Py_RETURN_NONE;
}

// std::mutex cannot be queried, so this tries to take it and gives it straight back. The answer
// may be out of date once it is returned.
PyObject* lock_locked(PyObject* self, PyObject*) {
    std::mutex& m = (*reinterpret_cast<LockObject*>(self)->core)->lock;
    if (!m.try_lock()) Py_RETURN_TRUE;
    m.unlock();
    Py_RETURN_FALSE;
}

PyObject* lock_enter(PyObject* self, PyObject*) {
    lock_releasing_gil((*reinterpret_cast<LockObject*>(self)->core)->lock);
    Py_RETURN_TRUE;
}

// Takes the three exception arguments and ignores them; returning None lets an exception from the
// with body go on.
PyObject* lock_exit(PyObject* self, PyObject*) {
    return lock_release(self, nullptr);
}

void lock_dealloc(PyObject* self) {
    delete reinterpret_cast<LockObject*>(self)->core;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef lock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lock_acquire)),
     METH_VARARGS | METH_KEYWORDS, "Take the lock (waiting without the GIL); released by the same thread."},
    {"release", lock_release, METH_NOARGS, "Release the lock taken by this thread."},
    {"locked", lock_locked, METH_NOARGS, "Whether the lock is taken."},
    {"__enter__", lock_enter, METH_NOARGS, nullptr},
    {"__exit__", lock_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lock_slots[] = {
    {Py_tp_methods, lock_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(lock_dealloc)},
    {0, nullptr},
};

// Python code cannot construct this type: an instance not made by counter_get_lock would have a
// null core.
PyType_Spec lock_type_def = {
    "pykit.counter_lock", sizeof(LockObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    lock_slots,
};

PyTypeObject* lock_type() {
    static std::atomic<PyObject*> slot{nullptr};
    return type_once(slot, &lock_type_def);
}

// Each call of add_progress_counter_type makes another type, so the shared tp_new identifies them
// all. They lack Py_TPFLAGS_BASETYPE, so there are no subclasses to consider.
bool is_counter(PyObject* obj) {
    return Py_TYPE(obj)->tp_new == counter_new;
}

}  // namespace

// Python derives __module__ from the part before the last dot: name "Counter" in module "a.b"
// gives the type "a.b.Counter" with __module__ "a.b".
nb::object add_progress_counter_type(nb::handle module, const char* name) {
    // The type keeps pointing at its definition's name: one string per type, kept for good.
    std::string full = std::string(nb::str(module_name(module)).c_str()) + "." + name;
    char* type_name = new char[full.size() + 1];
    std::memcpy(type_name, full.c_str(), full.size() + 1);
    PyType_Spec* type_def = new PyType_Spec{type_name, sizeof(CounterObject), 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, counter_slots};
    nb::object type = checked(PyType_FromSpec(type_def));
    module.attr(name) = type;
    return type;
}

ProgressTicker::ProgressTicker(nb::handle counter) {
    // Must come before as_counter, which is an unchecked cast. The constructor needs the GIL.
    if (!is_counter(counter.ptr())) {
        PyErr_SetString(PyExc_TypeError, "expected a progress counter");
        throw nb::python_error();
    }
    counter_ = Held(counter);
    core_ = *as_counter(counter.ptr())->core;
}

// The core's mutex is released before the GIL is waited for. If the callback raises,
// nb::python_error leaves here with the unit already counted.
void ProgressTicker::tick() const {
    const std::int64_t done = count_one(*core_);
    nb::gil_scoped_acquire gil;
    CounterObject* c = as_counter(counter_.get().ptr());
    send_progress(c->on_event, c->phase, done, core_->total.load());
}

}  // namespace pykit
