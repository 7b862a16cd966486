#pragma once
// Coroutines written in C++20 that asyncio drives as native coroutines.
//
// A coroutine body returns pykit::Coro<T> and awaits Python awaitables with
// co_await py_await(std::move(obj)) (futures, tasks, asyncio.sleep, executor futures, Python
// coroutines) and other bodies with co_await body(...). pykit::coroutine(name, body)
// wraps a body into a Python coroutine object, which asyncio.create_task, await, gather
// and asyncio.run accept:
//
//   pykit::Coro<nb::object> settle(nb::object loop, nb::object fn) {   // parameters by value
//       nb::object pending = loop.attr("run_in_executor")(nb::none(), fn);
//       nb::object value = co_await pykit::py_await(std::move(pending));
//       co_return value;
//   }
//   m.def("settle", [](nb::object loop, nb::object fn) {
//       return pykit::coroutine("settle", settle(std::move(loop), std::move(fn)));
//   }, "loop"_a, "fn"_a);
//
// The call checks its arguments at once; nothing of the body runs before the first send.
// The object behaves as CPython's coroutine: send/throw/close, __await__, the fast send
// slot used by the Task, "coroutine already executing", "cannot reuse already awaited
// coroutine", "coroutine ignored GeneratorExit", "coroutine raised StopIteration", and
// close() of a suspended object on collection. A Python error of an awaited object is
// thrown at the co_await as nb::python_error holding the very exception object; an error
// leaving the body reaches the awaiting code as the same object, and C++ exceptions are
// translated as nanobind translates them for a bound function (std::bad_alloc ->
// MemoryError, std::out_of_range -> IndexError, ...).
//
// Rules for bodies:
// - Free functions or named members taking parameters by value: a coroutine lambda's
//   captures die with the lambda. Assign each awaited value to a local, never co_await
//   inside call arguments next to temporaries.
// - co_await is forbidden in catch handlers and destructors: write `async with` through
//   async_with/phase and `finally` through pykit::Failure (see below).
// - State shared with worker threads or posted calls is owned jointly (shared_ptr),
//   never referenced into the frame: a posted call may run after the frame has ended.
// - The body runs on the loop thread with the GIL held; release it around kernels.
//   Frame locals are invisible to the cycle collector: keep no reference there that
//   leads back to the coroutine object, and move what is awaited into py_await (a
//   future held in a local would keep a dropped suspended task alive).
//
// The written-out `finally` (an error of a clean-up replaces the kept one, as in Python):
//   pykit::Failure failed;
//   try { edges = co_await pykit::py_await(std::move(measure)); } catch (...) { failed.capture(); }
//   stop.attr("set")();
//   try { if (task.is_valid()) co_await pykit::py_await(std::move(task)); } catch (...) { failed.replace(); }
//   failed.rethrow();
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "pykit/errors.h"
#include "pykit/types.h"

