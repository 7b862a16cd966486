// Test helpers: temporary folders, files, and child processes (fixture makers and Python
// oracles) run with an argument vector and their output captured in a file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::test {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);

// Runs `argv` (no shell) with standard input from /dev/null and standard output into
// `stdout_path` (or /dev/null when empty) and standard error into `stderr_path` (inherited when
// empty); returns the exit status, -1 when it did not run.
int run(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path = {},
        const std::filesystem::path& stderr_path = {});

// What `body` writes to this process's standard error (its threads' and libraries' lines too),
// caught in the file `file` while it runs.
std::string stderr_of(const std::function<void()>& body, const std::filesystem::path& file);

// The project's Python interpreter and the folder of the test scripts.
std::string python();
std::filesystem::path script(std::string_view name);

// Runs the Python script `name` on a file holding `input` and returns its output lines.
std::vector<std::string> oracle_lines(std::string_view name, std::string_view input);

// Captures the engine's log lines while it lives (one capture at a time).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    size_t count() const { return lines().size(); }
    // How many lines contain `part`.
    size_t count(std::string_view part) const;
    void clear();
};

}  // namespace engine::test
