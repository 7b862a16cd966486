// Bounded child-process lines: one external tool run as a child whose standard output is
// handed out line by line, under the line, output, error-output and active-time budgets;
// however the run ends, the child is ended and reaped and its pipes are closed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/iterator.h"
#include "pykit/module.h"
#include "pykit/types.h"

namespace clipclock::py {

namespace {

using namespace nb::literals;

// A burst longer than this stays in the pipe, and the next poll reports that pipe ready again.
constexpr size_t kReadBytes = 16384;
// Caps one poll in seconds, so that a silent child still lets the checkpoint and the time budget
// run about ten times a second.
constexpr double kReadWait = 0.1;
constexpr double kExitWait = 0.05;

// Steady clock: a change of the wall clock neither spends nor refunds active time.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One run of a child, from its start on the first pull to its clean-up.
struct Run {
    nb::handle self;  // the module (alive while the iterator is)
    nb::object argv, handle, checkpoint, limits;
    bool handle_on = false;

    bool started = false;
    nb::object proc;
    // Borrowed from the Popen pipe objects. cleanup closes those objects, so the numbers are not
    // closed here.
    int out_fd = -1, err_fd = -1;
    bool out_open = false, err_open = false;
    int64_t max_line = 0, max_output = 0, max_stderr = 0;
    // pending holds standard output not yet handed out, at rest the unfinished tail of a line.
    // stderr_bytes is kept only to be counted and to fail the run at its end when not empty.
    std::string pending, stderr_bytes;
    int64_t output_bytes = 0;
    // Seconds of active time left, and the clock reading after the latest checkpoint.
    double remaining = 0, last = 0;
    std::vector<int> ready;
    size_t ready_at = 0;
    // Set while pending may still hold whole lines of the latest read. ready_at stays on the
    // standard output entry until they are handed out.
    bool delivering = false;

    bool should_yield() { return handle_on && pykit::truthy(handle.attr("should_yield")()); }

    // One time check around the caller's checkpoint: the stretch since the last checkpoint
    // is charged unless the handle asks to yield before or after it.
    void account(bool exit_wait) {
        // The position of this clock reading decides who pays for should_yield: in the exit wait
        // it is charged to the run, while pipes are open it is not. Example: last = 10.0 and
        // before = 10.1 take 0.1 s from remaining, unless the handle asks to yield.
        double before = 0;
        bool paused;
        if (exit_wait) {
            paused = should_yield();
            before = monotonic();
        } else {
            before = monotonic();
            paused = should_yield();
        }
        checkpoint();
        const double now = monotonic();
        if (!paused && !should_yield()) remaining -= before - last;
        // Taken before the second should_yield and after the checkpoint, so the checkpoint's own
        // time drops out of the next stretch.
        last = now;
        if (remaining <= 0) raise_unsupported("probe-timeout");
    }

    void start() {
        started = true;
        // The budgets are read before anything is started, so a bad limits object raises without
        // leaving a child behind.
        const Limits l = limits_of(limits);
        max_line = l.max_line_bytes;
        max_output = l.max_output_bytes;
        max_stderr = l.max_stderr_bytes;
        remaining = l.active_seconds;
        checkpoint();
        last = monotonic();  // the time inside a checkpoint is never charged
        nb::list texts;
        for (nb::handle a : argv) texts.append(str_of(a));
        nb::object cmd = pykit::module_global(self, "background_cmd")(texts);
        nb::module_ subprocess = nb::module_::import_("subprocess");
        // bufsize 0 keeps Python from buffering the pipes, which are polled and read here by
        // descriptor. The empty stdin gives a child that reads it an immediate end of file.
        // Storing proc at once lets cleanup reach the child even when a later step of start
        // throws.
        proc = subprocess.attr("Popen")(cmd, "stdin"_a = subprocess.attr("DEVNULL"),
                                        "stdout"_a = subprocess.attr("PIPE"),
                                        "stderr"_a = subprocess.attr("PIPE"), "bufsize"_a = 0);
        if (handle_on) handle.attr("attach_child")(proc);
        out_fd = nb::cast<int>(proc.attr("stdout").attr("fileno")());
        err_fd = nb::cast<int>(proc.attr("stderr").attr("fileno")());
        // Non-blocking, so a read after a false readiness report returns EAGAIN, which read_ready
        // takes as no data, instead of hanging past the time budget.
        for (const int fd : {out_fd, err_fd})
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) throw_errno();
        out_open = err_open = true;
    }

