// Test helpers of the updater: an Ed25519 key pair written in minisign's formats, a small HTTP
// server on 127.0.0.1 and an update manifest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/desktop/updater.h"

namespace desktop::test {

using updater::base64_encode;

// An Ed25519 key pair written as minisign writes its files.
struct Signer {
    // Each Signer makes a fresh random pair and owns it until the destructor, so two signers with
    // the same key id still sign differently.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::string key_id;

    // The id is expected to be 8 raw bytes: it is pasted unpadded between the algorithm letters
    // and the key or signature, so another length would shift what follows.
    explicit Signer(std::string id) : key_id(std::move(id)) {}
    ~Signer() { EVP_PKEY_free(pkey); }

    std::string sign(std::string_view message) const {
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 takes no separate digest, hence the null digest type, and it signs the whole
        // message in one call rather than in updates.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(sig.data()), &len,
                       reinterpret_cast<const uint8_t*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    // The configured key: base64 of the public key file.
    std::string public_key() const {
        std::string raw(32, '\0');
        size_t len = 32;
        EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<uint8_t*>(raw.data()), &len);
        // The hexadecimal id in the comment line is fixed text and does not follow key_id; the id
        // that counts is inside the base64 line.
        const std::string file = "untrusted comment: minisign public key: 0123456789ABCDEF\n" +
                                 base64_encode("Ed" + key_id + raw) + "\n";
        return base64_encode(file);
    }
    // base64 of a signature file; "ED" signs the BLAKE2b-512 digest, "Ed" the data itself.
    std::string signature(std::string_view data, std::string alg = "ED", std::string trusted = "timestamp:1765000000\tfile:quarn-ko",
                          std::string shown_trusted = {}) const {
        std::string message(data);
        if (alg == "ED") {
            // For "ED" the data is replaced by its 64-byte digest, and that digest is what gets
            // signed.
            message.assign(64, '\0');
            unsigned n = 0;
            EVP_Digest(data.data(), data.size(), reinterpret_cast<uint8_t*>(message.data()), &n, EVP_blake2b512(), nullptr);
        }
        const std::string sig = sign(message);
        // The second signature covers the 64 raw bytes of the first followed by the trusted
        // comment, which ties the comment to this package.
        const std::string global = sign(sig + trusted);
        // The signature line encodes 2 + 8 + 64 = 74 bytes. A non-empty shown_trusted is printed
        // in place of the comment that was signed, which lets a test forge an altered comment;
        // when empty, the signed one is printed.
        const std::string file = "untrusted comment: signature from minisign secret key\n" + base64_encode(alg + key_id + sig) +
                                 "\ntrusted comment: " + (shown_trusted.empty() ? trusted : shown_trusted) + "\n" +
                                 base64_encode(global) + "\n";
        return base64_encode(file);
    }
};

// A small HTTP/1.1 server on 127.0.0.1: one response per connection, then close.
class Server {
public:
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is still zero here, so the system picks a free one, and getsockname below reads
        // it back for url().
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The socket is already listening when the thread starts, so a client may connect as soon
        // as the constructor returns.
        thread_ = std::thread([this] { loop(); });
    }
    ~Server() {
        // The order matters: the flag ends the loop, the join waits for it, and only then is the
        // socket closed, so the thread never polls a closed descriptor. An idle loop notices the
        // flag within about 20 ms.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // A second call for the same path replaces the response, even while the server runs; the lock
    // is needed because the loop reads the routes on its own thread.
    void serve(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        routes_[path] = {status, std::move(body), ""};
    }
    // The location is sent as given, so both a path and a full address work.
    void redirect(const std::string& path, const std::string& location) {
        std::lock_guard lock(mutex_);
        routes_[path] = {302, "", location};
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout brings the loop back to test the stop flag when nobody connects.
            if (poll(&p, 1, 20) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // A request may arrive in pieces, so reading goes on until the blank line that ends
            // the headers. A request body is not waited for.
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            // For "GET /pkg HTTP/1.1" the spaces are at 3 and 8, so the path is the 4 characters
            // from index 4, "/pkg". Without a space the path is empty.
            const size_t s1 = req.find(' '), s2 = req.find(' ', s1 + 1);
            const std::string path = s1 == std::string::npos ? "" : req.substr(s1 + 1, s2 - s1 - 1);
            Route r{404, "not found", ""};
            {
                std::lock_guard lock(mutex_);
                // The route is copied under the lock, so the slow sending below does not hold up
                // serve().
                if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
            }
            const std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                                     std::to_string(r.body.size()) + "\r\n" +
                                     (r.location.empty() ? "" : "Location: " + r.location + "\r\n") +
                                     "Connection: close\r\n\r\n";
            const std::string out = head + r.body;
            // One write may take just part of the response, so the rest is sent from where it
            // stopped.
            for (size_t done = 0; done < out.size();) {
                const ssize_t n = write(c, out.data() + done, out.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(c);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    struct Route {
        int status;
        std::string body, location;
    };
    std::map<std::string, Route> routes_;
    std::thread thread_;
};

// The notes and the date are fixed, and tests compare against these exact texts. The one platform
// offered is linux-x86_64.
inline std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return nlohmann::json{{"version", version},
                          {"notes", "- Faster sync\n- Fixes"},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

}  // namespace desktop::test
