// The updater plugin of the desktop framework stand-in: the update manifest fetched over HTTPS
// (libsoup 3) from the configured endpoints, its version compared with the running one, the
// package it names downloaded and its minisign signature (Ed25519, OpenSSL) checked against the
// compiled-in public key, and the program's own package file replaced atomically.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}},
// the signature being the base64 text of a minisign signature file. The public key is the base64
// text of a minisign public key file (152 characters). Every failure leaves the program's file
// as it was.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/window.h"

namespace desktop::updater {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// One release named by a manifest, for this platform.
struct Release {
    std::string version;
    std::string body;  // the manifest's notes
    std::string date;  // its pub_date, "" when absent
    std::string url;
    std::string signature;
};

struct Config {
    std::vector<std::string> endpoints;
    std::string pubkey;           // base64 of a minisign public key file; "" = updates disabled
    std::string current_version;  // the running program's version
    std::string target;           // the program's own package file, replaced on install
    std::string platform = "linux-x86_64";
    unsigned timeout_s = 30;
    size_t max_manifest = 1u << 20;
    size_t max_package = 1u << 30;
};

// Strict base64 (standard alphabet, padded); nullopt when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The key of a configured public key text (base64 of "untrusted comment: ...\n<key line>\n").
PublicKey parse_public_key(std::string_view config_text);

// Checks `data` against a signature text (base64 of a minisign signature file): the key id,
// the Ed25519 signature of the data ("Ed") or of its BLAKE2b-512 digest ("ED"), and the global
// signature over the signature and its trusted comment. Throws Error on any mismatch.
void verify_signature(std::string_view data, std::string_view signature_text, const PublicKey& key);

// Semantic versions ("v" prefix allowed): <0, 0, >0; throws Error on a text that is not one.
int compare_versions(std::string_view a, std::string_view b);

// The release of `platform` in a manifest text; throws Error when it does not parse.
Release parse_manifest(std::string_view json, std::string_view platform);

// Replaces the file `target` with `bytes` by the one way to write a user's file (userfile: a
// new file beside it under the programs' temporary name, its mode kept, flushed, then renamed);
// on failure the target is unchanged and nothing is left behind.
void replace_file(const std::string& target, std::string_view bytes);

class Updater : public std::enable_shared_from_this<Updater> {
public:
    explicit Updater(Config config);

    // The newer release, or nullopt when the manifest's version is not newer.
    std::optional<Release> check();
    // Downloads the checked release's package and verifies it; kept for `install`.
    void download();
    // Installs the downloaded package over the program's file.
    void install();

    // A page's "plugin:updater|<command>" call, run on a worker thread and answered there:
    // check → null or {version, currentVersion, body, date}; the others → null.
    void handle(std::string_view key, ::desktop::Respond respond);

private:
    std::string get(const std::string& url, size_t limit, const char* what);

    Config config_;
    std::mutex mutex_;  // one operation at a time
    std::optional<Release> pending_;
    std::optional<std::string> package_;
};

}  // namespace desktop::updater
