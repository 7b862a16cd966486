// A child a test starts ends with the test process, reaped or not, so it never holds the test's
// output open after the test has ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/child_of_test.h"

namespace {

// Whether the pipe's last writer closes it; a minute bounds only the failure.
bool closes(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buf[16];
    for (;;) {
        if (poll(&p, 1, 60'000) <= 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

}  // namespace

TEST(ChildOfTest, EndsWhenTheTestProcessEndsWithoutReapingIt) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // a process standing for the test: it starts a long child and ends without reaping it, as a
    // failed assertion's early return does
    const pid_t test = test_support::start_child();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(out[0]);
        if (test_support::start_child() == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    close(out[1]);
    waitpid(test, nullptr, 0);
    EXPECT_TRUE(closes(out[0]));
    close(out[0]);
}
