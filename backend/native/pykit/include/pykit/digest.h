#pragma once
// SHA-256 and SHA-1 in lower-case hex (hashlib's hexdigest()), through OpenSSL's EVP API.
// The C++ functions need no GIL; the one taking a Python object releases it while hashing.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

struct evp_md_ctx_st;

namespace pykit {

namespace nb = nanobind;

enum class DigestKind { sha256, sha1 };

// An incremental digest, for data fed in blocks (such as 1 MiB reads of a file).
class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes))); }
    // The lower-case hex digest of everything fed so far; the digest is finished after it.
    std::string hexdigest();

private:
    evp_md_ctx_st* ctx_;
};

// hashlib.sha256(data).hexdigest() / hashlib.sha1(data).hexdigest(). For float64 data in
// little-endian order (as numpy's tobytes() on this platform), pass std::as_bytes(span).
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::span<const std::byte> bytes);
std::string sha1_hex(std::string_view bytes);

// The hex digest of a Python bytes-like object (bytes, bytearray, memoryview, a contiguous
// array), hashed with the GIL released (GIL held on entry).
std::string hexdigest_of(nb::handle bytes_like, DigestKind kind);

}  // namespace pykit
