/*
 * Sends each log line to the installed sink or, while that pointer is null, to standard error with
 * a newline added.
 */
#include "engine/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace engine {
namespace {

std::atomic<LogSink> g_sink{nullptr};

void write_stderr(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf += '\n';
    const char* p = buf.data();
    size_t left = buf.size();
    // A write may take only part of the line, so the loop continues after the bytes taken; an
    // interrupted call is retried.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void log_line(std::string_view line) {
    if (const LogSink sink = g_sink.load(std::memory_order_acquire)) {
        sink(line);
    } else {
        write_stderr(line);
    }
}

LogSink set_log_sink(LogSink sink) {
    return g_sink.exchange(sink, std::memory_order_acq_rel);
}

}  // namespace engine