    [[noreturn]] static void throw_errno() {
        // Builds the OSError from the current errno, so nothing that may change errno belongs
        // between the failed call and this one.
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }

    // Waits for readiness for at most `seconds`; the ready pipes, standard output first. The
    // selector takes the wait in whole milliseconds, which a NaN wait (a NaN budget) has not.
    void wait_ready(double seconds) {
        if (std::isnan(seconds)) pykit::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_fd, POLLIN, 0};
        if (err_open) fds[n++] = {err_fd, POLLIN, 0};
        // The wait is split into whole seconds and nanoseconds: 0.1 becomes 0 s and about
        // 100000000 ns. It is positive here, because account has already refused a remaining time
        // of 0 or less.
        const timespec wait{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
        int got;
        {
            // Other Python threads run during the wait, so no Python object may be touched in this
            // scope.
            nb::gil_scoped_release unlocked;
            do got = ppoll(fds, n, &wait, nullptr);
            while (got < 0 && errno == EINTR);
        }
        if (got < 0) throw_errno();
        // The old queue is used up by now: next waits again only after ready_at has reached its
        // end.
        ready.clear();
        ready_at = 0;
        // Any event counts, including a bare hang-up, since the read that follows then returns 0
        // and marks the pipe closed.
        for (nfds_t i = 0; i < n; ++i)
            if (fds[i].revents) ready.push_back(fds[i].fd);
    }

    // Reads one ready pipe; true when standard output gave bytes to split into lines.
    bool read_ready(int fd) {
        char buf[kReadBytes];
        ssize_t got;
        {
            nb::gil_scoped_release unlocked;
            do got = ::read(fd, buf, sizeof buf);
            while (got < 0 && errno == EINTR);
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            throw_errno();
        }
        if (got == 0) {
            (fd == out_fd ? out_open : err_open) = false;
            return false;
        }
        if (fd == err_fd) {
            stderr_bytes.append(buf, static_cast<size_t>(got));
            if (static_cast<int64_t>(stderr_bytes.size()) > max_stderr)
                raise_unsupported("stderr-byte-budget");
            return false;
        }
        // Counts the whole run and does not shrink as lines are handed out, unlike pending.
        // Reaching the budget exactly is allowed.
        output_bytes += got;
        if (output_bytes > max_output) raise_unsupported("probe-output-budget");
        pending.append(buf, static_cast<size_t>(got));
        return true;
    }

    // The next line, or an invalid object at the end.
    nb::object next() {
        // Each pull resumes from the fields: first whole lines in pending, then pipes already
        // reported ready, then a new wait, and the exit of the child once both pipes are closed.
        if (!started) start();
        for (;;) {
            if (delivering) {
                const size_t nl = pending.find('\n');
                if (nl != std::string::npos) {
                    const size_t end = nl + 1;
                    // The newline counts: with a limit of 10, nine characters and their newline
                    // pass.
                    if (static_cast<int64_t>(end) > max_line) raise_unsupported("record-byte-budget");
                    nb::bytes line(pending.data(), end);
                    pending.erase(0, end);
                    return line;
                }
                delivering = false;
                // The unfinished tail is tested too, so an endless line is refused before it can
                // fill the output budget.
                if (static_cast<int64_t>(pending.size()) > max_line) raise_unsupported("record-byte-budget");
                ++ready_at;
                continue;
            }
            if (ready_at < ready.size()) {
                if (read_ready(ready[ready_at]))
                    delivering = true;
                else
                    ++ready_at;
                continue;
            }
            if (out_open || err_open) {
                account(false);
                wait_ready(std::min(remaining, kReadWait));
                continue;
            }
            // Closed pipes do not mean that the child has exited, so its end is awaited in short
            // steps with the time budget still running.
            while (proc.attr("poll")().is_none()) {
                account(true);
                try {
                    proc.attr("wait")("timeout"_a = std::min(remaining, kExitWait));
                } catch (nb::python_error& e) {
                    if (!e.matches(pykit::import_attr("subprocess", "TimeoutExpired"))) throw;
                }
            }
            if (!pending.empty()) raise_unsupported("unterminated-record");
            // Error output fails the run even with exit status 0.
            if (nb::cast<int>(proc.attr("returncode")) != 0 || !stderr_bytes.empty())
                raise_unsupported("probe-failed-or-decoder-error");
            return nb::object();
        }
    }

