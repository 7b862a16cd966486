/*
 * Carries the child's events through a blocking queue to a log sink, and turns raw output into
 * lines and valid UTF-8 on the way to being shown. The pump takes events in the order they were
 * pushed until the queue is closed and drained, and raises the shared exit flag when the child
 * ends or reports an error. The queue, the tail of recent lines and the log writer each do their
 * own locking; the line splitter has none.
 */
#include "backend_cleanup/pump.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace backend {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void EventQueue::push(ChildEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Notifying after the lock is released spares the woken thread from blocking on the mutex at
    // once.
    ready_.notify_one();
}

void EventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::optional<ChildEvent> EventQueue::pop() {
    std::unique_lock lock(mutex_);
    // Events still queued at close are delivered first; none is returned only when the queue is
    // both closed and empty.
    ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    ChildEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
    held_.append(chunk);
    std::vector<std::string> lines;
    for (;;) {
        // A carriage return ends a line only while no newline is held, so "a\r\n" arriving whole
        // stays one line. The ending is kept in the line.
        size_t end = held_.find('\n');
        if (end == std::string::npos) end = held_.find('\r');
        if (end == std::string::npos) break;
        lines.push_back(held_.substr(0, end + 1));
        held_.erase(0, end + 1);
    }
    return lines;
}

std::string LineSplitter::finish() {
    std::string last;
    // The swap empties the buffer, so a second call returns an empty string.
    last.swap(held_);
    return last;
}

std::string utf8_replace(std::string_view s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Lead bytes 80 to C1 and F5 to FF leave `need` at 0 and are replaced singly. The narrowed
        // second byte rules out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
        // (F4).
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) { need = 2; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
        else if (b >= 0xF0 && b <= 0xF4) { need = 3; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
        if (need == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take continuation bytes while they are valid; a break ends one maximal subpart.
        size_t j = i + 1;
        int got = 0;
        // For E2 82 41, 82 is accepted and 41 stops the loop: one replacement stands for the first
        // two bytes, and 41 is then read afresh as "A".
        while (got < need && j < s.size()) {
            auto c = static_cast<unsigned char>(s[j]);
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++j;
            ++got;
        }
        if (got == need) out.append(s.substr(i, j - i));
        else out += kReplacement;
        i = j;
    }
    return out;
}

// An exit with code 0 reads "code 0, signal none".
std::string render_termination(std::optional<int32_t> code, std::optional<int32_t> signal) {
    auto show = [](std::optional<int32_t> v) { return v ? std::to_string(*v) : std::string("none"); };
    return "code " + show(code) + ", signal " + show(signal);
}

void write_log(int stream, std::string_view text) {
    // Each stream has its own lock, held over the whole loop, so a text written in several pieces
    // is not mixed with another thread's.
    static std::mutex locks[2];
    std::lock_guard lock(locks[stream == 2 ? 1 : 0]);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(stream, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed log stream drops the line; forwarding goes on
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// "abc\r\n" is kept as "abc", and a blank line as an empty entry that still takes up a place. The
// oldest lines go once more than `keep_` are held.
void OutputTail::add(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    while (lines_.size() > keep_) lines_.pop_front();
}

std::vector<std::string> OutputTail::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void pump_backend_output(EventQueue& queue, std::atomic<bool>& exited, const LogSink& sink) {
    while (auto event = queue.pop()) {
        switch (event->kind) {
        case ChildEvent::Kind::Stdout:
            sink(1, "[backend] " + utf8_replace(event->data));
            break;
        case ChildEvent::Kind::Stderr:
            sink(2, "[backend] " + utf8_replace(event->data));
            break;
        case ChildEvent::Kind::Error:
            // The flag is set before the log is written, so a slow sink does not delay whoever
            // polls it.
            exited.store(true, std::memory_order_release);
            sink(2, "[quarn-ko] backend error: " + event->data + "\n");
            break;
        case ChildEvent::Kind::Terminated:
            exited.store(true, std::memory_order_release);
            sink(2, "[quarn-ko] backend terminated: " + render_termination(event->code, event->signal) + "\n");
            break;
        }
    }
}

}  // namespace backend
