/*
 * Checks the embedded asset table against the directory it was built from, QUARN_UI_DIST, and
 * checks the lookup in front of it. A request goes through key_of to a table key, find yields the
 * packed entry, and unpack restores the bytes that serve returns with a media type. The tests need
 * that directory on disk at run time, unchanged since the table was made.
 */
#include "platform/desktop/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace desktop::assets;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Every file of the build output is in the table, and decompresses to its exact bytes.
TEST(Assets, TableHoldsTheBuildOutputByteForByte) {
    const fs::path root = QUARN_UI_DIST;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // The key is the path below the root with a leading slash, so assets/a.js becomes
        // "/assets/a.js".
        const std::string key = "/" + fs::relative(e.path(), root).generic_string();
        auto served = serve(key);
        ASSERT_TRUE(served) << key;
        EXPECT_EQ(served->bytes, read_all(e.path())) << key;
    }
    // The loop proves that each file has an entry; the equal count proves that no entry lacks a
    // file.
    EXPECT_EQ(kEntryCount, files);
    // One more element follows the counted entries, with a null path as the end mark.
    EXPECT_EQ(kEntries[kEntryCount].path, nullptr);
}

TEST(Assets, RequestPathsAndMediaTypes) {
    auto index = serve("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->media_type, "text/html");
    EXPECT_NE(index->bytes.find("<title>Ruxo</title>"), std::string::npos);
    EXPECT_EQ(serve("/index.html?v=3#top")->bytes, index->bytes);
    EXPECT_EQ(serve("")->bytes, index->bytes);

    struct Case {
        std::string_view request, key;
    };
    // The query is cut off, so %41 leaves no trace. Malformed escapes stay as written, and
    // "/%2e%2e/x" is decoded without resolving the dots.
    for (const Case& c : {Case{"/fonts/OFL%2DArchivo.txt", "/fonts/OFL-Archivo.txt"},
                          Case{"/a%20b.js?x=%41", "/a b.js"},
                          Case{"/bad%zz%4", "/bad%zz%4"},
                          Case{"/%2e%2e/x", "/../x"}})
        EXPECT_EQ(key_of(c.request), c.key) << c.request;
    EXPECT_TRUE(serve("/fonts/OFL%2DArchivo.txt"));

    for (auto [path, type] : {std::pair{"/x.html", "text/html"}, {"/a/b.js", "text/javascript"}, {"/s.css", "text/css"},
                              {"/f.woff2", "font/woff2"}, {"/d.m4a", "audio/mp4"}, {"/i.svg", "image/svg+xml"},
                              {"/i.png", "image/png"}, {"/l.txt", "text/plain"}, {"/x.bin", "application/octet-stream"}})
        EXPECT_EQ(media_type(path), type) << path;
}

// Names the table does not hold (a stale hashed name, a directory, a path outside) are
// answered with nothing.
TEST(Assets, UnknownPathsAreNotServed) {
    for (std::string_view p : {"/assets/index-00000000.js", "/assets", "/assets/", "/../index.html", "/INDEX.HTML"})
        EXPECT_FALSE(serve(p)) << p;
}

// A damaged stream is refused rather than served short.
TEST(Assets, DamagedStreamIsRefused) {
    const Entry& e = *find("/index.html");
    // The bytes are cut in half while the entry keeps its full unpacked size. The string must
    // outlive the entry, which points into it.
    std::string broken(reinterpret_cast<const char*>(e.packed), e.packed_size / 2);
    const Entry half{e.path, reinterpret_cast<const unsigned char*>(broken.data()), broken.size(), e.size};
    EXPECT_FALSE(unpack(half));
}
