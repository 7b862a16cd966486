#include "exe_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace modes_test {

void terminate(pid_t pid) { ::kill(pid, SIGTERM); }

ProcessRun run_exe(const std::vector<std::string>& args, const std::function<void(pid_t)>& on_first_line) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, {}};
    std::vector<std::string> argv{QUARN_KO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ProcessRun r{-1, {}};
    std::FILE* in = ::fdopen(fds[0], "r");
    char buf[1 << 16];
    while (std::fgets(buf, sizeof buf, in)) {
        r.lines.emplace_back(buf);
        if (on_first_line && r.lines.size() == 1) on_first_line(pid);
    }
    std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace modes_test
