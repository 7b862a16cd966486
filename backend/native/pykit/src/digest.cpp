/*
 * Computes SHA-256 or SHA-1 digests through OpenSSL's EVP interface and returns them as lowercase
 * hex. The one-shot helpers build a Digest, feed it the bytes and finish it; hexdigest_of does the
 * same for a Python buffer, with the GIL released while it hashes. OpenSSL failures therefore go
 * through raise_with_gil.
 */
#include "pykit/digest.h"

#include <openssl/evp.h>

#include "raise_gil.h"

namespace pykit {
namespace {

void check(int ok) {
    if (ok != 1) detail::raise_with_gil(PyExc_SystemError, "pykit: OpenSSL digest failure");
}

}  // namespace

Digest::Digest(DigestKind kind) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) detail::raise_with_gil(PyExc_MemoryError, "pykit: no memory for a digest");
    const int ok = EVP_DigestInit_ex(ctx_, kind == DigestKind::sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
    if (ok != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here
        // before check throws.
        EVP_MD_CTX_free(ctx_);
        check(ok);
    }
}

Digest::~Digest() {
    EVP_MD_CTX_free(ctx_);
}

void Digest::update(std::span<const std::byte> bytes) {
    check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

std::string Digest::hexdigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalizing ends the computation: no update or second hexdigest may follow on this object.
    check(EVP_DigestFinal_ex(ctx_, md, &len));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so the byte 0x3f gives "3f".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

std::string sha256_hex(std::span<const std::byte> bytes) {
    Digest d(DigestKind::sha256);
    d.update(bytes);
    return d.hexdigest();
}

std::string sha1_hex(std::span<const std::byte> bytes) {
    Digest d(DigestKind::sha1);
    d.update(bytes);
    return d.hexdigest();
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::as_bytes(std::span(bytes)));
}
std::string sha1_hex(std::string_view bytes) {
    return sha1_hex(std::as_bytes(std::span(bytes)));
}

std::string hexdigest_of(nb::handle bytes_like, DigestKind kind) {
    Py_buffer view;
    if (PyObject_GetBuffer(bytes_like.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    // The buffer keeps the object's memory alive and fixed while the GIL is released.
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(view.buf),
                                           static_cast<std::size_t>(view.len));
    // Declared after release and so destroyed before it: the GIL is held again when
    // PyBuffer_Release runs, also when hashing throws.
    nb::gil_scoped_release nogil;
    return kind == DigestKind::sha256 ? sha256_hex(bytes) : sha1_hex(bytes);
}

}  // namespace pykit
