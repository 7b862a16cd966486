#include "native_host/main_loop.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace native_host {

struct MainLoop::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> posted{0};
    // The tasks themselves travel through this queue (each idle source runs the oldest), so
    // the hand-over is ordered by a lock of ours and not only by GLib's.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    GSource* source = nullptr;
};

namespace {

// One source per loop, made on the owner thread, drains the task queue: posting threads
// only push under our lock and wake the context, so nothing of GLib's is built or freed off
// the main thread. (g_main_context_invoke could run a task on the posting thread when nobody
// holds the context.)
struct TaskSource {
    GSource base;
    MainLoop::State* state;
};

bool has_tasks(MainLoop::State& s) {
    std::lock_guard lock(s.mutex);
    return !s.tasks.empty();
}

gboolean source_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return has_tasks(*reinterpret_cast<TaskSource*>(source)->state);
}

gboolean source_check(GSource* source) { return has_tasks(*reinterpret_cast<TaskSource*>(source)->state); }

// Runs the oldest task; a task's exception never unwinds through GLib's C frames.
gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
    MainLoop::State& state = *reinterpret_cast<TaskSource*>(source)->state;
    std::function<void()> task;
    {
        std::lock_guard lock(state.mutex);
        if (state.tasks.empty()) return G_SOURCE_CONTINUE;
        task = std::move(state.tasks.front());
        state.tasks.pop_front();
    }
    if (!state.closed.load(std::memory_order_acquire)) {
        try {
            task();
        } catch (...) {
        }
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kTaskSourceFuncs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

}  // namespace

MainLoop::MainLoop() : state_(std::make_shared<State>()), owner_(std::this_thread::get_id()) {
    state_->context = g_main_context_ref(g_main_context_default());
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->source = g_source_new(&kTaskSourceFuncs, sizeof(TaskSource));
    reinterpret_cast<TaskSource*>(state_->source)->state = state_.get();
    g_source_attach(state_->source, state_->context);
}

MainLoop::~MainLoop() {
    quit();
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.clear();
    }
    g_source_destroy(state_->source);
    g_source_unref(state_->source);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

bool MainLoop::is_main_thread() const { return std::this_thread::get_id() == owner_; }

std::optional<std::string> MainLoop::post(std::function<void()> task) {
    if (state_->closed.load(std::memory_order_acquire)) return std::string(kClosedText);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed.load(std::memory_order_acquire)) return std::string(kClosedText);
        state_->tasks.push_back(std::move(task));
    }
    g_main_context_wakeup(state_->context);
    state_->posted.fetch_add(1, std::memory_order_acq_rel);
    return std::nullopt;
}

uint64_t MainLoop::posted() const { return state_->posted.load(std::memory_order_acquire); }

void MainLoop::run_until_idle() {
    while (g_main_context_iteration(state_->context, FALSE)) {
    }
}

void MainLoop::run() {
    if (state_->closed.load(std::memory_order_acquire)) return;
    g_main_loop_run(state_->loop);
}

void MainLoop::quit() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed.store(true, std::memory_order_release);
        state_->tasks.clear();  // dropped unrun
    }
    g_main_loop_quit(state_->loop);
    g_main_context_wakeup(state_->context);
}

}  // namespace native_host
