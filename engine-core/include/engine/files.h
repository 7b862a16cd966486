// The file operations of the I/O readers and the timeline load, behind an interface so that
// tests can make them fail with chosen errors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/result.h"

namespace engine {

class FileOps {
public:
    virtual ~FileOps() = default;
    // An open read-only descriptor (close-on-exec, opened without blocking) of a regular file,
    // or -errno (-EINVAL for anything that is not a regular file).
    virtual int open_read(const std::string& path);
    // Bytes read at `offset`, or -errno.
    virtual ssize_t pread(int fd, void* buf, size_t n, uint64_t offset);
    // The device number of the file (following links) into `dev`; 0 or -errno.
    virtual int device_of(const std::string& path, uint64_t* dev);
    // Asks for read-ahead on a file read sequentially; failure ignored.
    virtual void advise_sequential(int fd);
    virtual void close(int fd);
};

// The system's file operations.
FileOps& system_files();

// The whole content of the regular file at `path` when it holds at most `max_bytes` bytes, or
// an errno: EINVAL for anything that is not a regular file, EFBIG for a file over the cap (also
// one that grows past it while it is read), else the system's. It is opened without blocking
// and looked at before a byte is read, so a pipe or a device under that name can neither stall
// the caller nor feed it without end.
Result<std::string, int> read_regular_file(const std::string& path, size_t max_bytes);

}  // namespace engine
