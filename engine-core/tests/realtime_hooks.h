// Counting hooks of the real-time tests: on a thread that sets `t_real_time`, every operator
// new and delete, malloc, free, mutex lock, condition wait, sleep and yield adds one to
// `g_violations` (only the allocations when REALTIME_HOOKS_ALLOCATIONS_ONLY is defined).
// Included by exactly one source of a test binary, since it replaces those functions for the
// whole process; the sanitizer builds, whose runtimes own them, count nothing
// (ENGINE_SANITIZING).
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENGINE_SANITIZING 1
#else
#define ENGINE_SANITIZING 0
#endif

namespace {
thread_local bool t_real_time = false;
std::atomic<uint64_t> g_violations{0};

[[maybe_unused]] void note() {
    if (t_real_time) g_violations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if !ENGINE_SANITIZING
void* operator new(size_t n) {
    note();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    note();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    note();
    std::free(p);
}
void operator delete[](void* p) noexcept {
    note();
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    note();
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    note();
    std::free(p);
}

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void free(void* p) {
    note();
    __libc_free(p);
}
void* calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
}

#if !defined(REALTIME_HOOKS_ALLOCATIONS_ONLY)
namespace {
template <class F>
F real(const char* name) {
    static F f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return f;
}
}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
    note();
    return real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock")(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    note();
    return real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock")(m);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    note();
    return real<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait")(c, m);
}
int nanosleep(const struct timespec* a, struct timespec* b) {
    note();
    return real<int (*)(const struct timespec*, struct timespec*)>("nanosleep")(a, b);
}
int clock_nanosleep(clockid_t c, int f, const struct timespec* a, struct timespec* b) {
    note();
    return real<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep")(c, f, a,
                                                                                                      b);
}
int sched_yield() {
    note();
    return real<int (*)()>("sched_yield")();
}
}
#endif
#endif
