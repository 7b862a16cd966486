// A private PulseAudio server for tests and benchmarks: started in a fresh runtime folder with
// two null sinks ("a", the default, and "b"), stopped at the end; and small helpers to run
// the server's command-line tools (argument vectors, no shell, time limits).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/output/pulse_output.h"
#include "testing/child_of_test.h"

namespace engine::output::testing {

using namespace std::chrono_literals;

inline bool on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string p = path ? path : "";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        if (end > start && access((p.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Starts `argv` (no shell) with its standard streams on /dev/null.
inline pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = test_support::start_child();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Ends a child: SIGTERM, up to 5 s, then SIGKILL.
inline void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs `argv` to its end (at most 10 s); whether it exited with 0.
inline bool run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(10ms);
    }
    end_child(pid);
    return false;
}

// Waits up to 5 s for `cond`.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// A private PulseAudio server in a fresh runtime folder, stopped at the end.
class PulseServer {
public:
    PulseServer() {
        char tmpl[] = "/tmp/vontra-pulse-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~PulseServer() {
        end_child(pid_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Starts the server and waits up to 10 s for it to answer.
    std::unique_ptr<PulseAudioSystem> start() {
        if (dir_.empty()) return nullptr;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (dir_ + "/pulse").c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        setenv("PULSE_SERVER", server().c_str(), 1);
        const std::string sink = " rate=48000 channels=2 format=float32le";
        pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                      "--use-pid-file=no", "-L", "module-native-protocol-unix", "-L",
                      "module-null-sink sink_name=a" + sink, "-L", "module-null-sink sink_name=b" + sink});
        for (int i = 0; i < 100; ++i) {
            if (std::filesystem::exists(dir_ + "/pulse/native"))
                if (auto sys = PulseAudioSystem::connect(server())) return sys;
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }
    std::string server() const { return "unix:" + dir_ + "/pulse/native"; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace engine::output::testing