    void cleanup() {
        // No child exists when the iterator was never pulled or Popen itself failed.
        if (!proc.is_valid()) return;
        std::exception_ptr failure;
        try {
            pykit::module_global(self, "_terminate")(proc, handle);
        } catch (...) {
            // Held back so that the pipes are closed before the error goes on.
            failure = std::current_exception();
        }
        for (const char* pipe : {"stdout", "stderr"}) {
            nb::object f = proc.attr(pipe);
            if (!f.is_none()) f.attr("close")();
        }
        if (failure) std::rethrow_exception(failure);
    }
};

void terminate(nb::handle self, nb::handle proc, nb::handle handle) {
    nb::object pid = proc.attr("pid");
    if (proc.attr("poll")().is_none()) {
        nb::module_ signal = nb::module_::import_("signal");
        // A stopped process does not act on SIGTERM until it is continued, so SIGCONT goes first.
        // The child may vanish in between, hence the tolerated ProcessLookupError.
        if (pykit::truthy(pykit::module_global(self, "CHILDREN").attr("is_suspended")(pid))) {
            try {
                pykit::import_attr("os", "kill")(pid, signal.attr("SIGCONT"));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ProcessLookupError)) throw;
            }
        }
        proc.attr("send_signal")(signal.attr("SIGTERM"));
        try {
            proc.attr("wait")("timeout"_a = 1);
        } catch (nb::python_error& e) {
            if (!e.matches(pykit::import_attr("subprocess", "TimeoutExpired"))) throw;
            proc.attr("kill")();
            // If even this wait runs out, its TimeoutExpired goes to the caller and the child
            // stays attached to the handle.
            proc.attr("wait")("timeout"_a = 2);
        }
    } else {
        proc.attr("wait")();
    }
    if (pykit::truthy(handle)) handle.attr("detach_child")(pid);
}

}  // namespace

// The default for limits is built here from the module's Limits, so add_frame must have run
// before.
void add_children(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "_terminate", [self](nb::handle proc, nb::handle handle) { terminate(self, proc, handle); },
        nb::arg("proc").none(), nb::arg("handle").none(),
        nb::sig("def _terminate(proc: subprocess.Popen[bytes], handle: JobHandle | None, /) -> None"),
        "Ends and reaps a child (SIGCONT when suspended, SIGTERM, SIGKILL after 1 s) and "
        "detaches it from the job handle.");

    m.def(
        "child_lines",
        [self](nb::handle argv, nb::handle handle, nb::handle checkpoint, nb::handle limits) {
            // Shared by the pull and the clean-up callbacks. The call itself starts nothing; the
            // child is started by the first pull.
            auto run = std::make_shared<Run>();
            run->self = self;
            run->argv = nb::borrow(argv);
            run->handle = nb::borrow(handle);
            run->checkpoint = nb::borrow(checkpoint);
            run->limits = nb::borrow(limits);
            run->handle_on = pykit::truthy(handle);
            return pykit::make_lazy_iterator([run] { return run->next(); }, [run] { run->cleanup(); });
        },
        nb::arg("argv").none(), nb::kw_only(), nb::arg("handle").none() = nb::none(),
        nb::arg("checkpoint").none() = noop("_no_checkpoint"), nb::arg("limits").none() = m.attr("Limits")(),
        nb::sig("def child_lines(argv: collections.abc.Iterable[object], *, handle: JobHandle | None = None, "
                "checkpoint: collections.abc.Callable[[], object] = ..., limits: Limits = ...) "
                "-> collections.abc.Iterator[bytes]"),
        "Runs a tool and hands out its standard output one line per pull, newline kept.\n\n"
        "Under the line, output, error-output and active-time budgets (a budget passed raises\n"
        "Unsupported with its reason code); the child is always ended and reaped.");
}

}  // namespace clipclock::py
