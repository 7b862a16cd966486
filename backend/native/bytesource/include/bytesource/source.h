#pragma once
// A file read by absolute positions, for the container readers: an interface with a memory
// image (fuzzing, tests) and an open descriptor behind it, and the big-endian decoding of
// the integers those containers store.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bytesource {

// A seekable file read by absolute positions.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Moves to the end and returns that position: the size of the file.
    virtual int64_t seek_end() = 0;
    virtual void seek(int64_t pos) = 0;
    // Up to `n` bytes from the current position; fewer only at the end of the file.
    virtual std::string read(int64_t n) = 0;
};

// A file held in memory (fuzzing, tests).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view data) : data_(data) {}
    int64_t seek_end() override;
    void seek(int64_t pos) override { pos_ = pos; }
    std::string read(int64_t n) override;

private:
    std::string_view data_;
    int64_t pos_ = 0;
};

// An open descriptor, read with pread until `n` bytes or the end of the file (a short read
// of the system is never taken for the end); the descriptor stays the caller's. Failures
// throw std::system_error with the call's errno.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    int64_t seek_end() override;
    void seek(int64_t pos) override;
    std::string read(int64_t n) override;

private:
    int fd_;
    int64_t pos_ = 0;
};

// Unsigned big-endian integers at `at`; the caller has checked the length.
inline uint16_t be16(std::string_view d, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t be32(std::string_view d, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + at;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint64_t be64(std::string_view d, size_t at) {
    return uint64_t{be32(d, at)} << 32 | be32(d, at + 4);
}

// An unsigned big-endian integer of d.size() bytes (at most 8).
inline uint64_t be_n(std::string_view d) {
    uint64_t v = 0;
    for (const char c : d) v = v << 8 | static_cast<unsigned char>(c);
    return v;
}

}  // namespace bytesource
