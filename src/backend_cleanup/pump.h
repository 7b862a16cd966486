// Forwarding of the backend child's output into this program's own log streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// One event of the backend child, in the order it happened.
struct ChildEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind = Kind::Stdout;
    std::string data;              // line bytes with their terminator, or the error text
    std::optional<int32_t> code;   // Terminated: exit code, when it exited
    std::optional<int32_t> signal; // Terminated: signal number, when a signal ended it
};

// The child's event queue: producers push, the pump pops until the queue is closed and empty.
class EventQueue {
public:
    void push(ChildEvent event);
    void close();
    // The next event; none once the queue is closed and drained.
    std::optional<ChildEvent> pop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ChildEvent> events_;
    bool closed_ = false;
};

// Splits a byte stream into lines: a line ends at the first line feed of the data held or,
// when it holds none, at the first carriage return; the terminator stays in the line.
class LineSplitter {
public:
    // Appends a chunk and returns the lines it completed.
    std::vector<std::string> feed(std::string_view chunk);
    // The last line without a terminator (empty when none is held).
    std::string finish();

private:
    std::string held_;
};

// The text with every maximal invalid UTF-8 subpart replaced by one U+FFFD.
std::string utf8_replace(std::string_view bytes);

// A system error as the program shows it: "No such file or directory (os error 2)".
std::string os_error(int err);

// "code 3, signal none", "code none, signal 9".
std::string render_termination(std::optional<int32_t> code, std::optional<int32_t> signal);

// Where the pump writes: 1 standard output, 2 standard error; one call per line.
using LogSink = std::function<void(int stream, std::string_view text)>;

// Writes the text to the stream in one call while holding that stream's lock.
void write_log(int stream, std::string_view text);

// The last lines the backend's output pump forwarded (its own and the program's line on its end),
// kept for the page to show once the backend has ended. Shared between threads.
class OutputTail {
public:
    explicit OutputTail(size_t keep = 20) : keep_(keep) {}
    // Keeps one forwarded line (its terminator dropped), forgetting the oldest beyond the limit.
    void add(std::string_view line);
    // The lines kept, oldest first.
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    size_t keep_;
};

// Forwards every event until the queue closes: "[backend] " + the line to its stream; the
// exited flag set (release) before the error or terminated line.
void pump_backend_output(EventQueue& queue, std::atomic<bool>& exited, const LogSink& sink = write_log);

}  // namespace backend
