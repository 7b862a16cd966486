// The worker threads of a framevet test: one per stream or reader, started together through one
// barrier, their results collected when they are joined.
#pragma once

#include <barrier>
#include <cstdlib>
#include <exception>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace framevet {

// A worker's pass through the start barrier: once, also from a worker that failed before
// reaching it, so that nobody waits for it forever.
class Gate {
public:
    explicit Gate(std::barrier<>& barrier) : barrier_(barrier) {}
    void pass() {
        if (passed_) return;
        passed_ = true;
        barrier_.arrive_and_wait();
    }

private:
    std::barrier<>& barrier_;
    bool passed_ = false;
};

// The calling thread's first allocation, freed at once. glibc gives a thread the address space
// of its own malloc arena (64 MB) at its first allocation: made here, it is not counted in the
// growth of whatever the thread measures next.
inline void make_malloc_arena() noexcept {
    void* volatile block = std::malloc(1);
    std::free(block);
}

// The workers of one test, each running work(i, gate) into outs[i] on its own thread. A worker
// that ends with an exception (its memory ran out, say) only marks itself: its error text is
// made when it is joined, on the caller's thread, since building it on the worker's own could
// throw again where nothing catches it (and end the program in std::terminate).
template <class Out>
class Workers {
public:
    // Starts the workers in index order and waits at `barrier` (outs.size() + 1 parties) with
    // them, so that they all start together once it returns. No work begins before every
    // thread stands and has made its malloc arena: the address space a worker's reader maps
    // as it opens is measured around the open, and a thread started or an arena made meanwhile
    // would count as the open's. When a thread cannot be started, the barrier expects the
    // missing parties no more, the workers already started go on, and start_error() says why;
    // `what` names a worker in that text ("flusso", "reader").
    template <class Work>
    Workers(std::vector<Out>& outs, std::barrier<>& barrier, Work work, const char* what)
        : outs_(outs), what_(what), standing_(static_cast<std::ptrdiff_t>(outs.size()) + 1) {
        threads_.reserve(outs.size());
        failed_.assign(outs.size(), 0);
        for (size_t i = 0; i < outs.size(); ++i) {
            try {
                threads_.emplace_back([this, &barrier, work, i] {
                    Gate gate(barrier);
                    make_malloc_arena();
                    standing_.arrive_and_wait();
                    try {
                        outs_[i] = work(i, gate);
                    } catch (...) {
                        failed_[i] = 1;
                        gate.pass();
                    }
                });
            } catch (...) {
                // Nothing here allocates: the text is made by start_error().
                start_failure_ = std::current_exception();
                not_started_ = i;
                for (size_t k = i; k < outs.size(); ++k) barrier.arrive_and_drop();
                standing_.count_down(static_cast<std::ptrdiff_t>(outs.size() - i));
                break;
            }
        }
        standing_.count_down();
        barrier.arrive_and_wait();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Waits for the workers still running: the caller makes them end first (the decode
    // streams' stop flag).
    ~Workers() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    // "non riesco ad avviare il thread del {what} {index}: {reason}"; empty when all started.
    std::string start_error() const {
        if (!start_failure_) return {};
        std::string reason = "?";
        try {
            std::rethrow_exception(start_failure_);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
        return fmt::format("non riesco ad avviare il thread del {} {}: {}", what_, not_started_, reason);
    }

    // Joins the workers in index order; one that ended with an exception yields Out{} with
    // `panic_text` as its error.
    void join(const char* panic_text) {
        for (size_t i = 0; i < threads_.size(); ++i) {
            if (threads_[i].joinable()) threads_[i].join();
            if (failed_[i]) {
                outs_[i] = Out{};
                outs_[i].error = panic_text;
            }
        }
    }

private:
    std::vector<Out>& outs_;
    const char* what_;
    std::vector<std::thread> threads_;
    std::vector<char> failed_;  // one byte per worker, each written by its worker only
    std::exception_ptr start_failure_;
    size_t not_started_ = 0;
    std::latch standing_;  // the workers' threads that stand, and the starting thread
};

}  // namespace framevet