namespace pykit {

namespace nb = nanobind;

template <typename T = nb::object>
class Coro;

namespace coro_detail {

class Driver;

// Binds the frame to its coroutine object while it waits on `iterator`.
void suspend_on(Driver* driver, std::coroutine_handle<> frame, nb::object iterator);
// What the coroutine object delivers to the frame at its await: the value, or the
// error thrown as nb::python_error.
nb::object take_delivery(Driver* driver);
// The iterator that `await obj` delegates to (TypeError as CPython words it).
nb::object await_iterator(nb::handle awaitable);

struct PromiseBase {
    Driver* driver = nullptr;
    std::coroutine_handle<> parent;  // the frame awaiting this one; none for the outermost
    std::exception_ptr failure;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct Final {
        bool await_ready() const noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
            std::coroutine_handle<> parent = h.promise().parent;
            return parent ? parent : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Coro<T> get_return_object() noexcept;
    void return_value(T v) { value.emplace(std::move(v)); }
    T take() {
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Coro<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (failure) std::rethrow_exception(failure);
    }
};

// The outermost body of a coroutine object, type-erased.
struct RootBase {
    virtual ~RootBase() = default;
    virtual std::coroutine_handle<> handle() const = 0;
    virtual PromiseBase& promise() const = 0;
    // The body's value as a Python object; rethrows the body's failure.
    virtual nb::object take_result() = 0;
    // Destroys every frame of the body now (dropping its references).
    virtual void destroy() = 0;
};

nb::object make_coroutine(std::unique_ptr<RootBase> root, const char* name, const char* qualname);

// co_await of a body inside another: the child starts at once (symmetric transfer), and
// the parent resumes with its value or error when it ends.
template <typename T>
struct ChildAwaiter {
    std::coroutine_handle<Promise<T>> child;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) const noexcept {
        static_assert(std::is_base_of_v<PromiseBase, P>,
                      "a pykit::Coro is awaited only inside another pykit::Coro");
        child.promise().parent = parent;
        child.promise().driver = parent.promise().driver;
        return child;
    }
    T await_resume() const { return child.promise().take(); }
};

}  // namespace coro_detail

// The return type of a coroutine body; move-only, owns its frame.
template <typename T>
class [[nodiscard]] Coro {
public:
    using promise_type = coro_detail::Promise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Coro(handle_type h) noexcept : h_(h) {}
    Coro(Coro&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Coro& operator=(Coro&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() { reset(); }

    // Awaited by another body: runs inside the same coroutine object.
    coro_detail::ChildAwaiter<T> operator co_await() && noexcept { return coro_detail::ChildAwaiter<T>{h_}; }

    handle_type handle() const noexcept { return h_; }
    void reset() noexcept {
        if (h_) std::exchange(h_, {}).destroy();
    }

private:
    handle_type h_;
};

namespace coro_detail {

template <typename T>
Coro<T> Promise<T>::get_return_object() noexcept {
    return Coro<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Coro<void> Promise<void>::get_return_object() noexcept {
    return Coro<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <typename T>
struct Root final : RootBase {
    explicit Root(Coro<T> c) : coro(std::move(c)) {}
    std::coroutine_handle<> handle() const override { return coro.handle(); }
    PromiseBase& promise() const override { return coro.handle().promise(); }
    nb::object take_result() override {
        if constexpr (std::is_void_v<T>) {
            coro.handle().promise().take();
            return nb::none();
        } else if constexpr (std::is_base_of_v<nb::handle, T>) {
            T value = coro.handle().promise().take();
            return value.is_valid() ? nb::object(std::move(value)) : nb::none();
        } else {
            return nb::cast(coro.handle().promise().take());
        }
    }
    void destroy() override { coro.reset(); }
    Coro<T> coro;
};

}  // namespace coro_detail

// The Python coroutine object running `body`, with __name__ `name` and __qualname__
// `qualname` (default: the name). A body of Coro<void> returns None; an invalid
// nb::object returned by a body is None too.
template <typename T>
nb::object coroutine(const char* name, Coro<T> body, const char* qualname = nullptr) {
    return coro_detail::make_coroutine(std::make_unique<coro_detail::Root<T>>(std::move(body)), name,
                                       qualname ? qualname : name);
}

// `await obj` inside a body: the awaitable's value, or its error thrown as
// nb::python_error (TypeError "object X can't be used in 'await' expression" for an
// object that is not awaitable).
class PyAwait {
public:
    explicit PyAwait(nb::object awaitable) : awaitable_(std::move(awaitable)) {}
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> frame) {
        static_assert(std::is_base_of_v<coro_detail::PromiseBase, P>,
                      "py_await is used inside a pykit::Coro");
        driver_ = frame.promise().driver;
        nb::object iterator;
        try {
            iterator = coro_detail::await_iterator(awaitable_);
        } catch (...) {
            failed_ = std::current_exception();
            return false;
        }
        awaitable_.reset();
        coro_detail::suspend_on(driver_, frame, std::move(iterator));
        return true;
    }
    nb::object await_resume() {
        if (failed_) std::rethrow_exception(failed_);
        return coro_detail::take_delivery(driver_);
    }

private:
    nb::object awaitable_;
    coro_detail::Driver* driver_ = nullptr;
    std::exception_ptr failed_;
};

// The awaiter takes the awaitable over and drops it once it has its iterator: move a
// local in (py_await(std::move(fut))) so that the frame keeps no reference to what it
// waits on (a frame's locals are invisible to the cycle collector).
inline PyAwait py_await(nb::object awaitable) {
    return PyAwait(std::move(awaitable));
}

// ---- the written-out finally ------------------------------------------------------------

// The error of a block kept while its clean-ups run (the written-out `finally`).
class Failure {
public:
    // In `catch (...)` of the block: keeps the current exception.
    void capture() noexcept { kept_ = std::current_exception(); }
    // In `catch (...)` of a clean-up: the new error replaces the kept one and takes it
    // as its __context__, as Python chains an error raised in a finally block.
    void replace();
    explicit operator bool() const noexcept { return static_cast<bool>(kept_); }
    const std::exception_ptr& kept() const noexcept { return kept_; }
    // Rethrows the kept error, if any.
    void rethrow() const {
        if (kept_) std::rethrow_exception(kept_);
    }

private:
    std::exception_ptr kept_;
};

// ---- async with ----------------------------------------------------------------------

namespace coro_detail {

// `async with cm`: __aenter__ and __aexit__ looked up on the type (TypeError before
// anything runs when one is missing); returns (awaitable of __aenter__(), bound __aexit__).
std::pair<nb::object, nb::object> async_enter(nb::handle cm);
// `awaitable` itself, or TypeError as `async with` words it for what __aenter__ or
// __aexit__ (`which`) returned when it cannot be awaited.
nb::object with_awaitable(nb::object awaitable, const char* which);
// The awaitable of __aexit__(None, None, None), or of __aexit__(type(e), e, e.__traceback__).
nb::object async_exit(nb::handle exit, nb::handle error);
// Sets `error.__context__` to `context` unless that would make a cycle, as raising
// `error` while `context` is handled does.
void chain_context(nb::handle error, nb::handle context);

template <typename C>
struct coro_value;
template <typename T>
struct coro_value<Coro<T>> {
    using type = T;
};

template <typename Body>
using body_result_t = typename coro_value<std::invoke_result_t<Body&, nb::object>>::type;

// What async_with gives: the body's value, or nothing when the exit suppressed its
// error; for a body of Coro<void>, whether it completed.
template <typename T>
using with_result_t = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

}  // namespace coro_detail

// `async with cm as entered: return body(entered)`, exactly: __aenter__/__aexit__ from
// the type, the exit awaited with (None, None, None) after a normal end (its value
// ignored) or with the body's error (a true value suppresses it, a false one re-raises
// the same object; C++ exceptions are translated first); an error of the exit replaces
// the body's. Body is called as body(entered) and returns a Coro; it is kept alive in
// this frame while its coroutine runs. Gives the body's value, or nothing when the exit
// suppressed the error (a Coro<void> body: whether it completed).
template <typename Body>
Coro<coro_detail::with_result_t<coro_detail::body_result_t<Body>>> async_with(nb::object cm, Body body) {
    using T = coro_detail::body_result_t<Body>;
    auto entry = coro_detail::async_enter(cm);
    nb::object exit = std::move(entry.second);
    nb::object entered = co_await py_await(std::move(entry.first));
    entry.first.reset();
    coro_detail::with_result_t<T> result{};
    std::exception_ptr failed;
    try {
        auto inner = body(std::move(entered));
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            result = true;
        } else {
            T value = co_await std::move(inner);
            result.emplace(std::move(value));
        }
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed) {
        nb::object done = coro_detail::async_exit(exit, nb::handle());
        co_await py_await(std::move(done));
        co_return result;
    }
    nb::python_error error = as_python_error(failed);
    failed = nullptr;
    nb::object suppress;
    try {
        nb::object done = coro_detail::async_exit(exit, error.value());
        suppress = co_await py_await(std::move(done));
    } catch (nb::python_error& replacing) {
        coro_detail::chain_context(replacing.value(), error.value());
        throw;
    }
    if (!truthy(suppress)) throw error;
    co_return coro_detail::with_result_t<T>{};
}

// A profiler phase around a stage: without a profiler (None) the body runs with None
// and nothing else happens (no suspension); otherwise
// `async with profiler.phase(name, **meta) as entered: body(entered)`. `meta` is a dict
// of keyword fields or an invalid handle for none.
template <typename Body>
Coro<coro_detail::with_result_t<coro_detail::body_result_t<Body>>> phase(nb::object profiler, nb::object name,
                                                                         nb::object meta, Body body) {
    using T = coro_detail::body_result_t<Body>;
    if (profiler.is_none()) {
        auto inner = body(nb::none());
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            co_return true;
        } else {
            T value = co_await std::move(inner);
            co_return std::optional<T>(std::move(value));
        }
    }
    nb::object method = profiler.attr("phase");
    nb::object cm = meta.is_valid() && !meta.is_none()
                        ? nb::steal(PyObject_Call(method.ptr(), nb::make_tuple(name).ptr(), meta.ptr()))
                        : method(name);
    if (!cm.is_valid()) throw nb::python_error();
    auto inner = async_with(std::move(cm), std::move(body));
    auto result = co_await std::move(inner);
    co_return result;
}

// The value of `awaitable`, awaited inside `async with asyncio.timeout(seconds)`: the
// builtin TimeoutError when the limit passes (a TimeoutError raised by the awaitable
// passes unchanged). A cancellation of the task is never turned into a value.
Coro<nb::object> with_timeout(nb::object seconds, nb::object awaitable);

// What a stage made inside async_with/phase, when the exit suppressed the stage's error:
// nothing. Its first use then raises UnboundLocalError naming it, as Python does for a
// local that the suppressed block never bound; a run never goes on with a default value.
template <typename T>
T product(std::optional<T> made, const char* name) {
    if (!made) {
        PyErr_Format(PyExc_UnboundLocalError,
                     "cannot access local variable '%s' where it is not associated with a value", name);
        throw nb::python_error();
    }
    return std::move(*made);
}

// The Python-visible phase of a run: an asynchronous context manager that enters
// profiler.phase(name, **meta) (meta: a dict, or an invalid handle for none) and gives
// its entered value, or does nothing and gives None without a profiler.
nb::object make_phase(nb::handle profiler, nb::handle name, nb::handle meta);

}  // namespace pykit
