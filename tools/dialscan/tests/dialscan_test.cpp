/*
 * Checks the image selection, the JSON line and the whole run of dialscan by exact text and exit
 * status, without decoding a JPEG or starting a recognizer. Run tests go through capture, which
 * hands run two temporary files and reads both back. They swap in a listing, a table-driven reader
 * or both through Deps, while the check that the folder exists still uses the real file system. A
 * run that selects no image never creates a reader, so tests without a fake reader need listings
 * free of JPEG names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dialscan.h"

using namespace dialscan;

TEST(DialscanImages, SelectionAndOrder) {
    // The last dot decides: f.jpg.txt counts as txt, g. has an empty extension, and .jpg is
    // skipped because its only dot starts the name. Byte order puts capital A (0x41) before small
    // a (0x61).
    EXPECT_EQ(select_images({"b.JPG", "A.jpeg", "a.jpg", "c.png", "d", ".jpg", "e.JpEg", "f.jpg.txt", "g."}),
              (std::vector<std::string>{"A.jpeg", "a.jpg", "b.JPG", "e.JpEg"}));
}

TEST(DialscanLine, SortedKeysWidenedConfidenceAndUtf8Check) {
    Observation o;
    o.s = "00:00:01:02 \"x\"";
    // 0.3f has no exact binary form; widened to double it prints as 0.30000001192092896, so
    // rounding it back to 0.3 would fail here.
    o.conf = 0.3f;
    o.box[0] = 0.125;
    o.box[1] = 0;
    o.box[2] = 0.5;
    o.box[3] = 1;
    std::string line;
    ASSERT_TRUE(image_line("a.jpg", {o}, line));
    EXPECT_EQ(line,
              "{\"file\":\"a.jpg\",\"texts\":[{\"box\":[0.125,0,0.5,1],\"conf\":0.30000001192092896,"
              "\"s\":\"00:00:01:02 \\\"x\\\"\"}]}\n");
    ASSERT_TRUE(image_line("b.jpg", {}, line));
    EXPECT_EQ(line, "{\"file\":\"b.jpg\",\"texts\":[]}\n");
    // The byte 0xff occurs nowhere in valid UTF-8, so the name alone makes the call fail, even
    // without texts.
    EXPECT_FALSE(image_line("\xff.jpg", {}, line));
}

namespace {

// Captures what a run writes to its two descriptors.
struct Captured {
    int status = 0;
    std::string out, err;
};

// Closes the file as well, so the handle is dead afterwards. The rewind is needed because writing
// left the file offset at the end.
std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}

Captured capture(const std::vector<std::string>& args, const Deps& deps) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Captured c;
    cmdline::Output lines(fileno(out));
    c.status = run(args, lines, fileno(err), deps);
    c.out = slurp(out);
    c.err = slurp(err);
    return c;
}

// Answers from a table by file name; names not in it do not open.
class FakeReader : public TextReader {
public:
    explicit FakeReader(std::map<std::string, ReadResult> table) : table_(std::move(table)) {}
    ReadResult read(const std::string& path) override {
        const auto it = table_.find(std::filesystem::path(path).filename().string());
        return it == table_.end() ? ReadResult{} : it->second;
    }

private:
    std::map<std::string, ReadResult> table_;
};

}  // namespace

// Careless command lines, run in a folder that holds folders named like options. A name in a
// message keeps its control characters escaped.
TEST(DialscanRun, CommandLineTable) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("dialscan_args_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "--version");
    std::filesystem::create_directories(dir / "-");
    const auto cwd = std::filesystem::current_path();
    // Relative operands such as "-" resolve against the working directory, which belongs to the
    // whole process and is therefore put back at the end.
    std::filesystem::current_path(dir);
    Deps deps;
    // An accepted folder lists as empty, so the run ends with status 0 before the default
    // Tesseract reader is made.
    deps.list = [](const std::string&) { return Listing{true, {}, ""}; };
    const std::string usage = "dialscan: usage: dialscan <JPEG-folder>\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--version"}, 0, "dialscan 1\n", ""},
        {{"--help"}, 0, "usage: dialscan <JPEG-folder>\n", ""},
        {{}, 2, "", usage},
        // One argument is the folder, whatever it looks like; any other count is the usage line.
        {{"--version", "."}, 2, "", usage},
        {{"--bogus"}, 2, "", "dialscan: folder not found: --bogus\n"},
        {{"-x", "."}, 2, "", usage},
        {{"/nonexistent/x"}, 2, "", "dialscan: folder not found: /nonexistent/x\n"},
        {{"/dev/null"}, 2, "", "dialscan: folder not found: /dev/null\n"},
        {{"-"}, 0, "", ""},
        {{"--"}, 2, "", "dialscan: folder not found: --\n"},
        {{"--", "."}, 2, "", usage},
        {{".", "--"}, 2, "", usage},
        {{"--version", "--"}, 2, "", usage},
        {{""}, 2, "", "dialscan: folder not found: \"\"\n"},
        {{"a\nb\x1b[2J"}, 2, "", "dialscan: folder not found: \"a\\nb\\u{1b}[2J\"\n"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        const Captured r = capture(c.args, deps);
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_EQ(r.out, c.out) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
    }
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
}

TEST(DialscanRun, ListingFailureIsAFailure) {
    Deps deps;
    // The folder itself is real and passes the directory check, so status 1 comes from the
    // listing; a missing folder would give 2.
    deps.list = [](const std::string&) { return Listing{false, {}, "Permission denied"}; };
    const Captured r = capture({::testing::TempDir()}, deps);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dialscan: could not list folder: Permission denied\n");
}

TEST(DialscanRun, PerImageProblemsKeepGoingWithStatusZero) {
    ReadResult good;
    good.opened = true;
    good.texts.push_back({"12:34", 0.5f, {0.25, 0.5, 0.25, 0.125}});
    ReadResult failed;
    failed.opened = true;
    failed.error = "text recognition failed";
    // run clears the texts when error is set, so this one must not appear and b.jpeg gets an empty
    // list.
    failed.texts.push_back({"dropped", 1.0f, {0, 0, 1, 1}});
    ReadResult bad_text;
    bad_text.opened = true;
    // 0xc3 opens a two-byte UTF-8 sequence that never continues, so image_line refuses and c.jpg
    // gets a message but no output line.
    bad_text.texts.push_back({"\xc3", 1.0f, {0, 0, 1, 1}});
    Deps deps;
    deps.list = [](const std::string&) {
        // Both outputs must follow byte order, not this order: the escape byte 0x1b comes first,
        // and b.jpeg precedes the name starting with bad because a dot sorts before a letter.
        return Listing{true, {"c.jpg", "b.jpeg", "a.JPG", "notes.txt", "x.jpg", "\x1b]0;t\x07.jpg", "bad\xff.jpg",
                              "d\n.jpg"}, ""};
    };
    deps.reader = [=] {
        return std::make_unique<FakeReader>(std::map<std::string, ReadResult>{
            {"a.JPG", good}, {"b.jpeg", failed}, {"c.jpg", bad_text}, {"bad\xff.jpg", good}, {"d\n.jpg", failed}});
    };
    const Captured r = capture({::testing::TempDir()}, deps);
    // Seven images give three lines and six messages: a failed recognition yields both, a file
    // that does not open or encode yields a message alone.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"file\":\"a.JPG\",\"texts\":[{\"box\":[0.25,0.5,0.25,0.125],\"conf\":0.5,\"s\":\"12:34\"}]}\n"
              "{\"file\":\"b.jpeg\",\"texts\":[]}\n"
              "{\"file\":\"d\\n.jpg\",\"texts\":[]}\n");
    // Names with control characters or bytes that are not UTF-8 show escaped, in quotes.
    EXPECT_EQ(r.err,
              "dialscan: could not open \"\\u{1b}]0;t\\u{7}.jpg\"\n"
              "dialscan: could not read b.jpeg: text recognition failed\n"
              "dialscan: could not encode \"bad\\x{ff}.jpg\": invalid UTF-8\n"
              "dialscan: could not encode c.jpg: invalid UTF-8\n"
              "dialscan: could not read \"d\\n.jpg\": text recognition failed\n"
              "dialscan: could not open x.jpg\n");
}

TEST(DialscanRun, BlankTextsAreNoTexts) {
    ReadResult r;
    r.opened = true;
    // A blank reading is dropped even with the highest confidence of the image, 0.95 against 0.9.
    r.texts.push_back({" ", 0.95f, {0.5, 0.5, 0, 0.1}});
    r.texts.push_back({"01:23.45", 0.9f, {0.25, 0.5, 0.5, 0.125}});
    // The three bytes between tab and newline are U+3000, the ideographic space, which counts as
    // white space too.
    r.texts.push_back({"\t\xe3\x80\x80\n", 0.5f, {0, 0, 1, 1}});
    ReadResult only_blank;
    only_blank.opened = true;
    only_blank.texts.push_back({"", 0.9f, {0, 0, 1, 1}});
    Deps deps;
    deps.list = [](const std::string&) { return Listing{true, {"a.jpg", "b.jpg"}, ""}; };
    deps.reader = [=] {
        return std::make_unique<FakeReader>(std::map<std::string, ReadResult>{{"a.jpg", r}, {"b.jpg", only_blank}});
    };
    const Captured c = capture({::testing::TempDir()}, deps);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out,
              "{\"file\":\"a.jpg\",\"texts\":[{\"box\":[0.25,0.5,0.5,0.125],\"conf\":0.8999999761581421,"
              "\"s\":\"01:23.45\"}]}\n"
              "{\"file\":\"b.jpg\",\"texts\":[]}\n");
    EXPECT_EQ(c.err, "");
}

TEST(DialscanRun, EmptyFolderPrintsNothing) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("dialscan_empty_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "c.png") << "x";
    // With the default Deps the real folder is listed and c.png is filtered out, so no Tesseract
    // reader is made.
    const Captured r = capture({dir.string()}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::filesystem::remove_all(dir);
}
