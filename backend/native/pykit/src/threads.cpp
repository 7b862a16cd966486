#include "pykit/threads.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pykit {

SubmitterContext::SubmitterContext() {
    PyObject* ctx = PyContext_CopyCurrent();
    if (!ctx)
        throw nb::python_error();
    context_ = nb::steal(ctx);
}

SubmitterContext::Entered::Entered(const nb::object& context) {
    PyObject* c = PyContext_Copy(context.ptr());
    if (!c)
        throw nb::python_error();
    copy = nb::steal(c);
    if (PyContext_Enter(copy.ptr()) < 0)
        throw nb::python_error();
}

SubmitterContext::Entered::~Entered() {
    if (PyContext_Exit(copy.ptr()) < 0)
        PyErr_WriteUnraisable(copy.ptr());
}

void parallel_for(std::size_t count, std::size_t threads,
                  const std::function<void(std::size_t)>& body) {
    if (count == 0)
        return;
    if (threads < 1)
        threads = 1;
    if (threads > count)
        threads = count;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_mutex;

    auto worker = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed))
                return;
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                return;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(first_mutex);
                if (!first)
                    first = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };

    {
        nb::gil_scoped_release released;
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t)
                pool.emplace_back(worker);
        } catch (...) {
            // Thread creation failed: the threads already started and this one finish the work.
        }
        worker();
        for (std::thread& t : pool)
            t.join();
    }
    if (first)
        std::rethrow_exception(first);
}

}  // namespace pykit
