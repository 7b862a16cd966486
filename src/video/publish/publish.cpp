#include "video/publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <new>
#include <system_error>
#include <vector>

#include "engine/json/writer.h"
#include "leftover/leftover.h"
#include "shown/shown.h"
#include "userfile/userfile.h"

namespace video::publish {
namespace {

std::string with_error(std::string_view head, const std::string& detail) {
    std::string s(head);
    s += ": ";
    s += detail;
    return s;
}

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool is_regular_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Outcome write_all(int fd, std::string_view bytes) {
    if (const int err = userfile::write_all(fd, bytes)) return os_error_text(err);
    return std::nullopt;
}

Outcome write_line(cmdline::Output& out, std::string_view json) {
    std::string line(json);
    line += '\n';
    if (!out.put(line)) return os_error_text(out.error());
    return std::nullopt;
}

namespace {

std::string error_line(std::string_view message) {
    std::string s = "{\"error\":";
    engine::json::write_string(s, message);
    s += '}';
    return s;
}

// A status line that standard output did not take goes to standard error, after the reason:
// the caller learns what became of the run whichever of the two it reads.
void tell_lost_line(cmdline::Output& out, std::string_view line, const std::string& why) {
    std::string text = "Cannot write the status line to standard output (" + why + "): ";
    text += line;
    text += '\n';
    (void)userfile::write_all(2, text);
    out.mark_told();
}

int report_result(cmdline::Output& out, const Outcome& result, const Mode& mode) {
    if (!result) {
        // The product is published: a lost last line is told and changes no status, as a status
        // of failure would say the product is not there.
        if (auto err = write_line(out, "{\"done\":true}")) tell_lost_line(out, "{\"done\":true}", *err);
        return 0;
    }
    const std::string line = error_line(*result);
    if (auto err = write_line(out, line)) tell_lost_line(out, line, *err);
    return *result == mode.cancel && mode.flag->load(std::memory_order_relaxed) ? 130 : 1;
}

Outcome run_document(cmdline::Output& out, const std::string& path, const Mode& mode, const Parse& parse,
                     const Job& job) {
    if (path.empty()) return std::string(mode.missing_path);
    std::string text;
    // Only a regular file is read: a FIFO or a device (/dev/zero) may never end. A signal while
    // the read waits (a mount that stops answering) cancels the run.
    const int read = read_file_errno(
        path, text, ReadLimits{.regular_only = true, .max_bytes = mode.max_document_bytes, .cancel = mode.flag});
    if (mode.flag->load(std::memory_order_relaxed)) return std::string(mode.cancel);
    const std::string open_failure = std::string(mode.open_failure) + " " + shown::name(path);
    if (read == EINVAL) return with_error(open_failure, "not a regular file");
    if (read == EFBIG)
        return with_error(open_failure, "larger than " + std::to_string(mode.max_document_bytes >> 20) + " MiB");
    if (read != 0) return with_error(open_failure, os_error_text(read));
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

namespace {
int run_mode_installed(cmdline::Output& out, const std::string& path, const Mode& mode, const Parse& parse,
                       const Job& job);
}  // namespace

int run_mode(cmdline::Output& out, const std::string& path, const Mode& mode, const Parse& parse, const Job& job) {
    // A file-size limit and a reader that leaves make writes fail (EFBIG, EPIPE), which the run
    // reports, instead of ending the process before it removes its staging folder.
    struct sigaction ignore{}, before_xfsz{}, before_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &before_xfsz);
    ::sigaction(SIGPIPE, &ignore, &before_pipe);
    userfile::reserve_standard_descriptors();
    const int code = run_mode_installed(out, path, mode, parse, job);
    ::sigaction(SIGXFSZ, &before_xfsz, nullptr);
    ::sigaction(SIGPIPE, &before_pipe, nullptr);
    return code;
}

namespace {

int run_mode_installed(cmdline::Output& out, const std::string& path, const Mode& mode, const Parse& parse,
                       const Job& job) {
    mode.flag->store(false, std::memory_order_relaxed);
    struct sigaction action{};
    constexpr auto& kCancelSignals = leftover::kInterruptSignals;
    struct sigaction previous[std::size(kCancelSignals)]{};
    action.sa_handler = mode.term_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    size_t installed = 0;
    const auto restore = [&] {
        while (installed > 0) {
            --installed;
            ::sigaction(kCancelSignals[installed], &previous[installed], nullptr);
        }
    };
    for (; installed < std::size(kCancelSignals); ++installed) {
        if (!leftover::install_interrupt(kCancelSignals[installed], action, previous[installed])) {
            const int err = errno;
            restore();
            return report_result(out, "Cannot install SIGTERM handler: " + os_error_text(err), mode);
        }
    }
    Outcome result;
    try {
        result = run_document(out, path, mode, parse, job);
    } catch (const std::bad_alloc&) {
        result = "Out of memory";
    } catch (const std::exception& e) {
        result = std::string("Unexpected failure: ") + e.what();
    } catch (...) {
        result = "Unexpected failure";
    }
    const int code = report_result(out, result, mode);
    restore();
    return code;
}

}  // namespace

Outcome stage_and_publish(const std::string& target, std::string_view product, const Mode& mode,
                          const std::function<Outcome(const std::string& product_path)>& job) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) return "Output already exists: " + shown::name(target);
    if (errno != ENOENT) return "Cannot inspect " + shown::name(target) + ": " + os_error_text(errno);

