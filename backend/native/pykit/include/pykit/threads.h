#pragma once
// GIL handling, C++ worker threads and the contextvars context of Python callbacks.
//
// Release the GIL (nb::gil_scoped_release) around kernels and every wait, keeping the
// input arrays referenced; take it for every Python call. Never hold a C++ mutex while
// calling Python or taking the GIL.
//
// A new thread has an empty contextvars context. A C++ worker that calls back into
// Python runs each call inside a copy of the submitter's context:
//
//   pykit::SubmitterContext ctx;                       // on the calling thread, GIL held
//   pykit::parallel_for(n, threads, [&](size_t i) {    // GIL released inside
//       double v = kernel(i);                          // pure C++
//       ctx.call([&] { on_result(i, v); });            // GIL + a copy of the caller's context
//   });
// The first failure (a Python error from a callback or a C++ exception) stops the
// remaining work and is rethrown on the calling thread.
#include <nanobind/nanobind.h>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "pykit/errors.h"

namespace pykit {

namespace nb = nanobind;

// The contextvars context of the thread that submits work (copied when constructed, so
// the GIL must be held then and when it is destroyed).
class SubmitterContext {
public:
    SubmitterContext();
    // Runs fn() with the GIL held, inside a fresh copy of the captured context.
    // Callable from any thread, with or without the GIL. fn returns a C++ value (or
    // nothing): a Python object would outlive the GIL here, so store Python results
    // inside fn (into a list held by the caller, say).
    template <typename Fn>
    decltype(auto) call(Fn&& fn) const {
        using Result = std::decay_t<decltype(std::forward<Fn>(fn)())>;
        static_assert(!std::is_base_of_v<nb::handle, Result>,
                      "SubmitterContext::call must not return a Python object");
        nb::gil_scoped_acquire gil;
        Entered entered(context_);
        return std::forward<Fn>(fn)();
    }

private:
    struct Entered {
        explicit Entered(const nb::object& context);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        nb::object copy;
    };
    nb::object context_;
};

// Runs fn() with the GIL released (the caller holds it). A C++ exception that fn throws is
// raised once the GIL is back: MemoryError for std::bad_alloc, `kind` with its what() for
// any other std::exception (raise_from_cpp).
template <class Fn>
void without_gil(nb::handle kind, Fn&& fn) {
    std::exception_ptr failure;
    {
        nb::gil_scoped_release nogil;
        try {
            fn();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        raise_from_cpp(e, kind);
    }
}

// Runs body(i) for i in [0, count) on up to `threads` C++ threads (at least one), with
// the GIL released for the whole run; the caller must hold the GIL. Indices are handed
// out in increasing order. The first exception stops the hand-out and is rethrown here
// once all threads have ended.
void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body);

}  // namespace pykit
