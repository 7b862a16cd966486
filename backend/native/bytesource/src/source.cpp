/*
 * Serves reads by absolute position from a memory image or an open descriptor, behind one
 * interface. Both sources keep a position that starts at 0; seeking only stores it, and a read
 * advances it by the bytes returned, so successive reads go on. Reading at or past the end gives
 * an empty string.
 */
#include "bytesource/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace bytesource {

int64_t MemorySource::seek_end() {
    pos_ = static_cast<int64_t>(data_.size());
    return pos_;
}

std::string MemorySource::read(int64_t n) {
    const auto size = static_cast<int64_t>(data_.size());
    if (pos_ < 0 || pos_ >= size || n <= 0) return {};
    // The checks above leave at least one byte here: at position 14 of 16, a read of 8 takes 2.
    const int64_t take = std::min(n, size - pos_);
    std::string out(data_.substr(static_cast<size_t>(pos_), static_cast<size_t>(take)));
    pos_ += take;
    return out;
}

int64_t FdSource::seek_end() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    pos_ = st.st_size;
    return pos_;
}

void FdSource::seek(int64_t pos) {
    if (pos < 0) throw std::system_error(EINVAL, std::generic_category(), "seek");
    pos_ = pos;
}

std::string FdSource::read(int64_t n) {
    std::string out;
    if (n <= 0) return out;
    out.resize(static_cast<size_t>(n));
    size_t got = 0;
    while (got < out.size()) {
        // pread is given its own offset, so the descriptor's file position stays where the caller
        // left it.
        const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(pos_ + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "pread");
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    pos_ += static_cast<int64_t>(got);
    return out;
}

}  // namespace bytesource
