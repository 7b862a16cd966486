// The updater against a local HTTP server and a key pair made here, written in minisign's
// formats: the check's outcomes, the package's verification and the atomic replacement.
#include "platform/desktop/updater.h"

#include "platform/desktop/tests/update_server.h"
#include "testing/child_of_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace desktop::updater;
using desktop::test::manifest;
using desktop::test::Server;
using desktop::test::Signer;

#if defined(__SANITIZE_THREAD__)
// libsoup resolves proxies and addresses on GIO's worker threads, handing results over with
// atomics in system libraries that ThreadSanitizer does not see (they are not instrumented).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\nrace:libproxy.so\nrace:libsoup-3.0.so\n";
}
#endif

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own directory holding one executable file that stands for the installed
// program, a key pair and a running server. A test serves a manifest and a package, builds an
// Updater from config(), and then looks at the file and at what lies beside it.
class UpdaterFlow : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's directory.
        dir = fs::temp_directory_path() / ("quarn-updater-" + std::to_string(getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = dir / "quarn-ko";
        std::ofstream(target, std::ios::binary) << "old program";
        fs::permissions(target, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(dir); }

    // Version 0.4.0 is the baseline that the manifests' versions are measured against, and the key
    // matches the fixture's signer.
    Config config(std::vector<std::string> endpoints) const {
        Config c;
        c.endpoints = std::move(endpoints);
        c.pubkey = signer.public_key();
        c.current_version = "0.4.0";
        c.target = target.string();
        return c;
    }
    // The program's file is as it was and nothing was left beside it.
    void expect_unchanged() const {
        EXPECT_EQ(read_all(target), "old program");
        // The count of one is the program itself; a leftover temporary file would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }

    Signer signer{"\x01\x02\x03\x04\x05\x06\x07\x08"};
    Server server;
    fs::path dir, target;
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 12 + 1 + 1 + 6 = 20 bytes. It shows that packages are handled as binary data.
    const std::string package = std::string("new program \0\xff bytes", 20);
};

// The key line holds 2 + 8 + 32 = 42 bytes, which is 56 characters in base64. With the 57-byte
// comment line and the last newline the file has 114 bytes, and base64 turns those into 152.
TEST_F(UpdaterFlow, KeyTextHasTheConfiguredForm) { EXPECT_EQ(signer.public_key().size(), 152u); }

TEST_F(UpdaterFlow, NewerVersionIsInstalledOverTheProgramFile) {
    server.serve("/pkg", package);
    for (const char* alg : {"ED", "Ed"}) {
        SCOPED_TRACE(alg);
        // The previous round replaced the program, so its old content is put back. Truncating the
        // existing file keeps its mode.
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "old program";
        server.serve("/updates/latest.json", manifest("0.5.0", server.url("/pkg"), signer.signature(package, alg)));
        Updater u(config({server.url("/updates/latest.json")}));
        const auto r = u.check();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->version, "0.5.0");
        EXPECT_EQ(r->body, "- Faster sync\n- Fixes");
        EXPECT_EQ(r->date, "2026-12-01T10:00:00Z");
        EXPECT_EQ(read_all(target), "old program");  // a check changes nothing
        // Downloading verifies and holds the package; the program's file changes only at
        // install().
        u.download();
        EXPECT_EQ(read_all(target), "old program");
        // What an install that was killed half-way left beside the program goes with the next.
        const pid_t gone = test_support::start_child();
        if (gone == 0) _exit(0);
        // Reaping the child matters: until then its process id would still exist, and the
        // temporary file named after it would not look abandoned.
        waitpid(gone, nullptr, 0);
        std::ofstream(dir / ("quarn-ko." + std::to_string(gone) + ".tmp"), std::ios::binary) << "new prog";
        u.install();
        EXPECT_EQ(read_all(target), package);
        // The new file must take over the mode of the old one, or the program could no longer be
        // started.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
        // Both the abandoned temporary file and the install's own must be gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        EXPECT_THROW(u.install(), Error);  // nothing pending any more
    }
}

TEST_F(UpdaterFlow, NoUpdateWhenTheManifestIsNotNewer) {
    server.serve("/pkg", package);
    // In turn: the same version, an older one, a pre-release of the running version, which ranks
    // below it, and the same version with a leading v.
    for (const char* v : {"0.4.0", "0.3.9", "0.4.0-rc.1", "v0.4.0"}) {
        SCOPED_TRACE(v);
        server.serve("/m", manifest(v, server.url("/pkg"), signer.signature(package)));
        Updater u(config({server.url("/m")}));
        EXPECT_FALSE(u.check());
        // A check that found nothing leaves nothing to download, and the refusal comes as an
        // exception with this exact text.
        try {
            u.download();
            ADD_FAILURE() << "download without an update";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "no update is available: check first");
        }
        expect_unchanged();
    }
}

