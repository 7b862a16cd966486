/*
 * Finds, fetches, verifies and installs a signed update in steps that must run in order. check()
 * reads a manifest and keeps a newer release in pending_; download() fetches that release's
 * package and stores it in package_ once its signatures match; install() writes package_ over the
 * configured target and clears both. A step reports failure by throwing Error. handle() runs the
 * steps on a detached thread and turns exceptions into failed answers; it also takes mutex_, which
 * the steps themselves do not lock.
 */
#include "platform/desktop/updater.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "shown/shown.h"
#include "userfile/userfile.h"

namespace desktop::updater {
namespace {

// A character's position is its 6-bit value, which base64_decode looks up and base64_encode
// indexes.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b". Empty lines in between are kept, so line numbers stay true.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Reads exactly 32 bytes at `key` and 64 at `sig`; the callers check those sizes beforehand. A
// false result covers OpenSSL failures as well as a signature that does not match.
bool ed25519_verify(const uint8_t* key, std::string_view message, const uint8_t* sig) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; the whole message therefore goes in
    // with one call.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// Returns the 64 raw digest bytes, not hex, because they are themselves the message that an "ED"
// signature covers.
std::string blake2b512(std::string_view data) {
    std::string out(64, '\0');
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<uint8_t*>(out.data()), &len, EVP_blake2b512(), nullptr) != 1 ||
        len != 64)
        throw Error("cannot hash the update package");
    return out;
}

// http is accepted only for the loopback host (a local test server); everything else is https.
// The refusal's text, or "" for an address that may be fetched.
std::string insecure(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return "invalid update address: " + shown::name(url);
    // The getters return pointers owned by `uri`, or null for a part the address lacks, so the
    // texts are copied before the unref.
    const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
    return scheme == "https" || (scheme == "http" && loopback) ? ""
                                                               : "the update address is not https: " + shown::name(url);
}

// The identifiers in `pre` are views into the text handed to parse_semver, so a Semver must not
// outlive that text.
struct Semver {
    unsigned long long core[3]{};
    std::vector<std::string_view> pre;
};

// Example: "v1.4.0-beta.2+7" loses the "v" and "+7", then gives core 1, 4, 0 and pre "beta", "2".
Semver parse_semver(std::string_view text) {
    const std::string given = shown::name(text);
    std::string_view v = text;
    if (v.starts_with('v')) v.remove_prefix(1);
    // Build metadata is cut before the dash is looked for, so the dash in "1.0.0+a-b" does not
    // start a pre-release.
    if (const size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    Semver s;
    std::string_view pre;
    if (const size_t dash = v.find('-'); dash != std::string_view::npos) {
        pre = v.substr(dash + 1);
        v = v.substr(0, dash);
        // Refused here because the identifier loop below would simply skip an empty `pre`, and
        // "1.0.0-" would pass as "1.0.0".
        if (pre.empty()) throw Error("invalid version: " + given);
    }
    for (int i = 0; i < 3; ++i) {
        const size_t dot = v.find('.');
        const std::string_view part = v.substr(0, i < 2 ? dot : std::string_view::npos);
        if (part.empty() || (i < 2 && dot == std::string_view::npos) || (part.size() > 1 && part[0] == '0'))
            throw Error("invalid version: " + given);
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), s.core[i]);
        if (ec != std::errc() || end != part.data() + part.size()) throw Error("invalid version: " + given);
        if (i < 2) v.remove_prefix(dot + 1);
    }
    while (!pre.empty()) {
        const size_t dot = pre.find('.');
        const std::string_view id = pre.substr(0, dot);
        if (id.empty()) throw Error("invalid version: " + given);
        s.pre.push_back(id);
        if (dot == std::string_view::npos) break;
        pre.remove_prefix(dot + 1);
    }
    return s;
}

// True for an empty text as well, but parse_semver refuses empty identifiers, so that case does
// not reach compare_versions.
bool numeric(std::string_view id) { return id.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

// Strict decoding: the length must be a multiple of four, and line breaks or spaces give nullopt.
// Empty text decodes to an empty string, so callers still have to check the size of the result.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only in the last two places of the last group. Elsewhere "=" fails
            // the alphabet lookup, and the `pad` test below refuses a character after padding, as
            // in "TQ=A".
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
                n <<= 6;
                continue;
            }
            const size_t k = kAlphabet.find(c);
            if (k == std::string_view::npos || pad) return std::nullopt;
            n = (n << 6) | static_cast<uint32_t>(k);
        }
        // The four 6-bit values form 24 bits, of which each padding character drops one byte.
        // "TWE=" gives 0x4D6100 with pad 1, so 0x4D and 0x61 ("Ma") are written.
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        // Absent bytes count as zero. The cast stops a byte above 0x7f from being sign-extended
        // over the bytes already in `v`.
        for (size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? static_cast<uint8_t>(bytes[i + j]) : 0u);
        // n input bytes need n + 1 characters and the rest is padding: "M" gives v = 0x4D0000 and
        // "TQ==".
        for (size_t j = 0; j < 4; ++j) out.push_back(j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=');
    }
    return out;
}

