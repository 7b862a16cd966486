#include "engine/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "engine/clock.h"
#include "engine/files.h"

namespace engine {
namespace threads {
namespace {

std::atomic<int> g_fail_count{0};
std::atomic<int> g_live{0};
std::atomic<int> g_fail_errno{0};
std::atomic<int> g_refuse_count{0};
std::atomic<int> g_refuse_errno{0};

// Takes one of `count`'s remaining test failures; true when there was one.
bool take_one(std::atomic<int>& count) {
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

std::thread start(const std::string& name, std::function<void()> body) {
    if (take_one(g_fail_count)) throw std::system_error(g_fail_errno.load(), std::generic_category());
    const std::string os_name = name.substr(0, 15);
    g_live.fetch_add(1);
    try {
        return std::thread([os_name, body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), os_name.c_str());
            body();
            g_live.fetch_sub(1);
        });
    } catch (...) {
        g_live.fetch_sub(1);
        throw;
    }
}

void set_interactive() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -5);
}

int set_user_interactive() {
    if (take_one(g_refuse_count)) return g_refuse_errno.load();
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -5) != 0) return errno;
    return 0;
}

int set_user_initiated() {
    if (take_one(g_refuse_count)) return g_refuse_errno.load();
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -2) != 0) return errno;
    return 0;
}

void refuse_next_priorities(int n, int err) {
    g_refuse_errno.store(err);
    g_refuse_count.store(n);
}

int live() {
    return g_live.load();
}

void fail_next_starts(int n, int err) {
    g_fail_errno.store(err);
    g_fail_count.store(n);
}

}  // namespace threads

namespace clock {
namespace {
class SystemClock : public Clock {
public:
    Nanos now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
};
}  // namespace

const Clock& system_clock() {
    // Never destroyed: a thread the engine let go at shutdown may still read it while the
    // process exits.
    static const SystemClock* const c = new SystemClock;
    return *c;
}
}  // namespace clock

// Opened without blocking and kept only when it is a regular file: a pipe or a device under a
// clip's name must never stall its reader.
int FileOps::open_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    return fd;
}

ssize_t FileOps::pread(int fd, void* buf, size_t n, uint64_t offset) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    return r < 0 ? -errno : r;
}

int FileOps::device_of(const std::string& path, uint64_t* dev) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -errno;
    *dev = static_cast<uint64_t>(static_cast<int64_t>(st.st_dev));
    return 0;
}

void FileOps::advise_sequential(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void FileOps::close(int fd) {
    ::close(fd);
}

FileOps& system_files() {
    // Never destroyed, as the clock: a reader let go at shutdown may still use it at exit.
    static FileOps* const f = new FileOps;
    return *f;
}

Result<std::string, int> read_regular_file(const std::string& path, size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Err(errno);
    const auto fail = [fd](int err) -> Result<std::string, int> {
        ::close(fd);
        return Err(err);
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
    // One byte of room beyond the size seen, to notice a file that grew meanwhile.
    std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == buf.size()) {
            if (buf.size() > max_bytes) return fail(EFBIG);
            buf.resize(buf.size() + std::min<size_t>(buf.size(), max_bytes + 1 - buf.size()));
        }
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    buf.resize(got);
    return buf;
}

}  // namespace engine