    std::string parent = std::filesystem::path(target).parent_path().string();
    if (parent.empty()) parent = ".";
    // A folder of our own, made fresh beside the target, held while the job runs and removed
    // with whatever is left in it on every outcome; those a gone process left go first.
    auto made = userfile::OwnFolder::make(parent, mode.staging_prefix, mode.counter);
    if (auto* f = std::get_if<userfile::Failure>(&made)) {
        if (f->what == userfile::Failure::What::foreign)
            return "Cannot write " + shown::name(target) + ": the folder " + shown::name(f->path) + " " +
                   userfile::foreign_folder_text(f->foreign);
        return std::string(mode.staging_failure) + " " + shown::name(f->path) + " for " + shown::name(target) + ": " +
               os_error_text(f->err);
    }
    const auto staged = std::get<std::unique_ptr<userfile::OwnFolder>>(std::move(made));
    const std::string product_path = staged->path() + "/" + std::string(product);
    if (auto err = job(product_path)) return err;
    if (mode.flag->load(std::memory_order_relaxed)) return std::string(mode.cancel);
    if (const int err = userfile::rename_exclusive(product_path, target))
        return "Cannot publish " + shown::name(target) + ": " + os_error_text(err);
    return std::nullopt;
}

int read_file_errno(const std::string& path, std::string& text, const ReadLimits& limits) {
    // An interrupted call is taken up again unless the caller's cancel flag is set.
    const auto give_up = [&] { return limits.cancel && limits.cancel->load(std::memory_order_relaxed); };
    // Without O_NONBLOCK, opening a FIFO waits for a writer before anything can be checked.
    const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR && !give_up());
    if (fd < 0) return errno;
    const auto fail = [fd](int err) {
        ::close(fd);
        return err;
    };
    if (limits.regular_only) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail(errno);
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        if (!S_ISREG(st.st_mode)) return fail(EINVAL);
        if (static_cast<uint64_t>(st.st_size) > limits.max_bytes) return fail(EFBIG);
        if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return fail(errno);
    }
    char buf[65536];
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR && !give_up()) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (static_cast<uint64_t>(n) > limits.max_bytes - total) return fail(EFBIG);
        total += static_cast<uint64_t>(n);
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

Outcome read_file(const std::string& path, std::string& text, const ReadLimits& limits) {
    if (const int err = read_file_errno(path, text, limits)) return os_error_text(err);
    return std::nullopt;
}

}  // namespace video::publish