// Base64 is undone twice: first for the whole key file, then for its second line, which holds 42
// bytes: "Ed", 8 bytes of key id and 32 bytes of key.
PublicKey parse_public_key(std::string_view config_text) {
    const auto file = base64_decode(config_text);
    if (!file) throw Error("invalid updater public key: not base64");
    const auto l = lines(*file);
    if (l.size() < 2 || !l[0].starts_with("untrusted comment:"))
        throw Error("invalid updater public key: not a minisign public key");
    const auto raw = base64_decode(l[1]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        throw Error("invalid updater public key: not a minisign Ed25519 key");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

void verify_signature(std::string_view data, std::string_view signature_text, const PublicKey& key) {
    const auto file = base64_decode(signature_text);
    if (!file) throw Error("invalid update signature: not base64");
    const auto l = lines(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (l.size() < 4 || !l[0].starts_with("untrusted comment:") || !l[2].starts_with(kTrusted))
        throw Error("invalid update signature: not a minisign signature");
    const auto sig = base64_decode(l[1]);
    const auto global = base64_decode(l[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        throw Error("invalid update signature: not a minisign signature");
    const std::string_view alg = std::string_view(*sig).substr(0, 2);
    if (alg != "Ed" && alg != "ED") throw Error("invalid update signature: unsupported algorithm");
    // Comparing key ids first gives a clearer message for a different key; a matching id proves
    // nothing until the signature below has been checked.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        throw Error("the update was signed with another key");
    const auto* sig_bytes = reinterpret_cast<const uint8_t*>(sig->data() + 10);
    // "ED" signs the BLAKE2b-512 digest of the package, "Ed" the package bytes themselves. The
    // letter case alone decides which message is verified.
    const bool ok = alg == "ED" ? ed25519_verify(key.key.data(), blake2b512(data), sig_bytes)
                                : ed25519_verify(key.key.data(), data, sig_bytes);
    if (!ok) throw Error("the update's signature does not match its package");
    // The second signature covers the 64 raw signature bytes followed by the comment without its
    // prefix. This ties the comment to this package's signature, so neither can be exchanged
    // alone.
    const std::string signed_comment = sig->substr(10, 64) + std::string(l[2].substr(kTrusted.size()));
    if (!ed25519_verify(key.key.data(), signed_comment, reinterpret_cast<const uint8_t*>(global->data())))
        throw Error("the update's trusted comment does not match its signature");
}

// Gives -1, 0 or 1 as `a` is older than, equal to or newer than `b`, and throws Error if either is
// not a version. Build metadata does not count: "1.0.0+1" equals "1.0.0+2".
int compare_versions(std::string_view a, std::string_view b) {
    const Semver x = parse_semver(a), y = parse_semver(b);
    for (int i = 0; i < 3; ++i)
        if (x.core[i] != y.core[i]) return x.core[i] < y.core[i] ? -1 : 1;
    // A pre-release precedes its release; identifiers compare numerically, else by bytes.
    if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
    for (size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
        const auto p = x.pre[i], q = y.pre[i];
        if (p == q) continue;
        // Digit strings compare by length and then by bytes, so no conversion can overflow: "9"
        // precedes "10" because it is shorter.
        if (numeric(p) && numeric(q))
            return p.size() != q.size() ? (p.size() < q.size() ? -1 : 1) : (p < q ? -1 : 1);
        // A numeric identifier precedes one with other characters: "1.0.0-1" is older than
        // "1.0.0-alpha".
        if (numeric(p) != numeric(q)) return numeric(p) ? -1 : 1;
        return p < q ? -1 : 1;
    }
    // With all shared identifiers equal, the longer list is newer: "1.0.0-beta" precedes
    // "1.0.0-beta.1".
    return x.pre.size() == y.pre.size() ? 0 : (x.pre.size() < y.pre.size() ? -1 : 1);
}

Release parse_manifest(std::string_view json, std::string_view platform) {
    // The last argument turns off parse exceptions; bad JSON comes back as a discarded value and
    // is reported as Error, the type check() catches.
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw Error("invalid update manifest: not a JSON object");
    const auto text = [&](const nlohmann::json& obj, const char* key, bool required) -> std::string {
        // A null value counts as absent. contains() has to come first, because operator[] on a
        // const object must not be used with an absent key.
        if (!obj.contains(key) || obj[key].is_null()) {
            if (required) throw Error(std::string("invalid update manifest: missing `") + key + "`");
            return {};
        }
        if (!obj[key].is_string()) throw Error(std::string("invalid update manifest: `") + key + "` is not a string");
        return obj[key].get<std::string>();
    };
    Release r;
    r.version = text(doc, "version", true);
    // Checking the version here makes a bad one a manifest error, so check() goes on to the next
    // endpoint instead of failing later in the comparison.
    try {
        parse_semver(r.version);
    } catch (const Error& e) {
        throw Error(std::string("invalid update manifest: ") + e.what());
    }
    r.body = text(doc, "notes", false);
    r.date = text(doc, "pub_date", false);
    if (!doc.contains("platforms") || !doc["platforms"].is_object())
        throw Error("invalid update manifest: missing `platforms`");
    const auto& platforms = doc["platforms"];
    const auto it = platforms.find(std::string(platform));
    if (it == platforms.end()) throw Error("the update manifest has no package for " + std::string(platform));
    if (!it->is_object()) throw Error("invalid update manifest: `" + std::string(platform) + "` is not an object");
    r.url = text(*it, "url", true);
    r.signature = text(*it, "signature", true);
    return r;
}

void replace_file(const std::string& target, std::string_view bytes) {
    // Both lambdas build an Error and return it; the `throw` stays at the place of use.
    const auto fail = [&](const std::string& what, int err) {
        return Error("cannot install the update: " + shown::name(what) + ": " + std::strerror(err));
    };
    const auto failed = [&](const userfile::Failure& f) {
        using W = userfile::Failure::What;
        if (f.what == W::foreign)
            return Error("cannot install the update: the folder " + shown::name(f.path) + " " +
                         userfile::foreign_folder_text(f.foreign));
        return fail(f.path.empty() ? target : f.path,
                    f.what == W::system ? f.err : f.what == W::folder ? EISDIR : EINVAL);
    };
    userfile::Outputs out;
    auto planned = out.plan(target);
    if (auto* f = std::get_if<userfile::Failure>(&planned)) throw failed(*f);
    const size_t i = std::get<size_t>(planned);
    // Only the program's own file is replaced: nothing is made where it is missing.
    if (out.target(i).kind != userfile::Kind::regular)
        throw fail(target, out.target(i).kind == userfile::Kind::absent ? ENOENT : EINVAL);
    if (auto f = out.open()) throw failed(*f);
    if (const int err = userfile::write_all(out.fd(i), bytes)) throw fail(target, err);
    if (auto f = out.publish()) throw failed(*f);
    // Syncing the folder asks for its changed entry to reach the disk too. The result is ignored,
    // since publish() has already succeeded by then.
    if (const int d = open(out.target(i).folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        fsync(d);
        close(d);
    }
}

Updater::Updater(Config config) : config_(std::move(config)) {}

// Returns the body of a 200 answer of at most `limit` bytes, and throws Error otherwise; `what`
// names the thing fetched in the messages.
std::string Updater::get(const std::string& url, size_t limit, const char* what) {
    SoupSession* session = soup_session_new_with_options("timeout", config_.timeout_s, "user-agent", "quarn-ko-updater", nullptr);
    std::string current = url, body, failure;
    // Redirects are followed here, each address checked before it is fetched.
    for (int hop = 0; failure.empty(); ++hop) {
        if (failure = insecure(current); !failure.empty()) break;
        SoupMessage* msg = soup_message_new("GET", current.c_str());
        if (!msg) {
            failure = "invalid update address: " + shown::name(current);
            break;
        }
        // Without this flag libsoup would follow redirects itself, and the new address would not
        // pass through insecure().
        soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
        GError* error = nullptr;
        GInputStream* in = soup_session_send(session, msg, nullptr, &error);
        const unsigned status = in ? soup_message_get_status(msg) : 0;
        const char* location = in ? soup_message_headers_get_one(soup_message_get_response_headers(msg), "Location") : nullptr;
        if (!in) {
            failure = std::string(what) + " unreachable: " + shown::name(current) + ": " + (error ? error->message : "no detail");
        } else if (SOUP_STATUS_IS_REDIRECTION(status) && location && hop < 5) {
            // Location may be relative, so it is resolved against the current address. Hops 0 to 4
            // may redirect; a redirect on the sixth request falls to the status branch below and
            // is reported as its HTTP code.
            char* next = g_uri_resolve_relative(current.c_str(), location, G_URI_FLAGS_NONE, nullptr);
            if (next) current = next;
            else failure = "invalid update address: " + shown::name(location);
            g_free(next);
        } else if (status != 200) {
            failure = std::string(what) + " " + shown::name(current) + " answered HTTP " + std::to_string(status);
        } else {
            char buf[65536];
            for (;;) {
                const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &error);
                if (n < 0) {
                    failure = std::string(what) + " " + shown::name(current) + " broke off: " + (error ? error->message : "no detail");
                    break;
                }
                if (n == 0) break;
                // Tested before appending, so the body cannot grow past the limit whatever length
                // the server announces; exactly `limit` bytes are accepted.
                if (body.size() + static_cast<size_t>(n) > limit) {
                    failure = std::string(what) + " " + shown::name(current) + " is larger than " + std::to_string(limit) + " bytes";
                    break;
                }
                body.append(buf, static_cast<size_t>(n));
            }
            // A complete body is the one way out of the loop without a failure. This path releases
            // its objects itself because the break skips the shared cleanup below.
            if (failure.empty()) {
                g_object_unref(in);
                g_object_unref(msg);
                break;
            }
        }
        g_clear_error(&error);
        if (in) g_object_unref(in);
        g_object_unref(msg);
    }
    g_object_unref(session);
    // Failures are collected as text and thrown here, after the session and messages have been
    // released, since a throw inside the loop would skip the unrefs.
    if (!failure.empty()) throw Error(failure);
    return body;
}

std::optional<Release> Updater::check() {
    if (config_.pubkey.empty()) throw Error("the updater has no signing key in this build");
    if (config_.endpoints.empty()) throw Error("the updater has no endpoint in this build");
    // Called for its exception alone: an unusable key is reported before any request is made.
    parse_public_key(config_.pubkey);
    std::optional<Release> release;
    std::string failure;
    // The first endpoint that gives a manifest decides.
    for (const auto& endpoint : config_.endpoints) {
        try {
            release = parse_manifest(get(endpoint, config_.max_manifest, "update endpoint"), config_.platform);
            break;
        } catch (const Error& e) {
            // Each failure overwrites the one before, so if no endpoint works the error describes
            // the last one tried.
            failure = e.what();
        }
    }
    if (!release) throw Error(failure);
    // Earlier results are dropped once a manifest has been read, so package_ cannot belong to a
    // different release than pending_. If every endpoint fails, the earlier state stays.
    pending_.reset();
    package_.reset();
    // An equal or older version counts as no update, so a manifest cannot offer a downgrade.
    if (compare_versions(release->version, config_.current_version) <= 0) return std::nullopt;
    pending_ = release;
    return release;
}

void Updater::download() {
    if (!pending_) throw Error("no update is available: check first");
    const PublicKey key = parse_public_key(config_.pubkey);
    std::string bytes = get(pending_->url, config_.max_package, "update package");
    verify_signature(bytes, pending_->signature, key);
    // Stored after verification, so install() does not see bytes that failed it. If the fetch or
    // the check throws, package_ keeps its former value.
    package_ = std::move(bytes);
}

void Updater::install() {
    if (!package_) throw Error("no update has been downloaded");
    if (config_.target.empty()) throw Error("cannot install the update: the program's own file is unknown");
    replace_file(config_.target, *package_);
    // Cleared after the replacement succeeded: if replace_file throws, install() can be tried
    // again without another download.
    package_.reset();
    pending_.reset();
}

void Updater::handle(std::string_view key, ::desktop::Respond respond) {
    // The command is what follows the first "|". Without one, find gives npos, npos + 1 wraps to
    // 0, and the whole key is the command.
    std::string command(key.substr(key.find('|') + 1));
    // `self` keeps the updater alive until the detached thread ends, so the object must be owned
    // by a shared_ptr. `respond` is called on that thread, not on the caller's.
    std::thread([self = shared_from_this(), command = std::move(command), respond = std::move(respond)] {
        ::desktop::Answer answer{true, "null"};
        try {
            // Held through the whole command, network time included, so commands run one at a
            // time. It is released at the end of the try block, before respond().
            std::lock_guard lock(self->mutex_);
            if (command == "check") {
                // With no newer release the body stays "null". In the dump below, invalid UTF-8 is
                // replaced rather than throwing.
                if (auto r = self->check())
                    answer.body = nlohmann::json{{"version", r->version},
                                                 {"currentVersion", self->config_.current_version},
                                                 {"body", r->body},
                                                 {"date", r->date.empty() ? nlohmann::json() : nlohmann::json(r->date)}}
                                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            } else if (command == "download") {
                self->download();
            } else if (command == "install") {
                self->install();
            } else if (command == "download_and_install") {
                // Both steps run under the same lock, so a check from another thread cannot clear
                // the package between them; a failed download throws past install().
                self->download();
                self->install();
            } else {
                answer = {false, "Command plugin:updater|" + command + " not found"};
            }
        } catch (const std::exception& e) {
            answer = {false, e.what()};
        }
        respond(std::move(answer));
    }).detach();
}

}  // namespace desktop::updater
