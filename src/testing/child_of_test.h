// A process a test starts ends with the test. A failed assertion returns before the test reaps
// its children, and a child left running keeps the test's output open, which holds CTest until
// its time runs out.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace test_support {

// Called first in the child, right after fork: the child is killed when the test process ends,
// and ends at once when the test process already has. `parent` is the test process's pid, read
// before the fork.
inline void end_with_the_test(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
}

}  // namespace test_support
