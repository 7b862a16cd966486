/*
 * Runs real child processes and checks what they print, how their end is reported and how they are
 * stopped. spawn_child feeds a child's output and its end into an EventQueue; in the tests built
 * on Backend, a pump thread drains that queue into a Log, which the test thread polls or reads
 * after joining. The shutdown tests pass shutdown_once a second Log, so its messages stay apart
 * from the child's output. Two tests use spawn_child directly, for inherited descriptors and for a
 * failed exec.
 */
#include "backend_cleanup/lifecycle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace {

using backend::ChildEvent;

struct Log {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    // The returned sink keeps a pointer to this Log, so the Log must outlive the thread that calls
    // it.
    backend::LogSink sink() {
        return [this](int stream, std::string_view text) {
            std::lock_guard lock(mutex);
            lines.emplace_back(stream, std::string(text));
        };
    }
    // Returns a copy and leaves the lines in place, so repeated calls see everything since the
    // start.
    std::vector<std::pair<int, std::string>> take() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The stand-in service under a pump, steered by QUARN_STANDIN_* variables.
struct Backend {
    std::shared_ptr<backend::EventQueue> queue = std::make_shared<backend::EventQueue>();
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
    backend::ChildSlot slot;
    Log log;
    std::thread pump;
    pid_t pid = -1;

    explicit Backend(std::vector<std::string> env) {
        std::string error;
        slot.child = backend::spawn_child({QUARN_TEST_PYTHON, QUARN_TEST_STANDIN, "--port", "0"}, env, queue, error);
        EXPECT_TRUE(slot.child) << error;
        // Kept apart from the slot so that tests can still name the process after shutdown_once
        // has run.
        if (slot.child) pid = slot.child->pid();
        pump = std::thread([this, sink = log.sink()] { backend::pump_backend_output(*queue, *exited, sink); });
    }
    // The order matters: the pump returns only once the queue closes, so joining it before killing
    // a child that is still running would hang.
    ~Backend() {
        if (slot.child) slot.child->kill();
        slot.child.reset();
        finish();
    }
    // Waits until the pump has forwarded the child's last event.
    void finish() {
        // A test may already have called this before the destructor does, and joining a thread
        // twice throws.
        if (pump.joinable()) pump.join();
    }
    // Waits until the pump has forwarded a line containing the text.
    void wait_for(const std::string& text) {
        // 2000 rounds of 5 ms give the line at least 10 s to appear.
        for (int i = 0; i < 2000; ++i) {
            for (auto& [stream, line] : log.take())
                if (line.find(text) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // FAIL returns from this helper only; the calling test carries on.
        FAIL() << "never saw " << text;
    }
};

TEST(BackendChild, ForwardsOutputAndReportsExitCode) {
    // The doubled backslashes send the escapes as plain text for the service to expand. The byte
    // FF is not valid UTF-8, hence the U+FFFD (EF BF BD) expected below.
    Backend b({"QUARN_STANDIN_OUT=uno\\ndue senza fine \\xff", "QUARN_STANDIN_ERR=errore\\r", "QUARN_STANDIN_EXIT=3"});
    b.finish();
    auto lines = b.log.take();
    std::vector<std::pair<int, std::string>> out, err;
    // Split by stream, because the two pipes have no fixed order between them.
    for (auto& l : lines) (l.first == 1 ? out : err).push_back(l);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].second, "[backend] uno\n");
    EXPECT_EQ(out[1].second, "[backend] due senza fine \xEF\xBF\xBD");
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0].second, "[backend] errore\r");
    EXPECT_EQ(err[1].second, "[quarn-ko] backend terminated: code 3, signal none\n");
    EXPECT_TRUE(b.exited->load());
}