// Every refused package leaves the program's file untouched.
TEST_F(UpdaterFlow, PackageOutcomes) {
    Signer other("\x01\x02\x03\x04\x05\x06\x07\x08");  // same key id, another key
    Signer stranger("\x09\x09\x09\x09\x09\x09\x09\x09");
    std::string corrupted = package;
    // Flipping one bit turns the space at index 3 into "!" and leaves the length alone, so the
    // signature is what has to catch it.
    corrupted[3] ^= 1;
    // Each case spoils one thing and expects the message for that thing. The key id is compared as
    // well as the signature: a signer with the same id but another key fails on the signature,
    // while one with a different id is reported as another key. In the altered comment case the
    // package's own signature still holds, and the second signature is the one that fails.
    struct Case {
        const char* name;
        std::string served;  // "" = not served (404)
        std::string signature;
        std::string error;
    } cases[] = {
        {"signed with another key", package, other.signature(package), "the update's signature does not match its package"},
        {"another key id", package, stranger.signature(package), "the update was signed with another key"},
        {"corrupted package", corrupted, signer.signature(package), "the update's signature does not match its package"},
        {"trusted comment altered", package, signer.signature(package, "ED", "timestamp:1", "timestamp:2"),
         "the update's trusted comment does not match its signature"},
        {"signature not base64", package, "%%%", "invalid update signature: not base64"},
        {"signature of another kind", package, base64_encode("hello\n"), "invalid update signature: not a minisign signature"},
        {"package missing", "", signer.signature(package), "update package " + server.url("/pkg") + " answered HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.served.empty()) server.serve("/pkg", "gone", 404);
        else server.serve("/pkg", c.served);
        server.serve("/m", manifest("0.5.0", server.url("/pkg"), c.signature));
        Updater u(config({server.url("/m")}));
        // The check succeeds even with a signature that is not base64: the signature is judged
        // when the package is downloaded.
        ASSERT_TRUE(u.check());
        try {
            u.download();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // A refused download must leave nothing that install() could use.
        EXPECT_THROW(u.install(), Error);
        expect_unchanged();
    }
}

TEST_F(UpdaterFlow, CheckFailures) {
    const std::string sig = signer.signature(package);
    const std::string good = manifest("0.5.0", server.url("/pkg"), sig);
    server.serve("/good", good);
    server.serve("/text", "<html>maintenance</html>");
    server.serve("/array", "[]");
    // The broken manifests are copies of the good one with a single field removed or changed, so
    // the error can come from nothing else.
    auto noversion = nlohmann::json::parse(good);
    noversion.erase("version");
    server.serve("/noversion", noversion.dump());
    server.serve("/badversion", manifest("five", server.url("/pkg"), sig));
    server.serve("/hostileversion", manifest("1.0\x1b[2J\u202e", server.url("/pkg"), sig));
    auto other_platform = nlohmann::json::parse(good);
    other_platform["platforms"] = {{"darwin-aarch64", {{"url", "x"}, {"signature", "y"}}}};
    server.serve("/otherplatform", other_platform.dump());
    auto nourl = nlohmann::json::parse(good);
    nourl["platforms"]["linux-x86_64"].erase("url");
    server.serve("/nourl", nourl.dump());
    // This is 1048577 bytes, one more than the limit named in the expected message.
    server.serve("/huge", std::string((1u << 20) + 1, ' '));
    // The target of a redirect has to meet the same address rule as an endpoint: plain http is
    // accepted for the local server here but refused for another host.
    server.redirect("/away", "http://example.com/updates/latest.json");
    server.redirect("/hop", "/hop2");
    server.redirect("/hop2", server.url("/good"));
    // A redirect to itself has to end in an error rather than go on forever; the 302 is then
    // reported as the answer.
    server.redirect("/loop", "/loop");
    // A port that was just free and is closed again.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket never listened, and closing it leaves a port where a connection should be refused
    // at once.
    close(s);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/updates/latest.json";

    struct Case {
        std::string endpoint, error;
    } cases[] = {
        {closed, "update endpoint unreachable: " + closed + ": "},
        {server.url("/missing"), "update endpoint " + server.url("/missing") + " answered HTTP 404"},
        {server.url("/text"), "invalid update manifest: not a JSON object"},
        {server.url("/array"), "invalid update manifest: not a JSON object"},
        {server.url("/noversion"), "invalid update manifest: missing `version`"},
        {server.url("/badversion"), "invalid update manifest: invalid version: five"},
        // a text of the manifest, as every message shows a text from outside
        {server.url("/hostileversion"), "invalid update manifest: invalid version: \"1.0\\u{1b}[2J\\u{202e}\""},
        {server.url("/otherplatform"), "the update manifest has no package for linux-x86_64"},
        {server.url("/nourl"), "invalid update manifest: missing `url`"},
        {server.url("/huge"), "update endpoint " + server.url("/huge") + " is larger than 1048576 bytes"},
        {"http://example.com/updates/latest.json", "the update address is not https: http://example.com/updates/latest.json"},
        {server.url("/away"), "the update address is not https: http://example.com/updates/latest.json"},
        {server.url("/loop"), "update endpoint " + server.url("/loop") + " answered HTTP 302"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        Updater u(config({c.endpoint}));
        try {
            u.check();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // Only the start is compared, because the message for an unreachable endpoint goes on
            // with a reason that is not fixed here.
            EXPECT_TRUE(std::string_view(e.what()).starts_with(c.error)) << e.what();
        }
        // A failed check leaves no update behind, so a download is refused too.
        EXPECT_THROW(u.download(), Error);
        expect_unchanged();
    }
    // The first endpoint that answers decides.
    Updater u(config({closed, server.url("/good")}));
    // The closed port is passed over and the second endpoint supplies the manifest; an unreachable
    // endpoint is an error just when no later one answers.
    EXPECT_TRUE(u.check());
    // Redirects within the allowed addresses are followed.
    EXPECT_TRUE(Updater(config({server.url("/hop")})).check());
}

TEST_F(UpdaterFlow, NoKeyNoEndpointOrABadKey) {
    // The configuration is taken by value, so c can be changed and used again for the next case.
    const auto fails_with = [&](Config c, const std::string& error) {
        try {
            Updater(std::move(c)).check();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), error);
        }
    };
    // Nothing is served at /m, so a request would end in a 404 message. Getting the key's message
    // instead shows that the key is examined before the network is used.
    Config c = config({server.url("/m")});
    c.pubkey.clear();
    fails_with(c, "the updater has no signing key in this build");
    fails_with(config({}), "the updater has no endpoint in this build");
    c.pubkey = "not base64!";
    fails_with(c, "invalid updater public key: not base64");
    // This is valid base64 and starts with "Ed", but it decodes to 10 bytes where a key needs 42.
    c.pubkey = base64_encode("untrusted comment: x\n" + base64_encode("Ed12345678") + "\n");
    fails_with(c, "invalid updater public key: not a minisign Ed25519 key");
}

// The page's calls: answers as the bridge returns them.
TEST_F(UpdaterFlow, PluginCommands) {
    server.serve("/pkg", package);
    server.serve("/m", manifest("0.5.0", server.url("/pkg"), signer.signature(package)));
    auto u = std::make_shared<Updater>(config({server.url("/m")}));
    // Turns the callback into a plain return value. Waiting on the future keeps the promise alive
    // until the answer has arrived, whichever thread delivers it.
    const auto call = [&](const char* key) {
        std::promise<desktop::Answer> p;
        u->handle(key, [&](desktop::Answer a) { p.set_value(std::move(a)); });
        return p.get_future().get();
    };
    // Called before any check, the command answers with an error instead of throwing.
    const auto installed_early = call("plugin:updater|download_and_install");
    EXPECT_FALSE(installed_early.ok);
    EXPECT_EQ(installed_early.body, "no update is available: check first");
    const auto checked = call("plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.body;
    // Both sides are parsed, so the order of the keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(checked.body),
              nlohmann::json::parse(R"({"version":"0.5.0","currentVersion":"0.4.0","body":"- Faster sync\n- Fixes","date":"2026-12-01T10:00:00Z"})"));
    const auto done = call("plugin:updater|download_and_install");
    EXPECT_TRUE(done.ok) << done.body;
    EXPECT_EQ(done.body, "null");
    EXPECT_EQ(read_all(target), package);
    // Nothing newer than itself once the manifest names the running version.
    server.serve("/m", manifest("0.4.0", server.url("/pkg"), signer.signature(package)));
    // The same updater is asked again. Its current version comes from the configuration and is
    // still 0.4.0 after the install, so an equal version gives null.
    EXPECT_EQ(call("plugin:updater|check").body, "null");
}

TEST(UpdaterVersions, SemanticOrder) {
    // The sign tells how a ranks against b. Numbers compare by value, so 0.10.0 is above 0.9.9 and
    // beta.2 is below beta.10. A pre-release ranks below its release, a numeric part below a word,
    // and a shorter list below a longer one with the same start. Build data after the plus sign is
    // ignored.
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"0.4.0", "0.4.0", 0},     {"0.4.1", "0.4.0", 1},        {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},   {"v0.5.0", "0.4.0", 1},       {"0.5.0-beta.1", "0.5.0", -1},
        {"0.5.0-beta.2", "0.5.0-beta.10", -1}, {"0.5.0-alpha", "0.5.0-beta", -1}, {"0.5.0-1", "0.5.0-a", -1},
        {"0.5.0-a", "0.5.0-a.1", -1}, {"0.5.0+build.7", "0.5.0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a comparison that is right in
        // one direction only.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
    // Refused are too few or too many numbers, an empty or non-numeric one, a leading zero, and an
    // empty pre-release part.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3", "1.2.3-a..b", "1.2.3.4"})
        EXPECT_THROW(compare_versions(bad, "0.4.0"), Error) << bad;
}

TEST(UpdaterBase64, RoundTripAndRefusals) {
    // Lengths 0 to 6 pass through each remainder of three, and so through no padding, one "=" and
    // two.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) EXPECT_EQ(base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // Two bytes give three characters and one "=" to fill the group of four.
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // In turn: missing padding, padding in the middle, a group with a single character, a
    // character outside the alphabet, and padding at the start. The decoder returns no value for
    // these rather than a partial result.
    for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm9v!mFy", "=m9v"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
