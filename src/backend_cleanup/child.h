// The backend child process: started from an argument vector (never a shell), its output read
// line by line into the event queue, its end reaped and reported as the last event.
#pragma once

#include "backend_cleanup/pump.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace backend {

class Child {
public:
    ~Child();
    pid_t pid() const { return pid_; }
    // Closes the write end of the child's standard input.
    void release();
    // SIGTERM to the process only, through its descriptor: "" when sent, "ESRCH" when it is
    // already gone, else the error text.
    std::string terminate();
    // SIGKILL through the process descriptor (never a reused pid); an error text on failure.
    std::string kill();
    // Waits for the reader thread (which reaps the child and closes the queue).
    void join();

    friend std::unique_ptr<Child> spawn_child(const std::vector<std::string>&, const std::vector<std::string>&,
                                              std::shared_ptr<EventQueue>, std::string&);

private:
    Child() = default;
    int send(int sig) const;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdin_fd_ = -1;
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

// Starts argv[0] with the given argument vector and full environment ("NAME=value" entries).
// The child dies with this process (parent-death signal). Events go to the queue, which is
// closed after the terminated event. On failure returns null and fills the error text.
std::unique_ptr<Child> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   std::shared_ptr<EventQueue> queue, std::string& error);

}  // namespace backend
