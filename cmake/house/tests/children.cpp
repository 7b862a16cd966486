// A test program's child started around test_support (it would outlive a failed assertion).
// @refused fork
#include <unistd.h>
int child() { return fork() == 0 ? 0 : 1; }
// @refused fork spelled from the global namespace, its result kept
#include <sys/types.h>
#include <unistd.h>
pid_t server() {
    const pid_t pid = ::fork();
    if (pid == 0) execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    return pid;
}
// @refused fork through a pointer
#include <unistd.h>
pid_t (*const start)() = &fork;
// @refused vfork
#include <unistd.h>
int child() { return vfork(); }
// @refused posix_spawnp [gcc]
#include <spawn.h>
extern char** environ;
int run(char* const argv[]) {
    pid_t pid;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
}
// @refused posix_spawn with file actions [gcc]
#include <fcntl.h>
#include <spawn.h>
extern char** environ;
int run(char* const argv[]) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    return posix_spawn(&pid, "/bin/true", &fa, nullptr, argv, environ);
}
// @allowed children through test_support, a member named fork, a count of forks
#include <fcntl.h>
#include <sys/wait.h>
#include "testing/child_of_test.h"
struct Road {
    int fork() const { return 2; }
};
int run(const Road& road) {
    const int fork_count = road.fork();
    const pid_t a = test_support::start_child();
    if (a == 0) _exit(0);
    const pid_t b = test_support::spawn_child({"true"}, [] { test_support::open_onto(2, "/dev/null", O_WRONLY); });
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
    return fork_count;
}
