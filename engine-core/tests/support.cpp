/*
 * Implements the test helpers around files, child processes and captured output. The process
 * helpers pass results through files: a child or a redirected standard error writes to one, and
 * read_file then returns its content. The log capture instead keeps lines in globals behind a
 * mutex, filled by a sink that is installed for the capture's lifetime.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "engine/log.h"
#include "testing/child_of_test.h"

namespace engine::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "engine-core-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the buffer must be writable and holds the
    // real name only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Redirects the descriptor, not the stream, which is why output from libraries and other threads
// is caught too. The first flush sends earlier buffered text to the old target, and the second
// gets the body's text into the file before the descriptor is restored.
std::string stderr_of(const std::function<void()>& body, const std::filesystem::path& file) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || fd < 0) throw std::runtime_error("cannot catch standard error in " + file.string());
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return read_file(file);
}

int run(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path,
        const std::filesystem::path& stderr_path) {
    const std::string out = stdout_path.empty() ? std::string("/dev/null") : stdout_path.string();
    const std::string err = stderr_path.string();
    const pid_t pid = test_support::spawn_child(argv, [&] {
        test_support::open_onto(STDIN_FILENO, "/dev/null", O_RDONLY);
        test_support::open_onto(STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (!err.empty()) test_support::open_onto(STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    });
    if (pid < 0) return -1;
    int status = 0;
    // A signal can interrupt the wait; only then is it tried again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string python() {
    return VONTRA_PYTHON;
}

std::filesystem::path script(std::string_view name) {
    return std::filesystem::path(ENGINE_CORE_TEST_DIR) / name;
}

std::vector<std::string> oracle_lines(std::string_view name, std::string_view input) {
    TempDir dir;
    write_file(dir / "input.txt", input);
    if (run({python(), script(name).string(), (dir / "input.txt").string()}, dir / "output.txt") != 0) {
        throw std::runtime_error(std::string(name) + " failed");
    }
    std::vector<std::string> lines;
    std::istringstream out(read_file(dir / "output.txt"));
    // getline drops the line ends, so "a\nb\n" yields two lines and no empty third.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

namespace {
// Guards g_log, since lines may arrive from several threads.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
// One slot only: a second capture alive at the same time would overwrite the sink to restore.
LogSink g_previous = nullptr;

void capture(std::string_view line) {
    std::lock_guard lock(g_log_mutex);
    g_log.emplace_back(line);
}
}  // namespace

LogCapture::LogCapture() {
    // Emptied before the sink is installed, so no line of this capture is lost.
    clear();
    g_previous = set_log_sink(capture);
}

LogCapture::~LogCapture() {
    set_log_sink(g_previous);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

size_t LogCapture::count(std::string_view part) const {
    size_t n = 0;
    // Works on the copy that lines() returns, so the mutex is not held during the search.
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
}

}  // namespace engine::test