TEST(BackendChild, GetsExactlyTheGivenEnvironment) {
    Backend b({"QUARN_STANDIN_OUT=ready\\n", "QUARN_HOME=/tmp/casa", "QUARN_STANDALONE=1"});
    // Once the service has printed, exec is over and /proc shows the child's own environment.
    b.wait_for("ready");
    std::ifstream f("/proc/" + std::to_string(b.pid) + "/environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(f)), {});
    // The length is explicit because the text contains NULs: 26 + 21 + 19 = 66 bytes, each entry
    // counted with its closing NUL.
    EXPECT_EQ(environ, std::string("QUARN_STANDIN_OUT=ready\\n\0QUARN_HOME=/tmp/casa\0QUARN_STANDALONE=1\0", 66));
}

TEST(BackendChild, InheritsNoDescriptorBeyondItsPipes) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    auto queue = std::make_shared<backend::EventQueue>();
    std::string error;
    auto child = backend::spawn_child({"/bin/ls", "/proc/self/fd"}, {}, queue, error);
    ::close(leaked);
    ASSERT_TRUE(child) << error;
    std::string listed;
    // Ends when the queue is closed and drained, so the listing is complete before it is compared.
    while (auto event = queue->pop())
        if (event->kind == ChildEvent::Kind::Stdout) listed += event->data;
    child->join();
    // An inherited descriptor would add a line: with 3 leaked, ls would open the folder as 4.
    EXPECT_EQ(listed, "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder
}

TEST(BackendChild, ExecFailureIsReportedWithoutAChild) {
    auto queue = std::make_shared<backend::EventQueue>();
    std::string error;
    EXPECT_FALSE(backend::spawn_child({"/nonexistent/backend", "--port", "1"}, {}, queue, error));
    EXPECT_EQ(error, "No such file or directory (os error 2)");
}

TEST(ShutdownOnce, PoliteStopThenNothingToDo) {
    Backend b({"QUARN_STANDIN_OUT=ready\\n"});
    b.wait_for("ready");
    Log stop;
    EXPECT_TRUE(backend::shutdown_once(b.slot, b.exited, static_cast<uint32_t>(b.pid), stop.sink()));
    // The first call has already dealt with the child, so the same arguments now give false and
    // log nothing more.
    EXPECT_FALSE(backend::shutdown_once(b.slot, b.exited, static_cast<uint32_t>(b.pid), stop.sink()));
    b.wait_for("backend terminated: code none, signal 15");
    auto lines = stop.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(1, "[quarn-ko] SIGTERM al backend (pid " + std::to_string(b.pid) + ")\n"));
    EXPECT_EQ(lines[1], std::make_pair(1, std::string("[quarn-ko] backend chiuso in modo pulito\n")));
}

TEST(ShutdownOnce, KillsABackendThatIgnoresSigterm) {
    Backend b({"QUARN_STANDIN_OUT=ready\\n", "QUARN_STANDIN_IGNORE_TERM=1"});
    // A SIGTERM sent before the service is up could end it before it starts ignoring the signal.
    b.wait_for("ready");
    Log stop;
    EXPECT_TRUE(backend::shutdown_once(b.slot, b.exited, static_cast<uint32_t>(b.pid), stop.sink(),
                                       std::chrono::milliseconds(300)));
    b.wait_for("backend terminated: code none, signal 9");
    auto lines = stop.take();
    ASSERT_EQ(lines.size(), 3u);
    // The 300 ms limit shows as 0 because the message counts whole seconds.
    EXPECT_EQ(lines[1], std::make_pair(2, "[quarn-ko] il backend non è uscito entro 0 s: SIGKILL (pid " +
                                              std::to_string(b.pid) + ")\n"));
    EXPECT_EQ(lines[2], std::make_pair(1, std::string("[quarn-ko] backend terminato con SIGKILL\n")));
}

TEST(ShutdownOnce, AlreadyExitedSendsNoSignal) {
    Backend b({"QUARN_STANDIN_EXIT=0"});
    // The pump sets the exited flag before it forwards this line, so shutdown_once is sure to find
    // it set.
    b.wait_for("backend terminated: code 0");
    Log stop;
    EXPECT_TRUE(backend::shutdown_once(b.slot, b.exited, static_cast<uint32_t>(b.pid), stop.sink()));
    auto lines = stop.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "[quarn-ko] backend chiuso in modo pulito\n");
}

}  // namespace
