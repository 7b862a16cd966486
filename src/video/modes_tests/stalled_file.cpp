/*
 * Mounts a one-file FUSE file system and answers the kernel's requests for it by hand, on a thread
 * of its own. The constructor mounts and starts that thread, which loops over requests read from
 * the descriptor until a read fails for good. Opening and stat work normally, but the first read
 * gets no answer until the kernel reports it interrupted. Two atomic flags carry that progress to
 * the thread that owns the object.
 */
#include "stalled_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace modes_test {

StalledFile::StalledFile(const std::filesystem::path& folder, std::string name, uint64_t size)
    : folder_(folder), name_(std::move(name)), size_(size) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("stalled", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ::close(fd);
        return;
    }
    // Set only once the mount has worked, so -1 marks every failure, and before the thread starts,
    // because serve() reads it.
    fd_ = fd;
    server_ = std::thread([this] { serve(); });
}

StalledFile::~StalledFile() {
    if (fd_ < 0) return;
    ::umount2(folder_.c_str(), MNT_DETACH);  // the server's next read then fails with ENODEV
    server_.join();
    ::close(fd_);
}

void StalledFile::serve() {
    std::vector<char> request(FUSE_MIN_READ_BUFFER + (1 << 20));
    uint64_t waiting = 0;  // the read held without an answer
    bool interrupted = false;
    for (;;) {
        const ssize_t n = ::read(fd_, request.data(), request.size());
        // ENOENT means the request was withdrawn before it could be fetched, so the next one is
        // tried. Other errors end the loop, which lets join() return.
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
        const auto* in = reinterpret_cast<const fuse_in_header*>(request.data());
        const char* arg = request.data() + sizeof(fuse_in_header);
        const auto reply = [&](uint64_t unique, int error, const void* data = nullptr, size_t size = 0) {
            // The kernel expects a negated errno and the total length: a bare ENOENT reply is 16
            // bytes long with error -2. Header and data go out in a single write, as one reply.
            const fuse_out_header head{static_cast<uint32_t>(sizeof head + size), -error, unique};
            std::string message(reinterpret_cast<const char*>(&head), sizeof head);
            message.append(static_cast<const char*>(data), size);
            (void)!::write(fd_, message.data(), message.size());
        };
        const auto attributes = [&](uint64_t node) {
            fuse_attr a{};
            a.ino = node;
            a.nlink = 1;
            a.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
            a.size = node == FUSE_ROOT_ID ? 0 : size_;
            return a;
        };
        switch (in->opcode) {
        case FUSE_INIT: {
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = 31;
            out.max_readahead = 65536;
            out.max_write = 65536;
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            if (in->nodeid != FUSE_ROOT_ID || name_ != arg) {
                reply(in->unique, ENOENT);
                break;
            }
            fuse_entry_out out{};
            out.nodeid = 2;
            out.attr = attributes(2);
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attributes(in->nodeid);
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            // Reads go straight to this server (no page cache), waiting as a network file's do.
            fuse_open_out out{};
            out.open_flags = FOPEN_DIRECT_IO;
            reply(in->unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_READ:
            // Success with no data means end of file.
            if (interrupted) {
                read_again_ = true;
                reply(in->unique, 0);
                break;
            }
            // No reply is sent, so the reader blocks; the id is kept to answer it later.
            waiting = in->unique;
            reading_ = true;
            break;
        case FUSE_INTERRUPT:
            // An interrupt has its own id in the header and names the read it targets in its body.
            if (reading_ && reinterpret_cast<const fuse_interrupt_in*>(arg)->unique == waiting) {
                interrupted = true;
                // Cleared before the reply, so reading() is already false when the reader wakes.
                reading_ = false;
                reply(waiting, EINTR);
            }
            break;
        // The kernel expects no reply to these.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
            reply(in->unique, 0);
            break;
        default:
            reply(in->unique, ENOSYS);
        }
    }
}

}  // namespace modes_test
