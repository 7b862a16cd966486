#include "shown/shown.h"
#include "shown/fmt.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <string>

namespace {

TEST(Shown, NamesAsAMessagePrintsThem) {
    const struct {
        std::string text, name;
    } cases[] = {
        // Printable names stand as typed, quotes, backslashes and non-ASCII letters included.
        {"clip.mp4", "clip.mp4"},
        {"My Projects/M\xc3\xbcsik, take \"2\"\\a.wav", "My Projects/M\xc3\xbcsik, take \"2\"\\a.wav"},
        {"-i.wav", "-i.wav"},
        {"\xe2\x80\xa8.wav", "\"\\u{2028}.wav\""},  // a line separator splits the line for some readers
        {"a\xe2\x80\x8b" "b\xef\xbb\xbf", "\"a\\u{200b}b\\u{feff}\""},  // format characters hide a difference
        // Anything else is quoted, so that a quoted name never reads as a plain one.
        {"", "\"\""},
        {"a\nb.wav", "\"a\\nb.wav\""},
        {"a\rb\tc", "\"a\\rb\\tc\""},
        {"\x1b[2J.wav", "\"\\u{1b}[2J.wav\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"csi\xc2\x9b" "31m", "\"csi\\u{9b}31m\""},         // a C1 character: a terminal's CSI
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                   // U+00A0 is printable
        // The characters that reorder a line: a name would print as another one ("clip", U+202E
        // then "vaw.exe" reads as "clipexe.wav"). The embeddings, overrides and isolates, and the
        // marks that steer them, which are as invisible.
        {"clip\xe2\x80\xaevaw.exe", "\"clip\\u{202e}vaw.exe\""},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\"\\u{202a}\\u{202b}\\u{202c}\\u{202d}\""},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\"\\u{2066}\\u{2067}\\u{2068}\\u{2069}\""},
        {"a\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c.wav", "\"a\\u{200e}\\u{200f}\\u{61c}.wav\""},
        {"\xe2\x80\x8a\xe2\x81\xa5\xd8\x9b", "\xe2\x80\x8a\xe2\x81\xa5\xd8\x9b"},  // their neighbours
        {"bad\xff.wav", "\"bad\\x{ff}.wav\""},
        {"cut\xc3", "\"cut\\x{c3}\""},                       // a sequence cut short
        {"over\xc0\xaf", "\"over\\x{c0}\\x{af}\""},          // an overlong slash
        {"sur\xed\xa0\x80", "\"sur\\x{ed}\\x{a0}\\x{80}\""},  // a surrogate
        {"q\"\n\\", "\"q\\\"\\n\\\\\""},
        // A printable name that starts with a quote would read as the quoted form of another
        // name ("a\nb.wav" with its quotes, as printed for a, a newline and b.wav): quoted.
        {"\"a\\nb.wav\"", "\"\\\"a\\\\nb.wav\\\"\""},
        {"\"", "\"\\\"\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(shown::name(c.text), c.name) << c.text;
    EXPECT_EQ(shown::quoted("plain"), "\"plain\"");
}

}  // namespace

// A path or a user's name formatted by fmt shows as shown::name shows it; an ordinary one as
// it stands, width and alignment kept.
TEST(Shown, PathsAndNamesFormattedByFmtAreShown) {
    for (const char* text : {"clip.wav", "a\nb", "e\x1b[2J", "r\u202evaw", "b\xff", ""}) {
        EXPECT_EQ(fmt::format("cannot read {}", std::filesystem::path(text)), "cannot read " + shown::name(text)) << text;
        EXPECT_EQ(fmt::format("cannot read {}", shown::Name{text}), "cannot read " + shown::name(text)) << text;
    }
    EXPECT_EQ(fmt::format("[{:>10}]", std::filesystem::path("a.wav")), "[     a.wav]");
}

// A user as messages name one: the database's name shown as any outside text (a name may hold
// control characters: the database refuses only ':' and a newline), and a uid it does not know
// by its number.
TEST(Shown, UsersAreNamedByTheirShownNameAndUid) {
    EXPECT_EQ(shown::user("nobody", 65534), "nobody (uid 65534)");
    EXPECT_EQ(shown::user("\x1b]0;ok\x07root", 1001), "\"\\u{1b}]0;ok\\u{7}root\" (uid 1001)");
    EXPECT_EQ(shown::user("r\xe2\x80\xaetoor", 7), "\"r\\u{202e}toor\" (uid 7)");
    const struct passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(shown::user(0), shown::user(root->pw_name, 0));
    EXPECT_EQ(shown::user_name(0), shown::name(root->pw_name));
    uid_t unknown = 40000;
    while (::getpwuid(unknown)) ++unknown;
    EXPECT_EQ(shown::user(unknown), "uid " + std::to_string(unknown));
    EXPECT_EQ(shown::user_name(unknown), std::nullopt);
}
