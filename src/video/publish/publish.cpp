#include "video/publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/json/writer.h"

namespace video::publish {
namespace {

int system_exclusive_rename(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

std::atomic<ExclusiveRename> g_exclusive_rename{&system_exclusive_rename};

std::string with_error(std::string_view head, const std::string& detail) {
    std::string s(head);
    s += ": ";
    s += detail;
    return s;
}

class StagedOutput {
public:
    explicit StagedOutput(std::string dir) : dir_(std::move(dir)) {}
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

void set_exclusive_rename_for_tests(ExclusiveRename fn) {
    g_exclusive_rename.store(fn ? fn : &system_exclusive_rename);
}

int publish_without_replace(const std::string& staged, const std::string& target) {
    if (g_exclusive_rename.load()(staged.c_str(), target.c_str()) == 0) return 0;
    const int err = errno;
    // Linux answers EINVAL where the file system cannot rename exclusively.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    int fd;
    do {
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::close(fd);
    if (::rename(staged.c_str(), target.c_str()) == 0) return 0;
    const int rename_err = errno;
    ::unlink(target.c_str());
    return rename_err;
}

bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Outcome write_line(std::FILE* out, std::string_view json) {
    errno = 0;
    if (std::fwrite(json.data(), 1, json.size(), out) != json.size() || std::fputc('\n', out) == EOF ||
        std::fflush(out) != 0) {
        const int err = errno ? errno : EIO;
        std::clearerr(out);
        return os_error_text(err);
    }
    return std::nullopt;
}

namespace {

std::string error_line(std::string_view message) {
    std::string s = "{\"error\":";
    engine::json::write_string(s, message);
    s += '}';
    return s;
}

int report_result(std::FILE* out, const Outcome& result, const Mode& mode) {
    if (!result) return write_line(out, "{\"done\":true}") ? 1 : 0;
    (void)write_line(out, error_line(*result));
    return *result == mode.cancel && mode.flag->load(std::memory_order_relaxed) ? 130 : 1;
}

Outcome run_document(std::FILE* out, const std::string& path, const Mode& mode, const Parse& parse,
                     const Job& job) {
    if (path.empty()) return std::string(mode.missing_path);
    std::string text;
    if (auto err = read_file(path, text)) return with_error(mode.open_failure, *err);
    if (auto err = parse(text)) return with_error(mode.parse_failure, *err);

    Outcome progress_error;
    const Progress progress = [&](uint64_t done, uint64_t total) {
        if (progress_error) return;
        if (done % 15 != 0 && done != total) return;
        std::string line = "{\"frame\":";
        engine::json::write_u64(line, done);
        line += ",\"total\":";
        engine::json::write_u64(line, total);
        line += '}';
        if (auto err = write_line(out, line)) {
            progress_error = std::move(err);
            mode.flag->store(true, std::memory_order_relaxed);
        }
    };
    Outcome result = job(progress, *mode.flag);
    if (progress_error) return with_error(mode.progress_failure, *progress_error);
    return result;
}

}  // namespace

int run_mode(std::FILE* out, const std::string& path, const Mode& mode, const Parse& parse, const Job& job) {
    ::flockfile(out);
    mode.flag->store(false, std::memory_order_relaxed);
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = mode.term_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(SIGTERM, &action, &previous) != 0) {
        const int code = report_result(out, "Cannot install SIGTERM handler: " + os_error_text(errno), mode);
        ::funlockfile(out);
        return code;
    }
    const int code = report_result(out, run_document(out, path, mode, parse, job), mode);
    ::sigaction(SIGTERM, &previous, nullptr);
    ::funlockfile(out);
    return code;
}

Outcome stage_and_publish(const std::string& target, std::string_view product, const Mode& mode,
                          const std::function<Outcome(const std::string& product_path)>& job) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) return "Output already exists: " + target;
    if (errno != ENOENT) return "Cannot inspect " + target + ": " + os_error_text(errno);

    std::string parent = std::filesystem::path(target).parent_path().string();
    if (parent.empty()) parent = ".";
    const std::string base = parent + "/" + std::string(mode.staging_prefix) + std::to_string(::getpid()) + "-";
    std::string dir;
    for (;;) {
        dir = base + std::to_string(mode.counter->fetch_add(1));
        if (::mkdir(dir.c_str(), 0777) == 0) break;
        if (errno == EEXIST || errno == EINTR) continue;
        return with_error(mode.staging_failure, os_error_text(errno));
    }
    StagedOutput staged(dir);
    const std::string product_path = dir + "/" + std::string(product);
    if (auto err = job(product_path)) return err;
    if (mode.flag->load(std::memory_order_relaxed)) return std::string(mode.cancel);
    if (const int err = publish_without_replace(product_path, target))
        return "Cannot publish " + target + ": " + os_error_text(err);
    return std::nullopt;
}

Outcome read_file(const std::string& path, std::string& text) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error_text(errno);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return os_error_text(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace video::publish
