// Thread starts of the engine: named threads (Linux keeps 15 bytes of a name; the full name
// stays in log lines), the interactive priority of the readers, and a test hook that makes
// starts fail.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace engine::threads {

// Starts `body` on a new thread named `name`. Throws std::system_error when the thread cannot
// start (its code is the errno).
std::thread start(const std::string& name, std::function<void()> body);

// Raises the calling thread's priority for interactive work; failure is ignored.
void set_interactive();

// Like set_interactive: 0, or the errno of a refusal (EACCES without the privilege).
int set_user_interactive();

// Raises the calling thread's priority for work a user asked for and waits on (nice -2, below
// the interactive threads' -5); 0, or the errno of a refusal (EACCES without the privilege).
int set_user_initiated();

// Tests: the next `n` starts fail with `err` (EAGAIN, ...).
void fail_next_starts(int n, int err);
// Tests: the next `n` calls of set_user_initiated or set_user_interactive are refused with `err`.
void refuse_next_priorities(int n, int err);

// Threads started here whose body has not returned yet (tests wait for the let-go ones).
int live();

}  // namespace engine::threads
